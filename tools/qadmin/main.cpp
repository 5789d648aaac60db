// qadmin: the administration client on the command line, over the console's ServerStub.
//
//   qadmin [--host H] [--port P] [--key-file F] [--password-file F] COMMAND ...
//
// The administration password comes from --password-file or QUORVEX_ADMIN_PASSWORD, never from the
// command line; the link key from --key-file, else the installation's key file under QUORVEX_ROOT.
// Exit status (QadminCommand.h): 0 done; 1 a failure with a message (refused, unreachable, not an
// administration port, connection lost); 2 a usage error. -h or --help (before the command or right
// after it) prints the usage, the settings and the exit status to standard output. An option's value
// is the next word or follows '=' (--port=2418). The commands live in one file per subject
// (*Commands.cpp), each registering itself in the command table.
#include <arpa/inet.h>
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Brondel/client/ServerStub.h"
#include "Ostrel/shared/AdminCommand.h"
#include "InstallationKeys.h"
#include "ProgramOptions.h"
#include "QadminCommand.h"

using namespace qadmin;

namespace {

// How long a connection is tried again: while the listener closes connections before the greeting
// (it is stopping, or it turns the address away), while another session holds the one place (it
// may be ending), and while nothing answers at all. A connection the listener took but did not greet
// within the link's time-out is not tried again: that is said as it happened.
constexpr auto kBusyListenerWait = std::chrono::seconds(20);
constexpr auto kSessionOpenWait = std::chrono::seconds(5);
constexpr auto kUnreachableWait = std::chrono::seconds(1);
constexpr auto kRetryPause = std::chrono::milliseconds(100);

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "2417";
  std::string keyFile;
  std::string passwordFile;
  std::vector<std::string> args;  // command and its arguments
};

const char kExitStatusHelp[] =
    "\nexit status: 0 done; 1 a failure, with a message saying why (the server refused the operation,\n"
    "the administration port cannot be reached or is not one, the connection was lost); 2 a usage error\n"
    "(a bad option or argument, no administration password). An empty list prints nothing on standard\n"
    "output and says so on standard error.\n"
    "\nThe first login from the site's own machine sets the administration password; admin-password\n"
    "changes it. The link key comes from --key-file, else QUORVEX_ROOT/quorvex.keys.\n";

int ShowHelp() {
  std::fputs((Usage() + kExitStatusHelp + SettingsHelp()).c_str(), stdout);
  return kDone;
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "qadmin: %s\n%s", message.c_str(), Usage().c_str());
  return kUsageError;
}

// A TCP port: digits only, 1 to 65535.
bool ValidPort(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const long port = std::strtol(text.c_str(), nullptr, 10);
  return port >= 1 && port <= 65535;
}

// A connection that failed before the server was reached for a reason that trying again at once does
// not mend: the name is unknown or its lookup failed, the lookup or the connect took the whole time.
bool ReachFailed(ServerStub::Failure failure) {
  return ServerStub::NotReached(failure) && failure != ServerStub::Failure::Unreachable;
}

bool ReadPasswordFile(const std::string& path, std::string& password) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::getline(in, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  static constexpr ProgramOption kOptions[] = {{"--host", "a host name or address"},
                                               {"--port", "a value"},
                                               {"--key-file", "a value"},
                                               {"--password-file", "a value"}};
  Options o;
  const std::vector<std::string> words(argv + 1, argv + argc);
  size_t at = 0;
  while (at < words.size() && IsOptionWord(words[at])) {
    const OptionWord option = ReadOptionWord(words, at, kOptions);
    if (option.kind == OptionWord::kHelp) return ShowHelp();
    if (option.kind != OptionWord::kOption) return UsageError(option.why);
    if (option.name == "--host") {
      o.host = option.value;
    } else if (option.name == "--port") {
      o.port = option.value;
      if (!ValidPort(o.port)) return UsageError("--port " + o.port + ": a port is a number from 1 to 65535");
    } else if (option.name == "--key-file") {
      o.keyFile = option.value;
    } else {
      o.passwordFile = option.value;
    }
  }
  o.args.assign(words.begin() + static_cast<std::ptrdiff_t>(at), words.end());
  // "qadmin COMMAND -h" asks for the usage too, answered before anything is read or reached. A later
  // word is the command's own: a value ("--fullname -h"), a remark or a module's command line.
  if (o.args.size() > 1 && (o.args[1] == "-h" || o.args[1] == "--help")) return ShowHelp();
  if (o.args.empty()) return UsageError("no command");
  const Command* command = Find(o.args[0]);
  if (!command) return UsageError("unknown command " + o.args[0]);

  std::string password;
  if (!o.passwordFile.empty()) {
    if (!ReadPasswordFile(o.passwordFile, password)) return Fail(kFailed, "cannot read " + o.passwordFile);
  } else if (!Env("QUORVEX_ADMIN_PASSWORD", password)) {
    return Fail(kUsageError, "no administration password: use --password-file or QUORVEX_ADMIN_PASSWORD");
  }

  uint8_t key[kInstallationKeySize] = {};
  std::string error;
  const std::string keyFile = o.keyFile.empty() ? InstallationKeyFilePath() : o.keyFile;
  if (ReadAdministrationLinkKey(keyFile, key, &error) != 0) return Fail(kFailed, error);

  ServerStub stub(key);
  explicit_bzero(key, sizeof key);
  WatchSession(stub);
  const std::string address = o.host + ":" + o.port;
  // The site keeps one administration session at a time. A connection closed before the greeting
  // met a listener that turned it away, and a login answered "session open" met the place of a
  // session that may be ending: both are tried again, within their own time. A peer that answers in
  // another protocol is no administration port: that is said once.
  int connected = -1;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    connected = stub.Connect(address.c_str(), password.c_str());
    if (connected == 0 || connected == ServerStub::kVersionMismatch) break;
    if (stub.TimedOut() || ReachFailed(stub.LastFailure())) break;
    const bool placeTaken = stub.LastStatus() == AdminLink::kStatusSessionOpen;
    const bool closedAtOnce = stub.ServerVersion() == 0 && stub.IsConnected();
    if (stub.LastStatus() != 0 && !placeTaken) break;
    if (stub.ServerVersion() != 0 && !placeTaken) break;
    const auto waited = std::chrono::steady_clock::now() - start;
    const auto limit = placeTaken ? kSessionOpenWait : closedAtOnce ? kBusyListenerWait : kUnreachableWait;
    if (waited >= limit) break;
    std::this_thread::sleep_for(kRetryPause);
  }
  if (connected != 0) {
    if (connected == ServerStub::kVersionMismatch) {
      return Fail(kFailed, address + " is not an administration port of this version (its server speaks another "
                                     "protocol: an SMTP or POP3 port, or a site of another version)");
    }
    if (stub.LastStatus() == AdminLink::kStatusSessionOpen) {
      char holder[INET_ADDRSTRLEN] = "?";
      const uint32_t peer = stub.OpenSessionPeer();
      inet_ntop(AF_INET, &peer, holder, sizeof holder);
      return Fail(kRefused, std::string("login refused: another administration session is open (from ") + holder +
                                "); the site keeps one at a time");
    }
    if (stub.LastStatus() != 0) {
      return Fail(kRefused, stub.LastStatus() == 2 ? "login refused: wrong password"
                                                   : "login refused by the server");
    }
    const std::string waited = std::to_string(stub.Timeout() / 1000) + " seconds";
    if (stub.ServerVersion() != 0) {
      if (stub.TimedOut())
        return Fail(kFailed, "the server sent no answer to the login within " + waited);
      return Fail(kFailed, "the server closed the connection at the login (is the link key right?)");
    }
    if (stub.IsConnected()) {
      if (stub.TimedOut()) {
        return Fail(kFailed, "the administration port " + address + " accepted the connection but sent no greeting within " +
                                 waited);
      }
      return Fail(kFailed, "the administration port " + address +
                               " closed every connection before its greeting");
    }
    if (ReachFailed(stub.LastFailure())) return Fail(kFailed, AsMessage(stub.FailureText()));
    return Fail(kFailed, "cannot reach the administration port " + address);
  }
  Context context{stub, o.args, password};
  const int rc = command->run(context);
  explicit_bzero(password.data(), password.size());
  stub.EndSession();
  stub.Close();
  return rc;
}
