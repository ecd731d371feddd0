// Extended attributes: embedded in the record, or kept in a data stream of their own.
#include "corvane/internal/Layouts.h"
#include "corvane/internal/Reader.h"

namespace corvane {
namespace L = layout;

// Parses one extended-attribute record from its key and value. The owner's inode comes from the
// key's first 64-bit word under the object-id mask, followed by a 16-bit name length and the name.
// The value holds 16-bit flags, a 16-bit data length and the data. An empty name, or a name or
// data running past its buffer, fails with a message naming the inode. With the data-stream flag
// set, the data is read as a stream reference: an object id plus a dstream of size, allocated size
// and default crypto id. Otherwise the bytes are copied as inline data.
Result<XattrRecord> ParseXattr(Bytes key, Bytes value) {
    XattrRecord r;
    ByteReader k(key);
    uint64_t owner = k.U64() & L::jkey::ObjIdMask;
    uint16_t nameLength = k.U16();
    Bytes name = k.Take(nameLength);
    if (!k.Ok() || nameLength == 0)
        return Fail("attribute of inode " + std::to_string(owner) + ": name of " + std::to_string(nameLength) +
                    " bytes does not fit its key");
    r.name = std::string(NameFromBytes(name));
    ByteReader v(value);
    r.flags = v.U16();
    uint16_t dataLength = v.U16();
    Bytes data = v.Take(dataLength);
    std::string where = "attribute '" + r.name + "' of inode " + std::to_string(owner);
    if (!v.Ok()) return Fail(where + ": " + std::to_string(dataLength) + " bytes of data do not fit the record");
    if (r.flags & L::xattr::FlagDataStream) {
        if (data.size() < L::xattr::StreamSize) return Fail(where + ": stream reference too short");
        r.isStream = true;
        r.streamId = LoadU64(data, L::xattr::StreamObjId);
        Bytes ds = data.subspan(L::xattr::StreamDstream, L::dstream::Bytes);
        r.dstream = Dstream{LoadU64(ds, L::dstream::Size), LoadU64(ds, L::dstream::AllocedSize),
                            LoadU64(ds, L::dstream::DefaultCryptoId)};
    } else {
        r.inlineData.assign(data.begin(), data.end());
    }
    return r;
}

}  // namespace corvane
