#pragma once
// The DiskAccessor of every source on this machine. It turns reads of any
// byte range into reads of whole blocks, closes the medium 200 ms after the
// last read and re-opens it silently on the next one, and keeps the last error
// text and a per-disk error log on the Desktop. A subclass supplies only the
// medium, through doOpen, doClose, doReadInto, doSeekTo and doWriteFrom.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "devices/DiskAccessor.h"
#include "platform/disks/MediumIdentity.h"

class Timer;
class IdleDeviceAccessor;

class LocalDiskBase : public DiskAccessor {
 public:
  ~LocalDiskBase() override;

  void Close() override;
  bool IsBusy() override { return false; }
  bool IsLocal() override { return true; }
  std::string LastErrorMsg() override { return errMsg; }
  bool Open() override;
  bool ReadData(int64_t position, int32_t count, MemoryBlock* buffer, int32_t offset, bool report) override;
  void ResetError() override { clearError(false); }
  int64_t PhysBlockCount() override { return physBlkCount; }
  int64_t PhysBlockSize() override { return physBlkSize; }
  std::string LocalName() override;
  std::string LocalShortName() override;
  int64_t PhysByteSize() override { return physTotalSize; }
  bool SetPhysBlockSize(int64_t size, std::string& errorText) override;

  // The kind of source, for display.
  virtual std::string HostName();
  // Records message as the last error and, while reporting, logs it.
  virtual void SetError(const std::string& message);
  virtual void SetLogFile(const std::filesystem::path& file) { mLogFile = file; }

  // The medium as it was when Open last succeeded.
  const MediumIdentity& OpenedMedium() const { return mOpenedMedium; }
  // Whether the medium at the source's path is no longer the one Open found
  // (re-attached, replaced, resized or gone); false when that was unknown.
  bool MediumChanged();
  // The descriptor the open medium is read through, -1 while it is closed
  // or where there is none; it stays the source's. A window opened on it
  // reads what was read here, whatever the path names by then.
  virtual int MediumDescriptor() { return -1; }

  // The content summary and the block size it prefers; defined with the
  // summary (DiskContentInfo.cpp).
  DiskContentInfoRef GetDiskContentInfo();

  // Idle time after which an unused medium is closed.
  static constexpr int kIdleCloseMs = 200;

  // The error log file of a short name: "<name>-errors.txt" in the Desktop
  // folder, with path separators and ".." replaced so it cannot leave it.
  static std::filesystem::path ErrorLogFileFor(const std::string& shortName);

 protected:
  LocalDiskBase();

  // The medium.
  virtual bool doOpen() { return false; }
  virtual void doClose() {}
  virtual bool doReadInto(int32_t amount, MemoryBlock* buffer, int32_t offset) { return false; }
  virtual bool doSeekTo(int64_t position) { return false; }
  virtual bool doWriteFrom(int32_t amount, MemoryBlock* buffer, int32_t offset) { return false; }
  // The identity of the medium now; the base examines LocalPath.
  virtual MediumIdentity currentMedium() { return MediumIdentity::Of(LocalPath()); }

  virtual bool _reOpen();
  virtual void _restartIdleTimer();
  virtual void clearError(bool report);
  // Records message as the last error without logging it: the log is the
  // record of the disk's read errors, and a writer's failures are none.
  void recordError(const std::string& message);
  virtual void stopIdleTimer();
  virtual bool hadError() { return !errMsg.empty(); }
  // Close also lets a pending idle timer mark the source for a silent
  // re-open; this closes it for good (until the next Open), as an eject needs.
  void closeForGood();
  int32_t preferredBlockSize();
  // No other medium is at the path than the one Open found, which may have
  // been written or grown since.
  bool mediumStillThere();

  int64_t physBlkCount = 0;
  bool devIsOpen = false;
  int32_t physBlkSize = 0;
  int64_t physTotalSize = 0;
  bool mNoNeedForDeblocking = false;
  bool writeEnabled = false;

 private:
  friend class IdleDeviceAccessor;

  void idleClose();
  bool readInto(int32_t amount, MemoryBlock* buffer, int32_t offset, bool report);
  bool seekTo(int64_t position, bool report);
  void appendToLog(const std::string& message);

  std::string errMsg;
  MediumIdentity mOpenedMedium;
  std::unique_ptr<Timer> idleTimer;
  bool isIdleClosed = false;
  int32_t mAmount = 0;
  std::filesystem::path mLogFile;
  bool mReportErrors = true;
  int64_t mSeekedPos = 0;
};

// Holds a source open for the length of one read: re-opens an idle-closed
// medium or stops the pending idle timer, and restarts the timer at the end.
class IdleDeviceAccessor {
 public:
  explicit IdleDeviceAccessor(LocalDiskBase& disk);
  ~IdleDeviceAccessor();
  IdleDeviceAccessor(const IdleDeviceAccessor&) = delete;
  IdleDeviceAccessor& operator=(const IdleDeviceAccessor&) = delete;

 private:
  LocalDiskBase* mLocalDiskBase = nullptr;
};
