// qadmin's mailbox commands.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "Brondel/client/ServerStub.h"
#include "MailServiceItems.h"
#include "Ostrel/shared/AdminCommand.h"
#include "ProgramOptions.h"
#include "UserBase.h"
#include "QadminCommand.h"

namespace qadmin {
namespace {

// The message spells out the rule that IsMailboxName checks, and the command ends as a usage
// error.
int NotAMailboxName(const char* what, const std::string& name) {
  return Fail(kUsageError, std::string(what) + ": \"" + name +
                               "\" is no mailbox name (letters, digits, !#$%&'*+-/=?^_`{|}~ and dots between "
                               "them, at most 64)");
}

int MailboxList(Context& c) {
  if (c.args.size() != 1) return Fail(kUsageError, "mailbox-list takes no argument");
  ServerStub& stub = c.stub;
  GenericDatabaseItemArray list;
  if (const int verdict = Verdict(stub, stub.ListMailboxes(list), "mailbox-list"); verdict != kDone) return verdict;
  if (list.Count() == 0) SayEmpty("no mailboxes");
  for (GenericDatabaseItem* item : list) {
    auto* user = static_cast<UserItem*>(item);
    // A negative maxSize prints as "unlimited"; any other value prints as its number.
    const std::string limit = user->maxSize < 0 ? "unlimited" : std::to_string(user->maxSize);
    std::printf("%s\t%d\t%s\n", user->user ? user->user : "", user->messageCount, limit.c_str());
  }
  return kDone;
}

// A password no login could use is refused before it is sent: the same rule the server keeps.
int UnusablePassword(const char* command, std::string& password) {
  // The caller returns right after this call, so the password is wiped here. explicit_bzero is not
  // dropped by the optimizer the way a plain memset on a dead buffer can be.
  explicit_bzero(password.data(), password.size());
  return Fail(kUsageError, std::string(command) + ": the password must have 1 to " +
                               std::to_string(kMaxMailboxPassword) +
                               " characters, not only blanks (the most a POP3 login takes)");
}

int MailboxAdd(Context& c) {
  ServerStub& stub = c.stub;
  const std::vector<std::string>& args = c.args;
  if (args.size() < 2) return Fail(kUsageError, "mailbox-add: a mailbox name is needed");
  // The name is checked before the item is built or any option is read.
  if (!IsMailboxName(args[1])) return NotAMailboxName("mailbox-add", args[1]);
  SmartRef<UserItem> item(new UserItem());
  item->SetName(args[1].c_str());
  static constexpr ProgramOption kOptions[] = {{"--fullname", "a name", true}, {"--quota", "a number"}};
  // The loop has no increment of its own: ReadOptionWord moves i past the words it consumes.
  for (size_t i = 2; i < args.size();) {
    // Taken before i moves, so an unknown argument is reported by the word it started with.
    const std::string& word = args[i];
    const OptionWord option = ReadOptionWord(args, i, kOptions);
    if (option.kind == OptionWord::kUsageError) return Fail(kUsageError, "mailbox-add: " + option.why);
    if (option.kind != OptionWord::kOption) return Fail(kUsageError, "mailbox-add: unknown argument " + word);
    if (option.name == "--fullname") {
      item->fullName = strdup(option.value.c_str());
    } else {
      char* end = nullptr;
      const long long q = std::strtoll(option.value.c_str(), &end, 10);
      // Base 10 only. Trailing characters, negative values and values above INT32_MAX are refused,
      // so "--quota 10k" fails.
      if (*end != '\0' || q < 0 || q > INT32_MAX) return Fail(kUsageError, "mailbox-add: bad --quota");
      item->maxSize = static_cast<int32_t>(q);
    }
  }
  std::string password;
  // The password comes from the environment and never from the command line.
  if (!Env("QUORVEX_MAILBOX_PASSWORD", password)) {
    return Fail(kUsageError, "mailbox-add: set QUORVEX_MAILBOX_PASSWORD to the mailbox's password");
  }
  // The password is checked locally with the server's own rule, so an unusable password is refused
  // without a server call.
  if (UserBase::CheckNewPassword(password.c_str()) != 0) return UnusablePassword("mailbox-add", password);
  item->SetPassword(password.c_str());
  // The local copy is wiped as soon as the item holds it, before the request is sent.
  explicit_bzero(password.data(), password.size());
  const Answer rc = Took(stub, stub.AddMailbox(item.Get()));
  // A refused add is always reported here, not through Outcome, with the name conflict as its
  // cause or "by the server" when none is found.
  if (rc.Refused()) {
    const std::string why = NameTakenBy(stub, args[1]);
    return Fail(kRefused, "mailbox-add: refused" + (why.empty() ? std::string(" by the server") : ": " + why));
  }
  // The message uses the name as stored in the item, falling back to the argument when that name
  // is null.
  return Outcome(rc, "mailbox-add", std::string("mailbox ") + (item->user ? item->user : args[1].c_str()) + " added");
}

int MailboxPassword(Context& c) {
  ServerStub& stub = c.stub;
  const std::vector<std::string>& args = c.args;
  if (args.size() != 2) return Fail(kUsageError, "mailbox-password: a mailbox name is needed");
  std::string password;
  if (!Env("QUORVEX_MAILBOX_PASSWORD", password)) {
    return Fail(kUsageError, "mailbox-password: set QUORVEX_MAILBOX_PASSWORD to the new password");
  }
  if (UserBase::CheckNewPassword(password.c_str()) != 0) return UnusablePassword("mailbox-password", password);
  const Answer rc = Took(stub, stub.SetMailboxPassword(args[1].c_str(), password.c_str()));
  // The copy is wiped only after the request has used it.
  explicit_bzero(password.data(), password.size());
  // A refusal is blamed on a missing mailbox when the look finds none; otherwise Outcome reports
  // it.
  if (rc.Refused())
    if (const int said = Unlisted(MailboxExists(stub, args[1]), "mailbox-password", "no mailbox " + args[1]); said >= 0)
      return said;
  return Outcome(rc, "mailbox-password", "password of mailbox " + LowerCase(args[1]) + " changed");
}

int MailboxForward(Context& c) {
  ServerStub& stub = c.stub;
  const std::vector<std::string>& args = c.args;
  if (args.size() < 3) return Fail(kUsageError, "mailbox-forward: NAME none|forward|copy [ADDRESS]");
  // The modes are sent as numbers: none is 0, forward is 1 and copy is 2.
  int32_t mode = 0;
  if (args[2] == "none") {
    mode = 0;
  } else if (args[2] == "forward") {
    mode = 1;
  } else if (args[2] == "copy") {
    mode = 2;
  } else {
    return Fail(kUsageError, "mailbox-forward: mode must be none, forward or copy");
  }
  std::string user, host;
  // Forward and copy need exactly four words, the last being user@host; none needs exactly three.
  if (mode != 0) {
    if (args.size() != 4 || !SplitMailAddress(args[3], user, host)) {
      return Fail(kUsageError, "mailbox-forward: an address user@host is needed");
    }
  } else if (args.size() != 3) {
    return Fail(kUsageError, "mailbox-forward: no address with mode none");
  }
  // For mode none, user and host go out as empty strings.
  const Answer rc = Took(stub, stub.SetMailboxForwarding(mode, args[1].c_str(), user.c_str(), host.c_str()));
  if (rc.Refused())
    if (const int said = Unlisted(MailboxExists(stub, args[1]), "mailbox-forward", "no mailbox " + args[1]); said >= 0)
      return said;
  const std::string name = LowerCase(args[1]);
  return Outcome(rc, "mailbox-forward",
                 mode == 0   ? "mailbox " + name + " forwards nothing"
                 : mode == 1 ? "mailbox " + name + " forwards its mail to " + args[3]
                             : "mailbox " + name + " keeps its mail and forwards a copy to " + args[3]);
}

int MailboxDelete(Context& c) {
  if (c.args.size() != 2) return Fail(kUsageError, "mailbox-delete: a mailbox name is needed");
  // The server answers a deletion of a name it does not know as done: ask first.
  const int known = MailboxExists(c.stub, c.args[1]);
  if (known < 0) return LookFailed(known, "mailbox-delete");
  if (known == 0) return Fail(kRefused, "mailbox-delete: no mailbox " + c.args[1]);
  // The name is sent as typed; the server's match is not checked here.
  return Outcome(c.stub, c.stub.DeleteMailbox(c.args[1].c_str()), "mailbox-delete",
                 "mailbox " + c.args[1] + " deleted");
}

}  // namespace

// This function sits outside the unnamed namespace, so other files can call it, as alias-add does.
// Names are compared without case, and the answer is 1, 0, or Fetched's negative failure.
int MailboxExists(ServerStub& stub, const std::string& name) {
  GenericDatabaseItemArray list;
  if (const int fetched = Fetched(stub, stub.ListMailboxes(list)); fetched < 0) return fetched;
  for (GenericDatabaseItem* item : list) {
    auto* user = static_cast<UserItem*>(item);
    // Entries without a name are skipped.
    if (user->user && strcasecmp(user->user, name.c_str()) == 0) return 1;
  }
  return 0;
}

std::string NameTakenBy(ServerStub& stub, const std::string& name) {
  // Mailboxes are checked before aliases. A failed mailbox look is not 1, so the alias check still
  // runs.
  if (MailboxExists(stub, name) == 1) return "a mailbox " + LowerCase(name) + " exists";
  GenericDatabaseItemArray aliases;
  // When the alias list cannot be read, the answer is "", the same as no conflict.
  if (stub.ListMailboxAliases(aliases) < 0) return "";
  for (GenericDatabaseItem* item : aliases) {
    auto* alias = static_cast<MboxAliasItem*>(item);
    if (alias->USER && strcasecmp(alias->USER, name.c_str()) == 0) return "an alias " + LowerCase(name) + " exists";
  }
  return "";
}

namespace {

// Each command here has its own help line; the help texts say how the password is supplied.
const Registration kCommands(10, {
    {"mailbox-list", "  mailbox-list\n", MailboxList},
    {"mailbox-add", "  mailbox-add NAME [--fullname TEXT] [--quota BYTES]   (password: QUORVEX_MAILBOX_PASSWORD)\n", MailboxAdd},
    {"mailbox-delete", "  mailbox-delete NAME\n", MailboxDelete},
    {"mailbox-password", "  mailbox-password NAME                                (password: QUORVEX_MAILBOX_PASSWORD)\n", MailboxPassword},
    {"mailbox-forward", "  mailbox-forward NAME none|forward|copy [ADDRESS]\n", MailboxForward},
});

}  // namespace
}  // namespace qadmin
