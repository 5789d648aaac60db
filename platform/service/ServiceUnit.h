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

// The unit file's text. Its first line, a comment, marks the file as the installer's own: install
// replaces and removal deletes only such a file (or one with exactly the text installers wrote
// before that line), never a masked unit, a link or a file of the administrator's.
std::string ServiceUnitText(const ServiceUnitInfo& info);

// The result of an install or removal whose service manager could not be asked to reload, or did
// not (its control program missing, failing or not ending).
constexpr int kServiceManagerFailed = -1;
// The result of an install or removal that found a unit the installer did not write (masked, a link,
// an administrator's file, a folder) and left it and everything else as it was; *failure says which
// and what to do ("unmask it first", "move it away first").
constexpr int kServiceUnitNotOurs = -2;

// An install or a removal that fails leaves the unit folder as it was: the unit and the wants link
// it had are put back as they were (a plain file with its bytes and mode, a link with its target, a
// masked unit as a link to /dev/null), those it did not have are taken away again, and so are the
// folders it made; *failure (when given) says what failed and then what was put back ("...; no unit
// was left", "...; the previous unit file and its link were put back"), or "...; nothing was
// changed" when the failure came before any change.

// Writes the unit (replacing an earlier one of the installer's in place, making the folder when
// missing) and its wants link, then has the service manager reload. 0, with *note (when given)
// "replaced the earlier unit file PATH" or empty; an errno value when a file cannot be written;
// kServiceUnitNotOurs; or kServiceManagerFailed.
int InstallServiceUnit(const ServiceUnitInfo& info, std::string* failure = nullptr,
                       std::string* note = nullptr);
// Whether a unit of that service name is installed.
bool ServiceUnitInstalled(const std::string& serviceName);
// Removes the installer's unit and its wants link, has the manager reload, then asks it to stop the
// service (not awaited). A wants link to anything but that unit is kept, and *note (when given) says
// so. 0 removed or not installed; an errno value when a file cannot be removed; kServiceUnitNotOurs;
// or kServiceManagerFailed (the service is then not asked to stop).
int RemoveServiceUnit(const std::string& serviceName, std::string* failure = nullptr,
                      std::string* note = nullptr);

// One entry of the unit folder as it is: missing, a plain file (its bytes and mode), a symbolic link
// (its target; a masked unit links to /dev/null), or something else, which is never touched.
struct ServiceUnitEntry {
  enum class Kind { Missing, File, Link, Other };
  Kind kind = Kind::Missing;
  std::string text;  // File
  mode_t mode = 0;   // File
  std::string target;  // Link
  bool operator==(const ServiceUnitEntry&) const = default;
};

// A service's unit and wants link as they are, and the folders they need that are not there, so
// that a change that fails further on (after the unit was installed) can put them back.
struct ServiceUnitFiles {
  std::string serviceName;
  ServiceUnitEntry unit;
  ServiceUnitEntry wantsLink;
  // The unit folder (and those above it) and the wants folder where they are missing, outermost first.
  std::vector<std::string> missingFolders;
  bool operator==(const ServiceUnitFiles&) const = default;
};
ServiceUnitFiles ReadServiceUnitFiles(const std::string& serviceName);
// Puts the files back (a unit or link that was not there is removed, and the folders that were not
// there), then, with reload, has the service manager reload; when everything is as it was already,
// nothing is done. 0, or the failure (errno value or kServiceManagerFailed) with *failure saying what
// could not be done; *done (when given) says what was put back, as after the failures above ("no
// unit was left", ..., "nothing was changed").
int RestoreServiceUnitFiles(const ServiceUnitFiles& files, bool reload, std::string* failure = nullptr,
                            std::string* done = nullptr);

// Runs the control program with the arguments (our own words and checked unit names) and waits for
// it up to 10 seconds: its exit status; -1 when there is no control program, it cannot be started,
// or it does not end in time (it is then ended).
int RunServiceManager(const std::vector<std::string>& arguments);
