// Recognition of transparently compressed files: the header of the
// com.apple.decmpfs attribute gives the kind and the uncompressed size.
#include "corvane/internal/Layouts.h"
#include "corvane/internal/Reader.h"

namespace corvane {
namespace L = layout;

Result<CompressionHeader> ParseCompressionHeader(Bytes attributeStart) {
    if (attributeStart.size() < L::decmpfs::HeaderSize)
        return Fail("compression header of " + std::to_string(attributeStart.size()) + " bytes, expected " +
                    std::to_string(L::decmpfs::HeaderSize));
    if (LoadU32(attributeStart, L::decmpfs::Magic) != L::decmpfs::MagicValue)
        return Fail("compression header without its magic 'fpmc'");
    return CompressionHeader{LoadU32(attributeStart, L::decmpfs::Type),
                             LoadU64(attributeStart, L::decmpfs::UncompressedSize)};
}

}  // namespace corvane
