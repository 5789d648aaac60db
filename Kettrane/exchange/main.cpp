// kettrane-exchange: runs one of the client kit's POP3 exchanges from the command line, for tests and
// for trying a server without the dialog. Passwords are read from standard input, one per line, so
// they never appear on a command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "Kettrane/core/KitExchange.h"
#include "Kettrane/core/KitFields.h"
#include "Kettrane/core/KitStrings.h"
#include "Kettrane/core/KitSubmit.h"
#include "ProgramOptions.h"

namespace {

const char kUsage[] =
    "usage: kettrane-exchange [--port N] password HOST USER    (stdin: password, new password)\n"
    "       kettrane-exchange [--port N] forward HOST USER FORWARD-USER FORWARD-DOMAIN    (stdin: password)\n"
    "       kettrane-exchange [--port N] clear HOST USER    (stdin: password)\n"
    "Prints the result number and the kit's message; exits 0 when the change was made, 1 otherwise.\n"
    "A new password the dialog would refuse (1 to 32 characters, not only blanks) is refused before\n"
    "anything is sent.\n";

// Prints the reason and the usage to standard error; the 2 it returns is the exit status for a
// misused command, distinct from 1 for a refused or failed change.
int Usage(const std::string& why) {
  std::fprintf(stderr, "kettrane-exchange: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// Reads one line as a secret and returns false at end of input. A trailing carriage return is
// dropped, so a password piped with CRLF line ends is not sent with it.
bool ReadSecret(std::string& out) {
  if (!std::getline(std::cin, out)) return false;
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  static constexpr ProgramOption kOptions[] = {{"--port", "a port number from 1 to 65535", true}};
  std::vector<std::string> args(argv + 1, argv + argc);
  KitServer server;
  size_t at = 0;
  // Option words are read only before the operation word; --help prints the usage to standard
  // output and ends with 0.
  while (at < args.size() && IsOptionWord(args[at])) {
    const OptionWord option = ReadOptionWord(args, at, kOptions);
    if (option.kind == OptionWord::kHelp) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (option.kind != OptionWord::kOption) return Usage(option.why);
    char* end = nullptr;
    // The whole value must be digits: "80x" leaves end on 'x' and is refused, and an empty value
    // parses as 0, which the range check refuses.
    const unsigned long port = std::strtoul(option.value.c_str(), &end, 10);
    if (!end || *end || port == 0 || port > 65535)
      return Usage("--port " + option.value + ": a port is a number from 1 to 65535");
    server.port = static_cast<uint16_t>(port);
  }
  args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(at));
  if (args.empty()) return Usage("no operation");
  const std::string op = args[0];
  // The count includes the operation word: "password HOST USER" is 3 words and "forward" needs two
  // more; 0 marks an unknown word.
  const size_t wanted = op == "password" || op == "clear" ? 3 : op == "forward" ? 5 : 0;
  // A word beginning with '-' is reported as an unknown option, and any other word as an unknown
  // operation.
  if (wanted == 0)
    return Usage((op[0] == '-' ? "unknown option " : "unknown operation ") + op);
  if (args.size() != wanted)
    return Usage(op + (op == "forward" ? " takes HOST USER FORWARD-USER FORWARD-DOMAIN" : " takes HOST USER"));
  server.host = args[1];
  const std::string& user = args[2];

  std::string password;
  if (!ReadSecret(password)) return Usage("no password on standard input");
  KitMessage message{};
  int result;
  if (op == "password") {
    std::string newPassword;
    if (!ReadSecret(newPassword)) return Usage("no new password on standard input");
    // What the dialog refuses is refused here too, before any connection is made.
    if (!IsUsableNewPassword(newPassword)) {
      std::fprintf(stderr, "kettrane-exchange: %s\n", KitText(kKitNewPasswordUnusable));
      return 1;
    }
    result = ChangePassword(server, user, password, newPassword);
    message = KitPasswordOutcome(result);
  } else {
    KitForwardAddress address;
    if (op == "forward") address = {args[3], args[4]};
    // "clear" passes no address, which asks for the forwarding to be removed; "forward" passes the
    // two words given.
    result = ChangeForwarding(server, user, password, op == "forward" ? &address : nullptr);
    message = KitForwardingOutcome(result);
  }
  // The exit status is 0 only for kKitDone; every other result, network failures included, gives
  // 1.
  std::printf("%d %s\n", result, KitText(message.textId));
  return result == kKitDone ? 0 : 1;
}
