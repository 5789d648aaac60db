// qkeys: the installation's key file for operators.
//
//   qkeys [--root DIR] init                     create the key file when missing (0600), then check it
//   qkeys [--root DIR] check                    read the key file; fails on a missing or damaged file
//   qkeys [--root DIR] export-link-key FILE     write the administration-link key alone to FILE (0600)
//                                               for a console; never overwrites FILE
// Exit 0 on success, 1 when the key file is missing (check), 2 for any other error.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "InstallationKeys.h"
#include "InstallationRoot.h"

namespace {
const char kUsage[] = "usage: qkeys [--root DIR] init | check | export-link-key FILE\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && !std::strcmp(argv[1], "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  int i = 1;
  if (i + 1 < argc && !std::strcmp(argv[i], "--root")) {
    if (!*argv[i + 1]) return Usage();
    SetInstallationRoot(argv[i + 1]);
    i += 2;
  }
  if (i >= argc) return Usage();
  std::string cmd = argv[i];
  std::string path = InstallationKeyFilePath();
  InstallationKeys keys;
  std::string error;
  if ((cmd == "init" || cmd == "check") && i + 1 == argc) {
    if (cmd == "check" && access(path.c_str(), F_OK) != 0) {
      std::fprintf(stderr, "qkeys: %s: no key file\n", path.c_str());
      return 1;
    }
    if (ReadInstallationKeyFile(path, keys, cmd == "init", &error) != 0) {
      std::fprintf(stderr, "qkeys: %s\n", error.c_str());
      return 2;
    }
    std::printf("%s: ok\n", path.c_str());
    return 0;
  }
  if (cmd == "export-link-key" && i + 2 == argc) {
    if (ReadInstallationKeyFile(path, keys, false, &error) != 0 ||
        WriteLinkKeyFile(argv[i + 1], keys.LinkKey(), &error) != 0) {
      std::fprintf(stderr, "qkeys: %s\n", error.c_str());
      return 2;
    }
    return 0;
  }
  return Usage();
}
