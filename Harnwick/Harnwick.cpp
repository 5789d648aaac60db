// Harnwick: the account helper library. Thirteen C exports (see include/AccountHelperApi.h) over the
// machine's accounts: PAM (service "quorvex") checks and sets passwords, NSS lists the regular users
// and answers group membership, the system's group tool creates the two mail groups, and the event
// log is syslog. Built twice from this source: Harnwick, and Lisbarra (QV_LISBARRA) for the old
// platform version, which differs in WinIsUserAdmin and WinGetDomainName only.
//
// The library keeps no state between calls. Every export reports failure through its result only.
// Where the interface had no way to say "failed", it now has one: WinGetUsersList sets the count to
// kAccountListFailed (no block), WinIsLocalGroupMember answers -1, so that a failed lookup is never
// read as "no users" or "not a member". Membership is read from the group's entry (its member list
// and the user's primary group). A lookup that finds no entry proves little on its own (a source that
// cannot be loaded answers the same): the engine's synchronisation checks the name service as a whole
// before it takes a mailbox away.
#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "AccountHelperApi.h"
#include "WideText.h"
#include "platform/accounts/LocalGroups.h"
#include "platform/eventlog/SyslogClient.h"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Windows status codes the callers read.
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorLogonFailure = 1326;
constexpr uint32_t kErrorPasswordExpired = 1330;
constexpr uint32_t kErrorNoneMapped = 1332;
constexpr uint32_t kErrorInternal = 1359;
constexpr uint32_t kErrorAliasExists = 1379;
constexpr uint32_t kErrorLogonTypeNotGranted = 1385;
constexpr uint32_t kErrorAccountExpired = 1793;
constexpr uint32_t kErrorDcNotFound = 2453;  // NERR_DCNotFound

constexpr const char* kPamService = "quorvex";

// getpwent and friends walk one process-wide cursor.
std::mutex gWalkLock;

std::string ToUtf8(const char16_t* text) {
  std::string out;
  if (text) WideToAnsiString(out, text);
  return out;
}

// Copies text into a caller's name buffer of kAccountNameChars units, cut to fit.
void CopyName(char16_t* buffer, const std::string& text) {
  std::u16string wide;
  AnsiToWideString(wide, text.c_str());
  const size_t n = std::min(wide.size(), kAccountNameChars - 1);
  std::memcpy(buffer, wide.data(), n * sizeof(char16_t));
  buffer[n] = 0;
}

void Wipe(std::string& secret) {
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

// The UID range of regular users: UID_MIN and UID_MAX of login.defs (QUORVEX_LOGIN_DEFS overrides
// the file), else 1000 to 60000.
void RegularUidRange(uid_t& low, uid_t& high) {
  low = 1000;
  high = 60000;
  const char* path = std::getenv("QUORVEX_LOGIN_DEFS");
  std::ifstream defs(path && *path ? path : "/etc/login.defs");
  std::string line;
  while (std::getline(defs, line)) {
    std::istringstream words(line);
    std::string key;
    unsigned long value = 0;
    if (!(words >> key) || key.empty() || key[0] == '#') continue;
    if (!(words >> value)) continue;
    if (key == "UID_MIN") low = uid_t(value);
    if (key == "UID_MAX") high = uid_t(value);
  }
}

// Calls lookup with a buffer that grows until the entry fits: 0 (entry or null when none), or the
// error number of a failed lookup.
template <typename Entry, typename Lookup>
int WithBuffer(std::vector<char>& buffer, Entry& entry, Entry*& result, Lookup lookup) {
  buffer.resize(4096);
  for (;;) {
    result = nullptr;
    const int rc = lookup(&entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < (1u << 22)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // "Not found" comes back as 0 or ENOENT with no entry, depending on the source.
    if (rc == ENOENT && !result) return 0;
    return rc;
  }
}

// The names of the regular users in the order NSS gives them; false when the walk failed.
bool RegularUsers(std::vector<std::string>& names) {
  uid_t low = 0, high = 0;
  RegularUidRange(low, high);
  std::lock_guard<std::mutex> hold(gWalkLock);
  std::vector<char> buffer;
  passwd entry;
  bool ok = true;
  errno = 0;
  setpwent();
  for (;;) {
    passwd* p = nullptr;
    const int rc = WithBuffer(buffer, entry, p, [](passwd* e, char* b, size_t n, passwd** r) {
      return getpwent_r(e, b, n, r);
    });
    if (rc != 0) {
      ok = false;
      break;
    }
    if (!p) break;
    if (p->pw_uid >= low && p->pw_uid <= high && p->pw_name && *p->pw_name) names.emplace_back(p->pw_name);
  }
  endpwent();
  return ok;
}

// 1 the user exists (entry filled), 0 no such user, -1 the lookup failed.
int FindUser(const char* name, std::vector<char>& buffer, passwd& entry) {
  if (!name || !*name) return 0;
  passwd* p = nullptr;
  const int rc = WithBuffer(buffer, entry, p, [name](passwd* e, char* b, size_t n, passwd** r) {
    return getpwnam_r(name, e, b, n, r);
  });
  if (rc != 0) return -1;
  return p ? 1 : 0;
}

// The account's own name for a name given in any case (the engine keeps mailbox names in lower case;
// account names compare without regard to case): the account of exactly that name, else the one
// regular user whose name matches without case, else the name as given.
std::string AccountName(const std::string& name) {
  std::vector<char> buffer;
  passwd entry;
  if (FindUser(name.c_str(), buffer, entry) != 0) return name;
  std::vector<std::string> users;
  if (!RegularUsers(users)) return name;
  for (const std::string& user : users)
    if (strcasecmp(user.c_str(), name.c_str()) == 0) return user;
  return name;
}

// 1 the group exists (entry filled), 0 none of that name without regard to case, -1 the lookup failed.
int FindGroup(const char* name, accounts::GroupEntry& entry) {
  return accounts::LookUpGroup(name ? name : "", entry);
}

struct PamAnswer {
  const std::string* secret;
};

// Answers every hidden prompt with the secret (the password to check, or the new password, asked
// twice by a password change) and takes the module's messages without showing them.
int Converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto* answer = static_cast<PamAnswer*>(data);
  auto* replies = static_cast<pam_response*>(std::calloc(size_t(count), sizeof(pam_response)));
  if (!replies) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        replies[i].resp = strdup(answer->secret->c_str());
        if (!replies[i].resp) {
          for (int j = 0; j < i; ++j) {
            if (replies[j].resp) {
              explicit_bzero(replies[j].resp, std::strlen(replies[j].resp));
              std::free(replies[j].resp);
            }
          }
          std::free(replies);
          return PAM_BUF_ERR;
        }
        break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        break;
      default:  // a visible prompt (a user name, a question) has no answer here
        for (int j = 0; j < i; ++j) {
          if (replies[j].resp) {
            explicit_bzero(replies[j].resp, std::strlen(replies[j].resp));
            std::free(replies[j].resp);
          }
        }
        std::free(replies);
        return PAM_CONV_ERR;
    }
  }
  *responses = replies;
  return PAM_SUCCESS;
}

// Takes the place of PAM's own delay after a failure. The engine pauses after every refused login
// itself, counting the check's time in; a delay of PAM's (pam_unix asks for about two seconds after a
// wrong password) would only lengthen the refusals of the system's accounts and tell them apart.
void NoFailDelay(int /*status*/, unsigned /*microseconds*/, void* /*data*/) {}

// Ends a PAM transaction on every path.
class PamSession {
 public:
  PamSession(const char* user, PamAnswer* answer) {
    pam_conv conv{Converse, answer};
    m_status = pam_start(kPamService, user, &conv, &m_handle);
    if (m_status == PAM_SUCCESS)
      m_status = pam_set_item(m_handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&NoFailDelay));
  }
  ~PamSession() {
    if (m_handle) pam_end(m_handle, m_status);
  }
  PamSession(const PamSession&) = delete;
  PamSession& operator=(const PamSession&) = delete;
  bool Started() const { return m_handle && m_status == PAM_SUCCESS; }
  int Run(int status) { return m_status = status; }
  pam_handle_t* Handle() const { return m_handle; }

 private:
  pam_handle_t* m_handle = nullptr;
  int m_status = PAM_SYSTEM_ERR;
};

uint32_t LogonError(int pamStatus) {
  switch (pamStatus) {
    case PAM_SUCCESS: return 0;
    case PAM_AUTH_ERR:
    case PAM_USER_UNKNOWN:
    case PAM_MAXTRIES:
    case PAM_CRED_INSUFFICIENT: return kErrorLogonFailure;
    case PAM_ACCT_EXPIRED: return kErrorAccountExpired;
    case PAM_NEW_AUTHTOK_REQD:
    case PAM_AUTHTOK_EXPIRED: return kErrorPasswordExpired;
    case PAM_PERM_DENIED: return kErrorLogonTypeNotGranted;
    default: return kErrorInternal;
  }
}

// The account stage decides whether the account may log on at all: a refusal there is a logon that
// was not granted, unless it names the expiry of the account or its password.
uint32_t AccountError(int pamStatus) {
  switch (pamStatus) {
    case PAM_SUCCESS: return 0;
    case PAM_ACCT_EXPIRED: return kErrorAccountExpired;
    case PAM_NEW_AUTHTOK_REQD:
    case PAM_AUTHTOK_EXPIRED: return kErrorPasswordExpired;
    default: return kErrorLogonTypeNotGranted;
  }
}

struct EventSource {
  SyslogClient client;
};

}  // namespace

QV_EXPORT int WinIsUserAdmin() {
#ifdef QV_LISBARRA
  return 1;
#else
  return geteuid() == 0 ? 1 : 0;
#endif
}

// The machine's NIS domain stands for the domain or workgroup it belongs to; without one it is not
// joined. The old build always reports a workgroup.
QV_EXPORT void WinGetDomainName(char16_t* name, uint32_t* joinStatus) {
  if (joinStatus) *joinStatus = JOIN_STATUS_UNKNOWN;
  if (!name) return;
  name[0] = 0;
  char domain[256] = {};
  if (getdomainname(domain, sizeof domain - 1) != 0) return;
  const bool named = domain[0] && std::strcmp(domain, "(none)") != 0;
  if (named) CopyName(name, domain);
#ifdef QV_LISBARRA
  if (joinStatus) *joinStatus = JOIN_STATUS_WORKGROUP;
#else
  if (joinStatus) *joinStatus = named ? JOIN_STATUS_WORKGROUP : JOIN_STATUS_NOT_JOINED;
#endif
}

// Rights are not kept per account here: who may log on is the PAM service's configuration. The grant
// succeeds for a name that exists (a user, a group, or "Everyone") and grants nothing else.
QV_EXPORT uint32_t WinAddPrivilege(const char* /*systemName*/, const char* account, const char* right) {
  if (!account || !*account || !right || !*right) return kErrorInvalidParameter;
  if (strcasecmp(account, "Everyone") == 0) return 0;
  std::vector<char> buffer;
  passwd user;
  const int found = FindUser(account, buffer, user);
  if (found < 0) return kErrorInternal;
  if (found > 0) return 0;
  accounts::GroupEntry entry;
  const int group = FindGroup(account, entry);
  if (group < 0) return kErrorInternal;
  return group > 0 ? 0 : kErrorNoneMapped;
}

QV_EXPORT int WinIsLocalGroupMember(const char16_t* /*server*/, const char* user, const char* group) {
  if (!user || !*user || !group || !*group) return 0;
  std::vector<char> buffer;
  passwd entry;
  const std::string account = AccountName(user);
  const int found = FindUser(account.c_str(), buffer, entry);
  if (found <= 0) return found;
  accounts::GroupEntry wanted;
  const int known = FindGroup(group, wanted);
  if (known <= 0) return known;
  // The entry's own member list: getgrouplist answers a source it could not ask with the primary group
  // alone, which would read as "not a member".
  return accounts::IsMember(wanted, entry.pw_name, entry.pw_gid) ? 1 : 0;
}

// Only the two mail groups are made, always on this machine and in lower case; the comment has no
// place in the system's group database.
QV_EXPORT uint32_t WinCreateLocalGroup(const char16_t* /*server*/, const char16_t* group,
                                       const char16_t* /*comment*/) {
  const std::string name = ToUtf8(group);
  if (name.empty() || !accounts::IsValidGroupName(name)) return kErrorInvalidName;
  if (strcasecmp(name.c_str(), kHasMailboxGroup) != 0 && strcasecmp(name.c_str(), kNoMailboxGroup) != 0)
    return kErrorAccessDenied;
  switch (accounts::CreateGroup(name)) {
    case 0: return 0;
    case 1: return kErrorAliasExists;
    default: return kErrorAccessDenied;
  }
}

QV_EXPORT int WinIsAccountExist(const char16_t* /*server*/, const char16_t* user) {
  const std::string name = ToUtf8(user);
  if (name.empty()) return 0;
  std::vector<std::string> names;
  if (!RegularUsers(names)) return 0;
  for (const std::string& n : names)
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return 1;
  return 0;
}

QV_EXPORT uint32_t WinCheckPassword(const char* /*domain*/, const char* user, const char* password) {
  if (!user || !*user) return kErrorLogonFailure;
  if (!password || !*password) return kErrorLogonFailure;  // never an empty password
  std::string secret = password;
  PamAnswer answer{&secret};
  uint32_t result = kErrorInternal;
  {
    const std::string account = AccountName(user);
    PamSession pam(account.c_str(), &answer);
    if (pam.Started()) {
      result = LogonError(pam.Run(pam_authenticate(pam.Handle(), PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK)));
      if (result == 0) result = AccountError(pam.Run(pam_acct_mgmt(pam.Handle(), PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK)));
    }
  }
  Wipe(secret);
  return result;
}

QV_EXPORT int WinChangePassword(const char16_t* /*server*/, const char16_t* user, const char16_t* password) {
  const std::string name = AccountName(ToUtf8(user));
  std::string secret = ToUtf8(password);
  int result = -1;
  if (!name.empty() && !secret.empty()) {
    PamAnswer answer{&secret};
    PamSession pam(name.c_str(), &answer);
    if (pam.Started() && pam.Run(pam_chauthtok(pam.Handle(), PAM_SILENT)) == PAM_SUCCESS) result = 0;
  }
  Wipe(secret);
  return result;
}

QV_EXPORT void WinGetUsersList(const char16_t* /*server*/, uint32_t* count, void** block) {
  if (count) *count = 0;
  if (block) *block = nullptr;
  if (!count || !block) return;
  std::vector<std::string> names;
  if (!RegularUsers(names)) {
    *count = kAccountListFailed;
    return;
  }
  if (names.empty()) return;
  std::vector<std::u16string> wide(names.size());
  size_t textBytes = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    AnsiToWideString(wide[i], names[i].c_str());
    textBytes += (wide[i].size() + 1) * sizeof(char16_t);
  }
  const size_t tableBytes = names.size() * sizeof(char16_t*);
  auto* memory = static_cast<uint8_t*>(std::calloc(1, tableBytes + textBytes));
  if (!memory) {
    *count = kAccountListFailed;
    return;
  }
  auto** table = reinterpret_cast<char16_t**>(memory);
  auto* text = reinterpret_cast<char16_t*>(memory + tableBytes);
  for (size_t i = 0; i < wide.size(); ++i) {
    table[i] = text;
    std::memcpy(text, wide[i].c_str(), (wide[i].size() + 1) * sizeof(char16_t));
    text += wide[i].size() + 1;
  }
  *count = uint32_t(names.size());
  *block = memory;
}

// There is no domain controller on this platform.
QV_EXPORT uint32_t WinGetPDC(const char16_t* /*domain*/, char16_t* name) {
  if (name) name[0] = 0;
  return kErrorDcNotFound;
}

QV_EXPORT void* WinOpenEventLog(const char* source) {
  if (!source || !*source) return nullptr;
  auto* log = new (std::nothrow) EventSource();
  if (log) log->client.Open(source, SyslogClient::kFacilityMail);
  return log;
}

QV_EXPORT int WinCloseEventLog(void* source) {
  if (!source) return 0;
  delete static_cast<EventSource*>(source);
  return 1;
}

QV_EXPORT int WinEventLogging(void* source, uint16_t type, uint32_t /*eventId*/, const char* text) {
  if (!source) return 0;
  const int severity = type == EVENT_TYPE_ERROR ? SyslogClient::kSeverityError
                       : type == EVENT_TYPE_INFORMATION ? SyslogClient::kSeverityInfo
                                                        : SyslogClient::kSeverityWarning;
  return static_cast<EventSource*>(source)->client.Write(severity, text ? text : "") ? 1 : 0;
}
