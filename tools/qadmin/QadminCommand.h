// The command table of qadmin: each subject's file registers its commands, with their usage lines,
// through one QadminRegistration; main looks a command up by name and prints the usage from the table.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

class ServerStub;

namespace qadmin {

// Exit status: 0 done; 1 a failure, with a message saying why (the server refused the operation,
// the administration port cannot be reached or is none, the connection was lost); 2 a usage error
// (a bad option or argument, a missing password). Commands answer a bad argument with kUsageError,
// a refusal with kRefused, a connection or protocol failure with kFailed.
constexpr int kDone = 0;
constexpr int kRefused = 1;
constexpr int kFailed = 1;
constexpr int kUsageError = 2;

// What a command runs with: the logged-in stub, the command and its arguments (args[0] is the
// command's name) and the administration password it logged in with.
struct Context {
  ServerStub& stub;
  const std::vector<std::string>& args;
  const std::string& password;
};

struct Command {
  const char* name;
  const char* usage;  // lines for the usage text (may be empty when a neighbour's line covers it)
  int (*run)(Context&);
};

// Registers a subject's commands; `order` places the subject in the usage text (lowest first).
struct Registration {
  Registration(int order, std::initializer_list<Command> commands);
};

const Command* Find(const std::string& name);
std::string Usage();
// The settings of settings-get and settings-set with their meaning and range, for --help.
std::string SettingsHelp();
// Says on standard error that a list is empty (standard output stays empty for scripts).
void SayEmpty(const char* what);
// Whether a name is one a mailbox can have: the local part of an address (letters, digits,
// !#$%&'*+-/=?^_`{|}~ and dots between them), at most 64 characters.
bool IsMailboxName(const std::string& name);

// Prints "qadmin: message" to stderr and returns code.
int Fail(int code, const std::string& message);
// The result of an operation that sends a status (or a list: LastStatus says whether the server
// could read it).
int Verdict(ServerStub& stub, int rc, const char* what);
// The failure of an operation the server's tables could not carry out.
int TableError(const char* what);
// Every command that changes something says what it did in one short line on standard output.
// Done prints it and returns kDone. Outcome is Verdict with that line on success, and on a refusal
// the reason when the caller knows one ("what: refused: why"), else "what: refused by the server".
int Done(const std::string& line);
int Outcome(ServerStub& stub, int rc, const char* what, const std::string& done);
// One exchange's result with the status it carried, kept before a further exchange (a look at a list
// for the reason of a refusal) replaces the stub's status. Outcome says a table error as TableError.
struct Answer {
  int rc;
  uint16_t status;
  // The server said no (not a lost link, not a table error).
  bool Refused() const;
};
Answer Took(ServerStub& stub, int rc);
int Outcome(const Answer& answer, const char* what, const std::string& done, const std::string& why = "");
// The reason of a refused settings-set, iplists-set, domains-set or rules-set: the site refuses those
// only when it cannot save the change, and then nothing changes.
extern const char* const kNotSaved;
// A name in lower case, as the site keeps names and host names.
std::string LowerCase(std::string text);
// A look at one of the site's lists for a name: 1 listed, 0 not listed, kLookLost when the connection
// was lost, kLookUnreadable when the site could not read the list from its tables (it then arrives
// empty and shows nothing: an absence is told only from a list that was read).
constexpr int kLookLost = -1;
constexpr int kLookUnreadable = -2;
// The state of a list just fetched: 0 read, kLookLost or kLookUnreadable.
int Fetched(ServerStub& stub, int rc);
// The failure of a look that showed nothing: the connection lost, or the table error.
int LookFailed(int look, const char* what);
// A look made after a refusal to find its cause: kRefused with "what: absent" when the name is not
// listed, the table error when the list could not be read; -1 when the look tells nothing more (the
// name is listed, or the connection was lost), and the caller says the refusal as it came.
int Unlisted(int look, const char* what, const std::string& absent);
// Whether the site has a mailbox of that name (any case): a look.
int MailboxExists(ServerStub& stub, const std::string& name);
// Why the site refuses a new mailbox or alias of that name: "a mailbox NAME exists" or "an alias NAME
// exists"; empty when neither list shows it.
std::string NameTakenBy(ServerStub& stub, const std::string& name);
// "what: " and why the exchange failed: the connection lost, no answer within the exchange's time, an
// answer larger than the client takes.
int Lost(const char* what);
// Names the session's client, whose last failure Lost says.
void WatchSession(const ServerStub& stub);
// A client's text as a qadmin message: lower-case start, no full stop.
std::string AsMessage(std::string text);
bool Env(const char* name, std::string& value);
// "user@host" split at the last '@'.
bool SplitMailAddress(const std::string& address, std::string& user, std::string& host);

}  // namespace qadmin
