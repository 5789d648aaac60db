// InstallationRoot: where the installation's store, key file and default mail folders live.
#include "InstallationRoot.h"

#include <cstdlib>

namespace {
// The override lives in a function-local static, so it exists before any caller uses it, even one
// run during another file's static initialisation; an empty value means no override is set.
std::string& RootOverride() {
  static std::string value;
  return value;
}

// Strips trailing slashes but keeps a single character, so "/srv/q//" becomes "/srv/q" while "/"
// stays "/".
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}
}  // namespace

std::string InstallationRoot() {
  // A folder set through SetInstallationRoot wins over the environment variable, and an empty
  // environment variable counts as unset.
  if (!RootOverride().empty()) return RootOverride();
  const char* env = std::getenv("QUORVEX_ROOT");
  if (env && *env) return WithoutTrailingSlash(env);
  return "/var/lib/quorvex";
}

void SetInstallationRoot(const std::string& folder) {
  // An empty folder clears the override, so later calls fall back to the environment variable and
  // then to the default folder.
  RootOverride() = folder.empty() ? std::string() : WithoutTrailingSlash(folder);
}
