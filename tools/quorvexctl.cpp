// quorvexctl: the command-line client of the service loader's automation interface (IControl on
// the loader's control socket).
//
//   quorvexctl [--socket PATH] list
//   quorvexctl [--socket PATH] add SITE DOMAIN ADDRESS:SMTP:POP3:ADMIN... [--boot LEVEL] [--mailpath DIR]
//   quorvexctl [--socket PATH] update SITE [DOMAIN] [ADDRESS:SMTP:POP3:ADMIN...] [--boot LEVEL] [--mailpath DIR]
//   quorvexctl [--socket PATH] start SITE | stop SITE | remove SITE
//   quorvexctl [--socket PATH] call SITE MEMBER [ARG...]
//   quorvexctl [--socket PATH] version
//
// call runs one member of a running site's engine by name (as `qsite call` does; `qsite --help`
// lists the members) and prints its outputs one per line; its start and stop stay with the loader.
// SITE is the site's key name ("vh..."), found whatever its case. ADDRESS is an IPv4 address
// (0.0.0.0: every address); a port of 0 is the service's default (SMTP 25, POP3 110, administration
// 2417), 65535 leaves that service out; the loader refuses addresses two of whose listeners would
// share a port, and the refusal names them. The stored boot level is the one the addresses give;
// --boot only orders the starts until the loader reads its sites again.
// The socket is QUORVEX_CONTROL_SOCKET, else pindrel.sock in the runtime folder (QUORVEX_RUNTIME,
// else /run/quorvex). A site that runs without some of its listeners (a port taken by another
// program) lists as "partial", the missing listeners named after the table and a blank line; a start
// that leaves a site so names them and exits 1. A site reads its record when it starts: list shows a
// running site as it runs, and an update of a running site is stored for its next start (said after
// "done", and after the table until the site starts again). Exit codes: 0 done; 1 the loader refused
// or failed (with the reason); 2 usage.
#include <arpa/inet.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Ostrel/server/SiteController.h"
#include "Ostrel/server/SiteServer.h"
#include "Pindrel/ControlClient.h"
#include "Pindrel/LoaderIdentity.h"
#include "ProgramOptions.h"
#include "platform/com/ServerSiteMembers.h"

using namespace pindrel;

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char* kUsage =
    "usage: quorvexctl [--socket PATH] list\n"
    "       quorvexctl [--socket PATH] add SITE DOMAIN ADDRESS:SMTP:POP3:ADMIN... [--boot LEVEL] [--mailpath DIR]\n"
    "       quorvexctl [--socket PATH] update SITE [DOMAIN] [ADDRESS:SMTP:POP3:ADMIN...] [--boot LEVEL] [--mailpath DIR]\n"
    "       quorvexctl [--socket PATH] start SITE | stop SITE | remove SITE\n"
    "       quorvexctl [--socket PATH] call SITE MEMBER [ARG...]\n"
    "       quorvexctl [--socket PATH] version\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "quorvexctl: %s\n%s", why.c_str(), kUsage);
  return kExitUsage;
}

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(hr));
  return text;
}

// How long one call to the loader may take (a site's start included).
constexpr uint32_t kCallTimeoutMs = 120000;

int CallFailed(const char* what, HRESULT hr) {
  if (hr == RPC_E_TIMEOUT)
    std::fprintf(stderr, "quorvexctl: %s: the loader did not answer within %u seconds\n", what, kCallTimeoutMs / 1000);
  else if (hr == RPC_E_DISCONNECTED || hr == CO_E_SERVER_EXEC_FAILURE)
    std::fprintf(stderr, "quorvexctl: %s: the loader closed the connection before it answered\n", what);
  else
    std::fprintf(stderr, "quorvexctl: %s failed (%s)\n", what, Hex(hr).c_str());
  return kExitFailed;
}

std::string FormatAddress(const SiteAddress& a) {
  char text[64];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u:%u:%u", a.address >> 24, (a.address >> 16) & 0xFF,
                (a.address >> 8) & 0xFF, a.address & 0xFF, a.smtpPort, a.pop3Port, a.adminPort);
  return text;
}

std::optional<uint16_t> ParsePort(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  if (v > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::optional<SiteAddress> ParseAddress(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 4) return std::nullopt;
  in_addr ip{};
  if (::inet_pton(AF_INET, parts[0].c_str(), &ip) != 1) return std::nullopt;
  auto smtp = ParsePort(parts[1]), pop3 = ParsePort(parts[2]), admin = ParsePort(parts[3]);
  if (!smtp || !pop3 || !admin) return std::nullopt;
  return SiteAddress{ntohl(ip.s_addr), *smtp, *pop3, *admin};
}

bool IsAddressArgument(const std::string& text) { return text.find(':') != std::string::npos; }

// "the SMTP listener on 127.0.0.1:2525" for every listener of the mask. Entries after the tenth
// share its bits: each of them is named.
std::vector<std::string> MissingListenerNames(const SiteRecord& site, uint32_t mask) {
  std::vector<std::string> names;
  for (size_t i = 0; i < site.addresses.size(); ++i)
    for (int kind = 0; kind < kSiteListenerKinds; ++kind)
      if ((mask & MissingListenerBit(i, kind)) && SiteListenerPort(site.addresses[i], kind))
        names.push_back(SiteListenerName(site.addresses[i], kind));
  return names;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
  return text;
}

std::optional<SiteRecord> FindSite(ControlClient& control, const std::string& name, int* exitCode) {
  std::vector<SiteRecord> sites;
  HRESULT hr = control.GetSiteList(&sites);
  if (Failed(hr)) {
    *exitCode = CallFailed("GetSiteList", hr);
    return std::nullopt;
  }
  for (const SiteRecord& s : sites)
    if (strcasecmp(s.keyName.c_str(), name.c_str()) == 0) return s;
  std::fprintf(stderr, "quorvexctl: %s: unknown site\n", name.c_str());
  *exitCode = kExitFailed;
  return std::nullopt;
}

int List(ControlClient& control) {
  std::vector<SiteRecord> sites;
  HRESULT hr = control.GetSiteList(&sites);
  if (Failed(hr)) return CallFailed("GetSiteList", hr);
  std::printf("%-20s %-24s %-8s %-4s %-30s %s\n", "SITE", "DOMAIN", "STATE", "BOOT", "MAILPATH",
              "ADDRESSES");
  std::vector<std::string> notes;
  for (const SiteRecord& s : sites) {
    std::string addresses;
    for (const SiteAddress& a : s.addresses) addresses += (addresses.empty() ? "" : ",") + FormatAddress(a);
    const uint32_t missing = MissingListenersOf(s.running);
    std::printf("%-20s %-24s %-8s %-4u %-30s %s\n", s.keyName.c_str(), s.domainName.c_str(),
                !s.running ? "stopped" : missing ? "partial" : "running", s.boot, s.mailPath.c_str(),
                addresses.c_str());
    if (s.running && missing)
      notes.push_back(s.keyName + " runs without " + JoinNames(MissingListenerNames(s, missing)) +
                      " (it could not start; syslog says why)");
    if (s.running && RecordChangedSinceStart(s.running))
      notes.push_back(s.keyName + " was changed since it started: listed as it runs, the change takes effect " +
                      "at its next start");
  }
  if (!notes.empty()) std::printf("\n");
  for (const std::string& note : notes) std::printf("%s\n", note.c_str());
  return 0;
}

int Report(const char* what, HRESULT hr, int32_t result, const std::string& site) {
  if (Failed(hr)) return CallFailed(what, hr);
  if (result != 0) {
    std::fprintf(stderr, "quorvexctl: %s %s: %s (%d)\n", what, site.c_str(), SiteResultText(what, result).c_str(),
                 result);
    return kExitFailed;
  }
  std::printf("%s %s: done\n", what, site.c_str());
  return 0;
}

// What add and update are given: the site, then DOMAIN and the addresses, then the options.
struct SiteChange {
  std::string name;
  std::optional<std::string> domain, mailPath;
  std::optional<uint32_t> boot;
  std::vector<SiteAddress> addresses;
};

// Reads the words of add or update before the loader is asked: 0; kHelpShown after the usage was
// printed for -h or --help; or a usage error's exit code after its message.
constexpr int kHelpShown = -1;

int ReadSiteChange(bool add, const std::vector<std::string>& args, SiteChange& change) {
  static constexpr ProgramOption kOptions[] = {{"--boot", "a LEVEL (0 to 7)"}, {"--mailpath", "a DIR", true}};
  if (args.empty()) return Usage(std::string(add ? "add" : "update") + " needs SITE");
  change.name = args[0];
  for (size_t i = 1; i < args.size();) {
    const std::string& a = args[i];
    const OptionWord option = ReadOptionWord(args, i, kOptions);
    if (option.kind == OptionWord::kHelp) {
      std::fputs(kUsage, stdout);
      return kHelpShown;
    }
    if (option.kind == OptionWord::kOption) {
      if (option.name == "--mailpath") {
        change.mailPath = option.value;
      } else {
        const std::string& value = option.value;
        if (value.size() != 1 || value[0] < '0' || value[0] > '7') return Usage("--boot takes 0 to 7");
        change.boot = static_cast<uint32_t>(value[0] - '0');
      }
      continue;
    }
    if (option.kind != OptionWord::kArgument) return Usage(option.why);
    ++i;  // DOMAIN or an address
    if (IsAddressArgument(a)) {
      auto entry = ParseAddress(a);
      if (!entry) return Usage("not ADDRESS:SMTP:POP3:ADMIN: " + a);
      change.addresses.push_back(*entry);
    } else if (!change.domain && change.addresses.empty()) {
      change.domain = a;
    } else {
      return Usage("unexpected argument " + a);
    }
  }
  if (add && (!change.domain || change.addresses.empty())) return Usage("add needs SITE, DOMAIN and an address");
  return 0;
}

int AddOrUpdate(ControlClient& control, bool add, const SiteChange& change) {
  const std::string& name = change.name;
  const std::optional<std::string>& domain = change.domain;
  const std::optional<std::string>& mailPath = change.mailPath;
  const std::vector<SiteAddress>& addresses = change.addresses;
  const std::optional<uint32_t>& boot = change.boot;
  SiteRecord record;
  std::optional<SiteRecord> running;  // the record a running site runs on
  if (add) {
    std::vector<SiteRecord> sites;
    if (HRESULT hr = control.GetSiteList(&sites); Failed(hr)) return CallFailed("GetSiteList", hr);
    for (const SiteRecord& s : sites)
      if (strcasecmp(s.keyName.c_str(), name.c_str()) == 0) {
        std::fprintf(stderr, "quorvexctl: %s exists; use update\n", name.c_str());
        return kExitFailed;
      }
    record.keyName = name;
    record.mailPath = DefaultMailFolder(name);
  } else {
    int exitCode = 0;
    auto existing = FindSite(control, name, &exitCode);
    if (!existing) return exitCode;
    // A running site is listed as it runs: a change stored for its next start is not in the list,
    // and a partial update over the list would undo it.
    if (RecordChangedSinceStart(existing->running) && !(domain && !addresses.empty() && mailPath)) {
      std::fprintf(stderr,
                   "quorvexctl: update %s: the site has a change stored for its next start that the list does not "
                   "show; give DOMAIN, the addresses and --mailpath together, or restart the site first\n",
                   name.c_str());
      return kExitFailed;
    }
    record = *existing;
    if (existing->running) running = existing;
  }
  if (domain) record.domainName = *domain;
  if (!addresses.empty()) record.addresses = addresses;
  if (mailPath) record.mailPath = *mailPath;
  record.boot = boot ? *boot : SiteBootLevel(record.addresses);
  int32_t result = -1;
  HRESULT hr = control.UpdateSite(record, &result);
  const char* what = add ? "add" : "update";
  // The loader's refusal of the addresses, with the listeners that clash.
  if (const std::string clash = SiteListenerClash(record.addresses); Succeeded(hr) && result == -9 && !clash.empty()) {
    std::fprintf(stderr, "quorvexctl: %s %s: the loader refused the addresses: %s (%d)\n", what, name.c_str(),
                 clash.c_str(), result);
    return kExitFailed;
  }
  const int code = Report(what, hr, result, name);
  // The site read its record when it started; the list shows that one.
  if (code == 0 && running && !(record == *running))
    std::printf("%s goes on running as it started; the change takes effect at its next start (quorvexctl stop %s, "
                "then start %s)\n",
                name.c_str(), name.c_str(), name.c_str());
  return code;
}

// A member of a site's engine and its arguments, read before the loader is asked.
struct MemberCall {
  const ServerSiteMember* member = nullptr;
  ComArgs in;
};

// 0, or a usage error's exit code after its message.
int ReadMemberCall(const std::vector<std::string>& args, MemberCall& call) {
  call.member = FindServerSiteMember(args[1]);
  if (!call.member) return Usage("no member " + args[1]);
  std::string error;
  if (!MemberArgsFromText(*call.member, std::vector<std::string>(args.begin() + 2, args.end()), call.in, error))
    return Usage(error);
  return 0;
}

int Call(ControlClient& control, const std::vector<std::string>& args, const MemberCall& call) {
  const ServerSiteMember* member = call.member;
  const ComArgs& in = call.in;
  int exitCode = 0;
  auto site = FindSite(control, args[0], &exitCode);
  if (!site) return exitCode;
  ComProxy engine;
  HRESULT hr = control.GetSiteObject(site->domainName, &engine);
  if (Failed(hr)) return CallFailed("GetSiteObject", hr);
  if (!engine.IsCreated()) {
    std::fprintf(stderr, "quorvexctl: %s is not running\n", args[0].c_str());
    return kExitFailed;
  }
  MemberCallResult result = CallServerSiteMember(engine, *member, in);
  for (const std::string& line : result.lines) std::printf("%s\n", line.c_str());
  if (!result.failure.empty()) {
    std::fprintf(stderr, "quorvexctl: %s: %s\n", member->name, result.failure.c_str());
    return kExitFailed;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  static constexpr ProgramOption kOptions[] = {{"--socket", "a PATH"}};
  std::string socketPath = ControlSocketPath();
  const std::vector<std::string> words(argv + 1, argv + argc);
  size_t at = 0;
  while (at < words.size() && IsOptionWord(words[at])) {
    const OptionWord option = ReadOptionWord(words, at, kOptions);
    if (option.kind == OptionWord::kHelp) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (option.kind != OptionWord::kOption) return Usage(option.why);
    socketPath = option.value;
  }
  int i = static_cast<int>(at) + 1;
  if (i >= argc) return Usage("a command is missing");
  const std::string command = argv[i++];
  std::vector<std::string> args(argv + i, argv + argc);

  static const char* const kCommands[] = {"list", "add", "update", "start", "stop", "remove", "call", "version"};
  bool known = false;
  for (const char* c : kCommands) known = known || command == c;
  if (!known) return Usage("unknown command " + command);
  bool byName = command == "start" || command == "stop" || command == "remove";
  if ((command == "list" || command == "version") && !args.empty()) return Usage(command + " takes no arguments");
  if (byName && args.size() != 1) return Usage(command + (args.empty() ? " needs SITE" : " takes only SITE"));
  if (command == "call" && args.size() < 2) return Usage("call needs SITE and MEMBER");
  SiteChange change;
  MemberCall call;
  if (command == "add" || command == "update")
    if (const int code = ReadSiteChange(command == "add", args, change)) return code == kHelpShown ? 0 : code;
  if (command == "call")
    if (const int code = ReadMemberCall(args, call)) return code;

  ControlClient control;
  control.Raw().SetCallTimeout(kCallTimeoutMs);
  if (HRESULT hr = control.Connect(socketPath); Failed(hr)) {
    // The system's reason when there is one: nothing there (the loader is not running), no
    // permission (the socket is its owner's), nothing listening (a stale socket).
    const int error = control.Raw().ConnectErrno();
    if (hr == RPC_E_TIMEOUT)
      return CallFailed("connect", hr);
    if (error == EAGAIN)
      std::fprintf(stderr, "quorvexctl: the loader at %s took no connection within %u seconds\n",
                   socketPath.c_str(), kCallTimeoutMs / 1000);
    else if (error == ENOENT || error == ECONNREFUSED)
      std::fprintf(stderr, "quorvexctl: cannot reach the loader at %s: %s (is pindrel running?)\n",
                   socketPath.c_str(), std::strerror(error));
    else if (error != 0)
      std::fprintf(stderr, "quorvexctl: cannot reach the loader at %s: %s\n", socketPath.c_str(),
                   std::strerror(error));
    else
      std::fprintf(stderr, "quorvexctl: the loader at %s refused the connection\n", socketPath.c_str());
    return kExitFailed;
  }
  if (command == "list") return List(control);
  if (command == "version") {
    std::string text;
    uint32_t number = 0;
    HRESULT hr = control.VersionInformation(&text);
    if (Succeeded(hr)) hr = control.VersionNumber(&number);
    if (Failed(hr)) return CallFailed("VersionInformation", hr);
    std::printf("%s (0x%X)\n", text.c_str(), number);
    return 0;
  }
  if (command == "add" || command == "update") return AddOrUpdate(control, command == "add", change);
  if (command == "call") return Call(control, args, call);
  // An unknown site is said here, so that each result of the loader means one thing.
  int exitCode = 0;
  const std::optional<SiteRecord> site = FindSite(control, args[0], &exitCode);
  if (!site) return exitCode;
  int32_t result = -1;
  HRESULT hr = command == "start"  ? control.StartSite(args[0], &result)
               : command == "stop" ? control.StopSite(args[0], &result)
                                   : control.RemoveSite(args[0], &result);
  if (command == "start" && Succeeded(hr) && result > 0) {
    std::fprintf(stderr,
                 "quorvexctl: start %s: the site runs without %s: it could not start (the loader's error output "
                 "and syslog say why: journalctl -t Quorvex); stop it, free the port and start it again, or "
                 "change its addresses\n",
                 args[0].c_str(), JoinNames(MissingListenerNames(*site, static_cast<uint32_t>(result))).c_str());
    return kExitFailed;
  }
  return Report(command.c_str(), hr, result, args[0]);
}
