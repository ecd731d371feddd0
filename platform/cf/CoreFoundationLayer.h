/*
 * A small Core Foundation layer for Linux, declared as C functions over opaque reference-counted
 * objects. Each object has a type id, and mutable and immutable values of one kind share that id.
 * Objects are made by the Create and Copy calls and released by the caller with CFRelease.
 * Collections hold their elements through callback records. The preference calls keep pending
 * changes per application in memory, and CFPreferencesAppSynchronize moves them to a per-user
 * property-list file.
 */
#pragma once
/* Our own small Core Foundation layer for Linux: reference-counted objects
 * with type ids, strings, numbers, Booleans, null, data, dates, arrays,
 * dictionaries, URLs, bundles, errors and the preference calls of the
 * current application. Only what the wrapper classes and the preference
 * store call is here. Every reference is a plain pointer to one of our
 * objects; mutable and immutable values share a type id. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every reference type is an alias of const void*, so the compiler accepts any object where
   another kind is expected; the type id is the only check. Mutable references are const pointers
   too, so the mutating calls take them unchanged. */
typedef const void* CFTypeRef;
typedef const void* CFStringRef;
typedef const void* CFMutableStringRef;
typedef const void* CFNumberRef;
typedef const void* CFBooleanRef;
typedef const void* CFNullRef;
typedef const void* CFDataRef;
typedef const void* CFMutableDataRef;
typedef const void* CFDateRef;
typedef const void* CFArrayRef;
typedef const void* CFMutableArrayRef;
typedef const void* CFDictionaryRef;
typedef const void* CFMutableDictionaryRef;
typedef const void* CFURLRef;
typedef const void* CFBundleRef;
typedef const void* CFErrorRef;
typedef const void* CFLocaleRef;
typedef const void* CFAllocatorRef;
/* A property list is any CFTypeRef, and the alias adds no check; whether a value qualifies is
   decided at run time, as CFPreferencesSetAppValue does. */
typedef CFTypeRef CFPropertyListRef;

/* CFIndex is signed, so kCFNotFound (-1) and negative counts can be told apart from real indexes
   and lengths. */
typedef unsigned long CFTypeID;
typedef unsigned long CFHashCode;
typedef long CFIndex;
/* Boolean is one byte rather than C++ bool, which is why the tests cast results with
   static_cast<bool> before comparing them to bool values. */
typedef unsigned char Boolean;
typedef uint32_t CFStringEncoding;
typedef double CFAbsoluteTime;
typedef double CFTimeInterval;
typedef CFIndex CFNumberType;
typedef CFIndex CFURLPathStyle;

/* A range is a start index and a count, not an end index: {2, 3} covers indexes 2, 3 and 4. */
typedef struct {
  CFIndex location;
  CFIndex length;
} CFRange;

/* The default allocator is the null pointer, so callers may pass nullptr for any alloc argument. */
#define kCFAllocatorDefault ((CFAllocatorRef)0)
#define kCFNotFound ((CFIndex)-1)

/* Encoding ids are passed through as opaque values; callers in the tests use UTF-8 only. */
enum {
  kCFStringEncodingMacRoman = 0,
  kCFStringEncodingISOLatin1 = 0x0201,
  kCFStringEncodingASCII = 0x0600,
  kCFStringEncodingUTF8 = 0x08000100
};

/* The type given to CFNumberCreate says how many bytes valuePtr points to and how to read them,
   and the type given to CFNumberGetValue says how many bytes it writes. Several names describe the
   same width under different spellings. */
enum {
  kCFNumberSInt8Type = 1,
  kCFNumberSInt16Type = 2,
  kCFNumberSInt32Type = 3,
  kCFNumberSInt64Type = 4,
  kCFNumberFloat32Type = 5,
  kCFNumberFloat64Type = 6,
  kCFNumberCharType = 7,
  kCFNumberShortType = 8,
  kCFNumberIntType = 9,
  kCFNumberLongType = 10,
  kCFNumberLongLongType = 11,
  kCFNumberFloatType = 12,
  kCFNumberDoubleType = 13,
  kCFNumberCFIndexType = 14,
  kCFNumberNSIntegerType = 15,
  kCFNumberCGFloatType = 16
};

/* Only the POSIX style is used by the tests. */
enum { kCFURLPOSIXPathStyle = 0, kCFURLHFSPathStyle = 1 };

/* Collection callbacks. The standard records retain and release Core
 * Foundation objects and compare them with CFEqual; a NULL record leaves
 * elements unretained and compared by identity. */
typedef const void* (*CFRetainCallBack)(CFAllocatorRef allocator, const void* value);
/* The retain callback returns the pointer to store, so a record may store something other than
   what it was given. */
typedef void (*CFReleaseCallBack)(CFAllocatorRef allocator, const void* value);
typedef CFStringRef (*CFCopyDescriptionCallBack)(const void* value);
typedef Boolean (*CFEqualCallBack)(const void* a, const void* b);
typedef CFHashCode (*CFHashCallBack)(const void* value);

/* Passing a NULL record to CFArrayCreate leaves elements unretained, which the tests rely on to
   show the retain count untouched. */
typedef struct {
  CFIndex version;
  CFRetainCallBack retain;
  CFReleaseCallBack release;
  CFCopyDescriptionCallBack copyDescription;
  CFEqualCallBack equal;
} CFArrayCallBacks;

/* Keys carry a hash callback in addition to equality, and values do not, since only keys are
   looked up. */
typedef struct {
  CFIndex version;
  CFRetainCallBack retain;
  CFReleaseCallBack release;
  CFCopyDescriptionCallBack copyDescription;
  CFEqualCallBack equal;
  CFHashCallBack hash;
} CFDictionaryKeyCallBacks;

typedef struct {
  CFIndex version;
  CFRetainCallBack retain;
  CFReleaseCallBack release;
  CFCopyDescriptionCallBack copyDescription;
  CFEqualCallBack equal;
} CFDictionaryValueCallBacks;

/* Exported constants. Callers in this project look them up by name through
 * CFBundleGetDataPointerForName instead of linking them. */
extern const CFBooleanRef kCFBooleanTrue;
/* These are shared singletons, so comparing a result to kCFBooleanTrue by pointer is a valid
   check, as the tests do. */
extern const CFBooleanRef kCFBooleanFalse;
extern const CFNullRef kCFNull;
extern const CFNumberRef kCFNumberNaN;
extern const CFNumberRef kCFNumberNegativeInfinity;
extern const CFNumberRef kCFNumberPositiveInfinity;
extern const CFTimeInterval kCFAbsoluteTimeIntervalSince1904;
extern const CFTimeInterval kCFAbsoluteTimeIntervalSince1970;
extern const CFArrayCallBacks kCFTypeArrayCallBacks;
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
/* A double version constant, exported like the others for lookup by name. */
extern const double kCFCoreFoundationVersionNumber;
/* Stands for the running application wherever an application id is accepted. */
extern const CFStringRef kCFPreferencesCurrentApplication;

/* Objects */
CFTypeRef CFRetain(CFTypeRef cf);
/* Each Create, Copy or CFRetain must be balanced by one CFRelease; OxCFLiveObjectCount lets tests
   check that the balance holds. */
void CFRelease(CFTypeRef cf);
/* The tests read this count to see which containers added a reference: creating an object gives 1,
   and a retaining array adds one more. */
CFIndex CFGetRetainCount(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);
Boolean CFEqual(CFTypeRef a, CFTypeRef b);
CFHashCode CFHash(CFTypeRef cf);
CFStringRef CFCopyDescription(CFTypeRef cf);
CFStringRef CFCopyTypeIDDescription(CFTypeID typeID);
void CFShow(CFTypeRef cf);

/* Objects alive now (the shared constants not counted): lets tests see leaks. */
long OxCFLiveObjectCount(void);

/* Strings */
CFTypeID CFStringGetTypeID(void);
/* The result is owned by the caller; the tests always release it. */
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding);
CFMutableStringRef CFStringCreateMutable(CFAllocatorRef alloc, CFIndex maxLength);
CFStringRef CFStringCreateCopy(CFAllocatorRef alloc, CFStringRef str);
CFIndex CFStringGetLength(CFStringRef str);
/* Gives the buffer size worst case for converting a string of the given length. */
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
/* Returns false when the text does not fit or cannot be converted. The tests size the buffer with
   room for the terminating NUL. */
Boolean CFStringGetCString(CFStringRef str, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
void CFStringAppend(CFMutableStringRef str, CFStringRef appended);
void CFStringLowercase(CFMutableStringRef str, CFLocaleRef locale);
void CFStringUppercase(CFMutableStringRef str, CFLocaleRef locale);
CFTypeID CFLocaleGetTypeID(void);
CFLocaleRef CFLocaleGetSystem(void);

/* Numbers, Booleans, null */
CFTypeID CFNumberGetTypeID(void);
/* valuePtr must point to storage of the width that type names. The number keeps that stored type,
   and CFNumberGetValue converts from it. */
CFNumberRef CFNumberCreate(CFAllocatorRef alloc, CFNumberType type, const void* valuePtr);
CFNumberType CFNumberGetType(CFNumberRef number);
/* Always writes a converted value but returns true only when the conversion is exact. Storing 300
   and reading SInt8 yields 44 (300 - 256) and false. */
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* valuePtr);
Boolean CFNumberIsFloatType(CFNumberRef number);
CFTypeID CFBooleanGetTypeID(void);
Boolean CFBooleanGetValue(CFBooleanRef boolean);
CFTypeID CFNullGetTypeID(void);

/* Data */
CFTypeID CFDataGetTypeID(void);
/* bytes are taken from the caller for length bytes; ownership of the buffer stays with the caller. */
CFDataRef CFDataCreate(CFAllocatorRef alloc, const uint8_t* bytes, CFIndex length);
CFMutableDataRef CFDataCreateMutable(CFAllocatorRef alloc, CFIndex capacity);
CFMutableDataRef CFDataCreateMutableCopy(CFAllocatorRef alloc, CFIndex capacity, CFDataRef data);
CFIndex CFDataGetLength(CFDataRef data);
const uint8_t* CFDataGetBytePtr(CFDataRef data);
/* Copies range.length bytes starting at range.location into buffer, which must hold that many. */
void CFDataGetBytes(CFDataRef data, CFRange range, uint8_t* buffer);
void CFDataAppendBytes(CFMutableDataRef data, const uint8_t* bytes, CFIndex length);
void CFDataDeleteBytes(CFMutableDataRef data, CFRange range);
void CFDataReplaceBytes(CFMutableDataRef data, CFRange range, const uint8_t* newBytes, CFIndex newLength);

/* Dates */
CFTypeID CFDateGetTypeID(void);
CFDateRef CFDateCreate(CFAllocatorRef alloc, CFAbsoluteTime at);
CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef date);
CFAbsoluteTime CFAbsoluteTimeGetCurrent(void);

/* Arrays */
CFTypeID CFArrayGetTypeID(void);
/* With &kCFTypeArrayCallBacks each element is retained for the array's life; with NULL it is
   stored as a bare pointer. */
CFArrayRef CFArrayCreate(CFAllocatorRef alloc, const void** values, CFIndex count, const CFArrayCallBacks* callBacks);
CFArrayRef CFArrayCreateCopy(CFAllocatorRef alloc, CFArrayRef array);
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef alloc, CFIndex capacity, const CFArrayCallBacks* callBacks);
CFIndex CFArrayGetCount(CFArrayRef array);
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);
/* On an array from CFArrayCreate the tests expect the append to be ignored: the count stays the
   same. */
void CFArrayAppendValue(CFMutableArrayRef array, const void* value);
void CFArraySetValueAtIndex(CFMutableArrayRef array, CFIndex index, const void* value);

/* Dictionaries */
CFTypeID CFDictionaryGetTypeID(void);
/* keys[i] is paired with values[i] for each i below count. */
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef alloc, const void** keys, const void** values, CFIndex count,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks);
CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef alloc, CFDictionaryRef dict);
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef alloc, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);
CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef alloc, CFIndex capacity, CFDictionaryRef dict);
CFIndex CFDictionaryGetCount(CFDictionaryRef dict);
Boolean CFDictionaryContainsKey(CFDictionaryRef dict, const void* key);
Boolean CFDictionaryContainsValue(CFDictionaryRef dict, const void* value);
const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key);
Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dict, const void* key, const void** value);
void CFDictionaryGetKeysAndValues(CFDictionaryRef dict, const void** keys, const void** values);
/* A key equal under the key callbacks replaces the earlier entry. With the CF-type callbacks the
   old value is released, so its retain count drops back. */
void CFDictionarySetValue(CFMutableDictionaryRef dict, const void* key, const void* value);
void CFDictionaryRemoveValue(CFMutableDictionaryRef dict, const void* key);
void CFDictionaryRemoveAllValues(CFMutableDictionaryRef dict);

/* Errors */
CFTypeID CFErrorGetTypeID(void);
/* userInfo may be NULL; the domain and code are read back separately. */
CFErrorRef CFErrorCreate(CFAllocatorRef alloc, CFStringRef domain, CFIndex code, CFDictionaryRef userInfo);
CFIndex CFErrorGetCode(CFErrorRef err);
CFStringRef CFErrorGetDomain(CFErrorRef err);
CFStringRef CFErrorCopyDescription(CFErrorRef err);

/* URLs */
CFTypeID CFURLGetTypeID(void);
/* base is NULL for an absolute URL string. */
CFURLRef CFURLCreateWithString(CFAllocatorRef alloc, CFStringRef string, CFURLRef base);
CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef alloc, CFStringRef path, CFURLPathStyle style,
                                       Boolean isDirectory);
CFURLRef CFURLCopyAbsoluteURL(CFURLRef url);
CFURLRef CFURLGetBaseURL(CFURLRef url);
CFStringRef CFURLGetString(CFURLRef url);
/* Writes a NUL-terminated path into buffer; false when it does not fit in maxLength. */
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, uint8_t* buffer, CFIndex maxLength);
CFStringRef CFURLCopyScheme(CFURLRef url);
CFStringRef CFURLCopyHostName(CFURLRef url);
CFStringRef CFURLCopyNetLocation(CFURLRef url);
CFStringRef CFURLCopyPassword(CFURLRef url);
CFStringRef CFURLCopyUserName(CFURLRef url);
CFStringRef CFURLCopyQueryString(CFURLRef url, CFStringRef charactersToLeaveEscaped);
Boolean CFURLCopyResourcePropertyForKey(CFURLRef url, CFStringRef key, void* propertyValueTypeRefPtr, CFErrorRef* error);

/* Bundles: on Linux a bundle is an installed tree (bin/, lib/, share/ordanix/). */
CFTypeID CFBundleGetTypeID(void);
/* Bundles here map to the installed tree named in the comment above: bin, lib and share folders. */
CFBundleRef CFBundleGetMainBundle(void);
CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef identifier);
CFBundleRef CFBundleCreate(CFAllocatorRef alloc, CFURLRef bundleURL);
CFArrayRef CFBundleCreateBundlesFromDirectory(CFAllocatorRef alloc, CFURLRef directoryURL, CFStringRef bundleType);
/* This is how callers in the project reach the exported constants declared earlier. */
void* CFBundleGetDataPointerForName(CFBundleRef bundle, CFStringRef symbolName);
void* CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName);
CFStringRef CFBundleGetIdentifier(CFBundleRef bundle);
CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle);
CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle);
CFURLRef CFBundleCopyPrivateFrameworksURL(CFBundleRef bundle);
CFURLRef CFBundleCopyResourcesDirectoryURL(CFBundleRef bundle);
CFURLRef CFBundleCopySupportFilesDirectoryURL(CFBundleRef bundle);
CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle);
/* Looks the key up in the bundle's info dictionary; not a Copy call, so the result is not released
   by the caller. */
CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key);
Boolean CFBundleLoadExecutable(CFBundleRef bundle);
Boolean CFBundleLoadExecutableAndReturnError(CFBundleRef bundle, CFErrorRef* error);

/* Preferences of an application, kept per user in a property-list file
 * under $XDG_CONFIG_HOME/Ordanix/ and written only on synchronisation. */
CFPropertyListRef CFPreferencesCopyAppValue(CFStringRef key, CFStringRef applicationID);
/* Stores a copy, so later changes to the caller's object are not seen. A NULL value removes the
   key. A value that is no property list, such as a URL or an array that holds itself, is refused
   and leaves any earlier value. */
void CFPreferencesSetAppValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID);
/* Writes pending changes. When nothing is pending it reads the file again instead. A failed write
   returns false, keeps the old file and keeps the changes pending for the next call. */
Boolean CFPreferencesAppSynchronize(CFStringRef applicationID);

/* The file that holds an application's preferences, as a NUL-terminated
 * UTF-8 path in the caller's buffer; false when no folder can be found or
 * the buffer is too small. */
Boolean OxCFPreferencesGetFilePath(CFStringRef applicationID, char* buffer, CFIndex bufferSize);

#ifdef __cplusplus
}
#endif
