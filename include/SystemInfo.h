// SystemInfo: facts about the running system (version, program path, machine names) and the registry,
// folder and command-line helpers that the configuration code uses.
//
// The process-wide values below are written at start (SystemInfo::Init, ReadMachineNames) before
// other threads run and only read afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "AccountHelperApi.h"
#include "platform/registry/Registry.h"

// The platform's version record. On Linux: the kernel release ("6.1.0-18-amd64" gives 6, 1, 0) and
// the NT platform family (2), so every platform check (`SystemInfo::IsNT`) takes its NT branch.
struct OsVersionRecord {
  uint32_t majorVersion = 0;
  uint32_t minorVersion = 0;
  uint32_t buildNumber = 0;
  uint32_t platformId = 0;
  char servicePack[128] = {};  // the full release text
};

constexpr uint32_t kPlatformWin32Windows = 1;  // the 95/98 family
constexpr uint32_t kPlatformWin32NT = 2;
constexpr size_t kModulePathSize = 4096;
constexpr size_t kMachineNameChars = 64;

extern OsVersionRecord OsVersionInfo;
extern uint32_t OsVersion;  // major x 100 + minor
extern char ModulePath[kModulePathSize];  // the program's absolute path

// Computer name: the host name up to its first dot.
extern char LocalComputerName[kMachineNameChars];
extern char16_t LocalComputerNameW[kMachineNameChars];
// Domain or workgroup name reported by the account helper; empty without it.
extern char LocalDomainName[kMachineNameChars];
extern char16_t LocalDomainNameW[kMachineNameChars];
// Where accounts are looked up: the domain controller of a domain member, else the computer.
extern char16_t AccountServerNameW[kMachineNameChars];

// Reads the computer name, asks the account helper for the domain and the join status, and sets the
// account server (the domain controller when joined to a domain and the helper names one, else the
// computer).
void ReadMachineNames();

class SystemInfo {
 public:
  ~SystemInfo() = default;

  // Reads the version record and the program path and seeds SystemRandom with the time; returns 1.
  // Runs when the program loads and again from the entry point.
  static int Init();
  static void ReadVersion();
  static uint32_t MajorVersion() { return OsVersion / 100; }
  static uint32_t MinorVersion() { return OsVersion % 100; }
  static uint32_t BuildNumber() { return OsVersionInfo.buildNumber; }
  static uint32_t PlatformId() { return OsVersionInfo.platformId; }
  static const char* ServicePack() { return OsVersionInfo.servicePack; }
  static bool IsNT() { return OsVersionInfo.platformId == kPlatformWin32NT; }
  static bool IsWin98() {
    return OsVersionInfo.platformId == kPlatformWin32Windows && MinorVersion() != 0;
  }
  // Seconds since 1970.
  static int64_t CurrentTime();

  // ---- registry (every key is an open key; reads: 0 read, 1 missing, -1 unreadable) ----
  //
  // The typed readers take a value only in its own type: a text only from REG_SZ, a number only from
  // a REG_DWORD of 4 bytes, a block only from REG_BINARY. A value of another type counts as
  // unreadable (-1), never as missing and never as bytes of another meaning.

  // A copy of the value's data, whatever its type; none when missing or unreadable.
  static std::optional<std::vector<uint8_t>> RegReadAlloc(HKEY key, const char* name);
  static int RegReadAllocTo(HKEY key, const char* name, std::vector<uint8_t>& data);
  // The value's data when it has the type given (a REG_DWORD of exactly 4 bytes): 0 read, 1 missing,
  // -1 of another type or unreadable, *why (when given) then saying which, as "is stored as REG_SZ,
  // not as REG_DWORD".
  static int RegReadTyped(HKEY key, const char* name, uint32_t type, std::vector<uint8_t>& data,
                          std::string* why = nullptr);
  // "REG_SZ", "REG_DWORD", "REG_BINARY", else "type N".
  static std::string RegTypeName(uint32_t type);
  // A REG_SZ value as text, cut at its first control character; none when missing, empty or
  // unreadable (*why, when given, is set only for an unreadable one: another type, say).
  static std::optional<std::string> RegReadText(HKEY key, const char* name, std::string* why = nullptr);
  // Into the caller's buffer: 1 read, 0 failed (missing, unreadable, or larger than the buffer).
  static int RegRead(HKEY key, const char* name, void* buffer, uint32_t size);
  // 1 when the REG_SZ text was read (NUL-terminated in the buffer), else the default (empty for
  // none) is copied and 0 returned.
  static int RegReadTextOr(HKEY key, const char* name, char* buffer, uint32_t size,
                           const char* fallback);
  // The same into a string; a value that is there but unreadable (another type, say) sets *why (when
  // given) as RegReadTyped does, a missing one leaves it.
  static int RegReadTextOr(HKEY key, const char* name, std::string& text, const char* fallback,
                           std::string* why = nullptr);
  // A REG_DWORD value (4 bytes): 0 read, 1 missing, -1 unreadable (*why as RegReadTyped's).
  static int RegReadDword(HKEY key, const char* name, uint32_t& value, std::string* why = nullptr);
  // As RegReadDword; when not read, the default is stored in value.
  static int RegReadDwordOr(HKEY key, const char* name, uint32_t& value, uint32_t fallback,
                            std::string* why = nullptr);
  // A REG_BINARY value: 0 read (data empty for an empty value), 1 missing, -1 unreadable.
  static int RegReadBinary(HKEY key, const char* name, std::vector<uint8_t>& data);

  // Writes: 0 written, 1 failed. A missing name is a failure (nothing is written).
  // REG_SZ with its NUL; a missing text is written as the empty text.
  static int RegWriteString(HKEY key, const char* name, const char* text);
  static int RegWriteBinary(HKEY key, const char* name, const void* data, uint32_t size);
  static int RegWriteDword(HKEY key, const char* name, uint32_t value);

  // Opens the subkey, creating it when it does not exist: administrators-only with the flag,
  // plainly without. An existing key keeps its protection. 0 with *out open, else the registry error.
  static long RegOpenOrCreateKey(HKEY key, const char* subkey, HKEY* out, bool adminsOnly);
  // Creates (or opens) the subkey so that only administrators (the owner, root) may open it.
  static long RegCreateAdminsOnlyKey(HKEY key, const char* subkey, HKEY* out);
  // Deletes the subkey with everything below it; 0 or the registry error.
  static long RegDeleteKeyTree(HKEY key, const char* subkey);

  // ---- folders and command line ----

  // Creates every missing folder of the path, level by level; true when all exist.
  static bool CreateFolderPath(const char* path);
  static bool CreateFolderPathW(const char16_t* path);
  // True when path names a folder (links followed).
  static bool IsFolder(const std::string& path);
  // The absolute form of path cut after its last '/', into folder; the index of that '/', or -1.
  static int FolderOfPath(const char* path, std::string& folder);
  // path with a '/' at its end.
  static std::string WithTrailingSlash(std::string path);
  // A registry text may carry the Windows separator; folders here use '/'.
  static std::string ToFolderPath(std::string text);
  // A folder as a registry value stores it (MAILPATH): '/' separators, absolute (a relative one below
  // the current folder, links not resolved), ending in '/'; empty when the current folder is not known.
  static std::string FolderOfRegistryText(const std::string& text);
  // 0 the current folder, 3 the program's folder, each with a trailing '/'. Kinds 1 and 2 (the
  // Windows and system folders) have no counterpart here: false.
  static bool StandardFolder(int kind, std::string& folder);
  // The command line after the program name (arguments joined by blanks, an argument holding blanks
  // or quotes double-quoted); none when no argument follows.
  static std::optional<std::string> CommandLineArguments();
  // The same for a given argument vector (argv[0] is the program).
  static std::optional<std::string> JoinArguments(const std::vector<std::string>& argv);
  // Removes every file and folder below folder (symbolic links are removed, never followed); with
  // removeFolder the folder itself too. 0, or -1 at the first failure.
  static int DeleteFolderTree(const char* folder, bool removeFolder);

  // The machine's DNS domain: the part of the host name after its first dot, else the "domain" or the
  // first "search" entry of /etc/resolv.conf; empty when none. For the account helper.
  static std::string DnsDomainName();
};
