#pragma once
// XML property lists of two kinds: plist 1.0 (root "plist", the top
// dictionary in a "dict") and xmldict 1.1 (root "xmldict" holding the
// entries). The writer's layout is fixed (see PlistXml.cpp); the reader
// accepts both kinds and merges what it reads into the caller's dictionary.

#include <cstdint>
#include <filesystem>
#include <string>

#include "framework/Dictionary.h"
#include "framework/Variant.h"

namespace PlistXml {

// Deepest nesting of containers that is read or written; deeper containers
// are written without entries and make a document unreadable.
inline constexpr int kMaxDepth = 256;
// Largest file that ReadFile accepts.
inline constexpr std::uintmax_t kMaxFileSize = 64u << 20;

// Writes the document beside the file and renames it over the file only
// when it is complete. False when the text is empty or cannot be written.
bool WriteFile(const DictionaryRef& dict, const std::filesystem::path& file, bool plist, bool indent);
std::string ToText(const DictionaryRef& dict, bool plist, bool indent);

// False when the file cannot be read, the XML is malformed or nested too
// deep, or the root or version does not fit; the target is then unchanged.
bool ReadFile(const DictionaryRef& dict, const std::filesystem::path& file);
bool ParseText(const DictionaryRef& dict, const std::string& text);

// Uniform access to a container value (a Dictionary or an array).
int32_t ContainerCount(const Variant& value);
Variant KeyAt(const Variant& value, int32_t index);
Variant ValueAt(const Variant& value, int32_t index);

}  // namespace PlistXml
