// LocalUsers: whether the machine has a user account of a name, as NSS answers getpwnam_r, with its
// three answers kept apart: there, surely not there (the lookup found no entry), and cannot tell (the
// lookup failed: no memory, an I/O error, no descriptor left, a name service not reached). The lookup
// can be replaced (tests give every answer without touching the machine's accounts).
#pragma once

#include <pwd.h>

#include <cstddef>
#include <string>

namespace accounts {

using UserLookupFn = int (*)(const char* name, passwd* entry, char* buffer, size_t size, passwd** result);

// 1 an account of exactly that name is there, 0 there is none (the lookup answered 0 without an
// entry; a source that cannot be loaded answers the same, so a caller that takes something away for
// it first checks that the name service answers at all), -1 the lookup failed (errno is its error). A buffer too small for the entry is grown and
// the lookup asked again.
int UserExists(const std::string& name);
// The same for the account of a user id (getpwuid_r, never replaced).
int UserIdExists(uid_t uid);

// Replaces getpwnam_r; null returns to it.
void SetUserLookup(UserLookupFn lookup);

}  // namespace accounts
