// pindrel: the service loader. It keeps the sites of the installation (HKLM "SOFTWARE\Quorvex3\vh..."),
// starts one engine per site in boot order when the service starts, stops them all when it stops,
// and offers its automation interface (IControl) on a local control socket for quorvexctl and
// other clients.
//
//   pindrel -Service | -RegServer     install: the systemd unit, the groups, the registration
//   pindrel -UnregServer | -remove    remove them
//   pindrel                           run as the service (the service manager sets NOTIFY_SOCKET)
//   pindrel --foreground              run as the service from a shell (the demo, tests), registered
//                                     or not
//
// Switches are whole tokens after '-' or '/' and compare without case; other tokens are ignored and
// the first switch decides. Exit codes: 0 after a service run, a registration or a removal; 1 with a
// message when the loader (without --foreground) is not registered or was not started as a service,
// another loader already runs, or the registration or removal failed (the unit could not be written
// or removed, or the service manager did not take it).
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "AccountHelperApi.h"
#include "Pindrel/LoaderIdentity.h"
#include "Pindrel/ServiceModule.h"
#include "Pindrel/SiteEngine.h"
#include "SystemInfo.h"
#include "platform/com/ComRegistration.h"
#include "platform/registry/Registry.h"
#include "platform/service/ServiceNotify.h"

namespace {

void Usage(FILE* to) {
  std::fprintf(to,
               "usage: pindrel [--foreground]\n"
               "       pindrel -Service | -RegServer      install the service and register it\n"
               "       pindrel -UnregServer | -remove     remove the service\n"
               "Runs as the service when the service manager starts it (NOTIFY_SOCKET), or with\n"
               "--foreground from a shell (no -Service needed); SIGTERM or SIGINT stops it and every\n"
               "site it started.\n");
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  bool foreground = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help")) {
      Usage(stdout);
      return 0;
    }
    if (!std::strcmp(argv[i], "--foreground")) {
      foreground = true;
      continue;
    }
    // Other tokens are left to the registration switches, which pass over what they do not know;
    // an option of the long form is ours, and one we do not know is a usage error.
    if (!std::strncmp(argv[i], "--", 2)) {
      std::fprintf(stderr, "pindrel: unknown argument %s\n", argv[i]);
      Usage(stderr);
      return 2;
    }
  }

  LoadAccountHelper();
  ReadMachineNames();
  SystemInfo::Init();

  switch (ScanSwitchTokens(JoinCommandLine(argc, argv))) {
    case ComServerSwitch::Register: {
      std::printf("Install service\n");
      std::fflush(stdout);
      int rc = pindrel::ServiceModule::RegisterServer(ModulePath);
      if (rc != 0) std::fprintf(stderr, "pindrel: the registration failed (%d)\n", rc);
      return rc == 0 ? 0 : 1;
    }
    case ComServerSwitch::Unregister:
      std::printf("Unload the service\n");
      std::fflush(stdout);
      return pindrel::ServiceModule::UnregisterServer();
    case ComServerSwitch::None:
      break;
  }

  // As the service the loader runs only once it is registered; from a shell it needs neither the
  // unit nor the registration (nothing of either is read by its run).
  if (!foreground) {
    RegKeyHolder app;
    std::string path = std::string("AppID\\") + pindrel::kAppId;
    if (long rc = RegOpenKey(HKEY_CLASSES_ROOT, path.c_str(), app.out()); rc != REG_OK) {
      std::fprintf(stderr, "pindrel: not registered (%s); run pindrel -Service first, or pindrel --foreground "
                   "from a shell\n",
                   RegErrorText(rc));
      return 1;
    }
  }
  if (!foreground && !StartedByServiceManager()) {
    std::fprintf(stderr,
                 "pindrel: not started by the service manager; use --foreground to run from a shell\n");
    return 1;
  }
  return pindrel::ServiceModule::ServiceMain(pindrel::ComEngineFactory());
}
