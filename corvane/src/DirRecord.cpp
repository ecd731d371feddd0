// Directory records: hashed keys (name length and hash) on case- or
// normalisation-insensitive volumes, plain keys (name length) otherwise.
#include "corvane/internal/Layouts.h"
#include "corvane/internal/Reader.h"

namespace corvane {
namespace L = layout;

Result<DirEntryRecord> ParseDirRecord(Bytes key, Bytes value, bool hashedKeys) {
    DirEntryRecord r;
    ByteReader k(key);
    r.parentId = k.U64() & L::jkey::ObjIdMask;
    size_t nameLength = hashedKeys ? (k.U32() & L::drec::NameLenMask) : k.U16();
    Bytes name = k.Take(nameLength);
    if (!k.Ok() || nameLength == 0)
        return Fail("directory record in folder " + std::to_string(r.parentId) + ": name of " +
                    std::to_string(nameLength) + " bytes does not fit its key of " + std::to_string(key.size()) +
                    " bytes");
    r.name = std::string(NameFromBytes(name));
    if (value.size() < L::drec::FixedSize)
        return Fail("directory record '" + r.name + "' in folder " + std::to_string(r.parentId) + ": value of " +
                    std::to_string(value.size()) + " bytes");
    r.fileId = LoadU64(value, L::drec::FileId);
    r.dateAdded = LoadU64(value, L::drec::DateAdded);
    r.dtType = LoadU16(value, L::drec::Flags) & L::drec::TypeMask;
    return r;
}

}  // namespace corvane
