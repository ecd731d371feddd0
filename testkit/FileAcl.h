#pragma once
// Access ACLs of test files, read and written as the kernel stores them in
// the "system.posix_acl_access" attribute, so no ACL tool is needed.

#include <endian.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/xattr.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace testkit {

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";

struct AclItem {
  uint16_t tag, perm;
  uint32_t id = ACL_UNDEFINED_ID;
};

// An ACL as the kernel stores it, entries in its order.
inline std::string StoredAcl(const std::vector<AclItem>& entries) {
  std::string out(sizeof(posix_acl_xattr_header), '\0');
  const posix_acl_xattr_header header{htole32(POSIX_ACL_XATTR_VERSION)};
  std::memcpy(out.data(), &header, sizeof header);
  for (const auto& e : entries) {
    const posix_acl_xattr_entry entry{htole16(e.tag), htole16(e.perm), htole32(e.id)};
    out.append(reinterpret_cast<const char*>(&entry), sizeof entry);
  }
  return out;
}

// The file's ACL of that kind; "" when it has none.
inline std::string AclOf(const std::filesystem::path& file, const char* which = kAccessAcl) {
  char buffer[512];
  const ssize_t n = ::lgetxattr(file.c_str(), which, buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, size_t(n)) : "";
}

}  // namespace testkit
