// The command table of qadmin: each subject's file registers its commands, with their usage lines,
// through one QadminRegistration; main looks a command up by name and prints the usage from the table.
#pragma once
#include <initializer_list>
#include <string>
#include <vector>

class ServerStub;

namespace qadmin {

// Exit status: 0 done, 1 the server refused, 2 a usage, connection or protocol error. Commands
// answer a bad argument with kUsageError, a connection or protocol failure with kFailed.
constexpr int kDone = 0;
constexpr int kRefused = 1;
constexpr int kFailed = 2;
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

// Prints "qadmin: message" to stderr and returns code.
int Fail(int code, const std::string& message);
// The result of an operation that sends a status.
int Verdict(ServerStub& stub, int rc, const char* what);
int Lost(const char* what);
bool Env(const char* name, std::string& value);
// "user@host" split at the last '@'.
bool SplitMailAddress(const std::string& address, std::string& user, std::string& host);

}  // namespace qadmin
