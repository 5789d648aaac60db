// The remote-access stand-in over phone-book entries of the site's registry key (see RasApi.h).
#include "platform/ras/RasApi.h"

#include <sys/wait.h>

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "ChildProcessRedirection.h"
#include "SystemInfo.h"
#include "platform/registry/Registry.h"

namespace {

// Used for an entry whose Timeout is missing or 0, the same 60000 that Entry.timeoutMs starts
// with.
constexpr uint32_t kDefaultTimeoutMs = 60000;

// A REG_SZ value up to its first NUL; empty when missing. One that is there but cannot be read
// (another type) adds its name and why to unreadable.
std::string ReadText(HKEY key, const char* name, std::string& unreadable) {
  std::vector<uint8_t> data;
  std::string why;
  // A failed read appends its reason to unreadable, joined to earlier reasons with "; ", and the
  // text is still built from data as it stands.
  if (SystemInfo::RegReadTyped(key, name, REG_SZ, data, &why) < 0)
    unreadable += std::string(unreadable.empty() ? "" : "; ") + "its value " + name + " " + why;
  std::string text(data.begin(), data.end());
  // Cuts the text at its first NUL, so a stored terminator, and any bytes after one, are dropped.
  text.resize(std::strlen(text.c_str()));
  return text;
}

// One argument quoted so that ChildProcessRedirection::SplitArguments gives it back unchanged.
std::string QuoteArgument(const std::string& arg) {
  std::string out = "\"";
  // Backslashes are counted and held back until the next character shows whether they come before
  // a quote.
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and one more escapes the quote; others stay as they
    // are. Example: a\"b (a, backslash, quote, b) becomes "a\\\"b" with three backslashes before
    // the quote.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

}  // namespace

ProgramRasApi::ProgramRasApi(std::string siteKeyPath) : m_siteKeyPath(std::move(siteKeyPath)) {}

int ProgramRasApi::ReadPhonebook(std::vector<Entry>& entries, std::string* why) {
  entries.clear();
  // No site key means no phone book, and the registry is not touched.
  if (m_siteKeyPath.empty()) return kNoPhonebook;
  const std::string bookPath = m_siteKeyPath + "\\Phonebook";
  RegKeyHolder book;
  // A phone book that is there but cannot be read is not taken for none: the site would send as if
  // it had no dial-up at all.
  auto unreadable = [&](const char* what, long rc) {
    if (why) *why = "the phone book HKLM\\" + bookPath + " cannot be " + what + " (" + RegErrorText(rc) + ")";
    return kCannotOpenPhonebook;
  };
  // Only a missing Phonebook key counts as no phone book; any other open failure reports
  // kCannotOpenPhonebook through unreadable.
  if (const long rc = RegOpenKey(HKEY_LOCAL_MACHINE, bookPath.c_str(), book.out()); rc != REG_OK)
    return rc == REG_ERROR_NOT_FOUND ? kNoPhonebook : unreadable("read", rc);
  std::vector<std::string> names;
  if (const long rc = RegListKeys(book.get(), names); rc != REG_OK) return unreadable("listed", rc);
  for (const std::string& name : names) {
    Entry e;
    e.name = name;
    RegKeyHolder key;
    if (const long rc = RegOpenKey(book.get(), name.c_str(), key.out()); rc != REG_OK) {
      if (rc == REG_ERROR_NOT_FOUND) continue;  // removed since the listing
      // The entry is kept with the reason in unreadable, so it is still listed while RunProgram
      // refuses to run any of its programs.
      e.unreadable = std::string("its key cannot be read (") + RegErrorText(rc) + ")";
      entries.push_back(std::move(e));
      continue;
    }
    // Each read appends its own reason, so unreadable can name several values.
    e.up = ReadText(key.get(), "Up", e.unreadable);
    e.down = ReadText(key.get(), "Down", e.unreadable);
    e.check = ReadText(key.get(), "Check", e.unreadable);
    uint32_t seconds = 0;
    std::string valueWhy;
    if (SystemInfo::RegReadDword(key.get(), "Timeout", seconds, &valueWhy) < 0)
      e.unreadable += std::string(e.unreadable.empty() ? "" : "; ") + "its value Timeout " + valueWhy;
    // Seconds to milliseconds: 0 (also when missing) gives 60000, anything above 86400 is capped
    // at 86400000 (one day) so seconds * 1000 cannot overflow uint32_t, and 90 gives 90000.
    e.timeoutMs = seconds == 0 ? kDefaultTimeoutMs : seconds > 86400 ? 86400000 : seconds * 1000;
    entries.push_back(std::move(e));
  }
  return 0;
}

int ProgramRasApi::ReadPhonebookOrSay(std::vector<Entry>& entries) {
  std::string why;
  const int rc = ReadPhonebook(entries, &why);
  // Only an unreadable phone book keeps a text; kNoPhonebook has a fixed text in ErrorText.
  if (rc == kCannotOpenPhonebook) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_lastError = why;
  }
  return rc;
}

bool ProgramRasApi::IsLoaded() {
  std::vector<Entry> entries;
  // A phone book that exists but cannot be read still counts as loaded.
  return ReadPhonebook(entries) != kNoPhonebook;
}

int ProgramRasApi::FindEntry(const std::string& name, Entry& out) {
  std::vector<Entry> entries;
  if (const int rc = ReadPhonebookOrSay(entries); rc != 0) return rc;
  for (Entry& e : entries) {
    // Names match case-insensitively; the first match in listing order wins.
    if (strcasecmp(e.name.c_str(), name.c_str()) == 0) {
      out = std::move(e);
      return 0;
    }
  }
  std::lock_guard<std::mutex> hold(m_mutex);
  m_lastError = "no phone-book entry " + name;
  return kEntryNotFound;
}

int ProgramRasApi::EntryOfHandle(RasHandle handle, Entry& out) {
  std::string name;
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    // Handles run from 1 to the number of dialled names; 0 and anything larger are invalid.
    if (handle == 0 || handle > m_dialled.size()) return kInvalidHandle;
    // The name is copied and the lock released before FindEntry, which takes m_mutex itself;
    // std::mutex is not recursive, so holding it across that call would deadlock.
    name = m_dialled[handle - 1];
  }
  const int rc = FindEntry(name, out);
  // A missing phone book or an entry removed since dialling both make the handle invalid; only an
  // unreadable phone book is passed on as it is.
  return rc == 0 || rc == kCannotOpenPhonebook ? rc : kInvalidHandle;
}

int ProgramRasApi::RunProgram(const Entry& entry, const char* which, const std::string& commandText,
                              const std::vector<std::string>& environment) {
  // Every failure goes through this lambda, which keeps a text such as "Up program of entry X
  // could not be started" for ErrorText.
  auto fail = [&](int code, const std::string& why) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_lastError = std::string(which) + " program of entry " + entry.name + " " + why;
    return code;
  };
  // No value of the entry is taken for another (no program for none, no time limit for the default).
  if (!entry.unreadable.empty()) return fail(kProgramNotStarted, "is not run: " + entry.unreadable);
  std::vector<std::string> argv = ChildProcessRedirection::SplitArguments(commandText.c_str());
  if (argv.empty()) return fail(kProgramNotStarted, "is not set");
  // The program is the first piece; the rest is handed on quoted, so it splits back the same.
  std::string rest;
  // Example: an Up value tool "a b" c splits into tool, a b and c, and rest becomes "a b" "c".
  for (size_t i = 1; i < argv.size(); ++i) rest += (i > 1 ? " " : "") + QuoteArgument(argv[i]);
  const std::string program = argv[0];
  ChildProcessRedirection child;
  child.SetOutputLimit(4096);
  if (!child.Launch(program.c_str(), rest.c_str(), environment)) return fail(kProgramNotStarted, "could not be started");
  // The child's input is closed so a program that reads standard input sees end of file instead of
  // waiting.
  child.CloseInput();
  int status = 0;
  // A result of 1 is taken for the time limit passing, and the child is then terminated; any other
  // nonzero result means it could not be waited for.
  const int waited = child.Wait(&status, static_cast<int>(entry.timeoutMs));
  if (waited == 1) {
    child.Terminate();
    // The limit is shown in whole seconds: 60000 ms reads "60 s".
    return fail(kProgramTimedOut, "did not end within " + std::to_string(entry.timeoutMs / 1000) + " s");
  }
  if (waited != 0) return fail(kProgramFailed, "was lost");
  // Only a normal exit with status 0 counts as success.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  if (WIFSIGNALED(status)) return fail(kProgramFailed, "ended by signal " + std::to_string(WTERMSIG(status)));
  return fail(kProgramFailed, "exited with status " + std::to_string(WEXITSTATUS(status)));
}

int ProgramRasApi::EnumEntries(std::vector<std::string>& names) {
  names.clear();
  std::vector<Entry> entries;
  if (const int rc = ReadPhonebookOrSay(entries); rc != 0) return rc;
  for (const Entry& e : entries) names.push_back(e.name);
  return 0;
}

int ProgramRasApi::EnumConnections(std::vector<RasConnection>& connections) {
  connections.clear();
  std::vector<Entry> entries;
  if (const int rc = ReadPhonebookOrSay(entries); rc != 0) return rc;
  for (const Entry& e : entries) {
    // Entries without a Check program are left out here. An entry with unreadable values goes to
    // RunProgram, which refuses it, so it is left out too and m_lastError names why.
    if ((e.check.empty() && e.unreadable.empty()) || RunProgram(e, "Check", e.check, {}) != 0) continue;
    std::lock_guard<std::mutex> hold(m_mutex);
    // A connected entry gets the handle it was dialled with, or a new one appended, so the same
    // name always maps to the same handle.
    auto it = std::find(m_dialled.begin(), m_dialled.end(), e.name);
    if (it == m_dialled.end()) it = m_dialled.insert(m_dialled.end(), e.name);
    connections.push_back({RasHandle(it - m_dialled.begin() + 1), e.name});
  }
  return 0;
}

// Clears *handle before anything else, so every failure leaves it 0.
int ProgramRasApi::Dial(const std::string& name, const RasCredentials& credentials, RasHandle* handle) {
  *handle = 0;
  Entry entry;
  if (const int rc = FindEntry(name, entry); rc != 0) return rc;
  // The credentials go only into this environment, never into the Up program's arguments.
  std::vector<std::string> environment = {
      "QUORVEX_DIALUP_ENTRY=" + entry.name, "QUORVEX_DIALUP_USER=" + credentials.user,
      "QUORVEX_DIALUP_DOMAIN=" + credentials.domain, "QUORVEX_DIALUP_PASSWORD=" + credentials.password};
  const int rc = RunProgram(entry, "Up", entry.up, environment);
  // The copies holding the password are wiped as soon as the program has ended, whatever its
  // result.
  for (std::string& e : environment) explicit_bzero(e.data(), e.size());
  if (rc != 0) return rc;
  std::lock_guard<std::mutex> hold(m_mutex);
  auto it = std::find(m_dialled.begin(), m_dialled.end(), entry.name);
  // m_dialled only grows, so a name keeps its handle across hang-ups and redials.
  if (it == m_dialled.end()) it = m_dialled.insert(m_dialled.end(), entry.name);
  *handle = RasHandle(it - m_dialled.begin() + 1);
  return 0;
}

int ProgramRasApi::HangUp(RasHandle handle) {
  Entry entry;
  if (const int rc = EntryOfHandle(handle, entry); rc != 0) return rc;
  // No Down program means nothing to run, and the call succeeds; an unreadable entry still goes to
  // RunProgram and fails.
  if (entry.down.empty() && entry.unreadable.empty()) return 0;
  return RunProgram(entry, "Down", entry.down, {});
}

// The state is set to disconnected before anything else, so every error return leaves it
// disconnected.
int ProgramRasApi::GetConnectStatus(RasHandle handle, uint32_t* state) {
  *state = kDisconnected;
  Entry entry;
  if (const int rc = EntryOfHandle(handle, entry); rc != 0) return rc;
  // Without a check program a dialled connection counts as up.
  if ((entry.check.empty() && entry.unreadable.empty()) || RunProgram(entry, "Check", entry.check, {}) == 0)
    *state = kConnected;
  return 0;
}

std::string ProgramRasApi::ErrorText(int code) {
  std::lock_guard<std::mutex> hold(m_mutex);
  switch (code) {
    case kNoPhonebook: return "No phone book is configured for remote access";
    case kInvalidHandle: return "The connection handle is not valid";
    case kCannotOpenPhonebook:
    case kEntryNotFound:
    case kProgramFailed:
    case kProgramTimedOut:
    case kProgramNotStarted:
      // The kept text is that of the last failing call, whichever code it carried; with none kept,
      // the fallback below is returned.
      if (!m_lastError.empty()) return m_lastError;
      break;
  }
  return "Undefined RasEnumEntries Error.";
}
