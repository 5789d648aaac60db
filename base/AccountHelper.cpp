// AccountHelper: loads the account helper library by absolute path, binds its exports, and offers the
// account operations built on them.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "AccountHelperApi.h"
#include "SystemInfo.h"
#include "TraceLog.h"
#include "WideText.h"

// A slot stays null when the library lacks its export, and callers test each slot before use.
AccountHelperFunctions AccountHelperApi;

namespace {

// Guards gLibrary and gLibraryPath, so that a library is loaded and bound at most once.
std::mutex gLoadLock;
void* gLibrary = nullptr;
std::string gLibraryPath;

template <typename Fn>
void Bind(void* library, const char* name, Fn& slot) {
  slot = reinterpret_cast<Fn>(dlsym(library, name));
}

void BindAll(void* library) {
  AccountHelperFunctions& t = AccountHelperApi;
  Bind(library, "WinIsUserAdmin", t.WinIsUserAdmin);
  Bind(library, "WinGetDomainName", t.WinGetDomainName);
  Bind(library, "WinAddPrivilege", t.WinAddPrivilege);
  Bind(library, "WinIsLocalGroupMember", t.WinIsLocalGroupMember);
  Bind(library, "WinCreateLocalGroup", t.WinCreateLocalGroup);
  Bind(library, "WinIsAccountExist", t.WinIsAccountExist);
  Bind(library, "WinCheckPassword", t.WinCheckPassword);
  Bind(library, "WinChangePassword", t.WinChangePassword);
  Bind(library, "WinGetUsersList", t.WinGetUsersList);
  Bind(library, "WinGetPDC", t.WinGetPDC);
  Bind(library, "WinOpenEventLog", t.WinOpenEventLog);
  Bind(library, "WinCloseEventLog", t.WinCloseEventLog);
  Bind(library, "WinEventLogging", t.WinEventLogging);
}

// The search starts before the last character, so a trailing '/' is skipped: "/opt/q/bin/" gives
// "/opt/q/". A folder with no other '/', or an empty one, gives "/".
std::string ParentFolder(const std::string& folder) {
  size_t cut = folder.find_last_of('/', folder.size() > 1 ? folder.size() - 2 : 0);
  return cut == std::string::npos ? "/" : folder.substr(0, cut + 1);
}

}  // namespace

const char* AccountHelperFileName() {
  // The version is read lazily, when OsVersion is still 0.
  if (OsVersion == 0) SystemInfo::ReadVersion();
  return SystemInfo::MajorVersion() >= 5 ? "libHarnwick.so" : "libLisbarra.so";
}

std::vector<std::string> AccountHelperCandidates() {
  std::string programFolder;
  // With no known program folder there is nothing to try.
  if (!SystemInfo::StandardFolder(3, programFolder)) return {};
  std::string name = AccountHelperFileName();
  std::string prefix = ParentFolder(programFolder);
  return {programFolder + name, prefix + "lib/quorvex/" + name, prefix + "lib/" + name};
}

int LoadAccountHelperFrom(const std::string& path) {
  std::lock_guard<std::mutex> guard(gLoadLock);
  // Once a library is loaded, any later call returns 0 and ignores its path.
  if (gLibrary) return 0;
  if (path.empty() || path[0] != '/') return -1;  // never a search by name
  // RTLD_NOW resolves every symbol now, so a library with an unresolved dependency fails here and
  // not at its first call.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot load the account helper %s: %s", path.c_str(),
             why ? why : "unknown error");
    return -1;
  }
  // The exports are bound before gLibrary is set, all under the lock.
  BindAll(library);
  gLibrary = library;
  gLibraryPath = path;
  TraceLog(TRACE_CORE, TRACE_INFO, "Account helper loaded: %s", path.c_str());
  return 0;
}

int LoadAccountHelper() {
  if (OsVersion == 0) SystemInfo::ReadVersion();
  // 1 means that no helper is used, which differs from -1, a failed load.
  if (!SystemInfo::IsNT()) return 1;  // the 9x family has no helper
  for (const auto& path : AccountHelperCandidates()) {
    struct stat st;
    // The first candidate that is a regular file decides the result; the others are not tried,
    // even if loading it fails.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return LoadAccountHelperFrom(path);
  }
  TraceLog(TRACE_CORE, TRACE_DETAIL, "No account helper installed; account features are off");
  return 1;
}

std::string AccountHelperPath() {
  std::lock_guard<std::mutex> guard(gLoadLock);
  return gLibraryPath;
}

// 1 entitled, 0 not, -1 lookup error. Without a helper every account is entitled. With the exclude
// flag, membership in the no-mailbox group (answer 1) gives 0 and non-membership gives 1.
int MailboxEntitlement(const char16_t* server, const char* account, uint32_t systemFlags) {
  auto member = AccountHelperApi.WinIsLocalGroupMember;
  if (!member) return 1;
  const bool excludeRule = systemFlags & kSysFlagExcludeNoMailboxGroup;
  const int answer = member(server, account, excludeRule ? kNoMailboxGroup : kHasMailboxGroup);
  if (answer < 0) return -1;
  return excludeRule ? (answer == 0 ? 1 : 0) : (answer == 1 ? 1 : 0);
}

// A lookup error (-1) counts as no mailbox.
bool AccountHasMailbox(const char16_t* server, const char* account, uint32_t systemFlags) {
  return MailboxEntitlement(server, account, systemFlags) == 1;
}

int ChangeWindowsPassword(const char16_t* server, const char* account, const char* password) {
  auto change = AccountHelperApi.WinChangePassword;
  if (!change) return -1;
  std::u16string user, secret;
  AnsiToWideString(user, account);
  AnsiToWideString(secret, password);
  int rc = change(server, user.c_str(), secret.c_str());
  // Wipes the wide copy of the password before it is freed.
  explicit_bzero(secret.data(), secret.size() * sizeof(char16_t));
  return rc;
}

int ListWindowsUsers(const char16_t* server, std::vector<std::string>& names) {
  auto list = AccountHelperApi.WinGetUsersList;
  if (!list) return -1;
  uint32_t count = 0;
  void* block = nullptr;
  list(server, &count, &block);
  // A null block with count kAccountListFailed is a failure; any other null block is an empty
  // list.
  if (!block) return count == kAccountListFailed ? -1 : 0;
  auto* const* entries = static_cast<const char16_t* const*>(block);
  for (uint32_t i = 0; i < count; ++i)
    if (entries[i]) {
      names.emplace_back();
      WideToAnsiString(names.back(), entries[i]);
    }
  std::free(block);
  return 0;
}

int ListWindowsUsersToSet(const char16_t* server, std::set<std::string>& names) {
  // Cleared first; a failed listing leaves the set empty, and duplicate names collapse into one.
  names.clear();
  std::vector<std::string> list;
  const int rc = ListWindowsUsers(server, list);
  names.insert(list.begin(), list.end());
  return rc;
}
