#pragma once
// File, path and size-text helpers.

#include <cstdint>
#include <filesystem>
#include <string>

#include "framework/Variant.h"

namespace Utilities {

inline constexpr int32_t KiloFactor = 1000;

std::string ByteSizeText(uint64_t bytes);
std::string VariantToString(const Variant& value);
std::string StripExtension(const std::string& name);
std::string FolderItemPath(const std::filesystem::path& item);
std::string ReadWholeFile(const std::filesystem::path& file);
bool WriteWholeFile(const std::filesystem::path& file, const std::string& text);

}  // namespace Utilities
