// qsysinfo: shows what the system binding found at start: platform version, program path, machine
// names and the account helper with its bound exports.
//
//   qsysinfo [--helper PATH]    (PATH: load the account helper from there instead of the usual places)
#include <cstdio>
#include <string>
#include <vector>

#include "AccountHelperApi.h"
#include "ProgramOptions.h"
#include "SystemInfo.h"
#include "WideText.h"

namespace {

const char kUsage[] = "usage: qsysinfo [--helper PATH]\n";

// A usage error: what was wrong, then the usage.
int Usage(const std::string& why) {
  std::fprintf(stderr, "qsysinfo: %s\n%s", why.c_str(), kUsage);
  // Usage errors exit with 2, while --help prints the same text to stdout and exits 0.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  static constexpr ProgramOption kOptions[] = {{"--helper", "a PATH"}};
  const std::vector<std::string> words(argv + 1, argv + argc);
  std::string helperPath;
  const char* helper = nullptr;
  // Each OptionWord is one of help, a stray argument, a bad option with its reason in why, or
  // --helper with its value.
  for (size_t at = 0; at < words.size();) {
    const OptionWord option = ReadOptionWord(words, at, kOptions);
    if (option.kind == OptionWord::kHelp) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (option.kind == OptionWord::kArgument) return Usage("unexpected argument " + words[at]);
    if (option.kind != OptionWord::kOption) return Usage(option.why);
    // A second --helper is refused rather than replacing the first; helper being non-null marks
    // that one was already read.
    if (helper) return Usage("--helper is given twice");
    helperPath = option.value;
    // helper points into helperPath, which lives until main returns, so the pointer stays valid
    // for the load below.
    helper = helperPath.c_str();
  }
  // loaded is read at the account-helper line: 0 prints the helper's path, 1 prints "none", any
  // other value prints "unloadable".
  int loaded = helper ? LoadAccountHelperFrom(helper) : LoadAccountHelper();
  ReadMachineNames();
  SystemInfo::Init();

  std::printf("version: %u.%u build %u platform %u (%s)\n", SystemInfo::MajorVersion(),
              SystemInfo::MinorVersion(), SystemInfo::BuildNumber(), SystemInfo::PlatformId(),
              SystemInfo::ServicePack());
  std::printf("program: %s\n", ModulePath);
  std::printf("computer: %s\n", LocalComputerName);
  std::printf("domain: %s\n", LocalDomainName);
  std::string server;
  // AccountServerNameW is wide text, so it is converted into server before printf can show it with
  // %s.
  WideToAnsiString(server, AccountServerNameW);
  std::printf("account-server: %s\n", server.c_str());
  std::printf("account-helper: %s\n", loaded == 0   ? AccountHelperPath().c_str()
                                      : loaded == 1 ? "none"
                                                    : "unloadable");
  const AccountHelperFunctions& t = AccountHelperApi;
  // Each export name is paired with whether its entry in AccountHelperApi is non-null.
  const std::pair<const char*, bool> exports[] = {
      {"WinIsUserAdmin", t.WinIsUserAdmin != nullptr},
      {"WinGetDomainName", t.WinGetDomainName != nullptr},
      {"WinAddPrivilege", t.WinAddPrivilege != nullptr},
      {"WinIsLocalGroupMember", t.WinIsLocalGroupMember != nullptr},
      {"WinCreateLocalGroup", t.WinCreateLocalGroup != nullptr},
      {"WinIsAccountExist", t.WinIsAccountExist != nullptr},
      {"WinCheckPassword", t.WinCheckPassword != nullptr},
      {"WinChangePassword", t.WinChangePassword != nullptr},
      {"WinGetUsersList", t.WinGetUsersList != nullptr},
      {"WinGetPDC", t.WinGetPDC != nullptr},
      {"WinOpenEventLog", t.WinOpenEventLog != nullptr},
      {"WinCloseEventLog", t.WinCloseEventLog != nullptr},
      {"WinEventLogging", t.WinEventLogging != nullptr},
  };
  std::string bound;
  // Only bound exports are joined, one space apart: if just WinIsUserAdmin and WinGetPDC are
  // bound, the line reads "exports: WinIsUserAdmin WinGetPDC". With none bound, the line is
  // "exports: " with nothing after it.
  for (const auto& [name, present] : exports) {
    if (!present) continue;
    if (!bound.empty()) bound += ' ';
    bound += name;
  }
  std::printf("exports: %s\n", bound.c_str());
  return 0;
}
