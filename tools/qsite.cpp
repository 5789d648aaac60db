// qsite: runs and inspects sites from the command line through the engine's object interface.
//
//   qsite [--root DIR] [--engine PATH] run SITE
//       creates "Quorvex.ServerSite" (a new engine process), requires Version 0x3002, calls
//       RunService(SITE) and prints its result; keeps the site running until SIGINT or SIGTERM,
//       then calls StopService, releases the object and waits for the engine process to end.
//   qsite [--root DIR] [--engine PATH] version
//       prints the engine's version.
//   qsite [--root DIR] add-mailbox SITE NAME
//       adds the mailbox NAME to the site's tables (the site should not be running); the password
//       comes from the environment variable QUORVEX_MAILBOX_PASSWORD, never from the command line.
//
// The engine is the one registered in the installation's registry (ostrel -RegServer) unless
// --engine names the program. --root sets the installation root for qsite and the engine.
// Exit codes: 0 success; 1 the site did not start, the engine ended unexpectedly, or the mailbox
// exists; 2 usage or any other error (with a message on standard error).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ChildProcessRedirection.h"
#include "GenericDatabase.h"
#include "InstallationKeys.h"
#include "InstallationRoot.h"
#include "POBox.h"
#include "SiteFolders.h"
#include "StoredCipher.h"
#include "SystemInfo.h"
#include "UserBase.h"
#include "Ostrel/server/EngineVersion.h"
#include "Ostrel/server/SiteServer.h"
#include "platform/com/ServerSiteProxy.h"
#include "platform/registry/Registry.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitError = 2;
// How long qsite waits for the engine to end after letting it go.
constexpr int kEngineEndWaitMs = 30000;

int Usage() {
  std::fprintf(stderr,
               "usage: qsite [--root DIR] [--engine PATH] run SITE\n"
               "       qsite [--root DIR] [--engine PATH] version\n"
               "       qsite [--root DIR] add-mailbox SITE NAME   (password in QUORVEX_MAILBOX_PASSWORD)\n");
  return kExitError;
}

std::string HexResult(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(hr));
  return text;
}

HRESULT CreateEngine(ServerSiteProxy& site, const std::string& engine) {
  return engine.empty() ? site.Create() : site.CreateFromProgram(engine);
}

// Creates the engine and checks its version: 0, or the exit code after a message.
int StartEngine(ServerSiteProxy& site, const std::string& engine) {
  HRESULT hr = CreateEngine(site, engine);
  if (Failed(hr)) {
    std::fprintf(stderr, "qsite: cannot create Quorvex.ServerSite (%s)%s\n", HexResult(hr).c_str(),
                 hr == CO_E_CLASSSTRING ? ": the engine is not registered (ostrel -RegServer)" : "");
    return kExitError;
  }
  int32_t version = 0;
  hr = site.Version(&version);
  if (Failed(hr) || static_cast<uint32_t>(version) != kEngineVersion) {
    std::fprintf(stderr, "qsite: the engine answers version 0x%X (%s); 0x%X is needed\n",
                 static_cast<uint32_t>(version), HexResult(hr).c_str(), kEngineVersion);
    return kExitError;
  }
  return 0;
}

// Lets the engine go and waits for its process to end.
void ReleaseEngine(ServerSiteProxy& site) {
  site.Release();
  if (!WaitForReleasedChildren(kEngineEndWaitMs))
    std::fprintf(stderr, "qsite: the engine process has not ended yet\n");
}

// The site's log folder as the engine uses it.
std::string LogFolderOf(const std::string& siteName) {
  RegKeyHolder key;
  std::string path = std::string(kSoftwareKey) + "\\" + siteName;
  if (RegOpenKey(HKEY_LOCAL_MACHINE, path.c_str(), key.out()) != REG_OK) return std::string();
  auto mail = SystemInfo::RegReadText(key.get(), "MAILPATH");
  if (!mail) return std::string();
  std::string folder = *mail;
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder + "LOG/";
}

int Run(const std::string& engine, const std::string& siteName) {
  // SIGINT and SIGTERM are taken by sigtimedwait below, in this thread only.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  ServerSiteProxy site;
  if (int rc = StartEngine(site, engine); rc != 0) return rc;
  int32_t pid = 0;
  site.ProcessID(&pid);
  std::printf("engine process %d\n", pid);
  std::fflush(stdout);

  int32_t retcode = -1;
  HRESULT hr = site.RunService(siteName, &retcode);
  std::printf("RunService(%s) = %d\n", siteName.c_str(), Failed(hr) ? -1 : retcode);
  std::fflush(stdout);
  if (Failed(hr) || retcode != 0) {
    if (Failed(hr)) std::fprintf(stderr, "qsite: RunService failed (%s)\n", HexResult(hr).c_str());
    ReleaseEngine(site);
    return kExitFailed;
  }
  if (std::string log = LogFolderOf(siteName); !log.empty()) std::printf("trace log in %s\n", log.c_str());
  std::printf("site %s running; stop with Ctrl-C\n", siteName.c_str());
  std::fflush(stdout);

  // Until a stop signal; the engine is asked once a second whether it still answers.
  bool engineGone = false;
  for (;;) {
    timespec second{1, 0};
    int signal = sigtimedwait(&stops, nullptr, &second);
    if (signal == SIGINT || signal == SIGTERM) break;
    if (signal < 0 && errno != EAGAIN && errno != EINTR) break;
    int32_t version = 0;
    if (signal < 0 && errno == EAGAIN && Failed(site.Version(&version))) {
      engineGone = true;
      break;
    }
  }
  if (engineGone) {
    std::fprintf(stderr, "qsite: the engine process ended\n");
    ReleaseEngine(site);
    return kExitFailed;
  }

  int32_t stopped = -1;
  hr = site.StopService(&stopped);
  if (hr == RPC_E_DISCONNECTED) {
    // A terminal's Ctrl-C reaches the engine too, which then stops its site by itself.
    std::printf("StopService: the engine had stopped on the signal\n");
    ReleaseEngine(site);
    return 0;
  }
  std::printf("StopService = %d\n", Failed(hr) ? -1 : stopped);
  std::fflush(stdout);
  ReleaseEngine(site);
  return Failed(hr) ? kExitFailed : 0;
}

int Version(const std::string& engine) {
  ServerSiteProxy site;
  HRESULT hr = CreateEngine(site, engine);
  if (Failed(hr)) {
    std::fprintf(stderr, "qsite: cannot create Quorvex.ServerSite (%s)\n", HexResult(hr).c_str());
    return kExitError;
  }
  int32_t version = 0;
  hr = site.Version(&version);
  if (Failed(hr)) {
    std::fprintf(stderr, "qsite: Version failed (%s)\n", HexResult(hr).c_str());
    ReleaseEngine(site);
    return kExitError;
  }
  std::printf("0x%X\n", static_cast<uint32_t>(version));
  ReleaseEngine(site);
  return 0;
}

int AddMailbox(const std::string& siteName, const std::string& name) {
  const char* password = std::getenv("QUORVEX_MAILBOX_PASSWORD");
  if (password == nullptr) {
    std::fprintf(stderr, "qsite: set QUORVEX_MAILBOX_PASSWORD to the mailbox's password\n");
    return kExitError;
  }
  if (!IsValidSiteName(siteName.c_str())) {
    std::fprintf(stderr, "qsite: %s is not a site key name\n", siteName.c_str());
    return kExitError;
  }
  // The site's mail folder, as the engine finds it (the engine writes the default back at start).
  RegKeyHolder key;
  std::string path = std::string(kSoftwareKey) + "\\" + siteName;
  if (long rc = RegOpenKey(HKEY_LOCAL_MACHINE, path.c_str(), key.out()); rc != REG_OK) {
    std::fprintf(stderr, "qsite: site key %s: %s\n", path.c_str(), RegErrorText(rc));
    return kExitError;
  }
  auto stored = SystemInfo::RegReadText(key.get(), "MAILPATH");
  std::string mailFolder = stored ? *stored : DefaultMailFolder(siteName);
  if (mailFolder[0] != '/') {
    std::fprintf(stderr, "qsite: MAILPATH %s is not absolute; start the site once first\n", mailFolder.c_str());
    return kExitError;
  }
  SetSiteFolders(mailFolder.c_str());
  if (!CreateServerFolders()) {
    std::fprintf(stderr, "qsite: cannot create the folders below %s\n", MailFolder.c_str());
    return kExitError;
  }
  GenericDatabase::SetTableFolder(DBFolder.c_str());

  InstallationKeys keys;
  std::string error;
  if (LoadInstallationKeys(keys, &error) != 0) {
    std::fprintf(stderr, "qsite: %s\n", error.c_str());
    return kExitError;
  }
  StoredCipher::Init(keys.storedKeys);
  keys.Clear();

  POBox box;
  if (box.Open() != 0) {
    std::fprintf(stderr, "qsite: cannot open the account tables in %s\n", DBFolder.c_str());
    return kExitError;
  }
  UserItem item;
  item.SetName(name.c_str());
  item.SetPassword(password);
  int rc = box.AddAccount(&item);
  if (rc == 0) {
    std::printf("mailbox %s added\n", name.c_str());
    return 0;
  }
  if (rc == 1) {
    std::fprintf(stderr, "qsite: mailbox %s exists (or the name is not allowed)\n", name.c_str());
    return kExitFailed;
  }
  std::fprintf(stderr, "qsite: mailbox %s not added (%d)\n", name.c_str(), rc);
  return kExitError;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  std::string engine;
  while (i < argc && argv[i][0] == '-') {
    std::string option = argv[i];
    if ((option == "--root" || option == "--engine") && i + 1 < argc) {
      std::string value = argv[i + 1];
      if (option == "--engine") {
        engine = value;
      } else {
        // The engine process finds the same root through the environment.
        char absolute[PATH_MAX];
        if (::realpath(value.c_str(), absolute) == nullptr) {
          std::fprintf(stderr, "qsite: root %s: %s\n", value.c_str(), std::strerror(errno));
          return kExitError;
        }
        SetInstallationRoot(absolute);
        ::setenv("QUORVEX_ROOT", absolute, 1);
      }
      i += 2;
    } else {
      return Usage();
    }
  }
  if (i >= argc) return Usage();
  std::string command = argv[i++];
  int left = argc - i;
  if (command == "run" && left == 1) return Run(engine, argv[i]);
  if (command == "version" && left == 0) return Version(engine);
  if (command == "add-mailbox" && left == 2) return AddMailbox(argv[i], argv[i + 1]);
  return Usage();
}
