// The command table and the helpers every qadmin command shares.
#include "QadminCommand.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Brondel/client/ServerStub.h"
#include "Ostrel/shared/AdminCommand.h"

namespace qadmin {
namespace {

// sequence is the entry's position at registration, so Usage keeps registration order among
// entries with the same order.
struct Entry {
  int order;
  size_t sequence;
  Command command;
};

std::vector<Entry>& Table() {
  // A function-local static is built on first use, so Registration objects in other files find the
  // table ready whatever order static initialisation runs them in.
  static std::vector<Entry> table;
  return table;
}

// The session's client, asked why an exchange failed.
const ServerStub* g_session = nullptr;

// Why the last exchange failed, as a qadmin message (lower-case start, no full stop).
std::string WhyLost() {
  // With no watched session, or when the client gives no text, the message falls back to a lost
  // connection.
  const std::string why = g_session ? g_session->FailureText() : std::string();
  return why.empty() ? "connection to the server lost" : AsMessage(why);
}

}  // namespace

std::string AsMessage(std::string text) {
  // Example: "Timed out." becomes "timed out". Only the first character and one trailing full stop
  // change.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

void WatchSession(const ServerStub& stub) { g_session = &stub; }

Registration::Registration(int order, std::initializer_list<Command> commands) {
  // Table().size() is read before the push, so entries get sequence 0, 1, 2… across the whole
  // table.
  for (const Command& c : commands) Table().push_back({order, Table().size(), c});
}

const Command* Find(const std::string& name) {
  // An exact, case-sensitive match in registration order; the first entry with the name wins.
  for (const Entry& e : Table()) {
    if (name == e.command.name) return &e.command;
  }
  return nullptr;
}

std::string Usage() {
  // Sorts a copy, so Find keeps walking the table in registration order.
  std::vector<Entry> entries = Table();
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.order != b.order ? a.order < b.order : a.sequence < b.sequence;
  });
  std::string text =
      "usage: qadmin [--host H] [--port P] [--key-file F] [--password-file F] COMMAND ...\n"
      "       qadmin --help\n"
      "commands:\n";
  for (const Entry& e : entries) text += e.command.usage;
  return text;
}

void SayEmpty(const char* what) { std::fprintf(stderr, "qadmin: %s\n", what); }

bool IsMailboxName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name.front() == '.' || name.back() == '.') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '.') {
      // The last character is never a dot, so name[i + 1] is read only when another character
      // follows.
      if (name[i + 1] == '.') return false;
      continue;
    }
    // The c < 0x80 test keeps letters outside ASCII out, whatever the locale's isalnum says.
    if (std::isalnum(c) && c < 0x80) continue;
    // strchr also matches the terminating NUL, so a NUL byte inside the string is rejected only by
    // the explicit c == 0 test.
    if (!std::strchr("!#$%&'*+-/=?^_`{|}~", c) || c == 0) return false;
  }
  return true;
}

int Fail(int code, const std::string& message) {
  std::fprintf(stderr, "qadmin: %s\n", message.c_str());
  return code;
}

int Verdict(ServerStub& stub, int rc, const char* what) {
  if (rc < 0) return Lost(what);
  // A table error is told apart from other non-zero statuses, which all count as refusals.
  if (stub.LastStatus() == AdminLink::kStatusTableError) return TableError(what);
  if (stub.LastStatus() != 0) return Fail(kRefused, std::string(what) + ": refused by the server");
  return kDone;
}

int TableError(const char* what) {
  return Fail(kFailed, std::string(what) + ": the server cannot use its database (its trace log says why)");
}

int Done(const std::string& line) {
  std::printf("%s\n", line.c_str());
  return kDone;
}

// Only kStatusFailed counts here. A table error is excluded, and so is any other non-zero status,
// although Outcome still reports that as refused.
bool Answer::Refused() const { return rc >= 0 && status == AdminLink::kStatusFailed; }

// LastStatus must be read right after the exchange, before any later look replaces it.
Answer Took(ServerStub& stub, int rc) { return {rc, stub.LastStatus()}; }

int Outcome(const Answer& answer, const char* what, const std::string& done, const std::string& why) {
  if (answer.rc < 0) return Lost(what);
  if (answer.status == AdminLink::kStatusTableError) return TableError(what);
  if (answer.status != 0)
    return Fail(kRefused, std::string(what) + (why.empty() ? ": refused by the server" : ": refused: " + why));
  return Done(done);
}

const char* const kNotSaved = "the site could not save it, nothing changed (its trace log says why)";

int Outcome(ServerStub& stub, int rc, const char* what, const std::string& done) {
  return Outcome(Took(stub, rc), what, done);
}

std::string LowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

int Fetched(ServerStub& stub, int rc) {
  if (rc < 0) return kLookLost;
  // Any status other than a table error counts as a list that was read.
  return stub.LastStatus() == AdminLink::kStatusTableError ? kLookUnreadable : 0;
}

int LookFailed(int look, const char* what) { return look == kLookUnreadable ? TableError(what) : Lost(what); }

int Unlisted(int look, const char* what, const std::string& absent) {
  if (look == kLookUnreadable) return TableError(what);
  if (look == 0) return Fail(kRefused, std::string(what) + ": " + absent);
  // Reached for look 1 (listed) and for kLookLost.
  return -1;
}

int Lost(const char* what) { return Fail(kFailed, std::string(what) + ": " + WhyLost()); }

bool Env(const char* name, std::string& value) {
  const char* v = std::getenv(name);
  if (!v) return false;
  value = v;
  return true;
}

bool SplitMailAddress(const std::string& address, std::string& user, std::string& host) {
  const size_t at = address.rfind('@');
  // Example: "a@b@host" gives user "a@b" and host "host". An '@' that comes first or last, or no
  // '@' at all, fails.
  if (at == std::string::npos || at == 0 || at + 1 == address.size()) return false;
  user = address.substr(0, at);
  host = address.substr(at + 1);
  return true;
}

}  // namespace qadmin
