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
  // Registration: installs the service's unit (replacing an installed one in place), registers the
  // AppID entries and the class Control, then makes the groups. 0; 1 when the unit could not be
  // installed; a registry error when the registration could not be written. A failure is said on
  // the error output with what was put back: the unit and the registration are left as they were.
  static int RegisterServer(const std::string& programPath);
  // Removal: the unit, then the registration. 0, or 1 when either could not be removed (said on the
  // error output; a unit that cannot be removed keeps the registration).
  static int UnregisterServer();
  // Writes the unit and has the service manager take it: true (an earlier unit of the loader's that
  // it replaced is said on the standard output); false when it cannot, or a unit it did not write is
  // there (masked, or the administrator's own), said on the error output with what failed, what was
  // put back and (registration) what became of the registration. Both go to the service's log too.
  static bool Install(const std::string& programPath, const std::string& registration);
  // Removes an installed unit of the loader's; true when none is left and the service manager took
  // the removal (a failure, or a masked or foreign unit that is kept, is said on the error output
  // and in the service's log; the unit is then left as it was).
  static bool Uninstall();
  // Whether the loader is registered (its AppID key exists); *module gets the program its class
  // Control names, empty when that is missing.
  static bool IsRegistered(std::string* module);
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
