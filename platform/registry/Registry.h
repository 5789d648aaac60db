// Registry: the installation's configuration store, a file-backed hierarchy of keys with typed values.
//
// Layout under the installation root (InstallationRoot(), QUORVEX_ROOT): registry/<HIVE>/ holds one
// folder per key, named by the escaped, case-folded key name; each key folder holds its record file
// "@key" (display name, flags, identity, values) and one folder per subkey. Its folders are 0700 and
// its files 0600 (a store left with wider modes is closed at its next write). Names keep their case
// and compare without it (ASCII folding). Every change is written to a temporary file, synced and
// renamed into place, under a store-wide flock (shared for readers, exclusive for writers), so that
// neither a crash nor several processes or threads at once can leave a half-written key.
//
// Results are 0 (REG_OK) or a positive registry error code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Value types.
enum : uint32_t {
  REG_SZ = 1,      // text, stored with its NUL by the writers of this system
  REG_BINARY = 3,  // bytes
  REG_DWORD = 4,   // 32-bit number, 4 bytes little-endian
};

// Registry results.
enum : long {
  REG_OK = 0,
  REG_ERROR_NOT_FOUND = 2,        // key or value does not exist
  REG_ERROR_ACCESS_DENIED = 5,    // the file system refused (an administrators-only key, for example)
  REG_ERROR_DISK_FULL = 112,      // the store's disk is full
  REG_ERROR_INVALID = 87,         // bad handle, name, type or size
  REG_ERROR_MORE_DATA = 234,      // the caller's buffer is too small
  REG_ERROR_NO_MORE_ITEMS = 259,  // enumeration index past the end
  REG_ERROR_CORRUPT = 1009,       // a key's record file fails its checks
  REG_ERROR_IO = 1016,            // reading or writing the store failed
  REG_ERROR_KEY_DELETED = 1018,   // the key behind an open handle was deleted
  REG_ERROR_HAS_CHILDREN = 1020,  // RegDeleteKey of a key that still has subkeys
};

// Longest key-name component and value name accepted (bytes).
constexpr size_t REG_MAX_KEY_NAME = 255;
constexpr size_t REG_MAX_VALUE_NAME = 16383;
// Largest value accepted (bytes).
constexpr size_t REG_MAX_VALUE_SIZE = 16u << 20;

// An open key. The two hive handles are predefined and never need closing; every other handle comes
// from RegOpenKey or RegCreateKey and is released by RegCloseKey. A handle may be used by several
// threads at once.
struct RegistryKeyHandle;
using HKEY = RegistryKeyHandle*;
extern HKEY const HKEY_LOCAL_MACHINE;
extern HKEY const HKEY_CLASSES_ROOT;

// Opens an existing key. subkey is a path of names separated by '\' (empty: the key itself again).
long RegOpenKey(HKEY parent, const char* subkey, HKEY* out);
// Opens a key, creating it and every missing key on the way. Every folder and file of the store is
// its owner's only (0700 folders, 0600 files); with adminsOnly, keys created by this call are also
// owned by root when run as root and marked so (RegIsAdminsOnly); an existing key keeps its mark.
// *created (optional) tells whether the last key was created.
long RegCreateKey(HKEY parent, const char* subkey, HKEY* out, bool adminsOnly = false,
                  bool* created = nullptr);
long RegCloseKey(HKEY key);

// Reads a value. Without data, *size receives the value's size. With data, *size is the buffer's size
// on entry and the value's size on return; a short buffer gives REG_ERROR_MORE_DATA. type may be null.
long RegQueryValue(HKEY key, const char* name, uint32_t* type, void* data, uint32_t* size);
long RegQueryValue(HKEY key, const char* name, uint32_t* type, std::vector<uint8_t>& data);
// Writes a value (REG_SZ, REG_DWORD of exactly 4 bytes, or REG_BINARY). The empty name is the key's
// default value.
long RegSetValue(HKEY key, const char* name, uint32_t type, const void* data, uint32_t size);
// One value of RegSetValues.
struct RegValueWrite {
  std::string name;
  uint32_t type = REG_BINARY;
  std::vector<uint8_t> data;
};
// Writes several values (as RegSetValue each) in one change of the key: all of them, or on any
// failure none.
long RegSetValues(HKEY key, const std::vector<RegValueWrite>& values);
long RegDeleteValue(HKEY key, const char* name);

// Subkeys by index, in order of their folded names; values by index, in order of first writing.
long RegEnumKey(HKEY key, uint32_t index, std::string& name);
long RegEnumValue(HKEY key, uint32_t index, std::string& name, uint32_t* type,
                  std::vector<uint8_t>* data);
// All subkey names, or all value names, at once.
long RegListKeys(HKEY key, std::vector<std::string>& names);
long RegListValues(HKEY key, std::vector<std::string>& names);
long RegQueryInfo(HKEY key, uint32_t* subkeyCount, uint32_t* valueCount);

// Deletes a key that has no subkeys (REG_ERROR_HAS_CHILDREN otherwise).
long RegDeleteKey(HKEY parent, const char* subkey);
// Deletes a key with everything below it. The key vanishes at once (one rename), then its files go.
long RegDeleteTree(HKEY parent, const char* subkey);

// The key's name as stored (case kept) and its full path ("HKLM\SOFTWARE\..."), for messages.
std::string RegKeyPath(HKEY key);
// Whether a key was created administrators-only.
bool RegIsAdminsOnly(HKEY key);

// Text of a registry result, for messages.
const char* RegErrorText(long code);

// Parses "HKLM\SOFTWARE\X" (also HKEY_LOCAL_MACHINE, HKCR, HKEY_CLASSES_ROOT, any case) into the hive
// handle and the path below it; false for an unknown hive.
bool RegParseKeyPath(std::string_view text, HKEY* hive, std::string* subkey);

// Owns one open key; closes it when it goes.
class RegKeyHolder {
 public:
  RegKeyHolder() = default;
  explicit RegKeyHolder(HKEY key) : key_(key) {}
  RegKeyHolder(const RegKeyHolder&) = delete;
  RegKeyHolder& operator=(const RegKeyHolder&) = delete;
  RegKeyHolder(RegKeyHolder&& other) noexcept : key_(other.release()) {}
  RegKeyHolder& operator=(RegKeyHolder&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~RegKeyHolder() { reset(); }
  HKEY get() const { return key_; }
  HKEY* out() { reset(); return &key_; }
  HKEY release() { HKEY k = key_; key_ = nullptr; return k; }
  void reset(HKEY key = nullptr) {
    if (key_) RegCloseKey(key_);
    key_ = key;
  }
  explicit operator bool() const { return key_ != nullptr; }

 private:
  HKEY key_ = nullptr;
};
