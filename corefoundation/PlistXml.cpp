/*
 * Writes a framework Dictionary as an XML property list or as an xmldict document, and reads
 * either form back into a Dictionary. Both directions go through a small Node tree. The writer
 * builds the tree in Writer and BuildDocument and prints it with Serialise. The reader fills it in
 * Parse and walks it with ReadDocument, ReadValue and MakeValue. Indentation lives in the tree as
 * text nodes, so printing adds no whitespace of its own, and a top-level array travels under the
 * key "cfarray" in both directions.
 */
#include "corefoundation/PlistXml.h"

#include <QByteArray>
#include <QSaveFile>
#include <QString>
#include <QXmlStreamReader>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>

#include "framework/MemoryBlock.h"

namespace PlistXml {

namespace {

// The single line end used for every line of output.
const char* const kEOL = "\n";

// The doctype lines are only written; the reader never checks them.
const char* const kPlistDoctype =
    "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">";
const char* const kXmldictDoctype =
    "<!DOCTYPE xmldict PUBLIC \"-//Morvessin//DTD XMLDICT 1.1//EN\" "
    "\"https://ordanix.example.org/DTDs/XMLDictionary-1.1.dtd\">";

// ---------------------------------------------------------------- a small tree

struct Node {
  // Element nodes use name, attributes and children; Text and Comment nodes use text.
  enum Kind { Element, Text, Comment };
  Kind kind = Element;
  std::string name;  // element name
  std::string text;  // text or comment content
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<std::unique_ptr<Node>> children;
  // A non-owning back pointer set by Append. Children own their nodes through unique_ptr.
  Node* parent = nullptr;

  // The returned pointer stays valid when the vector later reallocates, because only the
  // unique_ptr moves, not the node.
  Node* Append(std::unique_ptr<Node> child) {
    child->parent = this;
    children.push_back(std::move(child));
    return children.back().get();
  }
  // The first matching attribute wins. A missing one gives "", which Val reads as 0.
  std::string Attribute(const std::string& key) const {
    for (const auto& [k, v] : attributes)
      if (k == key) return v;
    return "";
  }
};

std::unique_ptr<Node> NewElement(const std::string& name) {
  auto n = std::make_unique<Node>();
  n->name = name;
  return n;
}

std::unique_ptr<Node> NewText(const std::string& text) {
  auto n = std::make_unique<Node>();
  n->kind = Node::Text;
  n->text = text;
  return n;
}

// Text as XML character data: escaped, invalid UTF-8 replaced, and the
// control characters that XML 1.0 cannot hold left out so that the file
// stays readable; a carriage return is kept as a reference.
void AppendEscaped(std::string& out, const std::string& text, bool attribute) {
  // fromUtf8 replaces invalid byte sequences with U+FFFD, so the output is always valid UTF-8.
  QString decoded = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  QString escaped;
  escaped.reserve(decoded.size());
  // The loop walks UTF-16 units, so both halves of a surrogate pair fall to the default case and
  // are copied through unchanged.
  for (QChar c : decoded) {
    char16_t u = c.unicode();
    switch (u) {
      case '&': escaped += QStringLiteral("&amp;"); break;
      case '<': escaped += QStringLiteral("&lt;"); break;
      case '>': escaped += QStringLiteral("&gt;"); break;
      // A quote needs escaping only inside attribute values, which the serialiser wraps in double
      // quotes.
      case '"':
        if (attribute) escaped += QStringLiteral("&quot;");
        else escaped += c;
        break;
      // A literal CR would be normalised to a line feed by any XML reader. The reference keeps it
      // as a CR.
      case '\r': escaped += QStringLiteral("&#13;"); break;
      default:
        // For example, U+0001 is dropped, while tab and line feed are kept.
        if (u < 0x20 && u != '\t' && u != '\n') break;
        if (u == 0xFFFE || u == 0xFFFF) break;
        escaped += c;
    }
  }
  out += escaped.toUtf8().toStdString();
}

void Serialise(const Node& n, std::string& out) {
  switch (n.kind) {
    case Node::Text:
      AppendEscaped(out, n.text, false);
      return;
    case Node::Comment:
      // Comment text is written raw, without escaping.
      out += "<!--" + n.text + "-->";
      return;
    case Node::Element:
      out += "<" + n.name;
      for (const auto& [k, v] : n.attributes) {
        out += " " + k + "=\"";
        AppendEscaped(out, v, true);
        out += "\"";
      }
      // Only childless elements self-close, such as <true/>. TextElement always adds a text node,
      // so an empty string still prints as <string></string>.
      if (n.children.empty()) {
        out += "/>";
        return;
      }
      out += ">";
      for (const auto& c : n.children) Serialise(*c, out);
      out += "</" + n.name + ">";
      return;
  }
}

// ---------------------------------------------------------------- writer

// Inserts the line end and `level` tabs before the node and, when closing,
// before its end tag. A negative level (indentation off) inserts nothing.
void Indent(Node* node, int32_t level, bool closing) {
  // A node with no parent (the document) gets no whitespace.
  if (level < 0 || !node->parent) return;
  // Level 2, for example, gives a line feed followed by two tabs.
  std::string s = kEOL + std::string(static_cast<size_t>(level), '\t');
  auto& siblings = node->parent->children;
  for (size_t i = 0; i < siblings.size(); ++i) {
    if (siblings[i].get() == node) {
      auto text = NewText(s);
      text->parent = node->parent;
      // Inserting at the node's own index places the whitespace just before its start tag.
      siblings.insert(siblings.begin() + static_cast<long>(i), std::move(text));
      break;
    }
  }
  // Appending as the last child places the whitespace just before the end tag.
  if (closing) node->Append(NewText(s));
}

// Containers are identified by the address of their array or dictionary object, which is how
// WriteValue recognises one already being written. Scalars give nullptr.
const void* ContainerIdentity(const Variant& value) {
  if (value.IsArray()) return value.ArrayValue().get();
  if (auto d = value.As<Dictionary>()) return d.get();
  return nullptr;
}

std::string ShortestText(double d) {
  if (std::isnan(d)) return "nan";
  // These names are among those that ParseReal accepts.
  if (std::isinf(d)) return d > 0 ? "+infinity" : "-infinity";
  char text[40];
  // to_chars with no format gives the shortest text that reads back as the same double, for
  // example "0.1".
  return std::string(text, std::to_chars(text, text + sizeof text, d).ptr);
}

std::string ShortestText(float f) {
  // Formatting as float keeps 0.1f as "0.1" instead of the longer double expansion.
  if (std::isnan(f) || std::isinf(f)) return ShortestText(static_cast<double>(f));
  char text[40];
  return std::string(text, std::to_chars(text, text + sizeof text, f).ptr);
}

std::vector<std::string> Base64Lines(const MemoryBlock& block) {
  QByteArray encoded = QByteArray(reinterpret_cast<const char*>(block.Data()), static_cast<qsizetype>(block.Size()))
                           .toBase64();
  std::vector<std::string> lines;
  // The Base64 text is cut into lines of 45 characters, the last line possibly shorter.
  for (qsizetype at = 0; at < encoded.size(); at += 45)
    lines.push_back(encoded.mid(at, 45).toStdString());
  return lines;
}

class Writer {
 public:
  explicit Writer(bool plist) : mPlist(plist) {}

  // Writes the entries or elements of one container. Only a container that
  // is already being written further up (a cycle), or one nested too deep,
  // is left without entries; a container met twice elsewhere is written twice.
  void WriteValue(const Variant& value, Node* container, int32_t level) {
    const void* identity = ContainerIdentity(value);
    for (const void* open : mOpen)
      if (open == identity) return;
    // Past the depth cap the container is written but left without entries.
    if (mOpen.size() >= static_cast<size_t>(kMaxDepth)) return;
    mOpen.push_back(identity);
    auto dict = value.As<Dictionary>();
    for (int32_t i = 0, n = ContainerCount(value); i < n; ++i) {
      Variant key = KeyAt(value, i);
      // A dictionary whose only key is "cfarray" stands for a top-level array, so its key is left
      // out. For example, {"cfarray": [1, 2]} writes a bare <array>.
      bool keyless = dict && dict->Count() == 1 && key == Variant("cfarray");
      // KeyAt gives nil for arrays, so array elements get no <key>.
      if (!key.IsNil() && !keyless) {
        Node* k = container->Append(NewElement("key"));
        k->Append(NewText(key.StringValue()));
        Indent(k, level, false);
      }
      WriteItem(ValueAt(value, i), container, level);
    }
    mOpen.pop_back();
  }

 private:
  void WriteItem(const Variant& item, Node* container, int32_t level) {
    std::unique_ptr<Node> element;
    bool closing = false;
    if (item.IsArray()) {
      element = NewElement("array");
      element->parent = container;
      // Entries of a nested container are written one level deeper than the container's own tag.
      WriteValue(item, element.get(), level + 1);
      closing = true;
    } else {
      switch (item.TypeCode()) {
        case Variant::TypeInt32:
        case Variant::TypeInt64:
          element = TextElement("integer", item.StringValue());
          break;
        case Variant::TypeDouble:
          element = TextElement("real", ShortestText(item.DoubleValue()));
          break;
        case Variant::TypeSingle:
          element = TextElement("real", ShortestText(item.SingleValue()));
          break;
        case Variant::TypeDate: {
          // The framework's dates are UTC; the plist form marks that with "Z".
          std::string text = item.DateValue()->SQLDateTime();
          if (mPlist) {
            if (auto blank = text.find(' '); blank != std::string::npos) text[blank] = 'T';
            text += "Z";
          }
          element = TextElement("date", text);
          break;
        }
        case Variant::TypeString:
          element = TextElement("string", item.StringValue());
          break;
        case Variant::TypeBoolean:
          element = NewElement(item.BooleanValue() ? "true" : "false");
          break;
        case Variant::TypeColor: {
          std::string text = item.StringValue();
          if (!mPlist) {
            char hex[16];
            // In xmldict a colour is written from its rgb field, for example 0xFF8000 as
            // "#FF8000". A plist uses the Variant's own text.
            std::snprintf(hex, sizeof hex, "#%06X", item.ColorValue().rgb);
            text = hex;
          }
          element = TextElement("color", text);
          break;
        }
        case Variant::TypeObject:
          if (item.As<Dictionary>()) {
            element = NewElement("dict");
            element->parent = container;
            WriteValue(item, element.get(), level + 1);
            closing = true;
          } else if (auto block = item.As<MemoryBlock>()) {
            element = NewElement("data");
            // Each Base64 line becomes its own text node with its own line break, and the end tag
            // gets one as well.
            for (const std::string& line : Base64Lines(*block)) Indent(element->Append(NewText(line)), level, false);
            closing = true;
          }
          break;
        default:
          break;
      }
    }
    // Values of any other kind are written as <false/> in a plist, which has no null element, and
    // as <null/> in xmldict.
    if (!element) element = NewElement(mPlist ? "false" : "null");
    Indent(container->Append(std::move(element)), level, closing);
  }

  static std::unique_ptr<Node> TextElement(const char* name, const std::string& text) {
    auto e = NewElement(name);
    e->Append(NewText(text));
    return e;
  }

  bool mPlist;
  std::vector<const void*> mOpen;  // containers on the current path
};

std::unique_ptr<Node> BuildDocument(const DictionaryRef& dict, bool plist, bool indent) {
  if (!dict) throw NilObjectException();
  auto document = NewElement("#document");
  Writer writer(plist);
  // A start level of -1000 turns indentation off, because Indent ignores negative levels.
  int32_t startLevel = indent ? 1 : -1000;
  Node* root = document->Append(NewElement(plist ? "plist" : "xmldict"));
  root->attributes.emplace_back("version", plist ? "1.0" : "1.1");
  if (plist) {
    Node* container = root;
    // In the top-level array form the entries go straight under <plist>, with no <dict> wrapper.
    if (!(dict->Count() == 1 && dict->HasKey(Variant("cfarray")))) container = root->Append(NewElement("dict"));
    writer.WriteValue(Variant(dict), container, startLevel);
    Indent(root, 0, true);
    // The level-0 closing breaks put the end tags of the container and the root on their own
    // lines.
    Indent(container, 0, true);
  } else {
    writer.WriteValue(Variant(dict), root, startLevel);
    Indent(root, 0, true);
  }
  return document;
}

// ---------------------------------------------------------------- reader

// Parses into the tree, whitespace kept. Null when the XML is malformed or
// nested deeper than the cap. No external document type is ever fetched.
std::unique_ptr<Node> Parse(const std::string& text) {
  // QXmlStreamReader does not fetch external entities, and the DTD check below refuses documents
  // that declare them.
  QXmlStreamReader xml(QByteArray::fromStdString(text));
  auto document = NewElement("#document");
  Node* current = document.get();
  int depth = 0;
  while (!xml.atEnd()) {
    switch (xml.readNext()) {
      case QXmlStreamReader::StartElement: {
        if (++depth > kMaxDepth + 2) return nullptr;  // root and top container come on top
        auto e = NewElement(xml.name().toString().toStdString());
        for (const auto& a : xml.attributes())
          e->attributes.emplace_back(a.name().toString().toStdString(), a.value().toString().toStdString());
        current = current->Append(std::move(e));
        break;
      }
      case QXmlStreamReader::EndElement:
        --depth;
        // The reader guarantees matching tags, so current never moves above the document. A
        // mismatch ends with hasError.
        current = current->parent;
        break;
      case QXmlStreamReader::Characters:
        // Text and comments outside the root element are dropped.
        if (current != document.get()) current->Append(NewText(xml.text().toString().toStdString()));
        break;
      case QXmlStreamReader::Comment:
        if (current != document.get()) {
          auto c = std::make_unique<Node>();
          c->kind = Node::Comment;
          c->text = xml.text().toString().toStdString();
          current->Append(std::move(c));
        }
        break;
      case QXmlStreamReader::DTD:
        // External entities are never fetched; a document that declares one
        // would read with its text missing, so it is refused.
        for (const auto& entity : xml.entityDeclarations())
          if (!entity.systemId().isEmpty() || !entity.publicId().isEmpty()) return nullptr;
        break;
      case QXmlStreamReader::EntityReference:
        return nullptr;  // an undeclared entity: its text is unknown
      default:
        break;
    }
  }
  // Malformed or cut-off input ends the loop with an error and gives null.
  if (xml.hasError()) return nullptr;
  return document;
}

// The framework's Val: the number at the start of the text, 0 when none.
double Val(const std::string& text) {
  double v = 0;
  // When nothing matches, sscanf leaves v at 0. For example, "1.1" gives 1.1 and "" gives 0.
  std::sscanf(text.c_str(), "%lf", &v);
  return v;
}

std::string Trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  // For example, " 42\n" gives "42", and text made only of whitespace gives "".
  return s.substr(b, e - b + 1);
}

std::string ElementText(const Node& node) {
  std::string text;
  for (const auto& c : node.children) {
    if (c->kind == Node::Text) text += c->text;
    else Serialise(*c, text);
  }
  return text;
}

bool ParseInteger(const std::string& raw, Variant& value) {
  std::string t = Trimmed(raw);
  const char* b = t.data();
  const char* e = b + t.size();
  // One leading '+' is skipped, because from_chars accepts only '-'.
  if (b != e && *b == '+') ++b;
  if (b == e) return false;
  int64_t i;
  if (auto [p, ec] = std::from_chars(b, e, i); ec == std::errc() && p == e) {
    // For example, "42" gives an Int32 value and "5000000000" gives an Int64 value.
    if (i >= INT32_MIN && i <= INT32_MAX) value = Variant(static_cast<int32_t>(i));
    else value = Variant(i);
    return true;
  }
  uint64_t u;
  // Reached only for values above the int64 range that still fit in uint64, such as
  // "18446744073709551615".
  if (auto [p, ec] = std::from_chars(b, e, u); ec == std::errc() && p == e) {
    value = Variant(u);
    return true;
  }
  double d;  // a fraction is cut off, as the framework's conversion does
  // The bound keeps the cast inside the int64 range. The cast cuts toward zero, so "3.7" gives 3
  // and "-2.5" gives -2.
  if (auto [p, ec] = std::from_chars(b, e, d); ec == std::errc() && p == e && std::isfinite(d) &&
                                               std::fabs(d) < 9.2e18) {
    auto whole = static_cast<int64_t>(d);
    if (whole >= INT32_MIN && whole <= INT32_MAX) value = Variant(static_cast<int32_t>(whole));
    else value = Variant(whole);
    return true;
  }
  return false;
}

bool ParseReal(const std::string& raw, double& value) {
  std::string t = Trimmed(raw);
  std::string lower;
  for (char c : t) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Special names are matched without regard to case and include every form that ShortestText
  // writes.
  if (lower == "nan") { value = std::numeric_limits<double>::quiet_NaN(); return true; }
  if (lower == "+infinity" || lower == "infinity" || lower == "inf" || lower == "+inf") {
    value = std::numeric_limits<double>::infinity();
    return true;
  }
  if (lower == "-infinity" || lower == "-inf") { value = -std::numeric_limits<double>::infinity(); return true; }
  const char* b = t.data();
  const char* e = b + t.size();
  if (b != e && *b == '+') ++b;
  if (b == e) return false;
  // The whole trimmed text must parse, so "1e3" is accepted and "1.5x" is refused.
  auto [p, ec] = std::from_chars(b, e, value);
  return ec == std::errc() && p == e;
}

// "YYYY-MM-DD HH:MM:SS" (or the date alone), taken as UTC.
DateRef ParseDate(const std::string& raw) {
  std::string t = Trimmed(raw);
  // Only a trailing Z marks the plist form. Its T separator is turned back into a space.
  if (!t.empty() && t.back() == 'Z') {
    t.pop_back();
    if (auto at = t.find('T'); at != std::string::npos) t[at] = ' ';
  }
  int y, mo, d, h = 0, mi = 0, s = 0, used = 0;
  // %n records how many characters were used. %4d also accepts shorter numbers, so a year written
  // with fewer digits passes.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3) return nullptr;
  if (static_cast<size_t>(used) != t.size()) {
    int more = 0;
    // The time part must use up the rest of the text exactly; anything left over is refused.
    if (std::sscanf(t.c_str() + used, " %2d:%2d:%2d%n", &h, &mi, &s, &more) != 3 ||
        static_cast<size_t>(used + more) != t.size())
      return nullptr;
  }
  // February allows 29 here, and the leap-year test below removes the invalid case.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A seconds value of 60 is allowed, for a leap second.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || s > 60 || h < 0 || mi < 0 ||
      s < 0)
    return nullptr;
  // Gregorian rule: every fourth year is a leap year, but a century year is one only when
  // divisible by 400.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return nullptr;
  return std::make_shared<Date>(y, mo, d, h, mi, s);
}

bool ParseColor(const std::string& raw, Color& color) {
  std::string t = Trimmed(raw);
  std::string hex;
  // Accepts the prefixes "&h", "&c" or "#", or none. For example, "#FF8000" gives 0xFF8000.
  if (t.rfind("&h", 0) == 0 || t.rfind("&c", 0) == 0) hex = t.substr(2);
  else if (t.rfind("#", 0) == 0) hex = t.substr(1);
  else hex = t;
  // At most 8 hex digits, which is all a uint32 holds.
  if (hex.empty() || hex.size() > 8) return false;
  uint32_t v;
  auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
  if (ec != std::errc() || p != hex.data() + hex.size()) return false;
  color = Color{v};
  return true;
}

bool DecodeData(const std::string& text, Variant& value) {
  QByteArray compact;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
  // With abort on errors, any invalid character makes the whole data element store nothing.
  auto decoded = QByteArray::fromBase64Encoding(compact, QByteArray::AbortOnBase64DecodingErrors);
  if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok) return false;
  value = Variant(std::make_shared<MemoryBlock>(decoded.decoded.constData(), static_cast<size_t>(decoded.decoded.size())));
  return true;
}

void AddValue(const Variant& key, const Variant& value, const Variant& container) {
  if (container.IsArray()) {
    container.ArrayValue()->push_back(value);
  } else if (auto dict = container.As<Dictionary>(); dict && !key.IsNil()) {
    dict->SetValue(key, value);
  }
}

Variant ValueForKey(const Variant& container, const Variant& key) {
  auto dict = container.As<Dictionary>();
  // Gives nil for a non-dictionary container, a nil key or a key that is absent.
  if (dict && !key.IsNil() && dict->HasKey(key)) return dict->Value(key);
  return Variant();
}

void ReadValue(const Node& node, const Variant& container, bool top);

// The value of one element; false when it stores nothing (an unknown name,
// or content that is malformed for its kind).
bool MakeValue(const Node& e, const Variant& pendingKey, const Variant& container, Variant& value) {
  const std::string& name = e.name;
  // Null is a stored value: it returns true with a nil Variant.
  if (name == "null") { value = Variant(); return true; }
  if (name == "true" || name == "false") { value = Variant(name == "true"); return true; }
  if (name == "integer") return ParseInteger(ElementText(e), value);
  if (name == "real") {
    double d;
    if (!ParseReal(ElementText(e), d)) return false;
    value = Variant(d);
    return true;
  }
  if (name == "date") {
    DateRef d = ParseDate(ElementText(e));
    if (!d) return false;
    value = Variant(d);
    return true;
  }
  if (name == "string") { value = Variant(ElementText(e)); return true; }
  if (name == "dict") {
    // A dict under a key that already holds a Dictionary is merged into that one, so nested
    // dictionaries of the target are updated in place. Arrays are always built fresh.
    auto existing = ValueForKey(container, pendingKey).As<Dictionary>();
    DictionaryRef dict = existing ? existing : std::make_shared<Dictionary>();
    ReadValue(e, Variant(dict), false);
    value = Variant(dict);
    return true;
  }
  if (name == "array") {
    auto array = std::make_shared<VariantArray>();
    ReadValue(e, Variant(array), false);
    value = Variant(array);
    return true;
  }
  if (name == "data") return DecodeData(ElementText(e), value);
  if (name == "color") {
    Color c;
    if (!ParseColor(ElementText(e), c)) return false;
    value = Variant(c);
    return true;
  }
  return false;  // "file" included: this system has no saved file items
}

void ReadValue(const Node& node, const Variant& container, bool top) {
  Variant pendingKey;
  const std::vector<std::unique_ptr<Node>>* siblings;
  size_t start = 0;
  // The top-level array of a plist arrives as the node itself. Its name prefixed with "cf", here
  // "cfarray", becomes its key.
  if (top && node.name != "dict" && node.name != "xmldict") {
    pendingKey = Variant("cf" + node.name);
    siblings = &node.parent->children;
    while (siblings->at(start).get() != &node) ++start;
  } else {
    siblings = &node.children;
  }
  for (size_t i = start; i < siblings->size(); ++i) {
    const Node& child = *siblings->at(i);
    if (child.kind != Node::Element) continue;
    // A <key> is taken only when none is pending. In "key, key, value" the second key is fed to
    // MakeValue, stores nothing and clears the first, so the value is then dropped for lack of a
    // key.
    if (child.name == "key" && pendingKey.IsNil()) {
      pendingKey = Variant(ElementText(child));
      continue;
    }
    // The writer puts a top-level array into an xmldict root without a key;
    // it comes back under the key it was written from instead of being lost.
    if (top && node.name == "xmldict" && pendingKey.IsNil() && child.name == "array") pendingKey = Variant("cfarray");
    Variant value;
    // A value that fails to parse stores nothing, but it still uses up the pending key.
    if (MakeValue(child, pendingKey, container, value)) AddValue(pendingKey, value, container);
    pendingKey = Variant();
  }
}

bool ReadDocument(const DictionaryRef& dict, const Node& document) {
  const Node* root = nullptr;
  for (const auto& c : document.children)
    if (c->kind == Node::Element) root = c.get();
  if (!root) return false;
  if (root->name == "plist") {
    const Node* first = nullptr;
    for (const auto& c : root->children)
      if (c->kind == Node::Element) {
        first = c.get();
        break;
      }
    // A plist whose first element is neither dict nor array is refused.
    if (!first || (first->name != "dict" && first->name != "array")) return false;
    // Versions are compared as numbers: "1.0" passes, "2.0" fails, and a missing attribute reads
    // as 0 and passes.
    if (Val(root->Attribute("version")) > Val("1.0")) return false;
    ReadValue(*first, Variant(dict), true);
    return true;
  }
  // A root with any name other than plist is read as an xmldict root.
  if (Val(root->Attribute("version")) > Val("1.1")) return false;
  ReadValue(*root, Variant(dict), true);
  return true;
}

}  // namespace

// ---------------------------------------------------------------- module routines

int32_t ContainerCount(const Variant& value) {
  if (value.IsArray()) return static_cast<int32_t>(value.ArrayValue()->size());
  if (auto d = value.As<Dictionary>()) return d->Count();
  return 0;
}

Variant KeyAt(const Variant& value, int32_t index) {
  // Arrays yield nil keys, which is how the writer knows to leave out <key>.
  if (auto d = value.As<Dictionary>(); d && !value.IsArray()) return d->Key(index);
  return Variant();
}

Variant ValueAt(const Variant& value, int32_t index) {
  if (value.IsArray()) {
    auto a = value.ArrayValue();
    // Array access is bounds-checked here. Dictionary access relies on Dictionary::ValueAt.
    if (index < 0 || static_cast<size_t>(index) >= a->size()) throw OutOfBoundsException();
    return (*a)[static_cast<size_t>(index)];
  }
  if (auto d = value.As<Dictionary>()) return d->ValueAt(index);
  return Variant();
}

std::string ToText(const DictionaryRef& dict, bool plist, bool indent) {
  std::unique_ptr<Node> document = BuildDocument(dict, plist, indent);
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  text += kEOL;
  text += plist ? kPlistDoctype : kXmldictDoctype;
  text += kEOL;
  // Whitespace directly in the document is the serialiser's affair: the
  // root stands on its own lines.
  for (const auto& c : document->children)
    if (c->kind == Node::Element) Serialise(*c, text);
  // The document ends with a line feed after the root's end tag.
  text += kEOL;
  return text;
}

bool WriteFile(const DictionaryRef& dict, const std::filesystem::path& file, bool plist, bool indent) {
  std::string text = ToText(dict, plist, indent);
  if (text.empty()) return false;
  // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed save
  // leaves any old file in place.
  QSaveFile out(QString::fromStdString(file.string()));
  if (!out.open(QIODevice::WriteOnly)) return false;
  if (out.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())) {
    // cancelWriting discards the partly written temporary file.
    out.cancelWriting();
    return false;
  }
  return out.commit();
}

bool ParseText(const DictionaryRef& dict, const std::string& text) {
  if (!dict) throw NilObjectException();
  std::unique_ptr<Node> document = Parse(text);
  if (!document) return false;
  return ReadDocument(dict, *document);
}

bool ReadFile(const DictionaryRef& dict, const std::filesystem::path& file) {
  std::error_code error;
  auto size = std::filesystem::file_size(file, error);
  // The size is checked before reading. A missing or unreadable file fails here through error.
  if (error || size > kMaxFileSize) return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  // A nil dict throws NilObjectException only after the file has been read.
  return ParseText(dict, text.str());
}

}  // namespace PlistXml
