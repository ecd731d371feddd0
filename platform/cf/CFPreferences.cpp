// Preferences of an application: a dictionary per application identifier,
// loaded from its property-list file on first use and written back only on
// synchronisation, atomically (a new file beside the old one, then rename).

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTimeZone>
#include <QFileInfo>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include "framework/AtomicFile.h"
#include "platform/cf/CFInternal.h"

using namespace cfl;

// ---------------------------------------------------------------- XML form

namespace {

QString DoubleText(double d) {
  if (std::isnan(d)) return QStringLiteral("nan");
  if (std::isinf(d)) return d > 0 ? QStringLiteral("+infinity") : QStringLiteral("-infinity");
  char text[40];
  auto end = std::to_chars(text, text + sizeof text, d).ptr;  // shortest text that reads back exactly
  return QString::fromLatin1(text, end - text);
}

QString DateText(double at) {
  double unixSeconds = at + kCFAbsoluteTimeIntervalSince1970;
  double whole = std::floor(unixSeconds);
  QDateTime t = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(whole), Qt::UTC);
  QString text = t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
  double fraction = unixSeconds - whole;
  if (fraction > 0) {
    QString digits = QString::number(fraction, 'f', 6);  // "0.xxxxxx"
    while (digits.endsWith(QLatin1Char('0'))) digits.chop(1);
    if (digits.size() > 2) text += digits.mid(1);
  }
  return text + QLatin1Char('Z');
}

// Text as XML 1.0 can hold it. A carriage return goes as a reference: a
// bare one reads back as a line feed. The characters that no XML 1.0
// document may contain (control characters, a surrogate without its pair,
// which a file in another encoding can give) are left out: the writer would
// otherwise fail part-way and leave a file that cannot be read.
void WriteTextElement(QXmlStreamWriter& w, const QString& name, const QString& text) {
  w.writeStartElement(name);
  QString run;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    const char16_t u = c.unicode();
    if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      run += c;
      run += text[++i];
    } else if (u == u'\r') {
      w.writeCharacters(run);
      run.clear();
      w.writeEntityReference(QStringLiteral("#13"));
    } else if ((u >= 0x20 || u == u'\t' || u == u'\n') && u != 0xFFFE && u != 0xFFFF && !c.isSurrogate()) {
      run += c;
    }
  }
  w.writeCharacters(run);
  w.writeEndElement();
}

void WriteValue(QXmlStreamWriter& w, CFTypeRef v) {
  switch (CFGetTypeID(v)) {
    case kTypeString:
      WriteTextElement(w, QStringLiteral("string"), TextOf(v));
      break;
    case kTypeBoolean:
      w.writeEmptyElement(CFBooleanGetValue(v) ? QStringLiteral("true") : QStringLiteral("false"));
      break;
    case kTypeNumber: {
      auto* n = static_cast<NumberObj*>(Obj(v));
      if (n->floating)
        w.writeTextElement(QStringLiteral("real"), DoubleText(n->doubleValue));
      else
        w.writeTextElement(QStringLiteral("integer"), QString::number(n->intValue));
      break;
    }
    case kTypeDate:
      w.writeTextElement(QStringLiteral("date"), DateText(CFDateGetAbsoluteTime(v)));
      break;
    case kTypeData: {
      auto* d = static_cast<DataObj*>(Obj(v));
      QByteArray bytes(reinterpret_cast<const char*>(d->bytes.data()), static_cast<qsizetype>(d->bytes.size()));
      w.writeTextElement(QStringLiteral("data"), QString::fromLatin1(bytes.toBase64()));
      break;
    }
    case kTypeArray: {
      w.writeStartElement(QStringLiteral("array"));
      for (const void* e : static_cast<ArrayObj*>(Obj(v))->values) WriteValue(w, e);
      w.writeEndElement();
      break;
    }
    case kTypeDictionary: {
      w.writeStartElement(QStringLiteral("dict"));
      for (const auto& e : static_cast<DictionaryObj*>(Obj(v))->entries) {
        WriteTextElement(w, QStringLiteral("key"), TextOf(e.key));
        WriteValue(w, e.value);
      }
      w.writeEndElement();
      break;
    }
    default:
      break;  // stored values are property lists only
  }
}

bool ParseInteger(const QString& text, int64_t& value) {
  QByteArray t = text.trimmed().toLatin1();
  const char* b = t.constData();
  const char* e = b + t.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, value);
  return ec == std::errc() && p == e && b != e;
}

bool ParseReal(const QString& text, double& value) {
  QString t = text.trimmed().toLower();
  if (t == QStringLiteral("nan")) { value = std::numeric_limits<double>::quiet_NaN(); return true; }
  if (t == QStringLiteral("+infinity") || t == QStringLiteral("infinity") || t == QStringLiteral("inf")) {
    value = std::numeric_limits<double>::infinity();
    return true;
  }
  if (t == QStringLiteral("-infinity") || t == QStringLiteral("-inf")) {
    value = -std::numeric_limits<double>::infinity();
    return true;
  }
  QByteArray bytes = t.toLatin1();
  const char* b = bytes.constData();
  const char* e = b + bytes.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, value);
  return ec == std::errc() && p == e && b != e;
}

bool ParseDate(const QString& text, double& at) {
  QString t = text.trimmed();
  if (!t.endsWith(QLatin1Char('Z'))) return false;
  t.chop(1);
  double fraction = 0;
  if (int dot = t.indexOf(QLatin1Char('.')); dot >= 0) {
    bool ok = false;
    fraction = (QStringLiteral("0") + t.mid(dot)).toDouble(&ok);
    if (!ok) return false;
    t.truncate(dot);
  }
  // Read straight as UTC: as local time, an hour that the local zone skips
  // at a daylight-saving change would not exist and the date would be lost.
  const int tee = static_cast<int>(t.indexOf(QLatin1Char('T')));
  if (tee < 0) return false;
  const QDate day = QDate::fromString(t.left(tee), QStringLiteral("yyyy-MM-dd"));
  const QTime time = QTime::fromString(t.mid(tee + 1), QStringLiteral("HH:mm:ss"));
  if (!day.isValid() || !time.isValid()) return false;
  const QDateTime d(day, time, Qt::UTC);
  at = static_cast<double>(d.toSecsSinceEpoch()) + fraction - kCFAbsoluteTimeIntervalSince1970;
  return true;
}

class XmlReader {
 public:
  explicit XmlReader(const std::string& xml) : mXml(QByteArray::fromStdString(xml)) {}

  // The top value of the document, or NULL when the document is refused.
  CFTypeRef Read() {
    while (!mXml.atEnd()) {
      if (mXml.readNext() == QXmlStreamReader::StartElement) {
        if (mXml.name() != QStringLiteral("plist")) return nullptr;
        while (mXml.readNextStartElement()) {
          CFTypeRef top = ReadValue(1);
          if (mXml.hasError()) {
            CFRelease(top);
            return nullptr;
          }
          return top;
        }
        return nullptr;
      }
    }
    return nullptr;
  }

 private:
  // At a start element; leaves the reader at its end element. A value of
  // malformed content gives NULL and is left out by the caller.
  CFTypeRef ReadValue(int depth) {
    if (depth > kMaxPropertyListDepth) {
      mXml.raiseError(QStringLiteral("nested too deep"));
      return nullptr;
    }
    const QString name = mXml.name().toString();
    if (name == QStringLiteral("dict")) {
      CFMutableDictionaryRef d =
          CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
      CFStringRef key = nullptr;
      while (mXml.readNextStartElement()) {
        if (mXml.name() == QStringLiteral("key")) {
          CFRelease(key);
          key = NewString(mXml.readElementText());
          continue;
        }
        CFTypeRef v = ReadValue(depth + 1);
        if (key && v) CFDictionarySetValue(d, key, v);
        CFRelease(v);
        CFRelease(key);
        key = nullptr;
      }
      CFRelease(key);
      return d;
    }
    if (name == QStringLiteral("array")) {
      CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
      while (mXml.readNextStartElement()) {
        CFTypeRef v = ReadValue(depth + 1);
        if (v) CFArrayAppendValue(a, v);
        CFRelease(v);
      }
      return a;
    }
    if (name == QStringLiteral("true") || name == QStringLiteral("false")) {
      mXml.skipCurrentElement();
      return name == QStringLiteral("true") ? kCFBooleanTrue : kCFBooleanFalse;
    }
    QString text = mXml.readElementText(QXmlStreamReader::SkipChildElements);
    if (name == QStringLiteral("string")) return NewString(text);
    if (name == QStringLiteral("integer")) {
      int64_t i;
      if (ParseInteger(text, i)) return CFNumberCreate(nullptr, kCFNumberSInt64Type, &i);
      double d;  // beyond the signed range: kept as a real rather than lost
      if (ParseReal(text, d) && std::isfinite(d)) return CFNumberCreate(nullptr, kCFNumberFloat64Type, &d);
      return nullptr;
    }
    if (name == QStringLiteral("real")) {
      double d;
      return ParseReal(text, d) ? CFNumberCreate(nullptr, kCFNumberFloat64Type, &d) : nullptr;
    }
    if (name == QStringLiteral("date")) {
      double at;
      return ParseDate(text, at) ? CFDateCreate(nullptr, at) : nullptr;
    }
    if (name == QStringLiteral("data")) {
      QByteArray compact = text.toLatin1();
      compact.removeIf([](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
      auto decoded = QByteArray::fromBase64Encoding(compact, QByteArray::AbortOnBase64DecodingErrors);
      if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok) return nullptr;
      return CFDataCreate(nullptr, reinterpret_cast<const uint8_t*>(decoded.decoded.constData()),
                          decoded.decoded.size());
    }
    return nullptr;  // unknown element
  }

  QXmlStreamReader mXml;
};

}  // namespace

std::string cfl::PropertyListToXml(CFDictionaryRef dict) {
  QByteArray out;
  QXmlStreamWriter w(&out);
  w.setAutoFormatting(true);
  w.setAutoFormattingIndent(-1);  // one tab per level
  w.writeStartDocument();
  w.writeDTD(QStringLiteral(
      "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"));
  w.writeStartElement(QStringLiteral("plist"));
  w.writeAttribute(QStringLiteral("version"), QStringLiteral("1.0"));
  WriteValue(w, dict);
  w.writeEndElement();
  w.writeEndDocument();
  return out.toStdString();
}

CFMutableDictionaryRef cfl::PropertyListFromXml(const std::string& xml) {
  XmlReader reader(xml);
  CFTypeRef top = reader.Read();
  if (CFGetTypeID(top) != kTypeDictionary) {
    CFRelease(top);
    return nullptr;
  }
  return const_cast<void*>(top);
}

// ---------------------------------------------------------------- preferences

namespace {

struct Domain {
  QString file;  // empty: no folder for preferences, values kept in memory only
  CFMutableDictionaryRef values = nullptr;
  bool dirty = false;
};

QString ConfigHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return QString::fromLocal8Bit(xdg);
  const char* home = std::getenv("HOME");
  if (!home || !home[0]) {
    struct passwd* pw = getpwuid(getuid());
    home = pw ? pw->pw_dir : nullptr;
  }
  if (!home || home[0] != '/') return QString();
  return QString::fromLocal8Bit(home) + QStringLiteral("/.config");
}

QString ApplicationName(CFStringRef applicationID) {
  if (!applicationID) return QString();
  QString id = TextOf(applicationID);
  if (applicationID == kCFPreferencesCurrentApplication || id == TextOf(kCFPreferencesCurrentApplication))
    id = TextOf(CFBundleGetIdentifier(CFBundleGetMainBundle()));
  id.replace(QLatin1Char('/'), QLatin1Char('_'));
  if (id == QStringLiteral(".") || id == QStringLiteral("..")) return QString();
  return id;
}

QString FileFor(const QString& name) {
  QString home = ConfigHome();
  if (home.isEmpty() || name.isEmpty()) return QString();
  return home + QStringLiteral("/Ordanix/") + name + QStringLiteral(".plist");
}

// Far above any preference file this program writes (a few KB): a larger
// one (or a device in its place) is damaged and reads as empty, rather than
// filling the memory or, with its keys looked up one by one, taking hours.
constexpr size_t kMaxFileSize = 1u << 20;

// Only a regular file is read. The open does not wait: a FIFO left in the
// file's place (which has no writer) would otherwise hold the start for ever.
std::string ReadWhole(const QString& path) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::string();
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::vector<char> chunk(1u << 16);
    for (;;) {
      const ssize_t got = ::read(fd, chunk.data(), chunk.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 || text.size() + static_cast<size_t>(got) > kMaxFileSize) {
        text.clear();
        break;
      }
      if (got == 0) break;
      text.append(chunk.data(), static_cast<size_t>(got));
    }
  }
  ::close(fd);
  return text;
}

void Load(Domain& d) {
  CFMutableDictionaryRef fresh = d.file.isEmpty() ? nullptr : PropertyListFromXml(ReadWhole(d.file));
  if (!fresh)
    fresh = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  KeepForProcess(fresh);  // the domains live until the process ends
  CFRelease(d.values);
  d.values = fresh;
}

// The domains live for the process; their values stay reachable.
Domain* DomainFor(CFStringRef applicationID) {
  static auto* domains = new std::map<QString, Domain>;  // never destroyed: used until exit
  QString name = ApplicationName(applicationID);
  if (name.isEmpty()) return nullptr;
  auto [it, added] = domains->try_emplace(name);
  if (added) {
    it->second.file = FileFor(name);
    Load(it->second);
  }
  return &it->second;
}

// The old file stays whole until the new one is complete on disk.
bool WriteAtomically(const QString& file, const std::string& text) {
  if (!QDir().mkpath(QFileInfo(file).absolutePath())) return false;
  return ReplaceFileAtomically(file.toStdString(), text, 0600);
}

}  // namespace

CFPropertyListRef CFPreferencesCopyAppValue(CFStringRef key, CFStringRef applicationID) {
  Domain* d = DomainFor(applicationID);
  if (!d || !As<StringObj>(key, kTypeString)) return nullptr;
  const void* v = CFDictionaryGetValue(d->values, key);
  return v ? CFRetain(v) : nullptr;  // stored values are immutable copies
}

void CFPreferencesSetAppValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID) {
  Domain* d = DomainFor(applicationID);
  if (!d || !As<StringObj>(key, kTypeString)) return;
  if (!value) {
    CFDictionaryRemoveValue(d->values, key);
    d->dirty = true;
    return;
  }
  CFTypeRef copy = DeepCopyPropertyList(value);
  if (!copy) return;  // not a property list: nothing stored
  CFStringRef k = NewString(TextOf(key));
  KeepForProcess(k);
  KeepForProcess(copy);
  CFDictionarySetValue(d->values, k, copy);
  CFRelease(k);
  CFRelease(copy);
  d->dirty = true;
}

Boolean CFPreferencesAppSynchronize(CFStringRef applicationID) {
  Domain* d = DomainFor(applicationID);
  if (!d || d->file.isEmpty()) return false;
  if (d->dirty) {
    if (!WriteAtomically(d->file, PropertyListToXml(d->values))) return false;
    d->dirty = false;
    return true;
  }
  Load(*d);  // nothing pending: take what other processes wrote
  return true;
}

Boolean OxCFPreferencesGetFilePath(CFStringRef applicationID, char* buffer, CFIndex bufferSize) {
  QByteArray path = FileFor(ApplicationName(applicationID)).toUtf8();
  if (path.isEmpty() || !buffer || path.size() + 1 > bufferSize) return false;
  std::memcpy(buffer, path.constData(), static_cast<size_t>(path.size()) + 1);
  return true;
}
