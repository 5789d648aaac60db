// SystemInfo: version, program path, machine names, registry value helpers, folders, command line.
#include "SystemInfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "RandomNumber.h"
#include "WideText.h"

// Set by ReadVersion, which runs from Init.
OsVersionRecord OsVersionInfo;
// Holds major * 100 plus the minor number modulo 100; see ReadVersion.
uint32_t OsVersion = 0;
// The path of the running executable, set by ReadModulePath.
char ModulePath[kModulePathSize] = {};
char LocalComputerName[kMachineNameChars] = {};
char16_t LocalComputerNameW[kMachineNameChars] = {};
char LocalDomainName[kMachineNameChars] = {};
char16_t LocalDomainNameW[kMachineNameChars] = {};
// The computer's own name unless a domain controller is found in ReadMachineNames.
char16_t AccountServerNameW[kMachineNameChars] = {};

namespace {

// Copies a text into a fixed buffer, cut to fit, always terminated.
std::u16string Wide(const char* text) {
  std::u16string out;
  AnsiToWideString(out, text);
  return out;
}

std::string Ansi(const char16_t* text) {
  std::string out;
  WideToAnsiString(out, text);
  return out;
}

template <typename C>
void CopyCut(C* dst, size_t capacity, const C* src) {
  // Copies at most capacity - 1 characters and always terminates, so capacity must be at least 1:
  // with capacity 4, "abcdef" becomes "abc". A null source gives an empty text.
  size_t i = 0;
  for (; src && src[i] && i + 1 < capacity; ++i) dst[i] = src[i];
  dst[i] = 0;
}

void ReadModulePath() {
  // readlink does not terminate; capacity - 1 leaves room, and a failure (-1) leaves an empty
  // path.
  ssize_t n = readlink("/proc/self/exe", ModulePath, sizeof ModulePath - 1);
  ModulePath[n > 0 ? n : 0] = '\0';
}

// Runs the load-time part of SystemInfo::Init in every program that links it.
struct LoadTimeInit {
  // The static object's constructor calls Init during static initialisation, before main runs.
  LoadTimeInit() { SystemInfo::Init(); }
} gLoadTimeInit;

}  // namespace

// ---- machine names ----

void ReadMachineNames() {
  char host[256] = {};
  // The last byte stays zero from the initialiser, so the name is terminated; on failure the name
  // is empty.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  // Only the part before the first dot is kept: "alpha.corp.lan" becomes "alpha".
  if (char* dot = std::strchr(host, '.')) *dot = '\0';
  CopyCut(LocalComputerName, kMachineNameChars, host);
  CopyCut(LocalComputerNameW, kMachineNameChars, Wide(LocalComputerName).c_str());

  // These defaults stand when the domain helper is absent.
  LocalDomainName[0] = '\0';
  LocalDomainNameW[0] = u'\0';
  CopyCut(AccountServerNameW, kMachineNameChars, LocalComputerNameW);
  if (!AccountHelperApi.WinGetDomainName) return;

  char16_t domain[kAccountNameChars + 1] = {};
  uint32_t status = JOIN_STATUS_UNKNOWN;
  AccountHelperApi.WinGetDomainName(domain, &status);
  // Forces termination in case the helper filled the whole buffer.
  domain[kAccountNameChars] = u'\0';
  CopyCut(LocalDomainNameW, kMachineNameChars, domain);
  CopyCut(LocalDomainName, kMachineNameChars, Ansi(LocalDomainNameW).c_str());
  // The domain controller is asked for only when the helper reports the computer is in a domain.
  if (status == JOIN_STATUS_DOMAIN && AccountHelperApi.WinGetPDC) {
    char16_t controller[kAccountNameChars + 1] = {};
    // A failed query leaves the computer itself as the account server rather than no server.
    if (AccountHelperApi.WinGetPDC(LocalDomainNameW, controller) == 0 && controller[0]) {
      controller[kAccountNameChars] = u'\0';
      CopyCut(AccountServerNameW, kMachineNameChars, controller);
    }
  }
}

// ---- system facts ----

int SystemInfo::Init() {
  // Reads the version and program path and seeds SystemRandom from the current time in seconds;
  // always returns 1.
  ReadVersion();
  ReadModulePath();
  SystemRandom.Seed(static_cast<uint32_t>(CurrentTime()));
  return 1;
}

void SystemInfo::ReadVersion() {
  OsVersionRecord record;
  // The platform id is set to the same value whatever uname reports.
  record.platformId = kPlatformWin32NT;
  struct utsname u;
  if (uname(&u) == 0) {
    unsigned major = 0, minor = 0, build = 0;
    // Missing fields stay 0: a release "5.15" gives major 5, minor 15, build 0; servicePack holds
    // the whole release text, cut to fit.
    std::sscanf(u.release, "%u.%u.%u", &major, &minor, &build);
    record.majorVersion = major;
    record.minorVersion = minor;
    record.buildNumber = build;
    CopyCut(record.servicePack, sizeof record.servicePack, u.release);
  }
  OsVersionInfo = record;
  // With major 6 and minor 1 this gives 601; the modulo keeps a minor of 100 or more from reaching
  // the major's digits.
  OsVersion = record.majorVersion * 100 + (record.minorVersion % 100);
}

int64_t SystemInfo::CurrentTime() { return static_cast<int64_t>(std::time(nullptr)); }

// ---- registry ----

std::optional<std::vector<uint8_t>> SystemInfo::RegReadAlloc(HKEY key, const char* name) {
  std::vector<uint8_t> data;
  // A missing value and a read error both give nullopt.
  if (RegReadAllocTo(key, name, data) != 0) return std::nullopt;
  return data;
}

int SystemInfo::RegReadAllocTo(HKEY key, const char* name, std::vector<uint8_t>& data) {
  // Returns 0 when read, 1 when the value is missing, -1 on any other error; data is cleared on
  // failure.
  long rc = RegQueryValue(key, name, nullptr, data);
  if (rc == REG_OK) return 0;
  data.clear();
  return rc == REG_ERROR_NOT_FOUND ? 1 : -1;
}

// Same codes as RegReadAllocTo, but a value of the wrong type, or a REG_DWORD that is not 4 bytes,
// also gives -1 with the reason in *why; a missing value gives 1 and leaves *why untouched.
int SystemInfo::RegReadTyped(HKEY key, const char* name, uint32_t type, std::vector<uint8_t>& data,
                             std::string* why) {
  uint32_t stored = 0;
  const long rc = RegQueryValue(key, name, &stored, data);
  std::string reason;
  if (rc == REG_OK && stored != type)
    reason = "is stored as " + RegTypeName(stored) + ", not as " + RegTypeName(type);
  else if (rc == REG_OK && type == REG_DWORD && data.size() != 4)
    reason = "is a REG_DWORD of " + std::to_string(data.size()) + " bytes, not 4";
  else if (rc != REG_OK && rc != REG_ERROR_NOT_FOUND)
    reason = std::string("cannot be read (") + RegErrorText(rc) + ")";
  if (rc == REG_OK && reason.empty()) return 0;
  data.clear();
  if (rc == REG_ERROR_NOT_FOUND) return 1;
  if (why) *why = reason;
  return -1;
}

std::string SystemInfo::RegTypeName(uint32_t type) {
  switch (type) {
    case REG_SZ: return "REG_SZ";
    case REG_DWORD: return "REG_DWORD";
    case REG_BINARY: return "REG_BINARY";
    default: return "type " + std::to_string(type);
  }
}

std::optional<std::string> SystemInfo::RegReadText(HKEY key, const char* name, std::string* why) {
  std::vector<uint8_t> data;
  if (RegReadTyped(key, name, REG_SZ, data, why) != 0) return std::nullopt;
  std::string text;
  for (uint8_t b : data) {
    // The text stops at the first control byte, which includes the terminator but also tabs and
    // newlines; an empty result is nullopt.
    if (b < 0x20 || b == 0x7F) break;
    text += static_cast<char>(b);
  }
  if (text.empty()) return std::nullopt;
  return text;
}

int SystemInfo::RegRead(HKEY key, const char* name, void* buffer, uint32_t size) {
  uint32_t got = size;
  // Returns 1 on success and 0 otherwise, the reverse of the other readers; the size read back is
  // discarded.
  return RegQueryValue(key, name, nullptr, buffer, &got) == REG_OK ? 1 : 0;
}

int SystemInfo::RegReadTextOr(HKEY key, const char* name, char* buffer, uint32_t size,
                              const char* fallback) {
  if (!buffer || size == 0) return 0;
  std::vector<uint8_t> data;
  if (RegReadTyped(key, name, REG_SZ, data) == 0) {
    size_t len = 0;
    while (len < data.size() && data[len]) ++len;
    // The value is used only if it fits with its terminator: with size 8, a 7-character value fits
    // and an 8-character one gives the fallback.
    if (len < size) {
      std::memcpy(buffer, data.data(), len);
      buffer[len] = '\0';
      return 1;
    }
  }
  CopyCut(buffer, size, fallback ? fallback : "");
  return 0;
}

int SystemInfo::RegReadTextOr(HKEY key, const char* name, std::string& text, const char* fallback,
                              std::string* why) {
  std::vector<uint8_t> data;
  // Unlike the buffer form, the value is never cut; returns 1 when read and 0 when the fallback
  // was used.
  if (RegReadTyped(key, name, REG_SZ, data, why) == 0) {
    size_t len = 0;
    while (len < data.size() && data[len]) ++len;
    text.assign(data.begin(), data.begin() + static_cast<ptrdiff_t>(len));
    return 1;
  }
  text = fallback ? fallback : "";
  return 0;
}

int SystemInfo::RegReadDword(HKEY key, const char* name, uint32_t& value, std::string* why) {
  std::vector<uint8_t> data;
  const int rc = RegReadTyped(key, name, REG_DWORD, data, why);
  if (rc != 0) return rc;
  // RegReadTyped guaranteed exactly 4 bytes, read little-endian: bytes 01 02 00 00 give 513.
  value = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
  return 0;
}

int SystemInfo::RegReadDwordOr(HKEY key, const char* name, uint32_t& value, uint32_t fallback, std::string* why) {
  int rc = RegReadDword(key, name, value, why);
  // The fallback is used for a missing value and for an error alike; the code is still returned so
  // callers can tell them apart.
  if (rc != 0) value = fallback;
  return rc;
}

int SystemInfo::RegReadBinary(HKEY key, const char* name, std::vector<uint8_t>& data) {
  return RegReadTyped(key, name, REG_BINARY, data);
}

int SystemInfo::RegWriteString(HKEY key, const char* name, const char* text) {
  if (!name) return 1;
  if (!text) text = "";
  // The length includes the terminator, so the stored REG_SZ ends in NUL; returns 0 on success and
  // 1 on failure.
  return RegSetValue(key, name, REG_SZ, text, static_cast<uint32_t>(std::strlen(text) + 1)) == REG_OK
             ? 0
             : 1;
}

int SystemInfo::RegWriteBinary(HKEY key, const char* name, const void* data, uint32_t size) {
  if (!name) return 1;
  return RegSetValue(key, name, REG_BINARY, data, size) == REG_OK ? 0 : 1;
}

int SystemInfo::RegWriteDword(HKEY key, const char* name, uint32_t value) {
  if (!name) return 1;
  // Stored little-endian to match RegReadDword.
  uint8_t le[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                   static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return RegSetValue(key, name, REG_DWORD, le, 4) == REG_OK ? 0 : 1;
}

long SystemInfo::RegOpenOrCreateKey(HKEY key, const char* subkey, HKEY* out, bool adminsOnly) {
  long rc = RegOpenKey(key, subkey, out);
  // Success and errors other than not-found come back unchanged without creating anything.
  if (rc != REG_ERROR_NOT_FOUND) return rc;
  // No plain fallback for an administrators-only key: its values would become readable by all.
  if (adminsOnly && IsNT()) return RegCreateAdminsOnlyKey(key, subkey, out);
  return RegCreateKey(key, subkey, out, false);
}

long SystemInfo::RegCreateAdminsOnlyKey(HKEY key, const char* subkey, HKEY* out) {
  return RegCreateKey(key, subkey, out, true);
}

long SystemInfo::RegDeleteKeyTree(HKEY key, const char* subkey) { return RegDeleteTree(key, subkey); }

// ---- folders ----

bool SystemInfo::CreateFolderPath(const char* path) {
  if (!path || !*path) return false;
  std::string p(path);
  // Each '/' and the end of the string mark one prefix to create: "/a/b/c" makes "/a", "/a/b" and
  // "/a/b/c" in turn.
  size_t start = p[0] == '/' ? 1 : 0;
  for (size_t i = start; i <= p.size(); ++i) {
    if (i != p.size() && p[i] != '/') continue;
    if (i == start || p[i - 1] == '/') continue;  // "//" or the root
    std::string part = p.substr(0, i);
    // The system's folders (site mail folders, the installation root) are its own: 0700.
    if (mkdir(part.c_str(), 0700) != 0) {
      struct stat st;
      // An existing entry is accepted only if it is a folder; an existing file of that name fails
      // the call.
      if (errno != EEXIST || stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
  }
  return true;
}

bool SystemInfo::CreateFolderPathW(const char16_t* path) {
  // A null path gives false.
  return path && CreateFolderPath(Ansi(path).c_str());
}

std::string SystemInfo::WithTrailingSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

std::string SystemInfo::ToFolderPath(std::string text) {
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

std::string SystemInfo::FolderOfRegistryText(const std::string& text) {
  std::string path = ToFolderPath(text);
  // A relative text is resolved against the current folder, and the result always ends in '/':
  // "data\mail" in "/srv/app" gives "/srv/app/data/mail/". An empty string means getcwd failed.
  if (path.empty() || path[0] != '/') {
    std::string current;
    if (!StandardFolder(0, current)) return std::string();
    path = WithTrailingSlash(current) + path;
  }
  return WithTrailingSlash(path);
}

bool SystemInfo::IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns the index of the last '/' in the normalised absolute path and sets folder to everything
// up to and including it, or -1 on bad input. From "/home/u", "../x/./f.txt" normalises to
// "/home/x/f.txt", giving "/home/x/" and 7.
int SystemInfo::FolderOfPath(const char* path, std::string& folder) {
  folder.clear();
  if (!path || !*path) return -1;
  std::string full;
  if (path[0] != '/') {
    char cwd[kModulePathSize];
    if (!getcwd(cwd, sizeof cwd)) return -1;
    full = std::string(cwd) + "/";
  }
  full += path;
  // Lexical normalisation of ".", ".." and doubled slashes; a trailing '/' is kept.
  std::vector<std::string> parts;
  std::string piece;
  std::stringstream in(full);
  while (std::getline(in, piece, '/')) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // ".." at the root is ignored, so "/a/../.." gives "/".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(piece);
  }
  bool endsInSlash = full.back() == '/' || full.ends_with("/.") || full.ends_with("/..");
  std::string normal;
  for (const auto& part : parts) normal += "/" + part;
  if (endsInSlash || normal.empty()) normal += "/";
  size_t cut = normal.rfind('/');
  folder = normal.substr(0, cut + 1);
  return static_cast<int>(cut);
}

// Only kind 0, the current folder with a trailing '/', and kind 3, the program's folder, are
// known; any other kind gives false.
bool SystemInfo::StandardFolder(int kind, std::string& folder) {
  folder.clear();
  if (kind == 0) {
    char cwd[kModulePathSize];
    if (!getcwd(cwd, sizeof cwd)) return false;
    folder = cwd;
    if (folder.back() != '/') folder += '/';
    return true;
  }
  if (kind == 3) {
    if (!ModulePath[0]) ReadModulePath();
    return FolderOfPath(ModulePath, folder) >= 0;
  }
  return false;
}

std::optional<std::string> SystemInfo::JoinArguments(const std::vector<std::string>& argv) {
  std::string line;
  // argv[0], the program itself, is skipped.
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (!line.empty()) line += ' ';
    // An argument is quoted if it is empty or holds a space, tab or quote, with quotes and
    // backslashes escaped inside: {prog, a b, c} gives "a b" in quotes, then c.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    for (char c : arg) {
      if (c == '"' || c == '\\') line += '\\';
      line += c;
    }
    line += '"';
  }
  size_t lead = line.find_first_not_of(' ');
  // Each argument adds at least one character, so nullopt means there were no arguments.
  if (lead == std::string::npos) return std::nullopt;
  return line.substr(lead);
}

std::optional<std::string> SystemInfo::CommandLineArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> argv;
  std::string arg;
  while (std::getline(in, arg, '\0')) argv.push_back(arg);
  return JoinArguments(argv);
}

namespace {
// Empties the folder open at fd; a folder without write permission is made writable first.
int EmptyFolderAt(int fd) {
  // fdopendir takes ownership of fd, so it is closed by closedir, or directly here on failure.
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return -1;
  }
  // All names are gathered before anything is removed, so the listing is not read while entries
  // are deleted.
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
  }
  int dfd = dirfd(dir);
  int rc = 0;
  for (const auto& name : names) {
    struct stat st;
    // Symbolic links are examined and removed as links, never followed into their targets.
    if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      rc = -1;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      // Owner read, write and search bits are added so the subfolder can be opened and its entries
      // removed.
      if ((st.st_mode & 0700) != 0700) fchmodat(dfd, name.c_str(), (st.st_mode & 07777) | 0700, 0);
      int sub = openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // The first failure stops the walk, leaving the remaining entries in place.
      if (sub < 0 || EmptyFolderAt(sub) != 0 || unlinkat(dfd, name.c_str(), AT_REMOVEDIR) != 0) {
        rc = -1;
        break;
      }
    } else if (unlinkat(dfd, name.c_str(), 0) != 0) {
      rc = -1;
      break;
    }
  }
  closedir(dir);
  return rc;
}
}  // namespace

int SystemInfo::DeleteFolderTree(const char* folder, bool removeFolder) {
  if (!folder || !*folder) return -1;
  struct stat st;
  // A symbolic link to a folder is refused, since lstat reports the link itself.
  if (lstat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  if ((st.st_mode & 0700) != 0700) chmod(folder, (st.st_mode & 07777) | 0700);
  int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || EmptyFolderAt(fd) != 0) return -1;
  // With removeFolder false the emptied folder is left in place.
  if (removeFolder && rmdir(folder) != 0) return -1;
  return 0;
}

std::string SystemInfo::DnsDomainName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) {
    // A host name with a dot gives everything after the first dot: "alpha.corp.lan" gives
    // "corp.lan".
    if (const char* dot = std::strchr(host, '.'); dot && dot[1]) return dot + 1;
  }
  std::ifstream conf("/etc/resolv.conf");
  std::string line, word, search;
  while (std::getline(conf, line)) {
    std::istringstream words(line);
    if (!(words >> word)) continue;
    std::string value;
    // A "domain" line wins at once; otherwise the first word of the first "search" line is used,
    // and an empty string means neither was found.
    if (word == "domain" && words >> value) return value;
    if (word == "search" && search.empty() && words >> value) search = value;
  }
  return search;
}
