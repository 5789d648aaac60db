// ServiceUnit: a service's registration with the service manager, as a systemd unit file. Install
// writes "<name>.service" (the service name in lower case) into the unit folder and links it into
// multi-user.target.wants/ (an automatic start, as `systemctl enable` would); Remove takes both
// away. The unit runs the program as a notify service (Type=notify) whose main process stops its
// own children (KillMode=mixed), with a stop time-out the caller chooses.
//
// The unit folder is QUORVEX_SYSTEMD_UNIT_DIR, else /etc/systemd/system. After a change the service
// manager is asked to reload (and, on removal, to stop the service, not awaited) through the program
// named by QUORVEX_SYSTEMCTL (default /bin/systemctl; empty: the manager is not asked), run with an
// argument vector, never a shell; a reload that fails fails the change, which is then taken back.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct ServiceUnitInfo {
  std::string name;         // service name, "Quorvex"
  std::string description;  // one line
  std::string program;      // absolute path of the program
  std::vector<std::string> arguments;
  // Environment of the service (NAME=VALUE), QUORVEX_ROOT among them when the root is not the default.
  std::vector<std::string> environment;
  unsigned stopTimeoutSeconds = 90;
};

// Whether a service name can name a unit: letters, digits and "-_.@:", not starting with '-' (so it
// never reads as an option of the control program and never leaves the unit folder).
bool IsValidServiceName(const std::string& serviceName);
// The unit's name for a service name: the name in lower case and ".service".
std::string ServiceUnitName(const std::string& serviceName);
// The folder the unit files go to.
std::string ServiceUnitFolder();
// The unit file's path for a service name.
std::string ServiceUnitPath(const std::string& serviceName);

// The unit file's text.
std::string ServiceUnitText(const ServiceUnitInfo& info);

// The result of an install or removal whose service manager could not be asked to reload, or did
// not (its control program missing, failing or not ending).
constexpr int kServiceManagerFailed = -1;

// An install or a removal that fails leaves the unit folder as it was: the unit file and the wants
// link it had are put back, those it did not have are taken away again, and *failure (when given)
// says what failed and then what was put back ("...; no unit was left", "...; the previous unit file
// and its link were put back").

// Writes the unit (replacing one of the same name in place, making the folder when missing) and its
// wants link, then has the service manager reload. 0; an errno value when a file cannot be written;
// or kServiceManagerFailed.
int InstallServiceUnit(const ServiceUnitInfo& info, std::string* failure = nullptr);
// Whether a unit of that service name is installed.
bool ServiceUnitInstalled(const std::string& serviceName);
// Removes the unit and its wants link, has the manager reload, then asks it to stop the service (not
// awaited). 0 removed or not installed; an errno value when a file cannot be removed; or
// kServiceManagerFailed (the service is then not asked to stop).
int RemoveServiceUnit(const std::string& serviceName, std::string* failure = nullptr);

// A service's unit file and wants link as they are, so that a change that fails further on (after
// the unit was installed) can put them back.
struct ServiceUnitFiles {
  std::string serviceName;
  bool hasUnit = false;
  std::string unitText;
  mode_t unitMode = 0644;
  bool hasLink = false;
  std::string linkTarget;
};
ServiceUnitFiles ReadServiceUnitFiles(const std::string& serviceName);
// Puts the files back (a unit file or link that was not there is removed), then, with reload, has
// the service manager reload. 0, or the failure (errno value or kServiceManagerFailed) with *failure
// saying what could not be done; *done (when given) says what was put back, as after the failures
// above ("no unit was left", ...).
int RestoreServiceUnitFiles(const ServiceUnitFiles& files, bool reload, std::string* failure = nullptr,
                            std::string* done = nullptr);

// Runs the control program with the arguments (our own words and checked unit names) and waits for
// it up to 10 seconds: its exit status; -1 when there is no control program, it cannot be started,
// or it does not end in time (it is then ended).
int RunServiceManager(const std::vector<std::string>& arguments);
