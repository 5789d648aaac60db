// ServiceModule: registration, installation and the service's run.
#include "Pindrel/ServiceModule.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AccountHelperApi.h"
#include "ChildProcessRedirection.h"
#include "Pindrel/Control.h"
#include "Pindrel/LoaderIdentity.h"
#include "Pindrel/ServiceEvents.h"
#include "Pindrel/SiteCtrl.h"
#include "SystemInfo.h"
#include "TraceLog.h"
#include "platform/accounts/LocalGroups.h"
#include "platform/com/ComSocketServer.h"
#include "platform/registry/Registry.h"
#include "platform/service/ServiceNotify.h"
#include "platform/service/ServiceUnit.h"

namespace pindrel {
namespace {

// How long the loader waits at its end for the engines it let go.
constexpr int kEngineEndWaitMs = 30000;

void Message(const char* text) { std::fprintf(stderr, "pindrel: %s\n", text); }

// What the install or the removal did to the unit folder beyond its usual work, or why it failed:
// on the standard output (a note, its first letter in capitals) or the error output (a failure),
// and in the service's log.
void Report(EventKind kind, std::string text) {
  if (text.empty()) return;
  LogEvent(kind, text);
  if (kind == EventKind::Error) {
    Message(text.c_str());
    return;
  }
  text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

std::u16string Widen(const char* text) {
  std::u16string out;
  for (; *text; ++text) out += static_cast<char16_t>(static_cast<unsigned char>(*text));
  return out;
}

// The loader's own environment that the service must see too.
std::vector<std::string> ServiceEnvironment() {
  std::vector<std::string> env;
  for (const char* name : {"QUORVEX_ROOT", "QUORVEX_RUNTIME", "QUORVEX_ADMIN_GROUP"})
    if (const char* value = std::getenv(name); value && *value)
      env.push_back(std::string(name) + "=" + value);
  return env;
}

// The keys and values below a key of HKEY_CLASSES_ROOT, appended one a line.
void AppendKeyState(const std::string& path, std::string& state) {
  RegKeyHolder key;
  const long rc = RegOpenKey(HKEY_CLASSES_ROOT, path.c_str(), key.out());
  state += path + (rc == REG_OK ? "\n" : " (" + std::to_string(rc) + ")\n");
  if (rc != REG_OK) return;
  for (uint32_t i = 0;; ++i) {
    std::string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (RegEnumValue(key.get(), i, name, &type, &data) != REG_OK) break;
    state += " " + name + " " + std::to_string(type) + " " + std::string(data.begin(), data.end()) + "\n";
  }
  std::vector<std::string> subkeys;
  if (RegListKeys(key.get(), subkeys) == REG_OK)
    for (const std::string& subkey : subkeys) AppendKeyState(path + "\\" + subkey, state);
}

// Every key and value the registration writes or removes, so that a registration or a removal that
// fails can tell whether it changed any.
std::string RegistrationState(const ComServerInfo& info) {
  std::vector<std::string> keys = {"AppID\\" + info.appId, "AppID\\" + info.exeName, "TypeLib\\" + info.libId};
  for (const ComClassInfo& c : info.classes)
    keys.insert(keys.end(), {"Interface\\" + c.iid, c.progId, c.versionedProgId, "CLSID\\" + c.clsid});
  std::string state;
  for (const std::string& key : keys) AppendKeyState(key, state);
  return state;
}

}  // namespace

int ServiceModule::RegisterServer(const std::string& programPath) {
  const ComServerInfo& info = LoaderComServerInfo();
  // What is there before, to put back when a later step fails.
  std::string previousModule;
  const bool registered = IsRegistered(&previousModule);
  const ServiceUnitFiles before = ReadServiceUnitFiles(kServiceName);
  const std::string registrationBefore = RegistrationState(info);
  const char* registrationKept = registered ? "the registration was left as it was" : "nothing was registered";
  if (!Install(programPath, registrationKept)) return 1;
  // The AppID entries with "LocalService" and "ServiceParameters", and the class Control.
  const long rc = ComRegisterServer(info, programPath);
  if (rc != REG_OK) {
    std::string said = std::string("Couldn't register the service: registry error ") + std::to_string(rc) + " (" +
                       RegErrorText(rc) + ")";
    std::string failure, done;
    if (RestoreServiceUnitFiles(before, true, &failure, &done) == 0)
      said += "; " + done;
    else
      said += "; the previous unit could not be put back: " + failure;
    // A registry that took nothing needs nothing undone. A registration written again from the
    // module it named is the one that was there.
    if (RegistrationState(info) == registrationBefore) {
      said += std::string("; ") + registrationKept;
    } else {
      const long undo = registered && !previousModule.empty() ? ComRegisterServer(info, previousModule)
                                                              : ComUnregisterServer(info);
      if (undo == REG_OK)
        said += registered ? "; the previous registration was written again" : "; what was registered was removed";
      else
        said += std::string("; the registration could not be put back either: ") + RegErrorText(undo);
    }
    Message(said.c_str());
    return static_cast<int>(rc);
  }
  CreateMailboxGroups();
  return 0;
}

int ServiceModule::UnregisterServer() {
  const ComServerInfo& info = LoaderComServerInfo();
  const std::string registrationBefore = RegistrationState(info);
  if (!Uninstall()) return 1;
  if (long rc = ComUnregisterServer(info); rc != REG_OK) {
    const bool untouched = RegistrationState(info) == registrationBefore;
    Message((std::string("the unit was removed, but ") + (untouched ? "not the registration" : "not all of the registration") +
             ": registry error " + std::to_string(rc) + " (" + RegErrorText(rc) + ")" +
             (untouched ? "; the registration was left as it was" : "") + "; run pindrel -remove again")
                .c_str());
    return 1;
  }
  return 0;
}

bool ServiceModule::Install(const std::string& programPath, const std::string& registration) {
  ServiceUnitInfo unit;
  unit.name = kServiceName;
  unit.description = kServiceDescription;
  unit.program = programPath;
  unit.environment = ServiceEnvironment();
  unit.stopTimeoutSeconds = kServiceStopTimeoutSeconds;
  std::string failure, note;
  if (InstallServiceUnit(unit, &failure, &note) != 0) {
    Report(EventKind::Error,
           "Couldn't create service " + ServiceUnitPath(kServiceName) + ": " + failure + "; " + registration);
    return false;
  }
  Report(EventKind::Information, note);
  return true;
}

bool ServiceModule::Uninstall() {
  std::string failure, note;
  if (RemoveServiceUnit(kServiceName, &failure, &note) != 0) {
    Report(EventKind::Error, "Service could not be deleted " + ServiceUnitPath(kServiceName) + ": " +
                                 failure + "; the registration was kept");
    return false;
  }
  Report(EventKind::Information, note);
  return true;
}

bool ServiceModule::IsRegistered(std::string* module) {
  RegKeyHolder app;
  const std::string path = std::string("AppID\\") + kAppId;
  if (RegOpenKey(HKEY_CLASSES_ROOT, path.c_str(), app.out()) != REG_OK) return false;
  // The module its class Control starts, when that is registered too.
  if (ComLookupProgId(kControlProgId, nullptr, module) != REG_OK) module->clear();
  return true;
}

void ServiceModule::CreateMailboxGroups() {
  if (AccountHelperApi.WinCreateLocalGroup) {
    AccountHelperApi.WinCreateLocalGroup(nullptr, Widen(kHasMailboxGroup).c_str(),
                                         u"Members allowed to own a mailbox");
    AccountHelperApi.WinCreateLocalGroup(nullptr, Widen(kNoMailboxGroup).c_str(),
                                         u"Members disallowed to own a mailbox");
  }
  // No logon right is granted to anybody: the platform has nothing of the kind.
  const std::string admins = AdminGroupName();
  if (accounts::CreateGroup(admins) < 0)
    Message(("Couldn't create the group " + accounts::GroupName(admins) +
             "; the control socket will be usable by its owner only").c_str());
}

int ServiceModule::ServiceMain(EngineFactory factory) {
  int code = Run(std::move(factory));
  if (code == 0) LogEvent(EventKind::Information, "Service stopped");  // a refused start never ran
  return code;
}

int ServiceModule::Run(EngineFactory factory) {
  // Stop requests are taken by the main thread alone; every thread started from here on inherits
  // the mask (the engines start with an empty one).
  sigset_t requests;
  sigemptyset(&requests);
  sigaddset(&requests, SIGTERM);
  sigaddset(&requests, SIGINT);
  sigaddset(&requests, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &requests, nullptr);

  // The control socket: the administrators' group may use it; without the group, its owner only.
  const std::string socketPath = ControlSocketPath();
  {
    std::string folder;
    if (SystemInfo::FolderOfPath(socketPath.c_str(), folder) >= 0)
      SystemInfo::CreateFolderPath(folder.c_str());
  }
  std::optional<accounts::GroupEntry> admins = accounts::FindGroup(AdminGroupName());
  if (!admins)
    Message(("the group " + accounts::GroupName(AdminGroupName()) +
             " does not exist; the control socket is usable by its owner only").c_str());
  const uid_t self = ::geteuid();
  ComSocketServer control(ControlClasses(), [self, admins](const ComPeer& peer) {
    if (peer.uid == 0 || peer.uid == self) return true;
    return admins && accounts::IsUserInGroup(peer.uid, peer.gid, admins->gid);
  });
  if (int rc = control.Start(socketPath, admins ? 0660 : 0600,
                             admins ? admins->gid : static_cast<gid_t>(-1));
      rc != 0) {
    LogEvent(EventKind::Error, "Control socket " + socketPath + ": " + std::strerror(rc));
    // A loader that answers there already runs the sites: a second one would start every site
    // again on the same ports.
    if (rc == EADDRINUSE) {
      Message("another loader runs (its control socket answers); not started");
      return 1;
    }
  }

  StartSiteController(std::move(factory));
  LogEvent(EventKind::Information, "Service started");
  NotifyServiceManager("READY=1");

  for (;;) {
    siginfo_t info;
    int signal = sigwaitinfo(&requests, &info);
    if (signal < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (signal == SIGTERM || signal == SIGINT) break;
    LogEvent(EventKind::Error, "Bad service request");
  }

  NotifyServiceManager("STOPPING=1");
  // No client may start a site once the stop has begun.
  control.Stop();
  StopSiteController();
  LogEvent(EventKind::Information, "Service stopped");
  ReleaseSiteController();
  // The engines end after their idle time once let go.
  if (!WaitForReleasedChildren(kEngineEndWaitMs)) Message("an engine process has not ended yet");
  return 0;
}

}  // namespace pindrel
