// qsite: runs and inspects sites from the command line through the engine's object interface.
//
//   qsite [--root DIR] [--engine PATH] run SITE
//       creates "Quorvex.ServerSite" (a new engine process), requires Version 0x3002, calls
//       RunService(SITE) and prints its result; keeps the site running until SIGINT or SIGTERM,
//       then calls StopService, ends the engine process with SIGTERM (so that it does not wait out
//       its idle time), releases the object and waits for the process to end. A listener that
//       cannot start, or a site that cannot start, is named with its reason by the engine on the
//       error output and in syslog.
//       While it runs it serves `qsite call` on an owner-only socket, ROOT/run/qsite-SITE.sock.
//   qsite [--root DIR] call SITE MEMBER [ARG...]
//       calls one member of the engine that `qsite run SITE` drives (a name of IServerSite, case
//       ignored, e.g. FlushQueuedJobs or MailingListAddMember LIST MAILBOX DOMAIN) and prints its
//       outputs one per line; exit 1 when the member failed or answered a non-zero result. A site
//       the loader runs (the demo's, an installed one) is reached with `quorvexctl call` instead.
//   qsite [--root DIR] [--engine PATH] version
//       prints the engine's version.
//   qsite [--root DIR] add-mailbox SITE NAME
//       adds the mailbox NAME to the site's tables (the site should not be running); the password
//       comes from the environment variable QUORVEX_MAILBOX_PASSWORD, never from the command line.
//   qsite [--root DIR] adopt-database SITE
//       takes the database in the site's mail folder as the site's own (the site stopped): that of the
//       site before it was renamed (its key copied under the new name with its SiteId, the old key
//       removed), or a backup an older version took during the site's first run, which holds no
//       identity but its record of the tables the site made. Anything else is refused, nothing written.
//
// The engine is the one registered in the installation's registry (ostrel -RegServer) unless
// --engine names the program. --root sets the installation root for qsite and the engine.
// Exit codes: 0 success; 1 a failure (the engine cannot be made or has the wrong version, the site
// did not start, the engine ended unexpectedly, the mailbox exists or cannot be added, no `qsite run`
// drives the site, the called member failed); 2 a usage error (a missing or unknown word, a member's
// arguments, a site name that cannot be one, no mailbox password); each with a message on standard
// error saying why. -h or --help prints the usage and the members to standard output.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ChildProcessRedirection.h"
#include "GenericDatabase.h"
#include "InstallationKeys.h"
#include "InstallationRoot.h"
#include "MainMsgBase.h"
#include "Ostrel/server/EngineVersion.h"
#include "Ostrel/server/SiteServer.h"
#include "POBox.h"
#include "ProgramOptions.h"
#include "SiteDatabaseCheck.h"
#include "SiteFolders.h"
#include "SiteIdentity.h"
#include "StoredCipher.h"
#include "SystemInfo.h"
#include "TextUtil.h"
#include "UserBase.h"
#include "platform/com/ControlLink.h"
#include "platform/com/ServerSiteMembers.h"
#include "platform/com/ServerSiteProxy.h"
#include "platform/registry/Registry.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// How long qsite waits for the engine to end after letting it go.
constexpr int kEngineEndWaitMs = 30000;
// How long `qsite run` waits for a caller's request, and `qsite call` for the answer (a member may
// pause before it acts).
constexpr uint32_t kRequestWaitMs = 5000;
constexpr uint32_t kAnswerWaitMs = 60000;

const char kUsage[] =
    "usage: qsite [--root DIR] [--engine PATH] run SITE\n"
    "       qsite [--root DIR] [--engine PATH] version\n"
    "       qsite [--root DIR] add-mailbox SITE NAME   (password in QUORVEX_MAILBOX_PASSWORD)\n"
    "       qsite [--root DIR] adopt-database SITE\n"
    "       qsite [--root DIR] call SITE MEMBER [ARG...]\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "qsite: %s\n%s", why.c_str(), kUsage);
  return kExitUsage;
}

int Help() {
  std::fputs(kUsage, stdout);
  std::printf("\nmembers for call:\n");
  for (const ServerSiteMember& member : ServerSiteMembers())
    std::printf("  %s%s%s\n", member.name, *member.argNames ? " " : "", member.argNames);
  return 0;
}

// The control socket of `qsite run SITE` in the installation.
std::string ControlPath(const std::string& siteName) {
  return InstallationRoot() + "/run/qsite-" + siteName + ".sock";
}

// Serves one `qsite call` on an accepted connection: the request is the member's name and its
// arguments; the answer is the exit code, the message for standard error and the output lines.
void ServeCall(ServerSiteProxy& site, int fd) {
  std::vector<std::string> request;
  if (!ControlPeerIsOwner(fd) || !ControlReceive(fd, request, kRequestWaitMs) || request.empty()) return;
  std::vector<std::string> answer;
  const ServerSiteMember* member = FindServerSiteMember(request[0]);
  ComArgs in;
  std::string error;
  if (!member) {
    answer = {std::to_string(kExitUsage), "no member " + request[0]};
  } else if (!MemberArgsFromText(*member, std::vector<std::string>(request.begin() + 1, request.end()), in, error)) {
    answer = {std::to_string(kExitUsage), error};
  } else {
    MemberCallResult result = CallServerSiteMember(site.Raw(), *member, in);
    answer = {std::to_string(result.failure.empty() ? 0 : kExitFailed), result.failure};
    answer.insert(answer.end(), result.lines.begin(), result.lines.end());
  }
  ControlSend(fd, answer);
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
    return kExitFailed;
  }
  int32_t version = 0;
  hr = site.Version(&version);
  if (Failed(hr) || static_cast<uint32_t>(version) != kEngineVersion) {
    std::fprintf(stderr, "qsite: the engine answers version 0x%X (%s); 0x%X is needed\n",
                 static_cast<uint32_t>(version), HexResult(hr).c_str(), kEngineVersion);
    return kExitFailed;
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
  const std::string folder = SystemInfo::FolderOfRegistryText(*mail);
  return folder.empty() ? folder : folder + "LOG/";
}

int Run(const std::string& engine, const std::string& siteName) {
  // SIGINT and SIGTERM are taken by sigtimedwait below, in this thread only.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  // The control socket first: a second `qsite run` of the same site stops here. A name the engine
  // will refuse gets none; without one the site still runs, only `qsite call` cannot reach it.
  int control = -1;
  std::string controlPath;
  if (IsValidSiteName(siteName.c_str())) {
    std::string error;
    controlPath = ControlPath(siteName);
    control = ControlListen(controlPath, error);
    if (control == kControlInUse) {
      std::fprintf(stderr, "qsite: site %s is already running (driven by another qsite run: %s)\n", siteName.c_str(), error.c_str());
      return kExitFailed;
    }
    if (control < 0) std::fprintf(stderr, "qsite: no control socket, qsite call cannot reach this run: %s\n", error.c_str());
  }
  struct ControlHolder {
    int fd;
    std::string path;
    ~ControlHolder() {
      if (fd < 0) return;
      ::close(fd);
      ::unlink(path.c_str());
    }
  } controlHolder{control, controlPath};
  const int signals = ::signalfd(-1, &stops, SFD_CLOEXEC);
  if (signals < 0) {
    std::fprintf(stderr, "qsite: signalfd: %s\n", std::strerror(errno));
    return kExitFailed;
  }
  struct FdHolder {
    int fd;
    ~FdHolder() { ::close(fd); }
  } signalHolder{signals};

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
  if (Failed(hr) || retcode < 0) {
    if (Failed(hr)) std::fprintf(stderr, "qsite: RunService failed (%s)\n", HexResult(hr).c_str());
    ReleaseEngine(site);
    return kExitFailed;
  }
  // A positive result: the site runs without the listeners the engine named on the error output.
  if (retcode > 0)
    std::fprintf(stderr, "qsite: site %s runs without %d of its listeners\n", siteName.c_str(),
                 std::popcount(static_cast<uint32_t>(retcode)));
  if (std::string log = LogFolderOf(siteName); !log.empty()) std::printf("trace log in %s\n", log.c_str());
  std::printf("site %s running; stop with Ctrl-C\n", siteName.c_str());
  std::fflush(stdout);

  // Until a stop signal, serving calls; the engine is asked once a second whether it still answers.
  bool engineGone = false;
  for (;;) {
    pollfd watched[2] = {{signals, POLLIN, 0}, {control, POLLIN, 0}};  // a negative fd is not watched
    const int ready = ::poll(watched, 2, 1000);
    if (ready < 0 && errno != EINTR) break;
    if (watched[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) == sizeof info) break;
    }
    if (watched[1].revents & POLLIN) {
      const int caller = ::accept4(control, nullptr, nullptr, SOCK_CLOEXEC);
      if (caller >= 0) {
        ServeCall(site, caller);
        ::close(caller);
      }
    }
    int32_t version = 0;
    if (ready == 0 && Failed(site.Version(&version))) {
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
    // The engine stopped its site by itself (a stop signal sent to it; a terminal's Ctrl-C reaches
    // only qsite, the engine leading a process group of its own).
    std::printf("StopService: the engine had stopped on the signal\n");
    ReleaseEngine(site);
    return 0;
  }
  std::printf("StopService = %d\n", Failed(hr) ? -1 : stopped);
  std::fflush(stdout);
  // Let go, the engine would wait out its idle time before it ends; a stop signal ends it at once,
  // as Ctrl-C does (the site has stopped already).
  if (!Failed(hr) && pid > 0) ::kill(pid, SIGTERM);
  ReleaseEngine(site);
  return Failed(hr) ? kExitFailed : 0;
}

int Version(const std::string& engine) {
  ServerSiteProxy site;
  HRESULT hr = CreateEngine(site, engine);
  if (Failed(hr)) {
    std::fprintf(stderr, "qsite: cannot create Quorvex.ServerSite (%s)\n", HexResult(hr).c_str());
    return kExitFailed;
  }
  int32_t version = 0;
  hr = site.Version(&version);
  if (Failed(hr)) {
    std::fprintf(stderr, "qsite: Version failed (%s)\n", HexResult(hr).c_str());
    ReleaseEngine(site);
    return kExitFailed;
  }
  std::printf("0x%X\n", static_cast<uint32_t>(version));
  ReleaseEngine(site);
  return 0;
}

int Call(const std::string& siteName, const std::string& memberName, const std::vector<std::string>& args) {
  if (!IsValidSiteName(siteName.c_str())) {
    std::fprintf(stderr, "qsite: %s is not a site key name\n", siteName.c_str());
    return kExitUsage;
  }
  const ServerSiteMember* member = FindServerSiteMember(memberName);
  if (!member) {
    std::fprintf(stderr, "qsite: no member %s (qsite --help lists them)\n", memberName.c_str());
    return kExitUsage;
  }
  ComArgs in;
  std::string error;
  if (!MemberArgsFromText(*member, args, in, error)) {
    std::fprintf(stderr, "qsite: %s\n", error.c_str());
    return kExitUsage;
  }
  const std::string path = ControlPath(siteName);
  // One deadline for the call: the connect, the request and the answer.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
  const int fd = ControlConnect(path, error, kAnswerWaitMs);
  if (fd == kControlNotTaken) {
    std::fprintf(stderr, "qsite: the qsite run of site %s does not answer: %s\n", siteName.c_str(), error.c_str());
    return kExitFailed;
  }
  if (fd < 0) {
    // qsite call reaches only the engine of a `qsite run`; the loader keeps its engines to itself.
    std::fprintf(stderr,
                 "qsite: no qsite run drives site %s (%s); a site that the loader runs (pindrel: the demo's, "
                 "an installed one) is called with: quorvexctl call %s %s\n",
                 siteName.c_str(), error.c_str(), siteName.c_str(), member->name);
    return kExitFailed;
  }
  std::vector<std::string> request{member->name};
  request.insert(request.end(), args.begin(), args.end());
  std::vector<std::string> answer;
  const auto left = [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return static_cast<uint32_t>(std::max<int64_t>(ms.count(), 0));
  };
  const bool answered = ControlSend(fd, request) && ControlReceive(fd, answer, left()) && answer.size() >= 2;
  ::close(fd);
  if (!answered) {
    std::fprintf(stderr, "qsite: no answer from the qsite run of site %s\n", siteName.c_str());
    return kExitFailed;
  }
  for (size_t i = 2; i < answer.size(); ++i) std::printf("%s\n", answer[i].c_str());
  if (!answer[1].empty()) std::fprintf(stderr, "qsite: %s\n", answer[1].c_str());
  const int code = std::atoi(answer[0].c_str());
  return code == 0 || code == kExitFailed || code == kExitUsage ? code : kExitFailed;
}

// The site's mail folder, as the engine finds it (the engine writes the default back at start), made
// the folders and table folder of this process: 0, or the exit code (said why).
int LocateSiteFolders(const std::string& siteName) {
  RegKeyHolder key;
  std::string path = std::string(kSoftwareKey) + "\\" + siteName;
  if (long rc = RegOpenKey(HKEY_LOCAL_MACHINE, path.c_str(), key.out()); rc != REG_OK) {
    std::fprintf(stderr, "qsite: site key %s: %s\n", path.c_str(), RegErrorText(rc));
    return kExitFailed;
  }
  std::string unreadable;
  auto stored = SystemInfo::RegReadText(key.get(), "MAILPATH", &unreadable);
  if (!stored && !unreadable.empty()) {
    std::fprintf(stderr, "qsite: MAILPATH of %s %s\n", path.c_str(), unreadable.c_str());
    return kExitFailed;
  }
  std::string mailFolder = stored ? SystemInfo::ToFolderPath(*stored) : DefaultMailFolder(siteName);
  if (mailFolder[0] != '/') {
    std::fprintf(stderr, "qsite: MAILPATH %s is not absolute; start the site once first\n", mailFolder.c_str());
    return kExitFailed;
  }
  SetSiteFolders(mailFolder.c_str());
  GenericDatabase::SetTableFolder(DBFolder.c_str());
  return 0;
}

// Takes the database in the site's mail folder as the site's own (AdoptSiteDatabase): a renamed site's,
// or a backup an older version took during the site's first run. Checked as the start checks it first.
int AdoptDatabase(const std::string& siteName) {
  if (!IsValidSiteName(siteName.c_str())) {
    std::fprintf(stderr, "qsite: %s is not a site key name\n", siteName.c_str());
    return kExitUsage;
  }
  if (const int rc = LocateSiteFolders(siteName)) return rc;
  POBox box;
  MainMsgBase archive;
  const std::vector<GenericDatabase*> tables{&box.Users(), &box.Entries(), &archive};
  SiteDatabaseUse use = SiteDatabaseUseOf(siteName);
  use.adopting = true;
  if (const std::string refused = CheckSiteDatabase(tables, use); !refused.empty()) {
    std::fprintf(stderr, "qsite: %s\n", refused.c_str());
    return kExitFailed;
  }
  std::string why;
  if (GenericDatabase::OpenOrCreateTables(tables, &why, false) != 0 || AdoptSiteDatabase(siteName, &why) != 0) {
    std::fprintf(stderr, "qsite: the database in %s is not taken as site %s's: %s\n", DBFolder.c_str(),
                 siteName.c_str(), why.c_str());
    return kExitFailed;
  }
  std::printf("database in %s taken as site %s's\n", DBFolder.c_str(), siteName.c_str());
  return 0;
}

int AddMailbox(const std::string& siteName, const std::string& name) {
  const char* password = std::getenv("QUORVEX_MAILBOX_PASSWORD");
  if (password == nullptr) {
    std::fprintf(stderr, "qsite: set QUORVEX_MAILBOX_PASSWORD to the mailbox's password\n");
    return kExitUsage;
  }
  if (!IsValidSiteName(siteName.c_str())) {
    std::fprintf(stderr, "qsite: %s is not a site key name\n", siteName.c_str());
    return kExitUsage;
  }
  // What no mailbox can have is refused before the site's folders or tables are made.
  if (IsBlank(name.c_str())) {
    std::fprintf(stderr, "qsite: a mailbox name cannot be empty or blank\n");
    return kExitUsage;
  }
  if (name.size() > static_cast<size_t>(kAccountNameWidth)) {
    std::fprintf(stderr, "qsite: a mailbox name has at most %d characters: %s\n", kAccountNameWidth,
                 name.c_str());
    return kExitUsage;
  }
  if (std::strlen(password) > kMaxMailboxPassword) {
    std::fprintf(stderr,
                 "qsite: a mailbox password has at most %zu characters (QUORVEX_MAILBOX_PASSWORD has %zu)\n",
                 kMaxMailboxPassword, std::strlen(password));
    return kExitUsage;
  }
  if (const int rc = LocateSiteFolders(siteName)) return rc;

  InstallationKeys keys;
  std::string error;
  if (LoadInstallationKeys(keys, &error) != 0) {
    std::fprintf(stderr, "qsite: %s\n", error.c_str());
    return kExitFailed;
  }
  // A mailbox password enciphered with another installation's key file could never be read back.
  if (CheckSiteKeyFile(siteName, keys, false, &error) != 0) {
    std::fprintf(stderr, "qsite: %s\n", error.c_str());
    return kExitFailed;
  }
  StoredCipher::Init(keys.storedKeys);

  // The database as it stands first, checked as the site start checks it: a lost or damaged one, one
  // that cannot be used as it is, or a table that cannot be opened refuses the command before
  // anything is made or written. The tables made for a new site are those qmaildrop stores into.
  POBox box;
  MainMsgBase archive;
  const std::vector<GenericDatabase*> tables{&box.Users(), &box.Entries(), &archive};
  if (const std::string refused = CheckSiteDatabase(tables, SiteDatabaseUseOf(siteName)); !refused.empty()) {
    std::fprintf(stderr, "qsite: %s\n", refused.c_str());
    return kExitFailed;
  }
  if (!CreateServerFolders()) {
    std::fprintf(stderr, "qsite: cannot create the folders below %s\n", MailFolder.c_str());
    return kExitFailed;
  }
  std::string why;
  if (GenericDatabase::OpenOrCreateTables(tables, &why) != 0 || RecordSiteIdentity(siteName, &why) != 0) {
    std::fprintf(stderr, "qsite: %s\n", why.c_str());
    return kExitFailed;
  }
  if (CheckSiteKeyFile(siteName, keys, true, &error) != 0) {
    std::fprintf(stderr, "qsite: %s\n", error.c_str());
    return kExitFailed;
  }
  keys.Clear();
  MarkSiteTablesMade(siteName);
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
  std::fprintf(stderr, "qsite: mailbox %s not added: %s\n", name.c_str(), LastChangeTrouble(box.Users().TablePath()).c_str());
  return kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  static constexpr ProgramOption kOptions[] = {{"--root", "a folder"}, {"--engine", "a program"}};
  const std::vector<std::string> words(argv + 1, argv + argc);
  size_t at = 0;
  std::string engine;
  while (at < words.size() && IsOptionWord(words[at])) {
    const OptionWord option = ReadOptionWord(words, at, kOptions);
    if (option.kind == OptionWord::kHelp) return Help();
    if (option.kind != OptionWord::kOption) return Usage(option.why);
    if (option.name == "--engine") {
      engine = option.value;
    } else {
      // The engine process finds the same root through the environment.
      char absolute[PATH_MAX];
      if (::realpath(option.value.c_str(), absolute) == nullptr) {
        std::fprintf(stderr, "qsite: root %s: %s\n", option.value.c_str(), std::strerror(errno));
        return kExitFailed;
      }
      SetInstallationRoot(absolute);
      ::setenv("QUORVEX_ROOT", absolute, 1);
    }
  }
  int i = static_cast<int>(at) + 1;
  if (i >= argc) return Usage("a command is missing");
  std::string command = argv[i++];
  const int left = argc - i;
  // Each command with the words that follow it and how many it takes.
  struct Command {
    const char* name;
    const char* words;
    int least, most;  // -1: any number more
  } static const kCommands[] = {
      {"run", "SITE", 1, 1},
      {"version", "", 0, 0},
      {"add-mailbox", "SITE NAME", 2, 2},
      {"adopt-database", "SITE", 1, 1},
      {"call", "SITE MEMBER [ARG...]", 2, -1},
  };
  for (const Command& c : kCommands) {
    if (command != c.name) continue;
    if (left < c.least) return Usage(command + " needs " + c.words);
    if (c.most >= 0 && left > c.most)
      return Usage(command + (c.most == 0 ? " takes no arguments" : std::string(" takes only ") + c.words));
    if (command == "run") return Run(engine, argv[i]);
    if (command == "version") return Version(engine);
    if (command == "add-mailbox") return AddMailbox(argv[i], argv[i + 1]);
    if (command == "adopt-database") return AdoptDatabase(argv[i]);
    return Call(argv[i], argv[i + 1], std::vector<std::string>(argv + i + 2, argv + argc));
  }
  return Usage("unknown command " + command);
}
