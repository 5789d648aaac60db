// ServiceUnit: a service's registration with the service manager, as a systemd unit file. Install
// writes "<name>.service" (the service name in lower case) into the unit folder and links it into
// multi-user.target.wants/ (an automatic start, as `systemctl enable` would); Remove takes both
// away. The unit runs the program as a notify service (Type=notify) whose main process stops its
// own children (KillMode=mixed), with a stop time-out the caller chooses.
//
// The unit folder is QUORVEX_SYSTEMD_UNIT_DIR, else /etc/systemd/system. After a change the service
// manager is asked to reload (and, on removal, to stop the service, not awaited) through the program
// named by QUORVEX_SYSTEMCTL (default /bin/systemctl; empty: the manager is not asked), run with an
// argument vector, never a shell; a reload that fails fails the change.
#pragma once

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

// The result of an install or removal whose files are done but whose service manager could not be
// asked to reload, or did not (its control program missing, failing or not ending).
constexpr int kServiceManagerFailed = -1;

// Writes the unit (replacing one of the same name, making the folder when missing) and its wants
// link, then has the service manager reload. 0; an errno value when a file cannot be written; or
// kServiceManagerFailed. On a failure *failure (when given) says what failed.
int InstallServiceUnit(const ServiceUnitInfo& info, std::string* failure = nullptr);
// Whether a unit of that service name is installed.
bool ServiceUnitInstalled(const std::string& serviceName);
// Asks the service manager to stop the service (not awaited), then removes the unit and its wants
// link and has the manager reload. 0 removed or not installed; an errno value when a file cannot be
// removed; or kServiceManagerFailed. On a failure *failure (when given) says what failed.
int RemoveServiceUnit(const std::string& serviceName, std::string* failure = nullptr);

// Runs the control program with the arguments (our own words and checked unit names) and waits for
// it up to 10 seconds: its exit status; -1 when there is no control program, it cannot be started,
// or it does not end in time (it is then ended).
int RunServiceManager(const std::vector<std::string>& arguments);
