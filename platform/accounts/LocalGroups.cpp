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

constexpr int kGroupToolWaitMs = 30000;

std::mutex programLock;
std::string programOverride;
// getgrent walks one process-wide cursor.
std::mutex walkLock;

// Calls lookup with a buffer that grows until the entry fits; the entry or null.
template <typename Entry, typename Lookup>
Entry* WithBuffer(std::vector<char>& buffer, Entry& entry, Lookup lookup) {
  buffer.resize(4096);
  for (;;) {
    Entry* result = nullptr;
    int rc = lookup(&entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < (1u << 22)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return rc == 0 ? result : nullptr;
  }
}

}  // namespace

std::string GroupName(std::string_view name) {
  std::string out;
  for (char c : name) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsValidGroupName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  if (name[0] == '-' || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

std::optional<GroupEntry> FindGroup(std::string_view name) {
  if (!IsValidGroupName(name)) return std::nullopt;
  const std::string lower = GroupName(name);
  std::vector<char> buffer;
  group entry;
  if (group* g = WithBuffer(buffer, entry, [&](group* e, char* b, size_t n, group** r) {
        return getgrnam_r(lower.c_str(), e, b, n, r);
      }))
    return GroupEntry{g->gr_name, g->gr_gid};
  // A group stored in another case is found by walking them all.
  std::lock_guard<std::mutex> lock(walkLock);
  std::optional<GroupEntry> found;
  setgrent();
  for (;;) {
    group* g = WithBuffer(buffer, entry, [](group* e, char* b, size_t n, group** r) {
      return getgrent_r(e, b, n, r);
    });
    if (!g) break;
    if (strcasecmp(g->gr_name, lower.c_str()) == 0) {
      found = GroupEntry{g->gr_name, g->gr_gid};
      break;
    }
  }
  endgrent();
  return found;
}

bool IsUserInGroup(uid_t uid, gid_t primaryGid, gid_t group) {
  if (primaryGid == group) return true;
  std::vector<char> buffer;
  passwd user;
  passwd* p = WithBuffer(buffer, user, [&](passwd* e, char* b, size_t n, passwd** r) {
    return getpwuid_r(uid, e, b, n, r);
  });
  if (!p) return false;
  if (p->pw_gid == group) return true;
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 8; ++attempt) {
    int count = static_cast<int>(groups.size());
    if (getgrouplist(p->pw_name, p->pw_gid, groups.data(), &count) >= 0) {
      for (int i = 0; i < count; ++i)
        if (groups[static_cast<size_t>(i)] == group) return true;
      return false;
    }
    groups.resize(static_cast<size_t>(count) > groups.size() ? static_cast<size_t>(count)
                                                               : groups.size() * 2);
  }
  return false;
}

int CreateGroup(std::string_view name) {
  if (!IsValidGroupName(name)) return -1;
  if (FindGroup(name)) return 1;
  const std::string lower = GroupName(name);
  const std::string program = GroupAddProgram();
  ChildProcessRedirection tool;
  if (!tool.Launch(program.c_str(), lower.c_str())) return -1;
  tool.CloseInput();
  int status = 0;
  if (tool.Wait(&status, kGroupToolWaitMs) != 0) {
    tool.Terminate();
    return -1;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

void SetGroupAddProgram(const std::string& path) {
  std::lock_guard<std::mutex> lock(programLock);
  programOverride = path;
}

std::string GroupAddProgram() {
  std::lock_guard<std::mutex> lock(programLock);
  if (!programOverride.empty()) return programOverride;
  const char* env = std::getenv("QUORVEX_GROUPADD");
  return env && *env ? env : "/usr/sbin/groupadd";
}

}  // namespace accounts
