#include "devices/LocalDiskBase.h"

#include <ctime>
#include <cstring>
#include <fstream>

#include "foundation/Exceptions.h"
#include "foundation/Globals.h"
#include "framework/Timer.h"
#include "framework/Date.h"
#include "platform/system/SystemFolders.h"

#include <cstdlib>

namespace {

// Decimal digits grouped in thousands by "," (the English group separator).
std::string grouped(int64_t value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string out;
  int n = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (n > 0 && n % 3 == 0) out.insert(out.begin(), ',');
    out.insert(out.begin(), *it);
    ++n;
  }
  return value < 0 ? "-" + out : out;
}


}  // namespace

LocalDiskBase::LocalDiskBase() = default;

LocalDiskBase::~LocalDiskBase() {
  // The timer dies with the source, so its action can never run afterwards.
  stopIdleTimer();
}

std::string LocalDiskBase::LocalName() {
  Exceptions::Assert(false, "needs overwriting");
  return {};
}

std::string LocalDiskBase::LocalShortName() {
  Exceptions::Assert(false, "needs overwriting");
  return {};
}

std::string LocalDiskBase::HostName() {
  Exceptions::Assert(false, "needs overwriting");
  return {};
}

bool LocalDiskBase::Open() {
  writeEnabled = false;
  if (!doOpen()) return false;
  // An explicit open supersedes an earlier idle close; without this the next
  // read would open the medium a second time and log a spurious failure.
  isIdleClosed = false;
  mOpenedMedium = currentMedium();
  _restartIdleTimer();
  return true;
}

bool LocalDiskBase::MediumChanged() {
  if (!mOpenedMedium.known) return false;
  return currentMedium() != mOpenedMedium;
}

bool LocalDiskBase::mediumStillThere() {
  if (!mOpenedMedium.known) return true;
  // Nothing to examine at the path: the open will fail and say so itself.
  const MediumIdentity now = currentMedium();
  return !now.known || now.IsSameMediumAs(mOpenedMedium);
}

void LocalDiskBase::Close() {
  doClose();
  writeEnabled = false;
}

void LocalDiskBase::closeForGood() {
  stopIdleTimer();
  isIdleClosed = false;
  Close();
}

bool LocalDiskBase::ReadData(int64_t position, int32_t count, MemoryBlock* buffer, int32_t offset, bool report) {
  clearError(false);
  if (!buffer || count <= 0) return false;

  // Refused before the medium is touched, so that no path writes outside the
  // caller's buffer.
  auto refuse = [&](const char* message) {
    bool kept = mReportErrors;
    mReportErrors = report;
    SetError(message);
    mReportErrors = kept;
    return false;
  };
  if (offset < 0 || static_cast<uint64_t>(offset) + static_cast<uint64_t>(count) > buffer->Size())
    return refuse("Read overflow");
  if (position < 0) return refuse("Negative read position");

  IdleDeviceAccessor guard(*this);

  const int64_t bs = physBlkSize;
  if (mNoNeedForDeblocking) {
    if (!seekTo(position, report) || !readInto(count, buffer, offset, report)) return false;
    ResetError();
    return true;
  }
  if (bs <= 0) return refuse("Invalid block size");

  const int64_t head = position % bs;
  const int64_t start = position - head;
  if (head == 0 && count % bs == 0) {
    if (!seekTo(position, report) || !readInto(count, buffer, offset, report)) return false;
    ResetError();
    return true;
  }

  if (!seekTo(start, report)) return false;
  MemoryBlock scratch(static_cast<size_t>(bs));
  int64_t left = count;
  int64_t at = offset;
  if (head > 0) {
    if (!readInto(static_cast<int32_t>(bs), &scratch, 0, report)) return false;
    int64_t n = bs - head < left ? bs - head : left;
    std::memcpy(buffer->Data() + at, scratch.Data() + head, static_cast<size_t>(n));
    at += n;
    left -= n;
  }
  int64_t middle = (left / bs) * bs;
  if (middle > 0) {
    if (!readInto(static_cast<int32_t>(middle), buffer, static_cast<int32_t>(at), report)) return false;
    at += middle;
    left -= middle;
  }
  if (left > 0) {
    std::memset(scratch.Data(), 0, scratch.Size());
    if (!readInto(static_cast<int32_t>(bs), &scratch, 0, report)) return false;
    std::memcpy(buffer->Data() + at, scratch.Data(), static_cast<size_t>(left));
  }
  ResetError();
  return true;
}

bool LocalDiskBase::readInto(int32_t amount, MemoryBlock* buffer, int32_t offset, bool report) {
  mAmount = amount;
  bool kept = mReportErrors;
  mReportErrors = report;
  bool ok = doReadInto(amount, buffer, offset);
  mReportErrors = kept;
  return ok;
}

bool LocalDiskBase::seekTo(int64_t position, bool report) {
  mSeekedPos = position;
  bool kept = mReportErrors;
  mReportErrors = report;
  bool ok = doSeekTo(position);
  mReportErrors = kept;
  return ok;
}

void LocalDiskBase::_restartIdleTimer() {
  if (writeEnabled) {
    stopIdleTimer();
    return;
  }
  if (!idleTimer) {
    idleTimer = std::make_unique<Timer>();
    idleTimer->Action = [this] { idleClose(); };
  } else {
    idleTimer->Reset();
  }
  idleTimer->SetPeriod(kIdleCloseMs);
  idleTimer->SetMode(Timer::Mode::Single);
}

void LocalDiskBase::stopIdleTimer() {
  if (!idleTimer) return;
  idleTimer->Reset();
  idleTimer->SetMode(Timer::Mode::Off);
  idleTimer.reset();
}

void LocalDiskBase::idleClose() {
  if (writeEnabled) return;
  doClose();
  isIdleClosed = !devIsOpen;
}

bool LocalDiskBase::_reOpen() {
  if (isIdleClosed) {
    isIdleClosed = false;
    // Tried once only: a failure leaves the source closed until Open.
    // Another medium behind the same path (a re-attached loop device, a
    // replaced image) is not the disk whose blocks and map were read, and
    // is not opened in its place; the same file grown or written is.
    if (!devIsOpen && (!mediumStillThere() || !doOpen())) {
      SetError("Disk has become unavailable");
      return false;
    }
  } else {
    stopIdleTimer();
  }
  return devIsOpen;
}

void LocalDiskBase::clearError(bool) {
  errMsg.clear();
  mAmount = 0;
  mSeekedPos = -1;
}

void LocalDiskBase::recordError(const std::string& message) {
  errMsg = message.empty() ? "Undefined error" : message;
}

void LocalDiskBase::SetError(const std::string& message) {
  recordError(message);
  if (mReportErrors) appendToLog(errMsg);
}

void LocalDiskBase::appendToLog(const std::string& message) {
  // Logging is a courtesy: a failure to write the log never reaches the reader.
  try {
    std::string range;
    if (mSeekedPos >= 0 && physBlkSize > 0) {
      int64_t first = mSeekedPos / physBlkSize;
      int64_t n = Globals::DivRoundUp(mAmount, physBlkSize);
      range = n <= 1 ? "[" + grouped(first) + "]" : "[" + grouped(first) + " - " + grouped(first + n - 1) + "]";
    }
    if (mLogFile.empty()) mLogFile = ErrorLogFileFor(LocalShortName());
    std::ofstream out(mLogFile, std::ios::app | std::ios::binary);
    if (!out) return;
    out << LocalSQLDateTimeNow() << '\t' << range << '\t' << message << '\n';
  } catch (...) {
  }
}

namespace {

// The Desktop folder; the home folder when there is no Desktop folder at all.
std::filesystem::path errorLogFolder() {
  std::error_code ec;
  try {
    std::filesystem::path desktop = SystemFolders::DesktopFolder();
    if (std::filesystem::is_directory(desktop, ec)) return desktop;
  } catch (const RuntimeException&) {
  }
  const char* home = std::getenv("HOME");
  return home && *home ? std::filesystem::path(home) : std::filesystem::path("/tmp");
}

}  // namespace

std::filesystem::path LocalDiskBase::ErrorLogFileFor(const std::string& shortName) {
  std::string name;
  for (char c : shortName) name += (c == '/' || c == '\0') ? '_' : c;
  for (size_t at; (at = name.find("..")) != std::string::npos;) name.replace(at, 2, "__");
  if (name.empty()) name = "disk";
  return errorLogFolder() / (name + "-errors.txt");
}

bool LocalDiskBase::SetPhysBlockSize(int64_t size, std::string& errorText) {
  if (size <= 0 || size > INT32_MAX) {
    errorText = "Invalid block size " + Globals::Int64ToText(size);
    return false;
  }
  if (size != physBlkSize) {
    physBlkSize = static_cast<int32_t>(size);
    physBlkCount = Globals::DivRoundUp(physTotalSize, size);
  }
  errorText.clear();
  return true;
}

IdleDeviceAccessor::IdleDeviceAccessor(LocalDiskBase& disk) {
  if (disk._reOpen()) mLocalDiskBase = &disk;
}

IdleDeviceAccessor::~IdleDeviceAccessor() {
  if (mLocalDiskBase) mLocalDiskBase->_restartIdleTimer();
}
