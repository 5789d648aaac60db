// The command table of qadmin: each subject's file registers its commands, with their usage lines,
// through one QadminRegistration; main looks a command up by name and prints the usage from the table.
#pragma once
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
int Lost(const char* what);
bool Env(const char* name, std::string& value);
// "user@host" split at the last '@'.
bool SplitMailAddress(const std::string& address, std::string& user, std::string& host);

}  // namespace qadmin
