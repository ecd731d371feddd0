#include "devices/DiskAccessor.h"

#include "foundation/Exceptions.h"
#include "framework/RuntimeException.h"

namespace {
void implMissing() { Exceptions::Assert(false, "impl missing"); }
}  // namespace

void DiskAccessor::Close() { implMissing(); }
bool DiskAccessor::IsBusy() { implMissing(); return false; }
bool DiskAccessor::IsLocal() { implMissing(); return false; }
std::string DiskAccessor::LastErrorMsg() { implMissing(); return {}; }
bool DiskAccessor::Open() { implMissing(); return false; }
bool DiskAccessor::ReadData(int64_t, int32_t, MemoryBlock*, int32_t, bool) { implMissing(); return false; }
void DiskAccessor::ResetError() { implMissing(); }
int64_t DiskAccessor::PhysBlockCount() { implMissing(); return 0; }
int64_t DiskAccessor::PhysBlockSize() { implMissing(); return 0; }
std::string DiskAccessor::LocalName() { implMissing(); return {}; }
std::string DiskAccessor::LocalShortName() { implMissing(); return {}; }
int64_t DiskAccessor::PhysByteSize() { implMissing(); return 0; }
bool DiskAccessor::SetPhysBlockSize(int64_t, std::string&) { implMissing(); return false; }
std::string DiskAccessor::LocalPath() { implMissing(); return {}; }

bool DiskAccessor::IsEqualTo(const DiskAccessorRef& other) {
  if (!other) throw NilObjectException("IsEqualTo without a disk");
  if (other.get() == this) return true;
  if (PhysBlockCount() != other->PhysBlockCount()) return false;
  if (PhysBlockSize() != other->PhysBlockSize()) return false;
  return LocalName() == other->LocalName();
}

bool DiskAccessor::Eject() {
  Close();
  return false;
}
