// The member table of IServerSite and calls of its members from text (see ServerSiteMembers.h).
#include "platform/com/ServerSiteMembers.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/com/ServerSiteProxy.h"

const std::vector<ServerSiteMember>& ServerSiteMembers() {
  // Each entry gives the name, dispatch id, argument kinds, usage names, out count and whether the
  // last out is a result code. Only the two mailing-list members set resultOne; it is null
  // elsewhere.
  static const std::vector<ServerSiteMember> members = {
      {"Version", kDispVersion, "", "", 1, false},
      {"ProcessID", kDispProcessID, "", "", 1, false},
      {"RunService", kDispRunService, "t", "SITE", 1, true},
      {"StopService", kDispStopService, "", "", 1, true},
      {"VhServerAdd", kDispVhServerAdd, "t", "DOMAIN", 2, true},
      {"VhMailboxAdd", kDispVhMailboxAdd, "nttt", "TOKEN MAILBOX FWDUSER FWDHOST", 1, true},
      {"VhServerLookupToken", kDispVhServerLookupToken, "t", "HOST", 2, true},
      {"VhServerDelete", kDispVhServerDelete, "n", "TOKEN", 1, true},
      {"VhMailboxDelete", kDispVhMailboxDelete, "nt", "TOKEN MAILBOX", 1, true},
      {"VhServerSetForward", kDispVhServerSetForward, "ntt", "TOKEN FWDUSER FWDHOST", 1, true},
      {"VhMailboxSetForward", kDispVhMailboxSetForward, "nttt", "TOKEN MAILBOX FWDUSER FWDHOST", 1, true},
      {"VhServerGetForward", kDispVhServerGetForward, "n", "TOKEN", 3, true},
      {"VhMailboxGetForward", kDispVhMailboxGetForward, "nt", "TOKEN MAILBOX", 3, true},
      {"MbAdd", kDispMbAdd, "o", "", 1, true},
      {"FlushQueuedJobs", kDispFlushQueuedJobs, "", "", 0, false},
      {"MailboxPasswordChange", kDispMailboxPasswordChange, "ttt", "MAILBOX OLDPASSWORD NEWPASSWORD", 1,
       true},
      {"MailboxForwardChange", kDispMailboxForwardChange, "ttntt",
       "MAILBOX PASSWORD TYPE FWDMAILBOX FWDDOMAIN", 1, true},
      {"MailboxForwardGet", kDispMailboxForwardGet, "tt", "MAILBOX PASSWORD", 4, true},
      {"MailboxLogin", kDispMailboxLogin, "tt", "MAILBOX PASSWORD", 2, true},
      {"MailboxLogout", kDispMailboxLogout, "tn", "MAILBOX COOKIE", 1, true},
      {"MailingListAddMember", kDispMailingListAddMember, "ttt", "LIST MAILBOX DOMAIN", 1, true,
       "no mailing list of that name, or the member could not be added (the trace log says which)"},
      {"MailingListRemoveMember", kDispMailingListRemoveMember, "ttt", "LIST MAILBOX DOMAIN", 1, true,
       "the member could not be removed: no mailing list of that name, or the address is not a member"},
      {"SyncWindowsMailboxes", kDispSyncWindowsMailboxes, "w", "[confirm]", 0, false},
      {"LaunchDialing", kDispLaunchDialing, "", "", 0, false},
  };
  return members;
}

// Linear, case-insensitive search. The length check comes first because strncasecmp compares only
// name.size() characters: without it "ver" would match Version.
const ServerSiteMember* FindServerSiteMember(std::string_view name) {
  for (const ServerSiteMember& member : ServerSiteMembers()) {
    if (name.size() == std::strlen(member.name) && strncasecmp(name.data(), member.name, name.size()) == 0)
      return &member;
  }
  return nullptr;
}

size_t CommandLineArgCount(const ServerSiteMember& member) {
  size_t count = 0;
  // Every kind but 'o' is typed on the command line, so "ttntt" gives 5 and MbAdd's "o" gives 0.
  for (const char* k = member.kinds; *k; ++k) count += *k != 'o';
  return count;
}

size_t RequiredArgCount(const ServerSiteMember& member) {
  size_t count = 0;
  // This also drops the optional 'w', so SyncWindowsMailboxes needs 0 arguments and accepts at
  // most 1.
  for (const char* k = member.kinds; *k; ++k) count += *k != 'o' && *k != 'w';
  return count;
}

namespace {

// A number from -2^31 to 2^32 - 1 in decimal or 0x hexadecimal; values above 2^31 - 1 travel unsigned.
bool ParseNumber(const std::string& text, ComValue& value) {
  // Empty texts and texts over 32 characters are refused before parsing.
  if (text.empty() || text.size() > 32) return false;
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 0);
  // Rejects overflow reported through errno, a text with no digits, trailing characters such as
  // "12x", and values outside the range from INT32_MIN to UINT32_MAX.
  if (errno != 0 || end == text.c_str() || *end != '\0' || n < INT32_MIN || n > UINT32_MAX) return false;
  // "-1" travels as Int32 -1, while "0xFFFFFFFF" is 4294967295, above INT32_MAX, so it travels as
  // UInt32.
  value = n > INT32_MAX ? ComValue::UInt(uint32_t(n)) : ComValue::Int(int32_t(n));
  return true;
}

std::string HexResult(HRESULT hr) {
  char text[16];
  // The cast to unsigned makes a failure code print as eight hex digits with its high bit set, not
  // with a minus sign.
  std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(hr));
  return text;
}

std::string OutputLine(const std::optional<ComValue>& slot) {
  // An unwritten slot becomes an empty line, and so does a value of any type other than Int32,
  // UInt32 and Text.
  if (!slot) return std::string();
  switch (slot->type) {
    case ComType::Int32: return std::to_string(slot->AsInt());
    case ComType::UInt32: return std::to_string(slot->number);
    case ComType::Text: return slot->text;
    default: return std::string();
  }
}

}  // namespace

bool MemberArgsFromText(const ServerSiteMember& member, const std::vector<std::string>& texts, ComArgs& in,
                        std::string& error) {
  in.clear();
  const size_t wanted = CommandLineArgCount(member);
  const size_t required = RequiredArgCount(member);
  // SyncWindowsMailboxes given two texts gets "SyncWindowsMailboxes takes 0 or 1 argument
  // ([confirm])". MbAdd given one text gets "MbAdd takes 0 arguments", with no name list.
  if (texts.size() > wanted || texts.size() < required) {
    const std::string count = required == wanted ? std::to_string(wanted)
                                                 : std::to_string(required) + " or " + std::to_string(wanted);
    error = std::string(member.name) + " takes " + count + " argument" + (wanted == 1 ? "" : "s") +
            (wanted ? std::string(" (") + member.argNames + ")" : std::string());
    return false;
  }
  size_t next = 0;
  for (const char* k = member.kinds; *k; ++k) {
    // An 'o' argument uses up no text and is sent as a ComValue with no value, which keeps the
    // later arguments at their positions.
    if (*k == 'o') {
      in.push_back(ComValue{});
      continue;
    }
    // The count check has already ensured that every required text is present. In this table, the
    // texts run out here only where a trailing 'w' was left out, and that argument is then not
    // sent.
    if (next == texts.size()) break;  // an argument that may be left out
    const std::string& text = texts[next++];
    if (*k == 't' || *k == 'w') {
      in.push_back(ComValue::Str(text));
      continue;
    }
    ComValue value;
    // An 'n' argument must parse as a number. The first bad one returns false with in only partly
    // filled.
    if (!ParseNumber(text, value)) {
      error = "'" + text + "' is not a number";
      return false;
    }
    in.push_back(value);
  }
  return true;
}

MemberCallResult CallServerSiteMember(ComProxy& proxy, const ServerSiteMember& member, const ComArgs& in) {
  MemberCallResult result;
  // Sized to member.outs; this is the number of slots sent with the call.
  ComOuts out(member.outs);
  result.hr = proxy.Invoke(member.dispId, in, out);
  // On a failed HRESULT no lines are produced, and failure names the member and the HRESULT in
  // hex.
  if (Failed(result.hr)) {
    result.failure = std::string(member.name) + " failed (" + HexResult(result.hr) + ")";
    return result;
  }
  for (size_t i = 0; i < member.outs; ++i) result.lines.push_back(OutputLine(out[i]));
  // A member whose last out is its result code fails when that slot is unwritten or non-zero, and
  // its lines stay filled. MailingListAddMember answering 1 gives "MailingListAddMember answered
  // 1: no mailing list of that name, ...", while MailboxLogin answering 1 gives only "MailboxLogin
  // answered 1".
  if (member.lastIsResult && member.outs > 0) {
    const std::optional<ComValue>& last = out[member.outs - 1];
    if (!last || last->number != 0) {
      result.failure = std::string(member.name) + " answered " + (last ? OutputLine(last) : std::string("nothing"));
      if (last && last->number == 1 && member.resultOne) result.failure += ": " + std::string(member.resultOne);
    }
  }
  return result;
}
