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

namespace {

const char kUsage[] =
    "usage: kettrane-exchange [--port N] password HOST USER    (stdin: password, new password)\n"
    "       kettrane-exchange [--port N] forward HOST USER FORWARD-USER FORWARD-DOMAIN    (stdin: password)\n"
    "       kettrane-exchange [--port N] clear HOST USER    (stdin: password)\n"
    "Prints the result number and the kit's message; exits 0 when the change was made, 1 otherwise.\n"
    "A new password the dialog would refuse (1 to 32 characters, not only blanks) is refused before\n"
    "anything is sent.\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "kettrane-exchange: %s\n%s", why.c_str(), kUsage);
  return 2;
}

bool ReadSecret(std::string& out) {
  if (!std::getline(std::cin, out)) return false;
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  KitServer server;
  if (!args.empty() && args[0] == "--port") {
    if (args.size() < 2) return Usage("--port needs a port number from 1 to 65535");
    char* end = nullptr;
    const unsigned long port = std::strtoul(args[1].c_str(), &end, 10);
    if (args[1].empty() || !end || *end || port == 0 || port > 65535)
      return Usage("--port " + args[1] + ": a port is a number from 1 to 65535");
    server.port = static_cast<uint16_t>(port);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage("no operation");
  const std::string op = args[0];
  const size_t wanted = op == "password" || op == "clear" ? 3 : op == "forward" ? 5 : 0;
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
    result = ChangeForwarding(server, user, password, op == "forward" ? &address : nullptr);
    message = KitForwardingOutcome(result);
  }
  std::printf("%d %s\n", result, KitText(message.textId));
  return result == kKitDone ? 0 : 1;
}
