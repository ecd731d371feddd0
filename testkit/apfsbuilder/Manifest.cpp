#include "testkit/apfsbuilder/Manifest.h"

#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace ApfsBuilder {

void PatternBytes(uint64_t offset, std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); ++i) {
    uint64_t at = offset + i;
    uint64_t word = (at / 8 + 1) * 0x9e3779b97f4a7c15ull;
    out[i] = uint8_t(word >> ((at % 8) * 8));
  }
}

namespace {

struct LineError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    if (i >= line.size())
      break;
    std::string field;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c != '\\') {
          field += c;
          continue;
        }
        if (i >= line.size())
          throw LineError("a backslash ends the line");
        char e = line[i++];
        if (e == 'n')
          field += '\n';
        else if (e == 't')
          field += '\t';
        else if (e == 'x') {
          if (i + 2 > line.size())
            throw LineError("\\x needs two hex digits");
          size_t used = 0;
          int v = std::stoi(line.substr(i, 2), &used, 16);
          if (used != 2)
            throw LineError("\\x needs two hex digits");
          field += char(v);
          i += 2;
        } else
          field += e;
      }
      if (!closed)
        throw LineError("a quote is not closed");
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t')
        field += line[i++];
    }
    fields.push_back(std::move(field));
  }
  return fields;
}

uint64_t Number(const std::string& text, int base = 10) {
  size_t used = 0;
  uint64_t v = 0;
  try {
    v = std::stoull(text, &used, base);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || text.empty() || text[0] == '-')
    throw LineError("\"" + text + "\" is not a number");
  return v;
}

// Splits "key=value" options off the end of a directive.
std::map<std::string, std::string> Options(const std::vector<std::string>& fields, size_t from,
                                           std::vector<std::string>& words) {
  std::map<std::string, std::string> options;
  for (size_t i = from; i < fields.size(); ++i) {
    size_t eq = fields[i].find('=');
    if (eq == std::string::npos)
      words.push_back(fields[i]);
    else
      options[fields[i].substr(0, eq)] = fields[i].substr(eq + 1);
  }
  return options;
}

Metadata TakeMeta(std::map<std::string, std::string>& options) {
  Metadata meta;
  auto take = [&](const char* key, int base, auto setter) {
    auto it = options.find(key);
    if (it == options.end())
      return;
    setter(Number(it->second, base));
    options.erase(it);
  };
  take("mode", 8, [&](uint64_t v) { meta.Permissions = uint16_t(v & 07777); });
  take("uid", 10, [&](uint64_t v) { meta.Uid = uint32_t(v); });
  take("gid", 10, [&](uint64_t v) { meta.Gid = uint32_t(v); });
  take("created", 10, [&](uint64_t v) { meta.CreateTime = v; });
  take("modified", 10, [&](uint64_t v) { meta.ModifyTime = v; });
  take("changed", 10, [&](uint64_t v) { meta.ChangeTime = v; });
  take("accessed", 10, [&](uint64_t v) { meta.AccessTime = v; });
  take("flags", 0, [&](uint64_t v) { meta.BsdFlags = uint32_t(v); });
  return meta;
}

uint16_t ParseRole(const std::string& text) {
  static const std::map<std::string, uint16_t> roles = {
      {"none", Role::None}, {"system", Role::System},       {"user", Role::User},
      {"recovery", Role::Recovery}, {"vm", Role::VM},       {"preboot", Role::Preboot},
      {"installer", Role::Installer}, {"data", Role::Data}, {"update", Role::Update}};
  auto it = roles.find(text);
  return it != roles.end() ? it->second : uint16_t(Number(text, 0));
}

std::string PatternString(uint64_t size) {
  if (size > (64u << 20))
    throw LineError("size=" + std::to_string(size) + " is too large for an attribute or compressed file");
  std::string s(size, '\0');
  PatternBytes(0, std::span(reinterpret_cast<uint8_t*>(s.data()), s.size()));
  return s;
}

class Loader {
public:
  explicit Loader(Container& container) : mContainer(container) {}

  void Line(const std::vector<std::string>& f) {
    const std::string& verb = f[0];
    if (verb == "volume") {
      Need(f, 2);
      std::vector<std::string> words;
      auto options = Options(f, 2, words);
      VolumeOptions vo;
      vo.Name = f[1];
      for (const std::string& w : words) {
        if (w == "case-sensitive")
          vo.CaseSensitive = true;
        else if (w == "normalization-sensitive")
          vo.NormalizationSensitive = true;
        else if (w == "encrypted")
          vo.Encrypted = true;
        else
          throw LineError("unknown volume word \"" + w + "\"");
      }
      if (options.count("role"))
        vo.Role = ParseRole(options["role"]);
      if (options.count("uuid"))
        vo.Uuid = options["uuid"];
      mVolume = &mContainer.AddVolume(vo);
      mPaths.clear();
      mPaths[""] = RootFolder;
      return;
    }
    if (!mVolume)
      throw LineError("\"" + verb + "\" before any volume line");
    Need(f, 2);
    std::vector<std::string> words;
    auto options = Options(f, 2, words);
    if (verb == "xattr") {
      uint64_t object = Existing(f[1]);
      if (words.empty())
        throw LineError("xattr needs a name");
      std::string attrName = words[0];
      std::string value;
      size_t next = 1;
      if (options.count("size")) {
        value = PatternString(Number(options["size"]));
        options.erase("size");
      } else {
        if (words.size() < 2)
          throw LineError("xattr needs a value or size=N");
        value = words[1];
        next = 2;
      }
      XattrStorage storage = XattrStorage::Auto;
      for (size_t i = next; i < words.size(); ++i) {
        if (words[i] == "inline")
          storage = XattrStorage::Inline;
        else if (words[i] == "stream")
          storage = XattrStorage::Stream;
        else
          throw LineError("unknown xattr word \"" + words[i] + "\"");
      }
      NoOptions(options);
      mVolume->SetXattr(object, attrName, value, storage);
      return;
    }
    auto [parent, name] = Place(f[1]);
    if (verb == "hardlink") {
      NoWords(words, 1);
      NoOptions(options);
      if (words.empty())
        throw LineError("hardlink needs the path of an existing file");
      mVolume->AddHardLink(parent, name, Existing(words[0]));
      return;
    }
    Metadata meta = TakeMeta(options);
    uint64_t id = 0;
    if (verb == "folder") {
      NoWords(words, 0);
      id = mVolume->AddFolder(parent, name, meta);
    } else if (verb == "file" || verb == "compressed") {
      std::string text;
      if (options.count("size")) {
        NoWords(words, 0);
        uint64_t size = Number(options["size"]);
        if (verb == "compressed")
          id = mVolume->AddCompressedFile(parent, name, PatternString(size), meta);
        else
          id = mVolume->AddFile(parent, name, size, PatternBytes, meta);
        options.erase("size");
      } else {
        NoWords(words, 1);
        text = words.empty() ? std::string() : words[0];
        id = verb == "compressed" ? mVolume->AddCompressedFile(parent, name, text, meta)
                                  : mVolume->AddFile(parent, name, text, meta);
      }
    } else if (verb == "sparse") {
      NoWords(words, 0);
      if (!options.count("size"))
        throw LineError("sparse needs size=N");
      uint64_t size = Number(options["size"]);
      std::vector<DataRange> ranges;
      std::string data = options.count("data") ? options["data"] : "";
      size_t pos = 0;
      while (pos < data.size()) {
        size_t comma = data.find(',', pos);
        std::string item = data.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t plus = item.find('+');
        if (plus == std::string::npos)
          throw LineError("data ranges are OFFSET+LENGTH");
        ranges.push_back({Number(item.substr(0, plus)), Number(item.substr(plus + 1))});
        pos = comma == std::string::npos ? data.size() : comma + 1;
      }
      options.erase("size");
      options.erase("data");
      id = mVolume->AddSparseFile(parent, name, size, ranges, PatternBytes, meta);
    } else if (verb == "special") {
      NoWords(words, 1);
      static const std::map<std::string, SpecialKind> kinds = {{"fifo", SpecialKind::Fifo},
                                                               {"socket", SpecialKind::Socket},
                                                               {"char", SpecialKind::CharDevice},
                                                               {"block", SpecialKind::BlockDevice}};
      if (words.empty() || !kinds.count(words[0]))
        throw LineError("special needs fifo, socket, char or block");
      uint32_t device = 0;
      if (options.count("device")) {
        device = uint32_t(Number(options["device"], 0));
        options.erase("device");
      }
      id = mVolume->AddSpecial(parent, name, kinds.at(words[0]), device, meta);
    } else if (verb == "symlink") {
      NoWords(words, 1);
      if (words.empty())
        throw LineError("symlink needs a target");
      id = mVolume->AddSymlink(parent, name, words[0], meta);
    } else {
      throw LineError("unknown directive \"" + verb + "\"");
    }
    NoOptions(options);
    mPaths[Normal(f[1])] = id;
  }

private:
  static void Need(const std::vector<std::string>& f, size_t n) {
    if (f.size() < n)
      throw LineError("\"" + f[0] + "\" needs more fields");
  }
  static void NoWords(const std::vector<std::string>& words, size_t allowed) {
    if (words.size() > allowed)
      throw LineError("unexpected \"" + words[allowed] + "\"");
  }
  static void NoOptions(const std::map<std::string, std::string>& options) {
    if (!options.empty())
      throw LineError("unknown option \"" + options.begin()->first + "\"");
  }
  static std::string Normal(const std::string& path) {
    std::string out;
    size_t pos = 0;
    while (pos <= path.size()) {
      size_t slash = path.find('/', pos);
      std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
      if (!part.empty())
        out += (out.empty() ? "" : "/") + part;
      if (slash == std::string::npos)
        break;
      pos = slash + 1;
    }
    return out;
  }
  std::pair<uint64_t, std::string> Place(const std::string& path) {
    std::string normal = Normal(path);
    if (normal.empty())
      throw LineError("a path names the root");
    size_t slash = normal.rfind('/');
    std::string folder = slash == std::string::npos ? "" : normal.substr(0, slash);
    auto it = mPaths.find(folder);
    if (it == mPaths.end())
      throw LineError("folder \"" + folder + "\" is not described before \"" + normal + "\"");
    return {it->second, normal.substr(slash == std::string::npos ? 0 : slash + 1)};
  }
  uint64_t Existing(const std::string& path) {
    auto it = mPaths.find(Normal(path));
    if (it == mPaths.end())
      throw LineError("\"" + path + "\" is not described earlier");
    return it->second;
  }

  Container& mContainer;
  Volume* mVolume = nullptr;
  std::unordered_map<std::string, uint64_t> mPaths;
};

} // namespace

void LoadManifest(Container& container, std::istream& manifest) {
  Loader loader(container);
  std::string line;
  int number = 0;
  while (std::getline(manifest, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    try {
      std::vector<std::string> fields = Split(line);
      if (fields.empty() || fields[0][0] == '#')
        continue;
      loader.Line(fields);
    } catch (const std::exception& e) {
      throw std::runtime_error("manifest line " + std::to_string(number) + ": " + e.what());
    }
  }
}

} // namespace ApfsBuilder
