#include "testkit/apfsbuilder/NameKey.h"

#include "testkit/apfsbuilder/ApfsFormat.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <stdexcept>

namespace ApfsBuilder {

namespace {

std::u16string ToUtf16(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, name.data(), int32_t(name.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
    throw std::runtime_error("name is not valid UTF-8");
  std::u16string text(size_t(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(text.data()), length, nullptr, name.data(), int32_t(name.size()), &status);
  if (U_FAILURE(status))
    throw std::runtime_error("name is not valid UTF-8");
  return text;
}

std::u16string Decompose(const std::u16string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
  std::u16string out(text.size() * 4 + 16, u'\0');
  int32_t n = unorm2_normalize(nfd, reinterpret_cast<const UChar*>(text.data()), int32_t(text.size()),
                               reinterpret_cast<UChar*>(out.data()), int32_t(out.size()), &status);
  if (U_FAILURE(status))
    throw std::runtime_error(std::string("Unicode normalization failed: ") + u_errorName(status));
  out.resize(size_t(n));
  return out;
}

std::u16string FoldCase(const std::u16string& text) {
  // Full case folding: "ß" becomes "ss", as the volume's name hash expects.
  UErrorCode status = U_ZERO_ERROR;
  std::u16string out(text.size() * 3 + 16, u'\0');
  int32_t n = u_strFoldCase(reinterpret_cast<UChar*>(out.data()), int32_t(out.size()),
                            reinterpret_cast<const UChar*>(text.data()), int32_t(text.size()), U_FOLD_CASE_DEFAULT,
                            &status);
  if (U_FAILURE(status))
    throw std::runtime_error(std::string("case folding failed: ") + u_errorName(status));
  out.resize(size_t(n));
  return out;
}

} // namespace

void CheckName(std::string_view name) {
  if (name.empty() || name == "." || name == "..")
    throw std::runtime_error("name \"" + std::string(name) + "\" cannot be stored");
  if (name.size() > 255)
    throw std::runtime_error("name longer than 255 bytes: " + std::string(name.substr(0, 40)) + "...");
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    std::string shown;
    for (char c : name)
      shown += c ? std::string(1, c) : std::string("\\0");
    throw std::runtime_error("name \"" + shown + "\" holds '/' or NUL");
  }
  ToUtf16(name);
}

NameKey MakeNameKey(std::string_view name, bool caseSensitive) {
  // Decompose, fold each character, then decompose again so that combining
  // marks end in canonical order after folding.
  std::u16string text = Decompose(ToUtf16(name));
  if (!caseSensitive)
    text = Decompose(FoldCase(text));
  NameKey key;
  uint32_t crc = 0xffffffff;
  for (size_t i = 0; i < text.size();) {
    UChar32 c;
    U16_NEXT(text.data(), i, text.size(), c);
    key.Folded.push_back(char32_t(c));
    uint32_t le = uint32_t(c);
    crc = Format::Crc32c(crc, &le, 4);
  }
  key.LengthAndHash = ((crc & 0x3fffff) << 10) | uint32_t((name.size() + 1) & 0x3ff);
  return key;
}

bool NameKeyLess(const NameKey& a, const NameKey& b) {
  if (a.LengthAndHash != b.LengthAndHash)
    return a.LengthAndHash < b.LengthAndHash;
  return a.Folded < b.Folded;
}

} // namespace ApfsBuilder
