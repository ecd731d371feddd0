#pragma once
// The listing of `fls -r -p` as paths, to compare with what a benchmark's
// own walk or catalogue found. A line reads "TYPE INODE:<tab>PATH", e.g.
// "r/r 17:\tdocs/hello.txt"; a deleted entry has a "*" before its inode. fls
// lists everything below the volume's root folder, not the root itself and
// not the private folder beside it.

#include <string>
#include <vector>

namespace bench {

// The paths of the entries that are not marked deleted (the library lists no
// deleted entries); deleted counts those left out.
inline std::vector<std::string> FlsPaths(const std::string& out, size_t* deleted = nullptr) {
  std::vector<std::string> paths;
  size_t skipped = 0;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    at = end + 1;
    size_t tab = line.find(":\t");
    if (tab == std::string::npos) continue;
    if (line.find('*') < tab) {
      ++skipped;
      continue;
    }
    paths.push_back(line.substr(tab + 2));
  }
  if (deleted) *deleted = skipped;
  return paths;
}

// A name as fls writes it: control characters, a line break among them,
// become '^'.
inline std::string AsFlsWrites(std::string name) {
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20) c = '^';
  return name;
}

}  // namespace bench
