// TempRoot: per-test installation root.
#include "support/TempRoot.h"

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "InstallationRoot.h"

namespace {
// Called by nftw for each entry after that entry's contents. The owner gets full rights first, so
// a read-only entry can still be removed. It returns 0 whether or not remove succeeds, so the walk
// goes on.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  chmod(path, 0700);
  return remove(path) == 0 ? 0 : 0;
}
// Used by the first walk, which visits each folder before its contents. Every folder keeps its own
// bits and gains owner read, write and search, so the second walk can list and empty it.
int MakeWritable(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_D || type == FTW_DP) chmod(path, (st->st_mode & 07777) | 0700);
  return 0;
}
}  // namespace

void RemoveFolderTree(const std::string& path) {
  nftw(path.c_str(), MakeWritable, 16, FTW_PHYS);
  nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

TempRoot::TempRoot() {
  const char* base = getenv("TMPDIR");
  // TMPDIR is used when set and non-empty, else /tmp. The vector copy gives mkdtemp the writable,
  // NUL-ended buffer it fills in.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qvtest.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
  path_ = name.data();
  SetInstallationRoot(path_);
}

TempRoot::~TempRoot() {
  // The installation root is cleared before the folder is removed.
  SetInstallationRoot("");
  RemoveFolderTree(path_);
}
