// ostrel: the engine program. One process serves one site as a local object server: a client
// (the loader, qsite, a test) creates "Quorvex.ServerSite", which starts this program with the
// client link on descriptor 3 (and "-Embedding"); the client then calls RunService with the site's
// key name and StopService at the end. "-RegServer" / "-UnregServer" (or "-Service" / "-remove",
// after '-' or '/', any case) write or remove the class registration and end; "-h" or "--help"
// prints the usage. The arguments are read before anything else: neither a usage error nor a start by hand,
// without the client link, touches the installation (its key file is made by a start that serves).
//
// Exit codes: 0 after serving or -h/--help; the registration's result for a registration switch; 1
// when started without the client link; 2 for an argument it does not know; 255 (-1) when the
// network functions cannot be bound or the installation's keys cannot be read.
//
// QV_ENGINE_IDLE_MS (tests and operators): the time without clients after which the process ends,
// in place of 5000 ms.
// QV_MAIL_VOLUME_SPACE (tests): "<available>/<total>" bytes of the mail volume, in place of the
// measured ones, for the free-space low-water mark.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "AccountHelperApi.h"
#include "InstallationKeys.h"
#include "Pause.h"
#include "ProgramOptions.h"
#include "RandomNumber.h"
#include "StoredCipher.h"
#include "SystemInfo.h"
#include "TraceLog.h"
#include "WinsockApi.h"
#include "Ostrel/server/ServerSite.h"
#include "Ostrel/server/SiteServer.h"
#include "Ostrel/server/VirtualAgent.h"
#include "platform/com/ComRegistration.h"
#include "platform/com/ComServer.h"
#include "platform/com/EngineComIdentity.h"

namespace {

constexpr int kExitNoLink = 1;
constexpr int kExitUsage = 2;

const char* const kUsage =
    "usage: ostrel -RegServer | -UnregServer\n"
    "  -RegServer (or -Service)     register the engine's classes, so that the loader (pindrel) and\n"
    "                               qsite find \"Quorvex.ServerSite\"\n"
    "  -UnregServer (or -remove)    remove that registration\n"
    "The engine is not started by hand: its launcher (pindrel, qsite) starts it with the client link on\n"
    "descriptor 3 and has it serve one site until the launcher lets go.\n";

// What the command line asks for. Each argument is a registration switch (alone on the line), the
// launcher's "-Embedding", or -h/--help; anything else is a usage error (why says which).
struct CommandLine {
  bool help = false;
  bool registration = false;  // HandleServerSwitches acts on it
  std::string why;
};

CommandLine ReadCommandLine(int argc, char** argv) {
  CommandLine line;
  const std::vector<std::string> words(argv + 1, argv + argc);
  for (size_t at = 0; at < words.size() && line.why.empty();) {
    const std::string& a = words[at];
    if ((a[0] == '-' || a[0] == '/') && !strcasecmp(a.c_str() + 1, "Embedding")) {
      // The launcher's mark; the link itself is what counts.
      ++at;
    } else if (!std::strpbrk(a.c_str(), " \t") && ScanSwitchTokens(a) != ComServerSwitch::None) {
      line.registration = true;
      if (argc != 2) line.why = "a registration switch stands alone: " + a;
      ++at;
    } else {
      const OptionWord option = ReadOptionWord(words, at, {});
      if (option.kind == OptionWord::kHelp)
        line.help = true;
      else
        line.why = option.kind == OptionWord::kUsageError ? option.why : "unknown argument " + a;
    }
  }
  return line;
}

// The launcher hands the client link as a socket on descriptor 3.
bool HasClientLink() {
  struct stat st;
  return ::fstat(kComLinkFd, &st) == 0 && S_ISSOCK(st.st_mode);
}

void WriteInstanceEvent(const char* format) {
  char text[128];
  std::snprintf(text, sizeof text, format, static_cast<int>(::getpid()));
  WriteEventLog(true, text);
}

uint32_t IdleTime() {
  if (const char* text = std::getenv("QV_ENGINE_IDLE_MS")) {
    char* end = nullptr;
    unsigned long ms = std::strtoul(text, &end, 10);
    if (end != text && *end == '\0' && ms <= 600000) return static_cast<uint32_t>(ms);
  }
  return kComIdleMs;
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine line = ReadCommandLine(argc, argv);
  if (!line.why.empty()) {
    std::fprintf(stderr, "ostrel: %s\n%s", line.why.c_str(), kUsage);
    return kExitUsage;
  }
  if (line.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!line.registration && !HasClientLink()) {
    std::fprintf(stderr,
                 "ostrel: not started by its launcher (no client link on descriptor 3): the loader "
                 "(pindrel) or qsite starts the engine for a site; ostrel --help lists its switches\n");
    return kExitNoLink;
  }

  ::signal(SIGPIPE, SIG_IGN);
  // Messages, databases, settings and their folders are the engine's alone: files 0600, folders
  // 0700 (the trace log sets its own 0640).
  ::umask(077);

  // Account helper, machine names, system version and program path.
  LoadAccountHelper();
  ReadMachineNames();
  SystemInfo::Init();
  uint32_t tick = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count());
  SystemRandom.Seed(static_cast<uint32_t>(SystemInfo::CurrentTime()) ^ tick);
  OpenEventSource("Quorvex");

  if (InitNetworkLibraries() == 0) {
    std::fprintf(stderr, "ostrel: the socket functions cannot be bound\n");
    return -1;
  }

  // The stored-data cipher from the installation's key file (made on first use).
  InstallationKeys keys;
  std::string keyError;
  bool keyed = LoadInstallationKeys(keys, &keyError) == 0;
  if (keyed) StoredCipher::Init(keys.storedKeys);
  keys.Clear();

  int code = 0;
  if (HandleServerSwitches(argc, argv, OstrelComServerInfo(), ModulePath, &code)) return code;

  if (!keyed) {
    // Without its keys the site could neither read nor store a secret.
    std::fprintf(stderr, "ostrel: %s\n", keyError.c_str());
    WriteEventLog(false, ("Quorvex Ostrel cannot start: " + keyError).c_str());
    return -1;
  }

  WriteInstanceEvent("A Quorvex Ostrel instance started (%d).");
  ComServerOptions options;
  options.idleMs = IdleTime();
  // SIGTERM or SIGINT: wake every pause, then stop the site (after a start in progress ends).
  options.onTerminate = [] {
    // A second stop signal (Ctrl-C reaches the engine and its client, which then stops it too) is
    // not acted on: it would otherwise end the process in the middle of this stop.
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
    WakeAllPauses();
    StopSiteServer();
  };
  RunComServer(kComLinkFd, OstrelComClasses(), options);

  // The last client let go. A site it did not stop is stopped here, so that no thread of it
  // outlives the process's own teardown.
  StopSiteServer();
  WriteInstanceEvent("A Quorvex Ostrel instance stopped (%d)");
  SystemPause(1000);
  GlobalVirtualAgent.Reset();
  StopTraceLog();
  StoredCipher::Clear();
  return 0;
}
