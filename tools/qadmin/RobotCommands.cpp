// qadmin's POP3 robot and dial-up commands. A robot ACCOUNT is LOGIN@POP3HOST (split at the last
// '@', so a login name may hold one itself); FORWARD is the local address that receives the mail.
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Brondel/client/ServerStub.h"
#include "EMailAddr.h"
#include "ProgramOptions.h"
#include "QadminCommand.h"

namespace qadmin {
namespace {

// A number in decimal or 0x hexadecimal that fits 32 bits (an unsigned value keeps its bits).
bool ParseFlags(const std::string& text, int32_t& out) {
  // strtoull would accept a leading '-' and negate the value, so text starting with '-' is
  // refused. Example: "0xFFFFFFFF" is stored as -1 with the same bits.
  if (text.empty() || text[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
  out = static_cast<int32_t>(static_cast<uint32_t>(v));
  return true;
}

bool Address(const std::string& text, std::string& user, std::string& host) {
  return SplitMailAddress(text, user, host) && !user.empty() && !host.empty();
}

// The password from QUORVEX_ROBOT_PASSWORD (never from the command line).
bool RobotPassword(std::string& password) { return Env("QUORVEX_ROBOT_PASSWORD", password); }

// Whether the site has the robot account login@host (any case): a look.
int RobotListed(Context& c, const std::string& user, const std::string& host) {
  POP3AgentList list;
  if (const int fetched = Fetched(c.stub, c.stub.ListPOP3Robots(list)); fetched < 0) return fetched;
  // A robot is identified by login and POP3 host together, both compared in any case.
  for (const SmartRef<POP3AgentItem>& item : list)
    if (strcasecmp(item->user.c_str(), user.c_str()) == 0 && strcasecmp(item->host.c_str(), host.c_str()) == 0)
      return 1;
  return 0;
}

int RobotList(Context& c) {
  if (c.args.size() != 1) return Fail(kUsageError, "robot-list takes no argument");
  POP3AgentList list;
  if (const int verdict = Verdict(c.stub, c.stub.ListPOP3Robots(list), "robot-list"); verdict != kDone)
    return verdict;
  if (list.empty()) SayEmpty("no POP3 robot accounts");
  for (const SmartRef<POP3AgentItem>& item : list) {
    // The flag is printed through uint32_t so a negative value shows its bits, e.g. -1 as
    // 0xFFFFFFFF.
    std::printf("%s@%s\t%s\t0x%X\n", item->user.c_str(), item->host.c_str(), item->forward.ToString().c_str(),
                static_cast<uint32_t>(item->flag));
  }
  return kDone;
}

int RobotAdd(Context& c) {
  const std::vector<std::string>& args = c.args;
  std::string user, host, fwdUser, fwdHost;
  int32_t flags = 0;
  static constexpr ProgramOption kOptions[] = {{"--flags", "N"}};
  if (args.size() < 3) return Fail(kUsageError, "robot-add: ACCOUNT FORWARD [--flags N]");
  // Only options may follow ACCOUNT and FORWARD. The loop never advances i itself, and a later
  // --flags replaces an earlier one.
  for (size_t i = 3; i < args.size();) {
    const OptionWord option = ReadOptionWord(args, i, kOptions);
    if (option.kind == OptionWord::kUsageError) return Fail(kUsageError, "robot-add: " + option.why);
    if (option.kind != OptionWord::kOption) return Fail(kUsageError, "robot-add: ACCOUNT FORWARD [--flags N]");
    if (!ParseFlags(option.value, flags)) return Fail(kUsageError, "robot-add: bad --flags");
  }
  // Options are checked before the addresses, so a bad option is reported even when ACCOUNT is bad
  // too.
  if (!Address(args[1], user, host)) return Fail(kUsageError, "robot-add: ACCOUNT must be login@pop3host");
  if (!Address(args[2], fwdUser, fwdHost)) return Fail(kUsageError, "robot-add: FORWARD must be user@host");
  std::string password;
  // The password is read only after every argument has passed. It comes from the environment, so
  // it never appears among the process's arguments.
  if (!RobotPassword(password)) return Fail(kUsageError, "robot-add: set QUORVEX_ROBOT_PASSWORD to the account's password");
  const Answer rc = Took(c.stub, c.stub.AddPOP3Robot(flags, EMailAddr(fwdUser.c_str(), fwdHost.c_str()), user.c_str(),
                                                     host.c_str(), password.c_str()));
  // Cleared right after the one exchange that needs it.
  explicit_bzero(password.data(), password.size());
  // Thanks to the short-circuit, RobotListed runs only after a refusal. Its exchange cannot spoil
  // rc, which was taken before it.
  const std::string why = rc.Refused() && RobotListed(c, user, host) == 1
                              ? "the robot account " + args[1] + " exists"
                              : "";
  return Outcome(rc, "robot-add", "robot account " + args[1] + " added: its mail goes to " + args[2], why);
}

int RobotDelete(Context& c) {
  std::string user, host;
  if (c.args.size() != 2 || !Address(c.args[1], user, host))
    return Fail(kUsageError, "robot-delete: ACCOUNT (login@pop3host) is needed");
  const Answer rc = Took(c.stub, c.stub.DeletePOP3Robot(user.c_str(), host.c_str()));
  // After a refusal one list look tells the cause: a missing account or an unreadable list. If the
  // account is listed or the link was lost, the refusal is reported as it came. The same pattern
  // follows in robot-password, robot-forward and robot-flags.
  if (rc.Refused())
    if (const int said = Unlisted(RobotListed(c, user, host), "robot-delete", "no robot account " + c.args[1]); said >= 0)
      return said;
  return Outcome(rc, "robot-delete", "robot account " + c.args[1] + " deleted");
}

int RobotPasswordCommand(Context& c) {
  std::string user, host;
  if (c.args.size() != 2 || !Address(c.args[1], user, host))
    return Fail(kUsageError, "robot-password: ACCOUNT (login@pop3host) is needed");
  std::string password;
  if (!RobotPassword(password)) return Fail(kUsageError, "robot-password: set QUORVEX_ROBOT_PASSWORD to the new password");
  const Answer rc = Took(c.stub, c.stub.SetPOP3RobotPassword(user.c_str(), host.c_str(), password.c_str()));
  explicit_bzero(password.data(), password.size());
  if (rc.Refused())
    if (const int said = Unlisted(RobotListed(c, user, host), "robot-password", "no robot account " + c.args[1]); said >= 0)
      return said;
  return Outcome(rc, "robot-password", "password of robot account " + c.args[1] + " changed");
}

int RobotForward(Context& c) {
  std::string user, host, fwdUser, fwdHost;
  if (c.args.size() != 3 || !Address(c.args[1], user, host) || !Address(c.args[2], fwdUser, fwdHost))
    return Fail(kUsageError, "robot-forward: ACCOUNT FORWARD (login@pop3host user@host)");
  const Answer rc = Took(c.stub, c.stub.SetPOP3RobotForwarding(user.c_str(), host.c_str(),
                                                               EMailAddr(fwdUser.c_str(), fwdHost.c_str())));
  if (rc.Refused())
    if (const int said = Unlisted(RobotListed(c, user, host), "robot-forward", "no robot account " + c.args[1]); said >= 0)
      return said;
  return Outcome(rc, "robot-forward", "robot account " + c.args[1] + ": its mail goes to " + c.args[2]);
}

int RobotFlags(Context& c) {
  std::string user, host;
  int32_t mask = 0, value = 0;
  // MASK and VALUE take ParseFlags' form. An error in any of the four words gives the same usage
  // message.
  if (c.args.size() != 4 || !Address(c.args[1], user, host) || !ParseFlags(c.args[2], mask) ||
      !ParseFlags(c.args[3], value)) {
    return Fail(kUsageError, "robot-flags: ACCOUNT MASK VALUE (numbers, 0x for hexadecimal)");
  }
  const Answer rc = Took(c.stub, c.stub.SetPOP3RobotFlags(user.c_str(), host.c_str(), mask, value));
  if (rc.Refused())
    if (const int said = Unlisted(RobotListed(c, user, host), "robot-flags", "no robot account " + c.args[1]); said >= 0)
      return said;
  // Each %X prints at most eight digits, so the text fits in 64 bytes.
  char flags[64];
  // The line shows only the bits the mask selects: mask 0x3 with value 0x5 reads "flags 0x3 set to
  // 0x1".
  std::snprintf(flags, sizeof flags, ": flags 0x%X set to 0x%X", static_cast<uint32_t>(mask),
                static_cast<uint32_t>(value & mask));
  return Outcome(rc, "robot-flags", "robot account " + c.args[1] + flags);
}

int DialupEntries(Context& c) {
  if (c.args.size() != 1) return Fail(kUsageError, "dialup-entries takes no argument");
  int32_t listed = 0;
  std::vector<std::string> entries;
  // Only a lost link is checked. The entries are printed one per line as the server sends them.
  if (c.stub.ListDialupEntries(listed, entries) < 0) return Lost("dialup-entries");
  if (entries.empty()) SayEmpty("no phone book entries");
  for (const std::string& entry : entries) std::printf("%s\n", entry.c_str());
  return kDone;
}

// Order 60 places the robot lines after settings (20) and before modules (70). robot-delete and
// robot-flags rely on their neighbours' usage lines.
const Registration kCommands(60, {
    {"robot-list", "  robot-list | robot-delete ACCOUNT\n", RobotList},
    {"robot-add",
     "  robot-add ACCOUNT FORWARD [--flags N]    (ACCOUNT login@pop3host; password from QUORVEX_ROBOT_PASSWORD)\n",
     RobotAdd},
    {"robot-delete", "", RobotDelete},
    {"robot-password", "  robot-password ACCOUNT    (password from QUORVEX_ROBOT_PASSWORD)\n", RobotPasswordCommand},
    {"robot-forward", "  robot-forward ACCOUNT FORWARD | robot-flags ACCOUNT MASK VALUE\n", RobotForward},
    {"robot-flags", "", RobotFlags},
    {"dialup-entries", "  dialup-entries\n", DialupEntries},
});

}  // namespace
}  // namespace qadmin
