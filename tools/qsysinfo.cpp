// qsysinfo: shows what the system binding found at start: platform version, program path, machine
// names and the account helper with its bound exports.
//
//   qsysinfo [--helper PATH]    (PATH: load the account helper from there instead of the usual places)
#include <cstdio>
#include <cstring>
#include <string>

#include "AccountHelperApi.h"
#include "SystemInfo.h"
#include "WideText.h"

int main(int argc, char** argv) {
  const char* helper = nullptr;
  if (argc == 2 && !std::strcmp(argv[1], "--help")) {
    std::printf("usage: qsysinfo [--helper PATH]\n");
    return 0;
  }
  if (argc == 3 && !std::strcmp(argv[1], "--helper")) {
    helper = argv[2];
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: qsysinfo [--helper PATH]\n");
    return 2;
  }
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
  WideToAnsiString(server, AccountServerNameW);
  std::printf("account-server: %s\n", server.c_str());
  std::printf("account-helper: %s\n", loaded == 0   ? AccountHelperPath().c_str()
                                      : loaded == 1 ? "none"
                                                    : "unloadable");
  const AccountHelperFunctions& t = AccountHelperApi;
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
  for (const auto& [name, present] : exports) {
    if (!present) continue;
    if (!bound.empty()) bound += ' ';
    bound += name;
  }
  std::printf("exports: %s\n", bound.c_str());
  return 0;
}
