// qkeys: the installation's key file for operators.
//
//   qkeys [--root DIR] init                     create the key file when missing (0600), then check it;
//                                               an installation that holds data enciphered under a
//                                               lost key file gets no new one (restore it instead)
//   qkeys [--root DIR] check                    read the key file; fails on a missing or damaged file,
//                                               or one that is not the file a site's secrets were
//                                               enciphered with (its check value, KeyCheck)
//   qkeys [--root DIR] export-link-key FILE     write the administration-link key alone to FILE (0600)
//                                               for a console; never overwrites FILE
// Exit 0 on success; 1 on a failure (a missing or damaged key file, a FILE that exists or cannot be
// written), 2 on a usage error (a missing or unknown word), each with a message saying why.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "InstallationKeys.h"
#include "InstallationRoot.h"
#include "ProgramOptions.h"

namespace {
const char kUsage[] = "usage: qkeys [--root DIR] init | check | export-link-key FILE\n";

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int Usage(const std::string& why) {
  std::fprintf(stderr, "qkeys: %s\n%s", why.c_str(), kUsage);
  return kExitUsage;
}
}  // namespace

int main(int argc, char** argv) {
  static constexpr ProgramOption kOptions[] = {{"--root", "a folder"}};
  const std::vector<std::string> words(argv + 1, argv + argc);
  size_t at = 0;
  while (at < words.size() && IsOptionWord(words[at])) {
    const OptionWord option = ReadOptionWord(words, at, kOptions);
    if (option.kind == OptionWord::kHelp) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (option.kind != OptionWord::kOption) return Usage(option.why);
    SetInstallationRoot(option.value.c_str());
  }
  if (at >= words.size()) return Usage("a command is missing");
  const std::string cmd = words[at];
  const size_t following = words.size() - at - 1;
  if (cmd != "init" && cmd != "check" && cmd != "export-link-key") return Usage("unknown command " + cmd);
  if (cmd != "export-link-key" && following != 0) return Usage(cmd + " takes no arguments");
  if (cmd == "export-link-key" && following != 1)
    return Usage(std::string("export-link-key ") + (following == 0 ? "needs FILE" : "takes only FILE"));
  std::string path = InstallationKeyFilePath();
  InstallationKeys keys;
  std::string error;
  if (cmd == "init" || cmd == "check") {
    if (cmd == "check" && access(path.c_str(), F_OK) != 0) {
      std::fprintf(stderr, "qkeys: %s: no key file\n", path.c_str());
      return kExitFailed;
    }
    // init makes new keys only where the engine would: never in place of a lost file.
    const int read =
        cmd == "init" ? LoadInstallationKeys(keys, &error) : ReadInstallationKeyFile(path, keys, false, &error);
    // The file must also be the one the sites' secrets were enciphered with.
    if (read != 0 || CheckKeyFileAgainstSites(keys, &error) != 0) {
      std::fprintf(stderr, "qkeys: %s\n", error.c_str());
      return kExitFailed;
    }
    std::printf("%s: ok\n", path.c_str());
    return 0;
  }
  if (ReadInstallationKeyFile(path, keys, false, &error) != 0 ||
      WriteLinkKeyFile(words[at + 1].c_str(), keys.LinkKey(), &error) != 0) {
    std::fprintf(stderr, "qkeys: %s\n", error.c_str());
    return kExitFailed;
  }
  return 0;
}
