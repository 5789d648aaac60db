// ServiceUnit: systemd unit files for the service registration.
#include "platform/service/ServiceUnit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ChildProcessRedirection.h"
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

int WriteFileAtomically(const std::string& path, const std::string& text) {
  std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = errno ? errno : EIO;
      ::close(fd);
      ::unlink(temp.c_str());
      return error;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return error;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return error;
  }
  return 0;
}

// Runs the service manager's control program with the arguments; with wait, up to a time limit,
// giving its exit status. -1 when it does not run, does not end in time, or is not awaited.
int AskServiceManager(const std::vector<std::string>& arguments, bool wait) {
  const char* env = std::getenv("QUORVEX_SYSTEMCTL");
  std::string program = env ? env : "/bin/systemctl";
  if (program.empty() || ::access(program.c_str(), X_OK) != 0) return -1;
  std::string line;
  for (const std::string& a : arguments) {
    if (!line.empty()) line += ' ';
    line += a;  // the arguments are our own fixed words and a checked unit name: no quoting needed
  }
  ChildProcessRedirection child;
  if (!child.Launch(program.c_str(), line.c_str())) return -1;
  child.CloseInput();
  // Without a wait the child is handed to the process-wide reaper when `child` goes.
  if (!wait) return -1;
  int status = 0;
  if (child.Wait(&status, kManagerWaitMs) != 0) {
    child.Terminate();
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
  std::string text;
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

int InstallServiceUnit(const ServiceUnitInfo& info) {
  const std::string folder = ServiceUnitFolder();
  const std::string file = ServiceUnitName(info.name);
  if (!SystemInfo::CreateFolderPath(folder.c_str())) return errno ? errno : EIO;
  if (int rc = WriteFileAtomically(folder + "/" + file, ServiceUnitText(info)); rc != 0) return rc;
  const std::string wants = folder + "/" + kWantsFolder;
  if (::mkdir(wants.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  const std::string link = wants + "/" + file;
  ::unlink(link.c_str());
  if (::symlink(("../" + file).c_str(), link.c_str()) != 0) return errno;
  AskServiceManager({"daemon-reload"}, true);
  return 0;
}

bool ServiceUnitInstalled(const std::string& serviceName) {
  struct stat st;
  return ::lstat(ServiceUnitPath(serviceName).c_str(), &st) == 0;
}

int RemoveServiceUnit(const std::string& serviceName) {
  if (!ServiceUnitInstalled(serviceName)) return 0;
  const std::string file = ServiceUnitName(serviceName);
  AskServiceManager({"--no-block", "stop", file}, false);
  const std::string folder = ServiceUnitFolder();
  if (::unlink((folder + "/" + kWantsFolder + "/" + file).c_str()) != 0 && errno != ENOENT)
    return errno;
  if (::unlink((folder + "/" + file).c_str()) != 0 && errno != ENOENT) return errno;
  AskServiceManager({"daemon-reload"}, true);
  return 0;
}
