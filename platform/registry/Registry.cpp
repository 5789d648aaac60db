// Registry: file-backed key store (see Registry.h for the layout and the locking rules).
#include "platform/registry/Registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "FileSync.h"
#include "InstallationRoot.h"
#include "platform/registry/Crc32.h"

// What an HKEY points to. The two hive globals are never freed; every other handle is allocated by
// MakeHandle and deleted by RegCloseKey.
struct RegistryKeyHandle {
  int hive = 0;                      // 0 HKLM, 1 HKCR
  bool predefined = false;           // a hive handle: root resolved at each use, never freed
  std::string root;                  // installation root captured when the key was opened
  std::vector<std::string> folders;  // escaped folder names below the hive
  std::string path;                  // "HKLM\A\B" as opened, for messages
  // LoadKey compares it with the record's id, so a key deleted and made again at the same path
  // reads as deleted through an older handle.
  uint64_t id = 0;                   // identity of the key's record when it was opened
};

namespace {

// Hive handles carry no root and id 0; RootOf resolves their root on every call.
RegistryKeyHandle gLocalMachine{0, true, {}, {}, "HKLM", 0};
RegistryKeyHandle gClassesRoot{1, true, {}, {}, "HKCR", 0};

// Indexed by RegistryKeyHandle::hive.
const char* const kHiveFolders[] = {"HKLM", "HKCR"};
// Bit in KeyRecord::flags; WriteRecord passes it on as rootOwned.
constexpr uint32_t kFlagAdminsOnly = 1;
// Every folder and file of the store is its owner's alone, as the key file and the sites' mail are:
// the settings, lists and enciphered secrets of the sites are no other user's to read. An
// administrators-only key differs only in being made root's when root makes it.
constexpr mode_t kStoreFolderMode = 0700;
constexpr mode_t kStoreFileMode = 0600;
// First bytes of every record file; Parse rejects a file whose magic differs or whose version is
// not exactly kFormatVersion.
constexpr char kMagic[8] = {'Q', 'V', 'R', 'E', 'G', 'K', 'E', 'Y'};
constexpr uint32_t kFormatVersion = 1;

struct Value {
  std::string name;
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

// The contents of a key's @key file. name keeps the key name as given, with its case, while the
// folder holds the folded, escaped form.
struct KeyRecord {
  uint32_t flags = 0;
  uint64_t id = 0;
  std::string name;
  std::vector<Value> values;
};

// ---- names ----

char FoldChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case folding covers ASCII A-Z only; every other byte, including those of multi-byte characters,
// must match exactly.
bool NamesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldChar(a[i]) != FoldChar(b[i])) return false;
  return true;
}

// The folder name of a key name: folded, and every byte outside [a-z0-9_-.] (and a leading '.')
// written as %XX, so that no name can become "..", contain '/', or collide with the '@' files.
std::optional<std::string> EscapeComponent(std::string_view name) {
  // The length limit applies before escaping, and the 255-byte limit after it matches the usual
  // file-name limit. Each escaped byte takes three, so a name of 100 spaces escapes to 300 bytes
  // and is refused.
  if (name.empty() || name.size() > REG_MAX_KEY_NAME) return std::nullopt;
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    // Folding before escaping makes "Site" and "SITE" the same folder, so keys are
    // case-insensitive.
    char c = FoldChar(name[i]);
    // Examples: "Dial.Up" becomes "dial.up", ".x" becomes "%2Ex" and "a b" becomes "a%20b"; '%'
    // itself is escaped as %25, so unescaping gives back the folded name.
    bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                 (c == '.' && i != 0);
    if (plain) {
      out += c;
    } else {
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    }
  }
  if (out.size() > 255) return std::nullopt;
  return out;
}

std::string UnescapeComponent(std::string_view folder) {
  // Only upper-case hex digits are taken, the form EscapeComponent writes.
  auto hexValue = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  std::string out;
  for (size_t i = 0; i < folder.size(); ++i) {
    // A '%' not followed by two such digits is kept as it is. The case folded away by escaping
    // does not come back.
    if (folder[i] == '%' && i + 2 < folder.size() && hexValue(folder[i + 1]) >= 0 &&
        hexValue(folder[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(folder[i + 1]) * 16 + hexValue(folder[i + 2]));
      i += 2;
    } else {
      out += folder[i];
    }
  }
  return out;
}

// Splits "A\B\C" into its names; empty pieces (doubled or outer backslashes) are skipped.
bool SplitPath(const char* subkey, std::vector<std::string>& names, std::vector<std::string>& folders) {
  names.clear();
  folders.clear();
  // A null subkey yields no names, which callers take for the parent key itself.
  if (!subkey) return true;
  std::string_view rest(subkey);
  while (!rest.empty()) {
    size_t cut = rest.find('\\');
    std::string_view piece = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    // Example: "\A\\B\" gives A and B.
    if (piece.empty()) continue;
    auto folder = EscapeComponent(piece);
    // One name that cannot be escaped makes the whole path invalid.
    if (!folder) return false;
    names.emplace_back(piece);
    folders.push_back(std::move(*folder));
  }
  return true;
}

// ---- files ----

long ErrnoToReg(int e) {
  // Errors not listed here become REG_ERROR_IO.
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return REG_ERROR_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return REG_ERROR_ACCESS_DENIED;
    case ENOSPC:
      return REG_ERROR_DISK_FULL;
    default:
      return REG_ERROR_IO;
  }
}

std::string RootOf(const RegistryKeyHandle* key) {
  // Hive handles follow the installation root as it is now; opened keys stay in the store they
  // were opened in.
  return key->predefined ? InstallationRoot() : key->root;
}

std::string StoreFolder(const std::string& root) { return root + "/registry"; }

std::string KeyFolder(const std::string& root, int hive, const std::vector<std::string>& folders) {
  std::string path = StoreFolder(root) + "/" + kHiveFolders[hive];
  for (const auto& f : folders) path += "/" + f;
  return path;
}

uint64_t NewKeyId() {
  uint64_t id = 0;
  // 0 is never returned: it is the id the hive handles carry.
  while (id == 0) {
    // When getrandom cannot fill all eight bytes, the id is mixed from the clock and the process
    // id instead.
    if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
      struct timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      id = (static_cast<uint64_t>(ts.tv_sec) << 32) ^ static_cast<uint64_t>(ts.tv_nsec) ^
           (static_cast<uint64_t>(getpid()) << 16);
    }
  }
  return id;
}

std::string RandomSuffix() {
  char buf[24];
  // Sixteen hex digits, naming the temporary @new. and @del. folders.
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(NewKeyId()));
  return buf;
}

long SyncKeyFolder(const std::string& folder) {
  return ::SyncFolder(folder) == 0 ? REG_OK : ErrnoToReg(errno);
}

long MakeFolder(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) == 0) return REG_OK;
  // An existing folder counts as made; an existing file of that name is an I/O error.
  if (errno == EEXIST) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return REG_OK;
    return REG_ERROR_IO;
  }
  return ErrnoToReg(errno);
}

// Takes the group's and others' access away from a folder of the store that has it; a folder this
// process may not change stays as it is (its owner's next write tightens it).
void TightenFolder(const std::string& path) {
  struct stat st;
  // lstat leaves a symbolic link alone; masking with 07700 keeps the owner's bits and the special
  // bits, so 0755 becomes 0700.
  if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0)
    chmod(path.c_str(), st.st_mode & 07700);
}

// Removes a folder tree without following symbolic links.
void RemoveTreeAt(int parentFd, const char* name) {
  // With O_NOFOLLOW a symbolic link in place of a folder is never entered.
  int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    DIR* dir = fdopendir(fd);
    if (dir) {
      std::vector<std::string> entries;
      while (dirent* e = readdir(dir)) {
        // Names are gathered before anything is removed, so readdir does not walk a folder that is
        // changing under it.
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) entries.emplace_back(e->d_name);
      }
      for (const auto& entry : entries) {
        // Each entry is first removed as a file; when that fails it is taken for a folder and
        // emptied recursively.
        if (unlinkat(dirfd(dir), entry.c_str(), 0) != 0) RemoveTreeAt(dirfd(dir), entry.c_str());
      }
      closedir(dir);
    } else {
      close(fd);
    }
  }
  // Errors are ignored; whatever is left under an @new. or @del. name is swept later by
  // SweepLeftovers.
  unlinkat(parentFd, name, AT_REMOVEDIR);
}

// Removes what a crashed writer may have left in a key folder ("@new.*", "@del.*"). Only called under
// the exclusive lock, when no cooperating writer can be half-way.
void SweepLeftovers(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return;
  }
  std::vector<std::string> stale;
  while (dirent* e = readdir(dir)) {
    if (!std::strncmp(e->d_name, "@new.", 5) || !std::strncmp(e->d_name, "@del.", 5))
      stale.emplace_back(e->d_name);
  }
  // Files and folders alike go through RemoveTreeAt.
  for (const auto& s : stale) RemoveTreeAt(dirfd(dir), s.c_str());
  closedir(dir);
}

// Subfolders that are keys (names without '@'), sorted.
long ListKeyFolders(const std::string& folder, std::vector<std::string>& out) {
  out.clear();
  DIR* dir = opendir(folder.c_str());
  if (!dir) return ErrnoToReg(errno);
  while (dirent* e = readdir(dir)) {
    // Escaped key names never start with '.' or '@', so this skips ".", "..", the record, the lock
    // and the temporary entries.
    if (e->d_name[0] == '.' || e->d_name[0] == '@') continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems give no type in readdir; fstatat without following links decides, so a
    // symbolic link is never listed as a key.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir) out.emplace_back(e->d_name);
  }
  closedir(dir);
  // Sorted by escaped folder name, which gives RegEnumKey the same order on every call while the
  // store is unchanged.
  std::sort(out.begin(), out.end());
  return REG_OK;
}

// ---- record files ----

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  // Little-endian, the order Reader reads back.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutBytes(std::vector<uint8_t>& out, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + size);
}

// Layout: magic, version, flags, id, name length and bytes, value count, then for each value its
// name length and bytes, type, data length and data; last a CRC-32 of every byte before it.
std::vector<uint8_t> Serialize(const KeyRecord& rec) {
  std::vector<uint8_t> out;
  PutBytes(out, kMagic, sizeof kMagic);
  PutU32(out, kFormatVersion);
  PutU32(out, rec.flags);
  PutU64(out, rec.id);
  PutU32(out, static_cast<uint32_t>(rec.name.size()));
  PutBytes(out, rec.name.data(), rec.name.size());
  PutU32(out, static_cast<uint32_t>(rec.values.size()));
  for (const auto& v : rec.values) {
    PutU32(out, static_cast<uint32_t>(v.name.size()));
    PutBytes(out, v.name.data(), v.name.size());
    PutU32(out, v.type);
    PutU32(out, static_cast<uint32_t>(v.data.size()));
    PutBytes(out, v.data.data(), v.data.size());
  }
  PutU32(out, Crc32(out.data(), out.size()));
  return out;
}

class Reader {
 public:
  Reader(const std::vector<uint8_t>& b, size_t end) : b_(b), end_(end) {}
  bool U32(uint32_t& v) {
    // Written as end_ - pos_ so a huge count cannot overflow the check; pos_ never passes end_.
    if (end_ - pos_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b_[pos_ + i]) << (8 * i);
    pos_ += 4;
    return true;
  }
  bool U64(uint64_t& v) {
    uint32_t lo, hi;
    if (!U32(lo) || !U32(hi)) return false;
    v = lo | (static_cast<uint64_t>(hi) << 32);
    return true;
  }
  bool Bytes(size_t n, const uint8_t** p) {
    if (end_ - pos_ < n) return false;
    *p = b_.data() + pos_;
    pos_ += n;
    return true;
  }
  // True once every byte before the CRC has been consumed.
  bool AtEnd() const { return pos_ == end_; }

 private:
  const std::vector<uint8_t>& b_;
  size_t end_;
  size_t pos_ = 0;
};

bool Parse(const std::vector<uint8_t>& bytes, KeyRecord& rec) {
  // 36 bytes is the smallest record: a key with an empty name and no values.
  if (bytes.size() < sizeof kMagic + 4 + 4 + 8 + 4 + 4 + 4) return false;
  size_t body = bytes.size() - 4;
  uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) stored |= static_cast<uint32_t>(bytes[body + i]) << (8 * i);
  // The CRC is checked before anything is parsed, so a truncated or damaged file fails here.
  if (Crc32(bytes.data(), body) != stored) return false;
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return false;
  Reader r(bytes, body);
  const uint8_t* p;
  uint32_t version, n, count;
  // The magic was compared above and is only skipped over here.
  if (!r.Bytes(sizeof kMagic, &p) || !r.U32(version) || version != kFormatVersion) return false;
  if (!r.U32(rec.flags) || !r.U64(rec.id) || !r.U32(n) || !r.Bytes(n, &p)) return false;
  rec.name.assign(reinterpret_cast<const char*>(p), n);
  if (!r.U32(count)) return false;
  rec.values.clear();
  for (uint32_t i = 0; i < count; ++i) {
    Value v;
    if (!r.U32(n) || !r.Bytes(n, &p)) return false;
    v.name.assign(reinterpret_cast<const char*>(p), n);
    if (!r.U32(v.type) || !r.U32(n) || !r.Bytes(n, &p)) return false;
    v.data.assign(p, p + n);
    rec.values.push_back(std::move(v));
  }
  // Bytes left over after the last value make the record corrupt.
  return r.AtEnd();
}

long ReadRecord(const std::string& folder, KeyRecord& rec) {
  std::string file = folder + "/@key";
  // With O_NOFOLLOW a symbolic link in place of @key fails to open.
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return ErrnoToReg(errno);
  std::vector<uint8_t> bytes;
  uint8_t buf[65536];
  for (;;) {
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      // A folder named @key opens, but reading it fails with EISDIR; that is reported as a corrupt
      // key rather than an I/O error.
      return e == EISDIR ? REG_ERROR_CORRUPT : REG_ERROR_IO;
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), buf, buf + got);
    // A file growing past four times the largest value is refused as corrupt, which bounds the
    // memory read.
    if (bytes.size() > 4 * REG_MAX_VALUE_SIZE) {
      close(fd);
      return REG_ERROR_CORRUPT;
    }
  }
  close(fd);
  return Parse(bytes, rec) ? REG_OK : REG_ERROR_CORRUPT;
}

// Replaces the key's record: temporary file, fsync, rename, fsync of the folder. The store lock lets
// one writer at a time in, so the temporary file has a fixed name.
long WriteRecord(const std::string& folder, const KeyRecord& rec) {
  const bool adminsOnly = rec.flags & kFlagAdminsOnly;
  ReplaceFileOptions options;
  options.mode = kStoreFileMode;
  options.rootOwned = adminsOnly;
  options.tempPath = folder + "/@key.tmp";
  const std::vector<uint8_t> bytes = Serialize(rec);
  if (ReplaceFile(folder + "/@key",
                  std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options) == 0)
    return REG_OK;
  // Not-found becomes an I/O error, so a failed write never reads as a missing key.
  const long rc = errno == EISDIR ? REG_ERROR_IO : ErrnoToReg(errno);
  return rc == REG_ERROR_NOT_FOUND ? REG_ERROR_IO : rc;
}

// ---- the store-wide lock ----

class StoreLock {
 public:
  // Holds a flock on the store's @lock file for the object's lifetime; each operation keeps one on
  // its stack, so the lock covers the whole call.
  StoreLock() = default;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock() {
    if (fd_ >= 0) close(fd_);  // closing the description releases the flock
  }

  // Shared lock for readers. A store that does not exist yet needs no lock: there is nothing to read.
  long Shared(const std::string& root) {
    std::string file = StoreFolder(root) + "/@lock";
    fd_ = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // When the lock file is missing, fd_ stays -1 and no lock is taken.
    if (fd_ < 0) return errno == ENOENT ? REG_OK : ErrnoToReg(errno);
    return Take(LOCK_SH);
  }

  // Exclusive lock for writers; creates the store's folders as needed.
  long Exclusive(const std::string& root, int hive) {
    long rc = MakeFolder(root, 0755);
    if (rc == REG_ERROR_NOT_FOUND) {
      // Parent of the root missing: create it level by level.
      std::string path;
      // Creates every prefix that ends before a '/', then the root: /opt/q/site makes /opt, /opt/q
      // and /opt/q/site. Starting at 1 skips the empty prefix before a leading '/', and levels
      // that exist already count as made.
      for (size_t i = 1; i <= root.size(); ++i) {
        if (i == root.size() || root[i] == '/') {
          path = root.substr(0, i);
          rc = MakeFolder(path, 0755);
          if (rc != REG_OK) break;
        }
      }
    }
    if (rc != REG_OK) return rc;
    std::string store = StoreFolder(root);
    if ((rc = MakeFolder(store, kStoreFolderMode)) != REG_OK) return rc;
    // A store made with wider modes (by an older version) is closed to others at its next write:
    // its folder alone guards every key below it.
    TightenFolder(store);
    std::string file = store + "/@lock";
    fd_ = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kStoreFileMode);
    // A lock file this process may not write is opened read-only; flock takes an exclusive lock on
    // it all the same.
    if (fd_ < 0) fd_ = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return ErrnoToReg(errno);
    if ((rc = Take(LOCK_EX)) != REG_OK) return rc;
    // The hive folder is made only once the lock is held.
    return MakeFolder(store + "/" + kHiveFolders[hive], kStoreFolderMode);
  }

 private:
  long Take(int op) {
    while (flock(fd_, op) != 0) {
      if (errno != EINTR) return ErrnoToReg(errno);
    }
    return REG_OK;
  }
  int fd_ = -1;
};

// Checks that an open handle still names its key and reads the key's record. A hive handle reads as an
// empty record while the hive has none.
long LoadKey(const RegistryKeyHandle* key, const std::string& root, KeyRecord& rec) {
  long rc = ReadRecord(KeyFolder(root, key->hive, key->folders), rec);
  // A hive handle has no id to compare, and a hive without a record reads as empty.
  if (key->predefined) {
    if (rc == REG_ERROR_NOT_FOUND) {
      rec = KeyRecord{};
      return REG_OK;
    }
    return rc;
  }
  if (rc == REG_ERROR_NOT_FOUND) return REG_ERROR_KEY_DELETED;
  // A record at the path with another id belongs to a key made after this handle was opened.
  if (rc == REG_OK && rec.id != key->id) return REG_ERROR_KEY_DELETED;
  return rc;
}

// Only null is refused; any other pointer is taken for a handle.
bool ValidHandle(HKEY key) { return key != nullptr; }

// Validates the handle, takes the store lock and reads the key's record.
long BeginOp(HKEY key, bool exclusive, StoreLock& lock, std::string& root, KeyRecord& rec) {
  if (!ValidHandle(key)) return REG_ERROR_INVALID;
  root = RootOf(key);
  // The lock stays held through the caller's StoreLock until the caller returns, across whatever
  // it does after this.
  long rc = exclusive ? lock.Exclusive(root, key->hive) : lock.Shared(root);
  if (rc != REG_OK) return rc;
  return LoadKey(key, root, rec);
}

Value* FindValue(KeyRecord& rec, std::string_view name) {
  for (auto& v : rec.values)
    if (NamesEqual(v.name, name)) return &v;
  return nullptr;
}

HKEY MakeHandle(const RegistryKeyHandle* parent, const std::string& root,
                const std::vector<std::string>& folders, const std::vector<std::string>& names,
                uint64_t id) {
  // The caller owns the handle and frees it with RegCloseKey. path is built from the names as
  // given, folders from their escaped forms.
  auto* h = new RegistryKeyHandle;
  h->hive = parent->hive;
  h->predefined = false;
  h->root = root;
  h->folders = parent->folders;
  h->folders.insert(h->folders.end(), folders.begin(), folders.end());
  h->path = parent->path;
  for (const auto& n : names) h->path += "\\" + n;
  h->id = id;
  return h;
}

}  // namespace

HKEY const HKEY_LOCAL_MACHINE = &gLocalMachine;
HKEY const HKEY_CLASSES_ROOT = &gClassesRoot;

long RegOpenKey(HKEY parent, const char* subkey, HKEY* out) {
  if (!out) return REG_ERROR_INVALID;
  *out = nullptr;
  if (!ValidHandle(parent)) return REG_ERROR_INVALID;
  std::vector<std::string> names, folders;
  if (!SplitPath(subkey, names, folders)) return REG_ERROR_INVALID;
  std::string root;
  StoreLock lock;
  KeyRecord rec;
  // Reading the parent's record first makes the call fail when the parent has been deleted.
  long rc = BeginOp(parent, false, lock, root, rec);
  if (rc != REG_OK) return rc;
  if (folders.empty()) {
    // With no subkey the same key is opened again; for a hive that is a new handle, which
    // RegCloseKey deletes, unlike the two globals.
    if (parent->predefined) {
      *out = MakeHandle(parent, root, {}, {}, 0);
      (*out)->predefined = true;  // a second hive handle: resolves the root at each use
      return REG_OK;
    }
    *out = MakeHandle(parent, root, {}, {}, parent->id);
    return REG_OK;
  }
  std::vector<std::string> all = parent->folders;
  all.insert(all.end(), folders.begin(), folders.end());
  KeyRecord target;
  // A folder without a @key record is not a key: opening it gives not found.
  rc = ReadRecord(KeyFolder(root, parent->hive, all), target);
  if (rc != REG_OK) return rc;
  *out = MakeHandle(parent, root, folders, names, target.id);
  return REG_OK;
}

long RegCreateKey(HKEY parent, const char* subkey, HKEY* out, bool adminsOnly, bool* created) {
  if (!out) return REG_ERROR_INVALID;
  *out = nullptr;
  if (created) *created = false;
  if (!ValidHandle(parent)) return REG_ERROR_INVALID;
  std::vector<std::string> names, folders;
  if (!SplitPath(subkey, names, folders)) return REG_ERROR_INVALID;
  // With no subkey there is nothing to create, so the parent is opened again.
  if (folders.empty()) return RegOpenKey(parent, subkey, out);
  std::string root;
  StoreLock lock;
  KeyRecord rec;
  long rc = BeginOp(parent, true, lock, root, rec);
  if (rc != REG_OK) return rc;

  std::vector<std::string> path = parent->folders;
  uint64_t id = 0;
  // Walks the path one level at a time: levels with a record are reused with their id, and missing
  // ones are made. adminsOnly applies only to levels this call makes.
  for (size_t i = 0; i < folders.size(); ++i) {
    std::string here = KeyFolder(root, parent->hive, path);
    path.push_back(folders[i]);
    std::string folder = KeyFolder(root, parent->hive, path);
    KeyRecord existing;
    rc = ReadRecord(folder, existing);
    if (rc == REG_OK) {
      id = existing.id;
      continue;
    }
    KeyRecord fresh;
    fresh.flags = adminsOnly ? kFlagAdminsOnly : 0;
    fresh.id = NewKeyId();
    fresh.name = names[i];
    const mode_t mode = kStoreFolderMode;
    struct stat st;
    // A record that exists but cannot be read (corrupt, denied) falls to the last branch and fails
    // the call instead of being replaced.
    if (rc == REG_ERROR_NOT_FOUND && stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // A folder without its record (left by hand): give it one.
      if ((rc = WriteRecord(folder, fresh)) != REG_OK) return rc;
    } else if (rc == REG_ERROR_NOT_FOUND) {
      // Build the key under a temporary name, then move it into place in one step.
      SweepLeftovers(here);
      // The exclusive lock is held, so any @new. or @del. entry left in the parent is a crashed
      // writer's.
      std::string temp = here + "/@new." + RandomSuffix();
      // The parent was found or made on the way here, so ENOENT is reported as an I/O error rather
      // than a missing key.
      if (mkdir(temp.c_str(), mode) != 0) return errno == ENOENT ? REG_ERROR_IO : ErrnoToReg(errno);
      // mkdir's mode is narrowed by the umask, and chmod sets it exactly. Only a process running
      // as root hands the folder to root.
      if (chmod(temp.c_str(), mode) != 0 ||
          (adminsOnly && geteuid() == 0 && chown(temp.c_str(), 0, 0) != 0)) {
        rc = ErrnoToReg(errno);
        RemoveTreeAt(AT_FDCWD, temp.c_str());
        return rc;
      }
      // The rename puts the folder in place with its record already inside, so no reader sees a
      // key folder without one.
      if ((rc = WriteRecord(temp, fresh)) != REG_OK || rename(temp.c_str(), folder.c_str()) != 0) {
        if (rc == REG_OK) rc = ErrnoToReg(errno);
        RemoveTreeAt(AT_FDCWD, temp.c_str());
        return rc == REG_ERROR_NOT_FOUND ? REG_ERROR_IO : rc;
      }
      // The parent folder is synced so the rename survives a crash.
      if ((rc = SyncKeyFolder(here)) != REG_OK) return rc;
    } else {
      return rc;
    }
    id = fresh.id;
    // Only the last level decides created: "A\B" with A present and B new sets it.
    if (created && i + 1 == folders.size()) *created = true;
  }
  *out = MakeHandle(parent, root, folders, names, id);
  return REG_OK;
}

long RegCloseKey(HKEY key) {
  if (!ValidHandle(key)) return REG_ERROR_INVALID;
  // Hive handles made by RegOpenKey are deleted too; only the two globals are kept.
  if (key != HKEY_LOCAL_MACHINE && key != HKEY_CLASSES_ROOT) delete key;
  return REG_OK;
}

long RegQueryValue(HKEY key, const char* name, uint32_t* type, std::vector<uint8_t>& data) {
  data.clear();
  std::string root;
  StoreLock lock;
  KeyRecord rec;
  long rc = BeginOp(key, false, lock, root, rec);
  if (rc != REG_OK) return rc;
  // A null name reads the value named "", the key's default value.
  Value* v = FindValue(rec, name ? name : "");
  if (!v) return REG_ERROR_NOT_FOUND;
  if (type) *type = v->type;
  data = std::move(v->data);
  return REG_OK;
}

long RegQueryValue(HKEY key, const char* name, uint32_t* type, void* data, uint32_t* size) {
  // Without size there is no room to copy into, so a data buffer alone is refused.
  if (!size && data) return REG_ERROR_INVALID;
  std::vector<uint8_t> bytes;
  long rc = RegQueryValue(key, name, type, bytes);
  if (rc != REG_OK) return rc;
  uint32_t room = size ? *size : 0;
  // *size always gets the value's length, so a call with data null asks for it; with room 4 and a
  // 10-byte value, *size becomes 10 and the result is REG_ERROR_MORE_DATA.
  if (size) *size = static_cast<uint32_t>(bytes.size());
  if (!data) return REG_OK;
  if (bytes.size() > room) return REG_ERROR_MORE_DATA;
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return REG_OK;
}

long RegSetValue(HKEY key, const char* name, uint32_t type, const void* data, uint32_t size) {
  if ((size && !data) || size > REG_MAX_VALUE_SIZE) return REG_ERROR_INVALID;
  const auto* p = static_cast<const uint8_t*>(data);
  // One value written through RegSetValues, under one lock and one record write.
  return RegSetValues(key, {RegValueWrite{name ? name : "", type, std::vector<uint8_t>(p, p + size)}});
}

long RegSetValues(HKEY key, const std::vector<RegValueWrite>& values) {
  if (!ValidHandle(key)) return REG_ERROR_INVALID;
  // Every value is checked before the lock is taken, so one invalid value leaves the key
  // unchanged.
  for (const RegValueWrite& value : values) {
    if (value.type != REG_SZ && value.type != REG_BINARY && value.type != REG_DWORD) return REG_ERROR_INVALID;
    if (value.type == REG_DWORD && value.data.size() != 4) return REG_ERROR_INVALID;
    if (value.data.size() > REG_MAX_VALUE_SIZE) return REG_ERROR_INVALID;
    if (value.name.size() > REG_MAX_VALUE_NAME) return REG_ERROR_INVALID;
  }
  std::string root;
  StoreLock lock;
  KeyRecord rec;
  long rc = BeginOp(key, true, lock, root, rec);
  if (rc != REG_OK) return rc;
  for (const RegValueWrite& value : values) {
    // Names match case-insensitively, and a replaced value keeps the name it was stored with. A
    // later duplicate in values overwrites an earlier one.
    if (Value* v = FindValue(rec, value.name)) {
      v->type = value.type;
      v->data = value.data;
    } else {
      rec.values.push_back(Value{value.name, value.type, value.data});
    }
  }
  // All the values reach disk in one record replacement.
  return WriteRecord(KeyFolder(root, key->hive, key->folders), rec);
}

long RegDeleteValue(HKEY key, const char* name) {
  std::string root;
  StoreLock lock;
  KeyRecord rec;
  long rc = BeginOp(key, true, lock, root, rec);
  if (rc != REG_OK) return rc;
  std::string_view valueName = name ? name : "";
  auto it = std::find_if(rec.values.begin(), rec.values.end(),
                         [&](const Value& v) { return NamesEqual(v.name, valueName); });
  // Deleting a value that is not there fails with not found and writes nothing.
  if (it == rec.values.end()) return REG_ERROR_NOT_FOUND;
  rec.values.erase(it);
  return WriteRecord(KeyFolder(root, key->hive, key->folders), rec);
}

long RegListKeys(HKEY key, std::vector<std::string>& names) {
  names.clear();
  std::string root;
  StoreLock lock;
  KeyRecord rec;
  long rc = BeginOp(key, false, lock, root, rec);
  if (rc != REG_OK) return rc;
  std::string folder = KeyFolder(root, key->hive, key->folders);
  std::vector<std::string> subs;
  rc = ListKeyFolders(folder, subs);
  // A hive whose folder does not exist yet has no subkeys.
  if (rc == REG_ERROR_NOT_FOUND && key->predefined) return REG_OK;
  if (rc != REG_OK) return rc;
  for (const auto& s : subs) {
    KeyRecord child;
    // The record gives the name with its original case; when it cannot be read, the folder name is
    // unescaped instead, in folded case.
    if (ReadRecord(folder + "/" + s, child) == REG_OK)
      names.push_back(child.name);
    else
      names.push_back(UnescapeComponent(s));
  }
  return REG_OK;
}

long RegEnumKey(HKEY key, uint32_t index, std::string& name) {
  name.clear();
  std::vector<std::string> names;
  // All subkeys are listed again on every call, so an index stays meaningful only while no key is
  // added or removed.
  long rc = RegListKeys(key, names);
  if (rc != REG_OK) return rc;
  if (index >= names.size()) return REG_ERROR_NO_MORE_ITEMS;
  name = std::move(names[index]);
  return REG_OK;
}

long RegEnumValue(HKEY key, uint32_t index, std::string& name, uint32_t* type,
                  std::vector<uint8_t>* data) {
  name.clear();
  if (data) data->clear();
  std::string root;
  StoreLock lock;
  KeyRecord rec;
  long rc = BeginOp(key, false, lock, root, rec);
  if (rc != REG_OK) return rc;
  // Values are indexed in the order they were first set.
  if (index >= rec.values.size()) return REG_ERROR_NO_MORE_ITEMS;
  Value& v = rec.values[index];
  name = v.name;
  if (type) *type = v.type;
  if (data) *data = std::move(v.data);
  return REG_OK;
}

long RegListValues(HKEY key, std::vector<std::string>& names) {
  names.clear();
  std::string root;
  StoreLock lock;
  KeyRecord rec;
  long rc = BeginOp(key, false, lock, root, rec);
  if (rc != REG_OK) return rc;
  for (const auto& v : rec.values) names.push_back(v.name);
  return REG_OK;
}

long RegQueryInfo(HKEY key, uint32_t* subkeyCount, uint32_t* valueCount) {
  std::string root;
  StoreLock lock;
  KeyRecord rec;
  long rc = BeginOp(key, false, lock, root, rec);
  if (rc != REG_OK) return rc;
  std::vector<std::string> subs;
  // Counts the subfolders with key names, whether or not they hold a readable record.
  rc = ListKeyFolders(KeyFolder(root, key->hive, key->folders), subs);
  if (rc != REG_OK && !(rc == REG_ERROR_NOT_FOUND && key->predefined)) return rc;
  if (subkeyCount) *subkeyCount = static_cast<uint32_t>(subs.size());
  if (valueCount) *valueCount = static_cast<uint32_t>(rec.values.size());
  return REG_OK;
}

namespace {
long DeleteKeyImpl(HKEY parent, const char* subkey, bool tree) {
  if (!ValidHandle(parent)) return REG_ERROR_INVALID;
  std::vector<std::string> names, folders;
  // A subkey is required: a hive or the parent itself cannot be deleted this way.
  if (!SplitPath(subkey, names, folders) || folders.empty()) return REG_ERROR_INVALID;
  std::string root;
  StoreLock lock;
  KeyRecord rec;
  long rc = BeginOp(parent, true, lock, root, rec);
  if (rc != REG_OK) return rc;
  std::vector<std::string> path = parent->folders;
  path.insert(path.end(), folders.begin(), folders.end());
  std::string folder = KeyFolder(root, parent->hive, path);
  KeyRecord target;
  // A folder without a record can still be deleted, and so can one whose record is corrupt; only a
  // path with no folder is not found, and other read failures end the call.
  rc = ReadRecord(folder, target);
  if (rc == REG_ERROR_NOT_FOUND) {
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) return REG_ERROR_NOT_FOUND;
  } else if (rc != REG_OK && rc != REG_ERROR_CORRUPT) {
    return rc;
  }
  if (!tree) {
    std::vector<std::string> subs;
    if ((rc = ListKeyFolders(folder, subs)) != REG_OK) return rc;
    if (!subs.empty()) return REG_ERROR_HAS_CHILDREN;
  }
  path.pop_back();
  std::string container = KeyFolder(root, parent->hive, path);
  SweepLeftovers(container);
  std::string doomed = container + "/@del." + RandomSuffix();
  // Renaming to @del. removes the key from view in one step, before the tree is deleted.
  if (rename(folder.c_str(), doomed.c_str()) != 0) return ErrnoToReg(errno);
  rc = SyncKeyFolder(container);
  // Removal errors are not reported; the result is that of syncing the container.
  RemoveTreeAt(AT_FDCWD, doomed.c_str());
  return rc;
}
}  // namespace

long RegDeleteKey(HKEY parent, const char* subkey) { return DeleteKeyImpl(parent, subkey, false); }
long RegDeleteTree(HKEY parent, const char* subkey) { return DeleteKeyImpl(parent, subkey, true); }

// Null gives an empty path.
std::string RegKeyPath(HKEY key) { return key ? key->path : std::string(); }

bool RegIsAdminsOnly(HKEY key) {
  if (!ValidHandle(key)) return false;
  std::string root = RootOf(key);
  StoreLock lock;
  if (lock.Shared(root) != REG_OK) return false;
  KeyRecord rec;
  // Any failure, including a lock that cannot be taken or a deleted key, reads as not
  // administrators-only.
  return LoadKey(key, root, rec) == REG_OK && (rec.flags & kFlagAdminsOnly);
}

const char* RegErrorText(long code) {
  switch (code) {
    case REG_OK: return "success";
    case REG_ERROR_NOT_FOUND: return "not found";
    case REG_ERROR_ACCESS_DENIED: return "access denied";
    case REG_ERROR_DISK_FULL: return "No space left on device";
    case REG_ERROR_INVALID: return "invalid name, type or size";
    case REG_ERROR_MORE_DATA: return "buffer too small";
    case REG_ERROR_NO_MORE_ITEMS: return "no more items";
    case REG_ERROR_CORRUPT: return "key record is corrupt";
    case REG_ERROR_IO: return "input/output error in the registry store";
    case REG_ERROR_KEY_DELETED: return "key was deleted";
    case REG_ERROR_HAS_CHILDREN: return "key has subkeys";
    default: return "registry error";
  }
}

bool RegParseKeyPath(std::string_view text, HKEY* hive, std::string* subkey) {
  // Splits at the first backslash and returns the rest unchecked: "hklm\Software\X" gives
  // HKEY_LOCAL_MACHINE and "Software\X", and "HKLM" alone gives an empty subkey.
  size_t cut = text.find('\\');
  std::string_view head = text.substr(0, cut);
  // The hive name matches case-insensitively, in short or long form.
  if (NamesEqual(head, "HKLM") || NamesEqual(head, "HKEY_LOCAL_MACHINE")) {
    *hive = HKEY_LOCAL_MACHINE;
  } else if (NamesEqual(head, "HKCR") || NamesEqual(head, "HKEY_CLASSES_ROOT")) {
    *hive = HKEY_CLASSES_ROOT;
  } else {
    return false;
  }
  *subkey = cut == std::string_view::npos ? std::string() : std::string(text.substr(cut + 1));
  return true;
}
