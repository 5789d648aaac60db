// ServiceModule: the loader's process as a service: registration with the service manager (a
// systemd unit) and the object registry, removal, the mailbox and administrators' groups made at
// installation, and the service's run: the control socket, the site controller, the ready and
// stopping reports, and the stop on SIGTERM or SIGINT.
#pragma once

#include <string>

#include "Pindrel/SiteEngine.h"

namespace pindrel {

// How long the service manager lets the loader stop (the unit's TimeoutStopSec): longer than the
// controller's longest wait.
constexpr unsigned kServiceStopTimeoutSeconds = 420;

class ServiceModule {
 public:
  // Registration: removes an installed service, writes the AppID entries, installs the service
  // (unit, groups) and registers the class Control. 0, a registry error, or 1 when the service
  // could not be installed.
  static int RegisterServer(const std::string& programPath);
  // Removal: 0, or 1 when the service could not be removed (said on the error output).
  static int UnregisterServer();
  // Writes the unit and has the service manager take it, then makes the groups: true; false (said
  // on the error output, no group made) when the unit cannot be written or the manager fails.
  static bool Install(const std::string& programPath);
  // Removes an installed unit; true when none is left and the service manager took the removal
  // (a failure is said on the error output).
  static bool Uninstall();
  // The mail groups through the account helper (each only when its export is bound) and the
  // administrators' group of the control socket.
  static void CreateMailboxGroups();

  // The service's life from start to stop; the exit code: 0, or 1 when another loader already
  // answers on the control socket (nothing is started then).
  static int ServiceMain(EngineFactory factory);

 private:
  static int Run(EngineFactory factory);
};

}  // namespace pindrel
