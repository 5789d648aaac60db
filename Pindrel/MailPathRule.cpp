// MailPathRule: the walk up a mail path to its nearest existing folder and the rule for callers.
#include "Pindrel/MailPathRule.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "Ostrel/server/SiteServer.h"
#include "Pindrel/LoaderIdentity.h"
#include "platform/accounts/LocalGroups.h"

namespace pindrel {

namespace {

// A lone "/" is kept so the root stays a path. For example, "/var/mail//" becomes "/var/mail".
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

bool GroupCouldCreateFolder(const std::string& path, gid_t group) {
  if (path.empty() || path[0] != '/') return false;
  // Wrapping the path in slashes lets one search find ".." as the first, middle or last part. For
  // example, "/a/.." becomes "//a/../" and matches.
  if (("/" + path + "/").find("/../") != std::string::npos) return false;
  std::string at = WithoutTrailingSlashes(path);
  // Walks toward the root one part at a time until stat finds something. With only /srv existing,
  // "/srv/mail/new" checks /srv/mail/new, then /srv/mail, then /srv.
  for (;;) {
    struct stat st;
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      return (st.st_gid == group && (st.st_mode & S_IWGRP)) || (st.st_mode & S_IWOTH);
    }
    if (at == "/") return false;
    const size_t slash = at.rfind('/');
    // For "/srv" the last slash is at 0, so the next step tests "/" itself.
    at = slash == 0 ? "/" : WithoutTrailingSlashes(at.substr(0, slash));
  }
}

bool MailPathAllowed(uid_t caller, const std::string& path, const std::string& currentPath,
                     const std::string& keyName) {
  if (caller == 0 || caller == ::geteuid()) return true;
  if (path.empty() || path == currentPath || path == DefaultMailFolder(keyName)) return true;
  const std::optional<accounts::GroupEntry> admins = accounts::FindGroup(AdminGroupName());
  // Without the administrators' group on the system, any other path is refused.
  return admins && GroupCouldCreateFolder(path, admins->gid);
}

}  // namespace pindrel
