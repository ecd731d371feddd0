// URLs and bundles. On Linux a bundle is an installed tree: the program in
// bin/, our shared libraries in lib/, resources in share/ordanix/. The two
// system bundles stand for this layer and export its constants by name.

#include <QDir>
#include <QFileInfo>
#include <QMimeDatabase>
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/cf/CFInternal.h"

using namespace cfl;

// ---------------------------------------------------------------- URLs

URLObj::URLObj(QString text, const URLObj* baseURL)
    : CFObject(kTypeURL), string(NewString(text)), base(static_cast<const URLObj*>(CFRetain(baseURL))) {}

// Both members go through CFRelease, which does nothing for a null base.
URLObj::~URLObj() {
  CFRelease(string);
  CFRelease(base);
}

// URLs are equal only when their given texts match and their bases are both null or equal by
// CFEqual. So a URL with a base never equals one without a base, even when both resolve to the
// same absolute URL. The cast is sound because CFEqual has already matched the type IDs.
bool URLObj::Equal(const CFObject& other) const {
  auto& o = static_cast<const URLObj&>(other);
  if (string->text != o.string->text) return false;
  if (!base || !o.base) return base == o.base;
  return CFEqual(base, o.base);
}

// Only the text is hashed, so URLs that are equal always hash alike, whatever their bases.
CFHashCode URLObj::Hash() const { return string->Hash(); }

QUrl URLObj::Absolute() const {
  QUrl own(string->text);
  return base ? base->Absolute().resolved(own) : own;
}

CFTypeID CFURLGetTypeID(void) { return kTypeURL; }

// Returns null for a non-string, for text that fails strict parsing, and for empty text without a
// base. A base that is not a URL counts as no base. The text is stored as given, and resolving
// waits for Absolute.
CFURLRef CFURLCreateWithString(CFAllocatorRef, CFStringRef string, CFURLRef base) {
  auto* s = As<StringObj>(string, kTypeString);
  auto* b = As<URLObj>(base, kTypeURL);
  if (!s) return nullptr;
  QUrl url(s->text, QUrl::StrictMode);
  if (!url.isValid() || (s->text.isEmpty() && !b)) return nullptr;
  return new URLObj(s->text, b);
}

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef path, CFURLPathStyle style, Boolean isDirectory) {
  auto* s = As<StringObj>(path, kTypeString);
  if (!s || s->text.isEmpty()) return nullptr;
  QString posix = s->text;
  // The first colon-separated part names the volume and is dropped; the rest is joined under the
  // root, so "Vol:dir:file" becomes "/dir/file".
  if (style == kCFURLHFSPathStyle) {
    // "Volume:folder:file" names folder/file on the volume: the root here.
    QStringList parts = posix.split(QLatin1Char(':'));
    parts.removeFirst();
    posix = QLatin1Char('/') + parts.join(QLatin1Char('/'));
  } else if (style != kCFURLPOSIXPathStyle) {
    return nullptr;
  }
  // A relative path is made absolute against the current folder at the time of the call.
  if (QDir::isRelativePath(posix)) posix = QDir::current().absoluteFilePath(posix);
  QString text = QUrl::fromLocalFile(posix).toString(QUrl::FullyEncoded);
  if (isDirectory && !text.endsWith(QLatin1Char('/'))) text += QLatin1Char('/');
  // Directories get exactly one trailing slash and other paths get none. The root "/" keeps its
  // slash even when isDirectory is false.
  if (!isDirectory && text.endsWith(QLatin1Char('/')) && posix != QStringLiteral("/")) text.chop(1);
  return new URLObj(text, nullptr);
}

CFURLRef CFURLCopyAbsoluteURL(CFURLRef url) {
  auto* u = As<URLObj>(url, kTypeURL);
  if (!u) return nullptr;
  // The resolved text becomes a new URL with no base.
  return new URLObj(u->Absolute().toString(QUrl::FullyEncoded), nullptr);
}

// Get functions hand back the stored object without retaining it, so the caller must not release
// it.
CFURLRef CFURLGetBaseURL(CFURLRef url) {
  auto* u = As<URLObj>(url, kTypeURL);
  return u ? u->base : nullptr;
}

CFStringRef CFURLGetString(CFURLRef url) {
  auto* u = As<URLObj>(url, kTypeURL);
  return u ? u->string : nullptr;
}

// Writes a NUL-terminated UTF-8 path. A file URL gives its local path, a URL without a scheme
// gives its decoded path, and any other scheme fails. A trailing slash is dropped except for "/".
// The buffer must hold the bytes plus the NUL, so "/tmp" needs maxLength of at least 5.
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, uint8_t* buffer, CFIndex maxLength) {
  auto* u = As<URLObj>(url, kTypeURL);
  if (!u || !buffer || maxLength <= 0) return false;
  QUrl target = resolveAgainstBase ? u->Absolute() : QUrl(u->string->text);
  QString path;
  if (target.scheme() == QStringLiteral("file")) {
    path = target.toLocalFile();
  } else if (target.scheme().isEmpty()) {
    path = target.path(QUrl::FullyDecoded);  // the relative part alone
  } else {
    return false;  // no file-system form
  }
  if (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
  QByteArray bytes = path.toUtf8();
  if (bytes.size() + 1 > maxLength) return false;
  std::memcpy(buffer, bytes.constData(), static_cast<size_t>(bytes.size()));
  buffer[bytes.size()] = 0;
  return true;
}

namespace {

// An empty part becomes null rather than an empty string, so callers see an absent part as null.
CFStringRef PartOrNull(const QString& part) { return part.isEmpty() ? nullptr : NewString(part); }

// A null or non-URL argument gives an empty QUrl whose parts are all empty. Each Copy function
// below then returns null.
QUrl AbsoluteOf(CFURLRef url) {
  auto* u = As<URLObj>(url, kTypeURL);
  return u ? u->Absolute() : QUrl();
}

}  // namespace

CFStringRef CFURLCopyScheme(CFURLRef url) { return PartOrNull(AbsoluteOf(url).scheme()); }
CFStringRef CFURLCopyHostName(CFURLRef url) { return PartOrNull(AbsoluteOf(url).host()); }
CFStringRef CFURLCopyNetLocation(CFURLRef url) {
  return PartOrNull(AbsoluteOf(url).authority(QUrl::FullyEncoded));
}
CFStringRef CFURLCopyPassword(CFURLRef url) { return PartOrNull(AbsoluteOf(url).password(QUrl::FullyEncoded)); }
CFStringRef CFURLCopyUserName(CFURLRef url) { return PartOrNull(AbsoluteOf(url).userName(QUrl::FullyEncoded)); }
CFStringRef CFURLCopyQueryString(CFURLRef url, CFStringRef) {
  return PartOrNull(AbsoluteOf(url).query(QUrl::FullyEncoded));
}

Boolean CFURLCopyResourcePropertyForKey(CFURLRef url, CFStringRef key, void* propertyValueTypeRefPtr, CFErrorRef* error) {
  // The out value is cleared before any check, so every false return leaves it null. Only the
  // localized type-description key is answered, from the MIME database's comment for the file.
  if (error) *error = nullptr;
  if (!propertyValueTypeRefPtr) return false;
  *static_cast<CFTypeRef*>(propertyValueTypeRefPtr) = nullptr;
  QUrl target = AbsoluteOf(url);
  if (!target.isLocalFile()) return false;
  QFileInfo info(target.toLocalFile());
  if (!info.exists()) return false;
  if (TextOf(key) == QStringLiteral("NSURLLocalizedTypeDescriptionKey")) {
    QString kind = QMimeDatabase().mimeTypeForFile(info).comment();
    if (kind.isEmpty()) return false;
    *static_cast<CFTypeRef*>(propertyValueTypeRefPtr) = NewString(kind);
    return true;
  }
  return false;  // no labels or icons kept for files here
}

// ---------------------------------------------------------------- bundles

namespace {

// System kind is used for the two layer bundles, which have no folder. Main kind is the running
// program. Folder kind comes from CFBundleCreate, and only a Folder bundle loads code of its own.
struct BundleObj : CFObject {
  enum Kind { System, Main, Folder };
  BundleObj(Kind k, QString rootFolder, QString id, bool counted)
      : CFObject(kTypeBundle, false, counted), kind(k), root(std::move(rootFolder)) {
    // An empty id leaves identifier null.
    if (!id.isEmpty()) identifier = NewString(id);
  }
  ~BundleObj() override {
    CFRelease(identifier);
    CFRelease(info);
  }
  QString Describe() const override {
    return QStringLiteral("<bundle %1 %2>").arg(TextOf(identifier), root);
  }
  Kind kind;
  QString root;     // the bundle's folder, without trailing "/"
  QString executable;  // absolute path, or empty
  CFStringRef identifier = nullptr;
  CFDictionaryRef info = nullptr;
  void* handle = nullptr;  // dlopen handle once loaded (never closed)
};

// Both bundles are made on the first call and live for the process. Their identifiers are taken
// out of the live count once, through the comma expression in a static initializer. Any id other
// than the first one gets the second bundle.
BundleObj* SystemBundle(const char* id) {
  // Live for the whole process, so they are not counted as live objects.
  static auto* carbon = new BundleObj(BundleObj::System, QString(), QStringLiteral("com.apple.Carbon"), false);
  static auto* core = new BundleObj(BundleObj::System, QString(), QStringLiteral("com.apple.CoreFoundation"), false);
  static bool kept = (KeepForProcess(carbon->identifier), KeepForProcess(core->identifier), true);
  (void)kept;
  return std::strcmp(id, "com.apple.Carbon") == 0 ? carbon : core;
}

CFStringRef Text(const QString& t) { return NewString(t); }

// With the type callbacks that MainBundle uses for its dictionary, the dictionary retains key and
// value, so the references made here are released.
void SetInfo(CFMutableDictionaryRef info, const char* key, const QString& value) {
  CFStringRef k = Text(QString::fromLatin1(key));
  CFStringRef v = Text(value);
  CFDictionarySetValue(info, k, v);
  CFRelease(k);
  CFRelease(v);
}

std::string ReadFile(const QString& path) {
  std::ifstream in(path.toStdString(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

BundleObj* MainBundle() {
  // The bundle is computed once. If the program path cannot be resolved, null is stored and every
  // later call returns null. For "/opt/x/bin/tool" the root is "/opt/x" and the identifier is the
  // fixed prefix followed by "tool". The bundle and its dictionary are kept out of the live count.
  static BundleObj* main = [] {
    QFileInfo exe(QStringLiteral("/proc/self/exe"));
    QString exePath = exe.canonicalFilePath();
    if (exePath.isEmpty()) return static_cast<BundleObj*>(nullptr);
    QFileInfo exeInfo(exePath);
    // The bundle is the folder above the program's own folder (bin/, or
    // tests/ for the test programs of the build tree).
    QString root = QFileInfo(exeInfo.absolutePath()).absolutePath();
    QString name = exeInfo.fileName();
    auto* b = new BundleObj(BundleObj::Main, root, QStringLiteral("org.ordanix.") + name, false);
    b->executable = exePath;
    CFMutableDictionaryRef info =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    SetInfo(info, "CFBundleIdentifier", TextOf(b->identifier));
    SetInfo(info, "CFBundleExecutable", name);
    SetInfo(info, "CFBundleName", name);
    b->info = info;
    KeepForProcess(b->identifier);
    KeepForProcess(b->info);
    return b;
  }();
  return main;
}

BundleObj* BundleOf(CFBundleRef ref) { return As<BundleObj>(ref, kTypeBundle); }

// An empty path gives null, so a bundle without a root or an executable reports no URL for it.
CFURLRef FileURL(const QString& path, bool isDirectory) {
  if (path.isEmpty()) return nullptr;
  CFStringRef p = Text(path);
  CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, p, kCFURLPOSIXPathStyle, isDirectory);
  CFRelease(p);
  return url;
}

struct Symbol {
  const char* name;
  const void* address;
};

// Maps each exported name to the address of this layer's variable, not to its value. The caller
// dereferences the pointer, for example to get the kCFBooleanTrue reference.
const Symbol kLayerData[] = {
    {"kCFBooleanTrue", &kCFBooleanTrue},
    {"kCFBooleanFalse", &kCFBooleanFalse},
    {"kCFNull", &kCFNull},
    {"kCFNumberNaN", &kCFNumberNaN},
    {"kCFNumberNegativeInfinity", &kCFNumberNegativeInfinity},
    {"kCFNumberPositiveInfinity", &kCFNumberPositiveInfinity},
    {"kCFAbsoluteTimeIntervalSince1904", &kCFAbsoluteTimeIntervalSince1904},
    {"kCFAbsoluteTimeIntervalSince1970", &kCFAbsoluteTimeIntervalSince1970},
    {"kCFTypeArrayCallBacks", &kCFTypeArrayCallBacks},
    {"kCFTypeDictionaryKeyCallBacks", &kCFTypeDictionaryKeyCallBacks},
    {"kCFTypeDictionaryValueCallBacks", &kCFTypeDictionaryValueCallBacks},
    {"kCFCoreFoundationVersionNumber", &kCFCoreFoundationVersionNumber},
    {"kCFPreferencesCurrentApplication", &kCFPreferencesCurrentApplication},
};

}  // namespace

CFTypeID CFBundleGetTypeID(void) { return kTypeBundle; }

CFBundleRef CFBundleGetMainBundle(void) { return MainBundle(); }

// Only the two system identifiers and the main bundle's identifier resolve. Bundles made by
// CFBundleCreate are never found by identifier, and the result is not retained.
CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef identifier) {
  QString id = TextOf(identifier);
  if (id == QStringLiteral("com.apple.Carbon")) return SystemBundle("com.apple.Carbon");
  if (id == QStringLiteral("com.apple.CoreFoundation")) return SystemBundle("com.apple.CoreFoundation");
  BundleObj* main = MainBundle();
  if (main && !id.isEmpty() && id == TextOf(main->identifier)) return main;
  return nullptr;
}

// A folder counts as a bundle only if it has bin, the resources subfolder or Info.plist. When
// Info.plist is missing or refused, an empty mutable dictionary stands in. Each call makes a new
// counted bundle that the caller owns.
CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundleURL) {
  QUrl url = AbsoluteOf(bundleURL);
  if (!url.isLocalFile()) return nullptr;
  QString folder = QDir(url.toLocalFile()).absolutePath();
  QDir dir(folder);
  if (!dir.exists()) return nullptr;
  bool looksLikeBundle = dir.exists(QStringLiteral("bin")) || dir.exists(QStringLiteral("share/ordanix")) ||
                         dir.exists(QStringLiteral("Info.plist"));
  if (!looksLikeBundle) return nullptr;
  CFMutableDictionaryRef info = nullptr;
  if (dir.exists(QStringLiteral("Info.plist")))
    info = PropertyListFromXml(ReadFile(dir.filePath(QStringLiteral("Info.plist"))));
  if (!info)
    info = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFStringRef idKey = Text(QStringLiteral("CFBundleIdentifier"));
  CFStringRef exeKey = Text(QStringLiteral("CFBundleExecutable"));
  // TextOf gives "" for a missing or non-string value, so the bundle then gets a null identifier
  // and no executable.
  QString id = TextOf(CFDictionaryGetValue(info, idKey));
  QString exe = TextOf(CFDictionaryGetValue(info, exeKey));
  CFRelease(idKey);
  CFRelease(exeKey);
  auto* b = new BundleObj(BundleObj::Folder, folder, id, true);
  b->info = info;
  // A name containing a slash is ignored. Otherwise lib/ is searched before bin/, and the first
  // file that exists wins.
  if (!exe.isEmpty() && !exe.contains(QLatin1Char('/'))) {
    // A bundle's code is a shared library in lib/ or a program in bin/.
    for (const char* sub : {"lib/", "bin/"}) {
      QString candidate = dir.filePath(QString::fromLatin1(sub) + exe);
      if (QFileInfo::exists(candidate)) {
        b->executable = candidate;
        break;
      }
    }
  }
  return b;
}

// Subfolders are taken in name order, and those that do not look like bundles are skipped. The
// array retains each bundle, so the create reference is released. A non-file URL or a missing
// folder gives null; a folder without bundles gives an empty array.
CFArrayRef CFBundleCreateBundlesFromDirectory(CFAllocatorRef, CFURLRef directoryURL, CFStringRef) {
  QUrl url = AbsoluteOf(directoryURL);
  if (!url.isLocalFile()) return nullptr;
  QDir dir(url.toLocalFile());
  if (!dir.exists()) return nullptr;
  CFMutableArrayRef bundles = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  const QStringList names = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
  for (const QString& name : names) {
    CFURLRef sub = FileURL(dir.filePath(name), true);
    CFBundleRef b = CFBundleCreate(nullptr, sub);
    CFRelease(sub);
    if (b) {
      CFArrayAppendValue(bundles, b);
      CFRelease(b);
    }
  }
  return bundles;
}

void* CFBundleGetDataPointerForName(CFBundleRef bundle, CFStringRef symbolName) {
  BundleObj* b = BundleOf(bundle);
  QByteArray name = TextOf(symbolName).toUtf8();
  if (!b || name.isEmpty()) return nullptr;
  // System names come from the table above, the main program searches the process's global scope,
  // and a folder bundle finds symbols only in its own library after loading.
  switch (b->kind) {
    case BundleObj::System:
      for (const Symbol& s : kLayerData)
        if (name == s.name) return const_cast<void*>(s.address);
      return nullptr;
    case BundleObj::Main:
      return dlsym(RTLD_DEFAULT, name.constData());
    case BundleObj::Folder:
      return b->handle ? dlsym(b->handle, name.constData()) : nullptr;
  }
  return nullptr;
}

void* CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName) {
  BundleObj* b = BundleOf(bundle);
  QByteArray name = TextOf(functionName).toUtf8();
  if (!b || name.isEmpty()) return nullptr;
  // Only folder bundles use their own handle; system and main bundles both search the whole
  // process.
  if (b->kind == BundleObj::Folder) return b->handle ? dlsym(b->handle, name.constData()) : nullptr;
  return dlsym(RTLD_DEFAULT, name.constData());
}

CFStringRef CFBundleGetIdentifier(CFBundleRef bundle) {
  BundleObj* b = BundleOf(bundle);
  return b ? b->identifier : nullptr;
}

CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle) {
  BundleObj* b = BundleOf(bundle);
  return b ? FileURL(b->root, true) : nullptr;
}

CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle) {
  BundleObj* b = BundleOf(bundle);
  return b ? FileURL(b->executable, false) : nullptr;
}

// Returns null for a bundle without a root, which covers the system bundles. An empty sub gives
// the root itself.
static CFURLRef SubfolderURL(CFBundleRef bundle, const char* sub) {
  BundleObj* b = BundleOf(bundle);
  if (!b || b->root.isEmpty()) return nullptr;
  return FileURL(sub[0] ? b->root + QLatin1Char('/') + QString::fromLatin1(sub) : b->root, true);
}

CFURLRef CFBundleCopyPrivateFrameworksURL(CFBundleRef bundle) { return SubfolderURL(bundle, "lib"); }
CFURLRef CFBundleCopyResourcesDirectoryURL(CFBundleRef bundle) { return SubfolderURL(bundle, "share/ordanix"); }
CFURLRef CFBundleCopySupportFilesDirectoryURL(CFBundleRef bundle) { return SubfolderURL(bundle, ""); }

CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle) {
  BundleObj* b = BundleOf(bundle);
  return b ? b->info : nullptr;
}

CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key) {
  BundleObj* b = BundleOf(bundle);
  return b && b->info ? CFDictionaryGetValue(b->info, key) : nullptr;
}

Boolean CFBundleLoadExecutableAndReturnError(CFBundleRef bundle, CFErrorRef* error) {
  if (error) *error = nullptr;
  BundleObj* b = BundleOf(bundle);
  if (!b) return false;
  // Non-folder bundles and folder bundles already loaded count as loaded. RTLD_NOW makes
  // unresolved symbols fail here, and RTLD_LOCAL keeps the library's symbols reachable only
  // through the handle.
  if (b->kind != BundleObj::Folder || b->handle) return true;  // already part of the process
  if (!b->executable.isEmpty()) b->handle = dlopen(b->executable.toUtf8().constData(), RTLD_NOW | RTLD_LOCAL);
  if (b->handle) return true;
  if (error) {
    CFStringRef domain = Text(QStringLiteral("org.ordanix.bundle"));
    *error = CFErrorCreate(nullptr, domain, b->executable.isEmpty() ? 4 : 3587, nullptr);
    CFRelease(domain);
  }
  return false;
}

Boolean CFBundleLoadExecutable(CFBundleRef bundle) { return CFBundleLoadExecutableAndReturnError(bundle, nullptr); }
