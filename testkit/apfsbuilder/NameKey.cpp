#include "testkit/apfsbuilder/NameKey.h"

#include "testkit/apfsbuilder/ApfsFormat.h"

#include <QList>
#include <QString>

#include <stdexcept>

namespace ApfsBuilder {

void CheckName(std::string_view name) {
  if (name.empty() || name == "." || name == "..")
    throw std::runtime_error("name \"" + std::string(name) + "\" cannot be stored");
  if (name.size() > 255)
    throw std::runtime_error("name longer than 255 bytes: " + std::string(name.substr(0, 40)) + "...");
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    throw std::runtime_error("name \"" + std::string(name) + "\" holds '/' or NUL");
  QString text = QString::fromUtf8(name.data(), qsizetype(name.size()));
  if (text.toUtf8() != QByteArray(name.data(), qsizetype(name.size())))
    throw std::runtime_error("name is not valid UTF-8");
}

NameKey MakeNameKey(std::string_view name, bool caseSensitive) {
  QString text = QString::fromUtf8(name.data(), qsizetype(name.size()));
  if (!caseSensitive)
    text = text.toCaseFolded();
  text = text.normalized(QString::NormalizationForm_D);
  NameKey key;
  for (char32_t c : text.toUcs4())
    key.Folded.push_back(c);
  uint32_t crc = 0xffffffff;
  for (char32_t c : key.Folded) {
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
