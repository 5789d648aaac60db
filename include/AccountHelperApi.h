// AccountHelperApi: run-time binding of the account helper library (libHarnwick.so) and the account
// operations built on it.
//
// The helper exports thirteen C functions by name. Texts are either "ANSI" (char, UTF-8 on this
// platform) or wide (char16_t, UTF-16, NUL-terminated). Name buffers handed to the helper hold 64
// UTF-16 units. The engine binds each export at start; an export that is missing stays null, and every
// caller tests it first (a missing helper is a supported state). Tests fill the table with fakes.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "SystemFlags.h"

// The count WinGetUsersList gives when the enumeration failed.
constexpr uint32_t kAccountListFailed = 0xFFFFFFFFu;

// Capacity, in UTF-16 units, of the name buffers given to WinGetDomainName and WinGetPDC.
constexpr size_t kAccountNameChars = 64;

// Join status written by WinGetDomainName.
enum : uint32_t {
  JOIN_STATUS_UNKNOWN = 0,
  JOIN_STATUS_NOT_JOINED = 1,
  JOIN_STATUS_WORKGROUP = 2,
  JOIN_STATUS_DOMAIN = 3,
};

// Event-log entries written through WinEventLogging.
enum : uint16_t { EVENT_TYPE_ERROR = 1, EVENT_TYPE_INFORMATION = 4 };
constexpr uint32_t kEventIdInformation = 0x40000001;
constexpr uint32_t kEventIdError = 0xC0000003;

// Group names that decide whether an account may own a mailbox.
constexpr const char* kHasMailboxGroup = "HASMAILBOX";
constexpr const char* kNoMailboxGroup = "NOMAILBOX";

extern "C" {
// 1 when the caller is an administrator, else 0.
typedef int (*WinIsUserAdminFn)();
// Fills name (64 units, may be null) with the domain or workgroup name and *joinStatus (may be null).
typedef void (*WinGetDomainNameFn)(char16_t* name, uint32_t* joinStatus);
// Grants a right to an account; a status, 0 on success.
typedef uint32_t (*WinAddPrivilegeFn)(const char* systemName, const char* account, const char* right);
// 1 when the user belongs to the local group, 0 when not, -1 when the user's or the group's lookup
// failed (so that a failure never reads as "not a member").
typedef int (*WinIsLocalGroupMemberFn)(const char16_t* server, const char* user, const char* group);
// Creates a local group; a status, 0 on success.
typedef uint32_t (*WinCreateLocalGroupFn)(const char16_t* server, const char16_t* group,
                                          const char16_t* comment);
// 1 when an account of that name exists, else 0.
typedef int (*WinIsAccountExistFn)(const char16_t* server, const char16_t* user);
// 0 when the password is right, else the error code of the failed logon.
typedef uint32_t (*WinCheckPasswordFn)(const char* domain, const char* user, const char* password);
// Sets a user's password administratively: 0 success, -1 failure.
typedef int (*WinChangePasswordFn)(const char16_t* server, const char16_t* user,
                                   const char16_t* password);
// User list block: *count native pointers (const char16_t*), the i-th pointing to the i-th name,
// followed by the names, each UTF-16 with its NUL, all in one block allocated with malloc that the
// caller frees with free(). Count 0 and a null block when there is none; count kAccountListFailed
// and a null block when the users could not be read (never taken for an empty list).
typedef void (*WinGetUsersListFn)(const char16_t* server, uint32_t* count, void** block);
// Copies the domain controller's name (no leading backslashes) into name (64 units); a status.
typedef uint32_t (*WinGetPDCFn)(const char16_t* domain, char16_t* name);
// Registers an event source; null on failure.
typedef void* (*WinOpenEventLogFn)(const char* source);
// Non-zero on success.
typedef int (*WinCloseEventLogFn)(void* source);
// Writes one event; non-zero on success.
typedef int (*WinEventLoggingFn)(void* source, uint16_t type, uint32_t eventId, const char* text);
}

// The thirteen exports, each null while unbound.
struct AccountHelperFunctions {
  WinIsUserAdminFn WinIsUserAdmin = nullptr;
  WinGetDomainNameFn WinGetDomainName = nullptr;
  WinAddPrivilegeFn WinAddPrivilege = nullptr;
  WinIsLocalGroupMemberFn WinIsLocalGroupMember = nullptr;
  WinCreateLocalGroupFn WinCreateLocalGroup = nullptr;
  WinIsAccountExistFn WinIsAccountExist = nullptr;
  WinCheckPasswordFn WinCheckPassword = nullptr;
  WinChangePasswordFn WinChangePassword = nullptr;
  WinGetUsersListFn WinGetUsersList = nullptr;
  WinGetPDCFn WinGetPDC = nullptr;
  WinOpenEventLogFn WinOpenEventLog = nullptr;
  WinCloseEventLogFn WinCloseEventLog = nullptr;
  WinEventLoggingFn WinEventLogging = nullptr;
};

// The process-wide table. Bound at start, before other threads run; read-only afterwards.
extern AccountHelperFunctions AccountHelperApi;

// File name of the helper library for this platform version ("libHarnwick.so", or "libLisbarra.so"
// on a platform version below 5).
const char* AccountHelperFileName();
// The absolute paths tried, in order: next to the program, then under the install prefix
// (<prefix>/lib/quorvex/ and <prefix>/lib/, the prefix being the parent of the program's folder).
std::vector<std::string> AccountHelperCandidates();
// Loads the helper from the first candidate that exists and binds its exports. 0 loaded, 1 no helper
// installed (supported: every feature that needs it is left out), -1 a helper exists but did not load.
// The library stays loaded for the life of the process.
int LoadAccountHelper();
// The same from one absolute path (tools and tests).
int LoadAccountHelperFrom(const std::string& path);
// The path of the loaded helper, empty when none.
std::string AccountHelperPath();

// Whether an account may own a mailbox: 1 when WinIsLocalGroupMember is unbound; with
// kSysFlagExcludeNoMailboxGroup in systemFlags, 1 when the account is not in "NOMAILBOX"; otherwise 1
// when it is in "HASMAILBOX"; 0 when not; -1 when the group query failed.
int MailboxEntitlement(const char16_t* server, const char* account, uint32_t systemFlags);
// MailboxEntitlement(...) == 1.
bool AccountHasMailbox(const char16_t* server, const char* account, uint32_t systemFlags);
// Sets a Windows account's password through the helper: the export's result (0 success, -1 failure);
// -1 when the helper does not offer it, so that an unchanged password is never reported as changed.
int ChangeWindowsPassword(const char16_t* server, const char* account, const char* password);
// Appends the user names of the server, in the helper's order: 0, or -1 (nothing appended) when the
// helper could not read them or there is no WinGetUsersList.
int ListWindowsUsers(const char16_t* server, std::vector<std::string>& names);
// Empties the set, then fills it with the user names of the server; ListWindowsUsers's result.
int ListWindowsUsersToSet(const char16_t* server, std::set<std::string>& names);
