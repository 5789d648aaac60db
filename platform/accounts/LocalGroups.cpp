// LocalGroups: group lookup through NSS and creation through the group tool.
#include "platform/accounts/LocalGroups.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "ChildProcessRedirection.h"

namespace accounts {
namespace {

// The group tool gets 30 seconds to finish; past that CreateGroup stops it and reports failure.
constexpr int kGroupToolWaitMs = 30000;

// programLock guards programOverride, which SetGroupAddProgram writes and GroupAddProgram reads
// from any thread.
std::mutex programLock;
std::string programOverride;
// getgrent walks one process-wide cursor.
std::mutex walkLock;

// Calls lookup with a buffer that grows until the entry fits: the lookup's result code, with result
// set only when it is 0 (a lookup that failed may leave it set).
template <typename Entry, typename Lookup>
int WithBuffer(std::vector<char>& buffer, Entry& entry, Entry*& result, Lookup lookup) {
  // Starts at 4096 bytes and doubles on each ERANGE (8192, 16384, ...); once the size reaches 4
  // MiB (1 << 22) an ERANGE is returned as the result instead of retried.
  buffer.resize(4096);
  for (;;) {
    result = nullptr;
    const int rc = lookup(&entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < (1u << 22)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // Any failure leaves result null, so callers may test the pointer alone once the code is 0 or
    // ENOENT.
    if (rc != 0) result = nullptr;
    return rc;
  }
}

// Copies the name (empty when missing), gid and member names out of the lookup buffer, so the
// entry stays valid after that buffer is reused or freed.
GroupEntry EntryOf(const group& g) {
  GroupEntry out{g.gr_name ? g.gr_name : "", g.gr_gid, {}};
  for (char** member = g.gr_mem; member && *member; ++member) out.members.emplace_back(*member);
  return out;
}

}  // namespace

std::string GroupName(std::string_view name) {
  std::string out;
  for (char c : name) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsValidGroupName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  // For example "-staff" and "1mail" are refused, while "Mail_Users" passes.
  if (name[0] == '-' || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

int LookUpGroup(std::string_view name, GroupEntry& found) {
  // An invalid name is answered as none without asking the name service.
  if (!IsValidGroupName(name)) return 0;
  const std::string lower = GroupName(name);
  std::vector<char> buffer;
  group entry;
  group* g = nullptr;
  int rc = WithBuffer(buffer, entry, g, [&](group* e, char* b, size_t n, group** r) {
    return getgrnam_r(lower.c_str(), e, b, n, r);
  });
  // No entry comes as 0 or ENOENT, depending on the source.
  if (rc != 0 && rc != ENOENT) {
    // The reentrant lookups return their error instead of setting errno, so it is copied there for
    // the caller.
    errno = rc;
    return -1;
  }
  if (g) {
    found = EntryOf(*g);
    return 1;
  }
  // A group stored in another case is found by walking them all; the walk ends with ENOENT.
  std::lock_guard<std::mutex> lock(walkLock);
  // walkLock is held from setgrent to endgrent so no other thread moves the shared cursor
  // mid-walk; result stays 0 when the walk ends without a match.
  int result = 0;
  setgrent();
  for (;;) {
    rc = WithBuffer(buffer, entry, g,
                    [](group* e, char* b, size_t n, group** r) { return getgrent_r(e, b, n, r); });
    if (rc != 0 && rc != ENOENT) {
      result = -1;
      break;
    }
    // A null entry with code 0 or ENOENT marks the end of the group list.
    if (!g) break;
    if (strcasecmp(g->gr_name, lower.c_str()) == 0) {
      found = EntryOf(*g);
      result = 1;
      break;
    }
  }
  endgrent();
  // errno is set after endgrent, so it reports the failed getgrent_r code and not anything
  // endgrent changed.
  if (result < 0) errno = rc;
  return result;
}

std::optional<GroupEntry> FindGroup(std::string_view name) {
  GroupEntry entry;
  // Both none (0) and a failed lookup (-1) become nullopt; LookUpGroup is needed to tell them
  // apart.
  if (LookUpGroup(name, entry) != 1) return std::nullopt;
  return entry;
}

bool IsMember(const GroupEntry& group, std::string_view user, gid_t primaryGid) {
  if (primaryGid == group.gid) return true;
  const std::string name(user);
  for (const std::string& member : group.members)
    if (strcasecmp(member.c_str(), name.c_str()) == 0) return true;
  return false;
}

bool IsUserInGroup(uid_t uid, gid_t primaryGid, gid_t group) {
  if (primaryGid == group) return true;
  std::vector<char> buffer;
  passwd user;
  passwd* p = nullptr;
  if (WithBuffer(buffer, user, p,
                 [&](passwd* e, char* b, size_t n, passwd** r) { return getpwuid_r(uid, e, b, n, r); }) !=
          0 ||
      !p)
    return false;
  // The account's own stored primary group also counts, even when it differs from the primaryGid
  // passed in.
  if (p->pw_gid == group) return true;
  const std::string name = p->pw_name ? p->pw_name : "";
  std::vector<char> groupBuffer;
  struct group entry;
  struct group* g = nullptr;
  if (WithBuffer(groupBuffer, entry, g,
                 [&](struct group* e, char* b, size_t n, struct group** r) {
                   return getgrgid_r(group, e, b, n, r);
                 }) != 0 ||
      !g)
    return false;
  return IsMember(EntryOf(*g), name, p->pw_gid);
}

int CreateGroup(std::string_view name) {
  if (!IsValidGroupName(name)) return -1;
  GroupEntry existing;
  switch (LookUpGroup(name, existing)) {
    case 1: return 1;
    case 0: break;
    default: return -1;  // whether it exists cannot be told: a second group is never made on a guess
  }
  const std::string lower = GroupName(name);
  const std::string program = GroupAddProgram();
  ChildProcessRedirection tool;
  if (!tool.Launch(program.c_str(), lower.c_str())) return -1;
  // Closing the child's input lets a tool that reads it see end of file instead of waiting.
  tool.CloseInput();
  int status = 0;
  // A failed or timed-out wait ends the tool and returns -1, though the group may already have
  // been made.
  if (tool.Wait(&status, kGroupToolWaitMs) != 0) {
    tool.Terminate();
    return -1;
  }
  // Only a normal exit with status 0 counts as created; a tool killed by a signal is a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

void SetGroupAddProgram(const std::string& path) {
  std::lock_guard<std::mutex> lock(programLock);
  programOverride = path;
}

std::string GroupAddProgram() {
  std::lock_guard<std::mutex> lock(programLock);
  // The override wins, then a non-empty QUORVEX_GROUPADD, then /usr/sbin/groupadd.
  if (!programOverride.empty()) return programOverride;
  const char* env = std::getenv("QUORVEX_GROUPADD");
  return env && *env ? env : "/usr/sbin/groupadd";
}

}  // namespace accounts
