// pindrel: the service loader. It keeps the sites of the installation (HKLM "SOFTWARE\Quorvex3\vh..."),
// starts one engine per site in boot order when the service starts, stops them all when it stops,
// and offers its automation interface (IControl) on a local control socket for quorvexctl and
// other clients.
//
//   pindrel -Service | -RegServer     install: the systemd unit, the registration, the groups
//   pindrel -UnregServer | -remove    remove them
//   pindrel                           run as the service (the service manager sets NOTIFY_SOCKET)
//   pindrel --foreground              run as the service from a shell (the demo, tests), registered
//                                     or not
//   pindrel -h | --help               the usage
//
// The arguments are read before anything else. A registration switch follows '-' or '/', compares
// without case and stands alone on the line; "-Embedding" (an object client's start) is passed
// over; any other argument is a usage error that touches nothing and starts nothing.
// Exit codes: 0 after a service run, a registration, a removal or -h/--help; 1 with a message when the
// loader (without --foreground) is not registered or was not started as a service, another loader
// already runs, or the registration or removal failed (the unit could not be written or removed, the
// service manager did not take it, or the unit there is masked or not one pindrel wrote; the
// installation is then left as it was); 2 for a usage error.
#include <signal.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "AccountHelperApi.h"
#include "Pindrel/LoaderIdentity.h"
#include "Pindrel/ServiceModule.h"
#include "Pindrel/SiteEngine.h"
#include "ProgramOptions.h"
#include "SystemInfo.h"
#include "platform/com/ComRegistration.h"
#include "platform/registry/Registry.h"
#include "platform/service/ServiceNotify.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

void Usage(FILE* to) {
  std::fprintf(to,
               "usage: pindrel [--foreground]\n"
               "       pindrel -Service | -RegServer      install the service and register it\n"
               "       pindrel -UnregServer | -remove     remove the service\n"
               "Runs as the service when the service manager starts it (NOTIFY_SOCKET), or with\n"
               "--foreground from a shell (no -Service needed); SIGTERM or SIGINT stops it and every\n"
               "site it started.\n");
}

// What the command line asks for; why says what makes it a usage error.
struct CommandLine {
  bool help = false;
  bool foreground = false;
  ComServerSwitch registration = ComServerSwitch::None;
  std::string why;
};

CommandLine ReadCommandLine(int argc, char** argv) {
  static constexpr ProgramOption kOptions[] = {{"--foreground", ""}};
  CommandLine line;
  const std::vector<std::string> words(argv + 1, argv + argc);
  for (size_t at = 0; at < words.size() && line.why.empty();) {
    const std::string& a = words[at];
    const ComServerSwitch registration =
        std::strpbrk(a.c_str(), " \t") ? ComServerSwitch::None : ScanSwitchTokens(a);
    if ((a[0] == '-' || a[0] == '/') && !strcasecmp(a.c_str() + 1, "Embedding")) {
      // An object client's start: the loader serves its clients on the control socket only.
      ++at;
    } else if (registration != ComServerSwitch::None) {
      line.registration = registration;
      if (argc != 2) line.why = "a registration switch stands alone: " + a;
      ++at;
    } else {
      const OptionWord option = ReadOptionWord(words, at, kOptions);
      if (option.kind == OptionWord::kHelp)
        line.help = true;
      else if (option.kind == OptionWord::kOption)
        line.foreground = true;
      else
        line.why = option.kind == OptionWord::kUsageError ? option.why : "unknown argument " + a;
    }
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const CommandLine line = ReadCommandLine(argc, argv);
  if (!line.why.empty()) {
    std::fprintf(stderr, "pindrel: %s\n", line.why.c_str());
    Usage(stderr);
    return kExitUsage;
  }
  if (line.help) {
    Usage(stdout);
    return 0;
  }

  LoadAccountHelper();
  ReadMachineNames();
  SystemInfo::Init();

  switch (line.registration) {
    case ComServerSwitch::Register:
      std::printf("Install service\n");
      std::fflush(stdout);
      return pindrel::ServiceModule::RegisterServer(ModulePath) == 0 ? 0 : kExitFailed;
    case ComServerSwitch::Unregister:
      std::printf("Unload the service\n");
      std::fflush(stdout);
      return pindrel::ServiceModule::UnregisterServer() == 0 ? 0 : kExitFailed;
    case ComServerSwitch::None:
      break;
  }

  // As the service the loader runs only once it is registered; from a shell it needs neither the
  // unit nor the registration (nothing of either is read by its run).
  if (!line.foreground) {
    RegKeyHolder app;
    std::string path = std::string("AppID\\") + pindrel::kAppId;
    if (long rc = RegOpenKey(HKEY_CLASSES_ROOT, path.c_str(), app.out()); rc != REG_OK) {
      std::fprintf(stderr, "pindrel: not registered (%s); run pindrel -Service first, or pindrel --foreground "
                   "from a shell\n",
                   RegErrorText(rc));
      return kExitFailed;
    }
  }
  if (!line.foreground && !StartedByServiceManager()) {
    std::fprintf(stderr,
                 "pindrel: not started by the service manager; use --foreground to run from a shell\n");
    return kExitFailed;
  }
  return pindrel::ServiceModule::ServiceMain(pindrel::ComEngineFactory());
}
