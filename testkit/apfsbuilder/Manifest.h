// A text description of a container for apfs-build, one directive a line:
//
//   volume "Name" [case-sensitive [normalization-sensitive]] [encrypted] [role=none|system|user|recovery|vm|preboot|installer|data|update|<number>]
//   folder PATH [meta]
//   file PATH "text" [meta]            content given in the line
//   file PATH size=N [meta]            N bytes of a fixed pattern
//   sparse PATH size=N data=OFF+LEN,... [meta]
//   symlink PATH TARGET [meta]
//   hardlink PATH EXISTING-PATH
//   xattr PATH NAME "value" [inline|stream]
//   xattr PATH NAME size=N [inline|stream]
//   compressed PATH "text" | size=N [meta]
//   special PATH fifo|socket|char|block [device=N] [meta]
//
// meta is any of mode=0644 uid=N gid=N created=NS modified=NS changed=NS
// accessed=NS flags=N (times in nanoseconds since 1970). PATH is relative to
// the volume's root; its folder must come earlier. Fields are separated by
// spaces; "double quotes" hold spaces and the escapes \n \t \\ \" \xHH.
// Lines starting with # are comments. Directives apply to the last volume.
#pragma once

#include "testkit/apfsbuilder/ApfsBuilder.h"

#include <istream>

namespace ApfsBuilder {

// Adds what the manifest describes to `container`. Throws std::runtime_error
// naming the line on any error.
void LoadManifest(Container& container, std::istream& manifest);

// The bytes that size=N stands for: every 8-byte word holds a mix of its offset.
void PatternBytes(uint64_t offset, std::span<uint8_t> out);

} // namespace ApfsBuilder
