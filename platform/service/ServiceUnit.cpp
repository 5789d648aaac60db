// ServiceUnit: systemd unit files for the service registration.
#include "platform/service/ServiceUnit.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ChildProcessRedirection.h"
#include "FileSync.h"
#include "SystemInfo.h"

namespace {

constexpr const char* kWantsFolder = "multi-user.target.wants";
constexpr int kManagerWaitMs = 10000;

// A word of ExecStart= or Environment=: double-quoted, with '\' and '"' escaped and '%' doubled
// (systemd's specifier character), so that blanks and specials reach the program as they are.
std::string Quote(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// Control characters would end or bend a unit line.
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  return out;
}

std::string ControlProgram() {
  const char* env = std::getenv("QUORVEX_SYSTEMCTL");
  return env ? env : "/bin/systemctl";
}

std::string Words(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& a : arguments) {
    if (!line.empty()) line += ' ';
    line += a;  // the arguments are our own fixed words and a checked unit name: no quoting needed
  }
  return line;
}

// Runs the service manager's control program with the arguments; with wait, up to a time limit,
// giving its exit status. -1 when it does not run, does not end in time, or is not awaited; with
// wait, *failure then says which (and an exit status other than 0 is said there too).
int AskServiceManager(const std::vector<std::string>& arguments, bool wait, std::string* failure = nullptr) {
  const std::string program = ControlProgram();
  const std::string line = Words(arguments);
  auto fail = [&](const std::string& why) {
    if (failure) *failure = why;
    return -1;
  };
  if (program.empty()) return fail("no service manager's control program is set (QUORVEX_SYSTEMCTL)");
  if (::access(program.c_str(), X_OK) != 0) return fail("cannot run " + program + ": " + std::strerror(errno));
  ChildProcessRedirection child;
  if (!child.Launch(program.c_str(), line.c_str())) return fail("cannot start " + program);
  child.CloseInput();
  // Without a wait the child is handed to the process-wide reaper when `child` goes.
  if (!wait) return -1;
  int status = 0;
  if (child.Wait(&status, kManagerWaitMs) != 0) {
    child.Terminate();
    return fail(program + " " + line + " did not end within " + std::to_string(kManagerWaitMs / 1000) + " s");
  }
  if (WIFSIGNALED(status)) return fail(program + " " + line + " was ended by signal " + std::to_string(WTERMSIG(status)));
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code != 0) fail(program + " " + line + " exited with " + std::to_string(code));
  return code;
}

// Asks the service manager to read the unit files again. 0, or kServiceManagerFailed with *failure
// saying why; with an empty QUORVEX_SYSTEMCTL the manager is not asked (0).
int ReloadServiceManager(std::string* failure) {
  if (ControlProgram().empty()) return 0;
  std::string why;
  if (AskServiceManager({"daemon-reload"}, true, &why) == 0) return 0;
  if (failure) *failure = "the service manager did not reload its units: " + why;
  return kServiceManagerFailed;
}

std::string WantsLinkPath(const std::string& serviceName) {
  return ServiceUnitFolder() + "/" + kWantsFolder + "/" + ServiceUnitName(serviceName);
}

// The whole of a file; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return false;
  text = out.str();
  return true;
}

// A symbolic link's target; false when the path is not a link.
bool ReadLink(const std::string& path, std::string& target) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return false;
  target.assign(buffer, static_cast<size_t>(n));
  return true;
}

using Kind = ServiceUnitEntry::Kind;

// The entry at path, without following a link.
ServiceUnitEntry ReadEntry(const std::string& path) {
  ServiceUnitEntry entry;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) entry.kind = Kind::Other;
    return entry;
  }
  entry.kind = Kind::Other;
  if (S_ISLNK(st.st_mode) && ReadLink(path, entry.target)) {
    entry.kind = Kind::Link;
  } else if (S_ISREG(st.st_mode) && ReadWholeFile(path, entry.text)) {
    entry.kind = Kind::File;
    entry.mode = st.st_mode & 07777;
  }
  return entry;
}

// Makes the entry at path what it was; entries of another kind (a folder, say) are not ours and are
// left alone. 0, or an errno value.
int PutEntryBack(const std::string& path, const ServiceUnitEntry& was) {
  const ServiceUnitEntry now = ReadEntry(path);
  if (now == was || now.kind == Kind::Other) return 0;
  switch (was.kind) {
    case Kind::Missing:
      return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
    case Kind::File: {
      ReplaceFileOptions options;
      options.mode = was.mode;
      return ReplaceFile(path, was.text, options) == 0 ? 0 : (errno ? errno : EIO);
    }
    case Kind::Link: {
      // Made beside it under a name of its own (an entry already there is someone else's and is
      // passed over) and renamed over it, so that the entry is never missing in between.
      std::string temp;
      int made = -1;
      for (int n = 1; made != 0 && n <= 100; ++n) {
        temp = path + ".link" + std::to_string(::getpid()) + "-" + std::to_string(n);
        made = ::symlink(was.target.c_str(), temp.c_str());
        if (made != 0 && errno != EEXIST) return errno;
      }
      if (made != 0) return EEXIST;
      if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return error;
      }
      return 0;
    }
    case Kind::Other:
      return 0;
  }
  return 0;
}

// The folders of path (path itself included) that are not there, outermost first.
void AddMissingFolders(const std::string& path, std::vector<std::string>& missing) {
  const size_t start = !path.empty() && path[0] == '/' ? 1 : 0;
  for (size_t i = start; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    if (i == start || path[i - 1] == '/') continue;
    const std::string part = path.substr(0, i);
    struct stat st;
    if (::lstat(part.c_str(), &st) != 0 && errno == ENOENT) missing.push_back(part);
  }
}

// What a unit entry is, for the messages.
std::string UnitNoun(const ServiceUnitEntry& unit) {
  if (unit.kind == Kind::Link)
    return unit.target == "/dev/null" ? "masked unit (a link to /dev/null)" : "unit link (to " + unit.target + ")";
  return unit.kind == Kind::File ? "unit file" : "unit";
}

// Every unit file the installer writes starts with this line; it tells its own files from those of
// the administrator, which it never replaces or removes.
constexpr const char* kMarkerLine =
    "# Written by the Quorvex service installer: installing again replaces this file, removing the "
    "service deletes it.";

// Whether a line is "<key>\"...\"" (a quoted word list as ServiceUnitText writes it).
bool QuotedSetting(const std::string& line, const std::string& key) {
  return line.size() > key.size() + 1 && line.compare(0, key.size(), key) == 0 && line[key.size()] == '"' &&
         line.back() == '"';
}

// Whether the text is, line for line, what installers before the marker line wrote: any description,
// program and environment, nothing added or taken away. A file an administrator changed is not it.
bool IsUnmarkedInstallerText(const std::string& text) {
  if (text.empty() || text.back() != '\n') return false;
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  size_t i = 0;
  auto next = [&](const std::string& expected) { return i < lines.size() && lines[i++] == expected; };
  auto nextWith = [&](auto matches) { return i < lines.size() && matches(lines[i++]); };
  if (!next("[Unit]")) return false;
  if (!nextWith([](const std::string& l) { return l.rfind("Description=", 0) == 0; })) return false;
  if (!next("After=network.target") || !next("") || !next("[Service]") || !next("Type=notify") ||
      !next("NotifyAccess=main"))
    return false;
  if (!nextWith([](const std::string& l) { return QuotedSetting(l, "ExecStart="); })) return false;
  while (i < lines.size() && QuotedSetting(lines[i], "Environment=")) ++i;
  if (!next("KillMode=mixed")) return false;
  if (!nextWith([](const std::string& l) {
        return l.size() > 15 && l.rfind("TimeoutStopSec=", 0) == 0 &&
               l.find_first_not_of("0123456789", 15) == std::string::npos;
      }))
    return false;
  return next("") && next("[Install]") && next("WantedBy=multi-user.target") && i == lines.size();
}

// Whether the installer wrote the unit entry: a plain file with the marker line first, or exactly
// the text of an installer from before the marker.
bool WrittenByInstaller(const ServiceUnitEntry& unit) {
  if (unit.kind != Kind::File) return false;
  const std::string marker = std::string(kMarkerLine) + "\n";
  return unit.text.compare(0, marker.size(), marker) == 0 || IsUnmarkedInstallerText(unit.text);
}

// Why an install or a removal leaves the unit entry at path alone: it is masked, or it is not one
// the installer wrote; and what the administrator can do ("install" or "remove": the change asked).
std::string NotOursText(const std::string& path, const std::string& serviceName, const ServiceUnitEntry& unit,
                        const char* change) {
  if (unit.kind == Kind::Link && unit.target == "/dev/null")
    return path +
           " is masked (a link to /dev/null), which keeps the service from starting on purpose; the mask "
           "was left as it is; to " +
           change + " the service, unmask it first (systemctl unmask " + ServiceUnitName(serviceName) + ")";
  std::string what;
  if (unit.kind == Kind::File)
    what = "a unit file the service installer did not write (it lacks the installer's first line)";
  else if (unit.kind == Kind::Link)
    what = "a unit link (to " + unit.target + ") the service installer did not make";
  else
    what = "not a unit file the service installer can read (a folder, say)";
  return path + " is " + what + "; it was left as it is; to " + change + " the service, move it away first";
}

// What putting the files back restored: "previous" for an install, which replaced them.
std::string PutBackText(const ServiceUnitFiles& files, bool previous) {
  if (files.unit.kind == Kind::Missing) return "no unit was left";
  return std::string(previous ? "the previous " : "the ") + UnitNoun(files.unit) +
         (files.wantsLink.kind == Kind::Link ? " and its link were put back" : " was put back");
}

constexpr const char* kNothingChanged = "nothing was changed";

// Puts the files back. 0 (*changed says whether anything had to be), or an errno value with
// *failure saying which path could not be put back.
int PutBack(const ServiceUnitFiles& files, bool* changed, std::string* failure) {
  *changed = !(ReadServiceUnitFiles(files.serviceName) == files);
  if (!*changed) return 0;
  auto fileError = [failure](const std::string& path, int error) {
    if (failure) *failure = path + ": " + std::strerror(error);
    return error;
  };
  const std::string unit = ServiceUnitPath(files.serviceName);
  const std::string link = WantsLinkPath(files.serviceName);
  if (const int error = PutEntryBack(unit, files.unit)) return fileError(unit, error);
  if (const int error = PutEntryBack(link, files.wantsLink)) return fileError(link, error);
  // The folders made since, innermost first; one that holds something now is no longer ours alone.
  for (auto folder = files.missingFolders.rbegin(); folder != files.missingFolders.rend(); ++folder)
    if (::rmdir(folder->c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
      return fileError(*folder, errno);
  return 0;
}

}  // namespace

bool IsValidServiceName(const std::string& serviceName) {
  if (serviceName.empty() || serviceName[0] == '-') return false;
  for (char c : serviceName)
    if (c == '\0' || (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr("-_.@:", c))) return false;
  return true;
}

std::string ServiceUnitName(const std::string& serviceName) {
  std::string name;
  for (char c : serviceName) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name + ".service";
}

int RunServiceManager(const std::vector<std::string>& arguments) { return AskServiceManager(arguments, true); }

std::string ServiceUnitFolder() {
  const char* env = std::getenv("QUORVEX_SYSTEMD_UNIT_DIR");
  return env && *env ? env : "/etc/systemd/system";
}

std::string ServiceUnitPath(const std::string& serviceName) {
  return ServiceUnitFolder() + "/" + ServiceUnitName(serviceName);
}

std::string ServiceUnitText(const ServiceUnitInfo& info) {
  std::string exec = Quote(info.program);
  for (const std::string& a : info.arguments) exec += " " + Quote(a);
  std::string text = std::string(kMarkerLine) + "\n";
  text += "[Unit]\n";
  text += "Description=" + OneLine(info.description) + "\n";
  text += "After=network.target\n";
  text += "\n[Service]\n";
  text += "Type=notify\n";
  text += "NotifyAccess=main\n";
  text += "ExecStart=" + OneLine(exec) + "\n";
  for (const std::string& e : info.environment) text += "Environment=" + OneLine(Quote(e)) + "\n";
  text += "KillMode=mixed\n";
  text += "TimeoutStopSec=" + std::to_string(info.stopTimeoutSeconds) + "\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

ServiceUnitFiles ReadServiceUnitFiles(const std::string& serviceName) {
  ServiceUnitFiles files;
  files.serviceName = serviceName;
  files.unit = ReadEntry(ServiceUnitPath(serviceName));
  files.wantsLink = ReadEntry(WantsLinkPath(serviceName));
  AddMissingFolders(ServiceUnitFolder(), files.missingFolders);
  const std::string wants = ServiceUnitFolder() + "/" + kWantsFolder;
  if (files.missingFolders.empty()) AddMissingFolders(wants, files.missingFolders);
  else files.missingFolders.push_back(wants);
  return files;
}

int RestoreServiceUnitFiles(const ServiceUnitFiles& files, bool reload, std::string* failure, std::string* done) {
  bool changed = false;
  if (const int error = PutBack(files, &changed, failure)) return error;
  if (done) *done = changed ? PutBackText(files, true) : kNothingChanged;
  return reload && changed ? ReloadServiceManager(failure) : 0;
}

int InstallServiceUnit(const ServiceUnitInfo& info, std::string* failure, std::string* note) {
  const std::string folder = ServiceUnitFolder();
  const std::string file = ServiceUnitName(info.name);
  const std::string unit = folder + "/" + file;
  const ServiceUnitFiles before = ReadServiceUnitFiles(info.name);
  if (note) note->clear();
  // An entry that cannot be looked at (a file where a folder of its path should be) is no one's:
  // writing the unit fails then and names the reason.
  struct stat st;
  const bool replacing = before.unit.kind != Kind::Missing && ::lstat(unit.c_str(), &st) == 0;
  if (replacing && !WrittenByInstaller(before.unit)) {
    if (failure) *failure = NotOursText(unit, info.name, before.unit, "install") + "; " + kNothingChanged;
    return kServiceUnitNotOurs;
  }
  // A failure puts the folder back as it was (the manager has not read the new files: its reload is
  // what failed, or was not asked yet) and says so after what failed.
  auto undo = [&](int error, const std::string& what) {
    std::string put, done;
    std::string said = what;
    if (RestoreServiceUnitFiles(before, false, &put, &done) == 0)
      said += "; " + done;
    else
      said += "; the previous state could not be put back: " + put;
    if (failure) *failure = said;
    return error;
  };
  auto fileError = [&](const std::string& path, int error) {
    return undo(error, path + ": " + std::strerror(error));
  };
  if (!SystemInfo::CreateFolderPath(folder.c_str())) return fileError(folder, errno ? errno : EIO);
  ReplaceFileOptions options;
  options.mode = 0644;  // written under a new name of its own beside the unit, never over a file there
  if (ReplaceFile(unit, ServiceUnitText(info), options) != 0) return fileError(unit, errno ? errno : EIO);
  const std::string wants = folder + "/" + kWantsFolder;
  if (::mkdir(wants.c_str(), 0755) != 0 && errno != EEXIST) return fileError(wants, errno);
  const std::string link = wants + "/" + file;
  const std::string target = "../" + file;
  if (!(before.wantsLink.kind == Kind::Link && before.wantsLink.target == target)) {
    if (::unlink(link.c_str()) != 0 && errno != ENOENT) return fileError(link, errno);
    if (::symlink(target.c_str(), link.c_str()) != 0) return fileError(link, errno);
  }
  std::string why;
  if (ReloadServiceManager(&why) != 0) return undo(kServiceManagerFailed, why);
  if (note) *note = replacing ? "replaced the earlier unit file " + unit : "";
  return 0;
}

bool ServiceUnitInstalled(const std::string& serviceName) {
  struct stat st;
  return ::lstat(ServiceUnitPath(serviceName).c_str(), &st) == 0;
}

int RemoveServiceUnit(const std::string& serviceName, std::string* failure, std::string* note) {
  if (note) note->clear();
  if (!ServiceUnitInstalled(serviceName)) return 0;
  const ServiceUnitFiles before = ReadServiceUnitFiles(serviceName);
  const std::string unit = ServiceUnitPath(serviceName);
  if (!WrittenByInstaller(before.unit)) {
    if (failure) *failure = NotOursText(unit, serviceName, before.unit, "remove") + "; " + kNothingChanged;
    return kServiceUnitNotOurs;
  }
  // The wants link goes with the unit when it is the installer's (to the unit beside it); one that
  // links elsewhere was made by someone else for their own reasons.
  const std::string link = WantsLinkPath(serviceName);
  const bool linkOurs =
      before.wantsLink.kind == Kind::Link &&
      (before.wantsLink.target == "../" + ServiceUnitName(serviceName) || before.wantsLink.target == unit);
  std::vector<std::string> removed = {unit};
  if (linkOurs) removed.insert(removed.begin(), link);
  auto undo = [&](int error, const std::string& what) {
    std::string put;
    std::string said = what;
    bool changed = false;
    if (PutBack(before, &changed, &put) == 0)
      said += "; " + (changed ? PutBackText(before, false) : std::string(kNothingChanged));
    else
      said += "; the unit could not be put back: " + put;
    if (failure) *failure = said;
    return error;
  };
  for (const std::string& path : removed)
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      const int error = errno;
      return undo(error, path + ": " + std::strerror(error));
    }
  std::string why;
  if (ReloadServiceManager(&why) != 0) return undo(kServiceManagerFailed, why);
  if (note && !linkOurs && before.wantsLink.kind != Kind::Missing)
    *note = "kept " + link +
            (before.wantsLink.kind == Kind::Link ? ", which links to " + before.wantsLink.target + ", not"
                                                 : ", which is not a link") +
            " to the unit that was removed";
  // A running service stays known to the manager until it stops.
  AskServiceManager({"--no-block", "stop", ServiceUnitName(serviceName)}, false);
  return 0;
}
