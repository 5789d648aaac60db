// The user account lookup (see LocalUsers.h).
#include "platform/accounts/LocalUsers.h"

#include <atomic>
#include <cerrno>
#include <vector>

namespace accounts {

namespace {

constexpr size_t kLargestBuffer = size_t(1) << 22;

std::atomic<UserLookupFn> gLookup{nullptr};

// 1, 0 or -1 of one lookup (see UserExists), asked again with a larger buffer while it is too small.
template <typename Lookup>
int Ask(Lookup lookup) {
  std::vector<char> buffer(4096);
  for (;;) {
    passwd entry{};
    passwd* result = nullptr;
    const int rc = lookup(&entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < kLargestBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == 0) return result ? 1 : 0;
    // ENOENT too: some sources give it for a service that could not be asked, so it proves nothing.
    errno = rc;
    return -1;
  }
}

}  // namespace

int UserExists(const std::string& name) {
  const UserLookupFn lookup = gLookup.load(std::memory_order_acquire);
  return Ask([&](passwd* entry, char* buffer, size_t size, passwd** result) {
    return lookup ? lookup(name.c_str(), entry, buffer, size, result)
                  : ::getpwnam_r(name.c_str(), entry, buffer, size, result);
  });
}

int UserIdExists(uid_t uid) {
  return Ask([uid](passwd* entry, char* buffer, size_t size, passwd** result) {
    return ::getpwuid_r(uid, entry, buffer, size, result);
  });
}

void SetUserLookup(UserLookupFn lookup) { gLookup.store(lookup, std::memory_order_release); }

}  // namespace accounts
