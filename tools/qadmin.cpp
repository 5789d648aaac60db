// qadmin: the administration client on the command line, over the console's ServerStub.
//
//   qadmin [--host H] [--port P] [--key-file F] [--password-file F] COMMAND ...
//
// The administration password comes from --password-file or QUORVEX_ADMIN_PASSWORD, never from the
// command line; the link key from --key-file, else the installation's key file under QUORVEX_ROOT.
// Exit status: 0 done, 1 the server refused, 2 a usage, connection or protocol error.
#include <arpa/inet.h>
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Brondel/client/ServerStub.h"
#include "DomainNameArchive.h"
#include "InstallationKeys.h"
#include "NameResolve.h"
#include "SendToList.h"
#include "UserBase.h"
#include "VirtualHostService.h"
#include "WideText.h"
#include "Ostrel/shared/IPFilterList.h"
#include "Ostrel/shared/VirtualAgentParameters.h"

namespace {

constexpr int kDone = 0;
constexpr int kRefused = 1;
constexpr int kFailed = 2;
// Number of login tries main makes when the connection closes with no reply at all.
constexpr int kConnectAttempts = 10;

const char kUsage[] =
    "usage: qadmin [--host H] [--port P] [--key-file F] [--password-file F] COMMAND ...\n"
    "commands:\n"
    "  mailbox-list\n"
    "  mailbox-add NAME [--fullname TEXT] [--quota BYTES]   (password: QUORVEX_MAILBOX_PASSWORD)\n"
    "  mailbox-delete NAME\n"
    "  mailbox-password NAME                                (password: QUORVEX_MAILBOX_PASSWORD)\n"
    "  mailbox-forward NAME none|forward|copy [ADDRESS]\n"
    "  settings-get\n"
    "  settings-set NAME=VALUE...\n"
    "  admin-password                                       (new: QUORVEX_NEW_ADMIN_PASSWORD)\n"
    "  vhost-list | vhost-add DOMAIN | vhost-delete DOMAIN\n"
    "  jobs-list\n"
    "  iplists-get | iplists-set LIST [--exclude] [FIRST[-LAST]...]\n"
    "      LIST: POP3Filter, ClassAFilter, ClassBFilter or ClassDFilter\n"
    "  domains-get | domains-set [DOMAIN=CLASS...]\n"
    "  rules-get | rules-set [SELECTOR:PATTERN...]   (header rules, in order; none removes all)\n"
    "      SELECTOR: 0 From, 1 To, 2 CC, 3 Subject, 4 all; PATTERN: everything after the first colon\n";

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "2417";
  std::string keyFile;
  std::string passwordFile;
  std::vector<std::string> args;  // command and its arguments
};

// Prints the message to stderr with a qadmin: prefix and hands back the code, so a caller can
// return Fail(...) as its exit status in one line.
int Fail(int code, const std::string& message) {
  std::fprintf(stderr, "qadmin: %s\n", message.c_str());
  return code;
}

// The result of an operation that sends a status.
int Verdict(ServerStub& stub, int rc, const char* what) {
  // A negative rc means the request never completed, which maps to 2; otherwise LastStatus
  // decides, and any nonzero status maps to 1 whatever its value.
  if (rc < 0) return Fail(kFailed, std::string(what) + ": connection to the server lost");
  if (stub.LastStatus() != 0) return Fail(kRefused, std::string(what) + ": refused by the server");
  return kDone;
}

// Used where only a negative rc is checked, as for the list and get requests; no server status is
// read.
int Lost(const char* what) { return Fail(kFailed, std::string(what) + ": connection to the server lost"); }

// An unset variable gives false, but a set and empty one gives true with an empty value, so a
// variable set to nothing passes the checks that use this.
bool Env(const char* name, std::string& value) {
  const char* v = std::getenv(name);
  if (!v) return false;
  value = v;
  return true;
}

// Only the first line of the file is taken, and a trailing carriage return is dropped, so a file
// with CRLF endings gives the same password as one with LF.
bool ReadPasswordFile(const std::string& path, std::string& password) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::getline(in, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return true;
}

std::string Dotted(uint32_t hostOrder) {
  char text[16];
  FormatAddress(hostOrder, text);
  return text;
}

bool ParseAddress(const std::string& text, uint32_t& hostOrder) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  hostOrder = ntohl(a.s_addr);
  return true;
}

// "user@host" split at the last '@'.
bool SplitMailAddress(const std::string& address, std::string& user, std::string& host) {
  const size_t at = address.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == address.size()) return false;
  user = address.substr(0, at);
  host = address.substr(at + 1);
  return true;
}

// ---- settings as text ----

std::string FormatSetting(const ItemFieldDesc& d) {
  // The value is reached through d.storage, whose pointee type depends on d.type; any type not
  // listed prints as empty text.
  switch (d.type) {
    case ItemNumber:
      return std::to_string(*static_cast<int32_t*>(d.storage));
    case ItemText: {
      const char* t = *static_cast<char**>(d.storage);
      return t ? t : "";
    }
    case ItemCipherText: {
      const char* t = *static_cast<char**>(d.storage);
      // A cipher text value is never shown: a non-empty one prints as *** and an empty or null one
      // as nothing.
      return t && *t ? "***" : "";
    }
    case ItemArray16: {
      const uint16_t* a = *static_cast<uint16_t**>(d.storage);
      std::string out;
      // An Array16 block keeps its count in element 0 and the values after it, so {3,25,110,143}
      // prints as 25,110,143; a null block prints as empty.
      for (uint16_t i = 1; a && i <= a[0]; ++i) {
        if (!out.empty()) out += ",";
        out += std::to_string(a[i]);
      }
      return out;
    }
    default:
      return "";
  }
}

// Writes the parsed text into the field that d.storage points at; returns false when the text does
// not fit the field's type, and a number field is then left untouched.
bool ParseSetting(const ItemFieldDesc& d, const std::string& value) {
  switch (d.type) {
    case ItemNumber: {
      char* end = nullptr;
      // Base 0 lets the value be written in decimal, hex (0x1F) or octal (017); the accepted range
      // reaches UINT32_MAX so an unsigned value can be given in full before it is stored in the
      // 32-bit field.
      const long long n = std::strtoll(value.c_str(), &end, 0);
      if (value.empty() || *end != '\0' || n < INT32_MIN || n > UINT32_MAX) return false;
      *static_cast<int32_t*>(d.storage) = static_cast<int32_t>(n);
      return true;
    }
    case ItemText:
    case ItemCipherText: {
      char** field = static_cast<char**>(d.storage);
      // The old text is released with free and the new one made by strdup, so these fields hold
      // malloc'd strings; an empty value leaves the field null rather than an empty string.
      std::free(*field);
      *field = value.empty() ? nullptr : strdup(value.c_str());
      return true;
    }
    case ItemArray16: {
      std::vector<uint16_t> elements;
      size_t pos = 0;
      // Each comma-separated piece must be a whole number from 0 to 65535: 25,110 gives two
      // elements, a trailing comma as in 25, adds nothing, and an empty piece as in 25,,110 fails.
      while (pos < value.size()) {
        size_t comma = value.find(',', pos);
        if (comma == std::string::npos) comma = value.size();
        const std::string piece = value.substr(pos, comma - pos);
        char* end = nullptr;
        const unsigned long n = std::strtoul(piece.c_str(), &end, 0);
        if (piece.empty() || *end != '\0' || n > 0xFFFF) return false;
        elements.push_back(static_cast<uint16_t>(n));
        pos = comma + 1;
      }
      // The count has to fit in element 0, which is a uint16_t.
      if (elements.size() > 0xFFFF) return false;
      uint16_t** field = static_cast<uint16_t**>(d.storage);
      // The old block is released before the new one is built, so a failed malloc leaves the field
      // null and the call returns false.
      std::free(*field);
      *field = nullptr;
      if (!elements.empty()) {
        *field = static_cast<uint16_t*>(std::malloc((elements.size() + 1) * sizeof(uint16_t)));
        if (!*field) return false;
        (*field)[0] = static_cast<uint16_t>(elements.size());
        std::memcpy(*field + 1, elements.data(), elements.size() * sizeof(uint16_t));
      }
      return true;
    }
    default:
      return false;
  }
}

// Field index of a setting name (any case), or -1.
int SettingIndex(VirtualAgentParameters& settings, const std::string& name) {
  // Names compare without regard to case and the first match wins; an ItemCipherBlock field, or
  // one DescribeField cannot describe, counts as unknown, the same fields settings-get leaves out.
  for (int i = 0; i < settings.FieldCount(); ++i) {
    const char* n = settings.FieldName(i);
    ItemFieldDesc d;
    if (n && strcasecmp(n, name.c_str()) == 0 && settings.DescribeField(i, d) &&
        d.type != ItemCipherBlock) {
      return i;
    }
  }
  return -1;
}

// ---- commands ----

int MailboxList(ServerStub& stub) {
  GenericDatabaseItemArray list;
  if (stub.ListMailboxes(list) < 0) return Lost("mailbox-list");
  for (GenericDatabaseItem* item : list) {
    auto* user = static_cast<UserItem*>(item);
    // One tab-separated line per mailbox: name, message count and size limit, where a negative
    // maxSize prints as unlimited.
    const std::string limit = user->maxSize < 0 ? "unlimited" : std::to_string(user->maxSize);
    std::printf("%s\t%d\t%s\n", user->user ? user->user : "", user->messageCount, limit.c_str());
  }
  return kDone;
}

int MailboxAdd(ServerStub& stub, const std::vector<std::string>& args) {
  if (args.size() < 2) return Fail(kFailed, "mailbox-add: a mailbox name is needed");
  SmartRef<UserItem> item(new UserItem());
  item->SetName(args[1].c_str());
  // Options must follow the name; an option given as the last word, with no value after it, falls
  // through to the unknown-argument error.
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--fullname" && i + 1 < args.size()) {
      item->fullName = strdup(args[++i].c_str());
    } else if (args[i] == "--quota" && i + 1 < args.size()) {
      char* end = nullptr;
      const long long q = std::strtoll(args[++i].c_str(), &end, 10);
      // The quota is decimal only and must lie from 0 to INT32_MAX, so the negative maxSize that
      // mailbox-list prints as unlimited cannot be given here.
      if (*end != '\0' || q < 0 || q > INT32_MAX) return Fail(kFailed, "mailbox-add: bad --quota");
      item->maxSize = static_cast<int32_t>(q);
    } else {
      return Fail(kFailed, "mailbox-add: unknown argument " + args[i]);
    }
  }
  // The password is read only after every argument has been checked, so a usage mistake is
  // reported first.
  std::string password;
  if (!Env("QUORVEX_MAILBOX_PASSWORD", password)) {
    return Fail(kFailed, "mailbox-add: set QUORVEX_MAILBOX_PASSWORD to the mailbox's password");
  }
  item->SetPassword(password.c_str());
  // The local copy is wiped as soon as SetPassword has been called, before the request is sent.
  explicit_bzero(password.data(), password.size());
  return Verdict(stub, stub.AddMailbox(item.Get()), "mailbox-add");
}

int MailboxPassword(ServerStub& stub, const std::vector<std::string>& args) {
  if (args.size() != 2) return Fail(kFailed, "mailbox-password: a mailbox name is needed");
  std::string password;
  if (!Env("QUORVEX_MAILBOX_PASSWORD", password)) {
    return Fail(kFailed, "mailbox-password: set QUORVEX_MAILBOX_PASSWORD to the new password");
  }
  const int rc = stub.SetMailboxPassword(args[1].c_str(), password.c_str());
  // The local copy is cleared whether or not the request succeeded, before its result is judged.
  explicit_bzero(password.data(), password.size());
  return Verdict(stub, rc, "mailbox-password");
}

int MailboxForward(ServerStub& stub, const std::vector<std::string>& args) {
  if (args.size() < 3) return Fail(kFailed, "mailbox-forward: NAME none|forward|copy [ADDRESS]");
  // Mode numbers sent to the server: none 0, forward 1, copy 2.
  int32_t mode = 0;
  if (args[2] == "none") {
    mode = 0;
  } else if (args[2] == "forward") {
    mode = 1;
  } else if (args[2] == "copy") {
    mode = 2;
  } else {
    return Fail(kFailed, "mailbox-forward: mode must be none, forward or copy");
  }
  std::string user, host;
  // Forward and copy need exactly one address after the mode; none must have none and sends empty
  // user and host strings.
  if (mode != 0) {
    if (args.size() != 4 || !SplitMailAddress(args[3], user, host)) {
      return Fail(kFailed, "mailbox-forward: an address user@host is needed");
    }
  } else if (args.size() != 3) {
    return Fail(kFailed, "mailbox-forward: no address with mode none");
  }
  return Verdict(stub, stub.SetMailboxForwarding(mode, args[1].c_str(), user.c_str(), host.c_str()),
                 "mailbox-forward");
}

int SettingsGet(ServerStub& stub) {
  SmartRef<VirtualAgentParameters> settings(new VirtualAgentParameters());
  if (stub.GetServerSettings(*settings.Get()) < 0) return Lost("settings-get");
  for (int i = 0; i < settings->FieldCount(); ++i) {
    ItemFieldDesc d;
    // Fields that cannot be described and ItemCipherBlock fields are skipped, the same ones
    // SettingIndex refuses for settings-set.
    if (!settings->DescribeField(i, d) || d.type == ItemCipherBlock) continue;
    std::printf("%s=%s\n", settings->FieldName(i), FormatSetting(d).c_str());
  }
  return kDone;
}

int SettingsSet(ServerStub& stub, const std::vector<std::string>& args) {
  if (args.size() < 2) return Fail(kFailed, "settings-set: NAME=VALUE is needed");
  SmartRef<VirtualAgentParameters> settings(new VirtualAgentParameters());
  // Check every argument before the server is asked anything.
  for (size_t i = 1; i < args.size(); ++i) {
    const size_t eq = args[i].find('=');
    // Names are looked up in the parameter set before it is filled from the server; a word with no
    // '=' or an unknown name stops the command.
    if (eq == std::string::npos || SettingIndex(*settings.Get(), args[i].substr(0, eq)) < 0) {
      return Fail(kFailed, "settings-set: unknown setting in " + args[i]);
    }
  }
  // The current settings are fetched so that every field not named on the command line is sent
  // back as it was.
  if (stub.GetServerSettings(*settings.Get()) < 0) return Lost("settings-set");
  // Words apply in order, so a setting named twice takes its last value; NAME= with nothing after
  // it clears a text field.
  for (size_t i = 1; i < args.size(); ++i) {
    const size_t eq = args[i].find('=');
    ItemFieldDesc d;
    // DescribeField's result is not checked again because the first pass already found this name.
    settings->DescribeField(SettingIndex(*settings.Get(), args[i].substr(0, eq)), d);
    // A bad value returns before SetServerSettings, so nothing at all is sent to the server.
    if (!ParseSetting(d, args[i].substr(eq + 1))) return Fail(kFailed, "settings-set: bad value in " + args[i]);
  }
  return Verdict(stub, stub.SetServerSettings(*settings.Get()), "settings-set");
}

int AdminPassword(ServerStub& stub, const std::string& current) {
  std::string fresh;
  if (!Env("QUORVEX_NEW_ADMIN_PASSWORD", fresh)) {
    return Fail(kFailed, "admin-password: set QUORVEX_NEW_ADMIN_PASSWORD to the new password");
  }
  // current is the password the session logged in with; unlike Verdict, the answer is taken from
  // the return value itself, where a negative value means a lost connection and any positive one a
  // refusal.
  const int rc = stub.ChangeAdminPassword(fresh.c_str(), current.c_str());
  explicit_bzero(fresh.data(), fresh.size());
  if (rc < 0) return Lost("admin-password");
  if (rc != 0) return Fail(kRefused, "admin-password: refused by the server");
  return kDone;
}

int VhostList(ServerStub& stub) {
  GenericDatabaseItemArray list;
  if (stub.ListVirtualHosts(list) < 0) return Lost("vhost-list");
  for (GenericDatabaseItem* item : list) {
    auto* host = static_cast<VirtualHostItem*>(item);
    std::string forward;
    // The forward target prints as user@host only when FWDHOST is set; a null FWDUSER gives @host.
    if (host->FWDHOST) forward = std::string(host->FWDUSER ? host->FWDUSER : "") + "@" + host->FWDHOST;
    // Tab-separated columns: token, host name, flags, forward target.
    std::printf("%d\t%s\t%d\t%s\n", host->HOSTTOKEN, host->HOSTNAME ? host->HOSTNAME : "", host->FLAGS,
                forward.c_str());
  }
  return kDone;
}

int VhostAdd(ServerStub& stub, const std::vector<std::string>& args) {
  if (args.size() != 2) return Fail(kFailed, "vhost-add: a domain is needed");
  SmartRef<VirtualHostItem> item(new VirtualHostItem());
  // HOSTTOKEN is not set here; after a successful AddVirtualHost it is read back from the item and
  // printed.
  item->HOSTNAME = strdup(args[1].c_str());
  const int rc = Verdict(stub, stub.AddVirtualHost(item.Get()), "vhost-add");
  if (rc == kDone) std::printf("%d\n", item->HOSTTOKEN);
  return rc;
}

int VhostDelete(ServerStub& stub, const std::vector<std::string>& args) {
  if (args.size() != 2) return Fail(kFailed, "vhost-delete: a domain is needed");
  GenericDatabaseItemArray list;
  // The delete goes by token, so the list is fetched first to turn the domain into its HOSTTOKEN;
  // names compare without regard to case and the first match is deleted.
  if (stub.ListVirtualHosts(list) < 0) return Lost("vhost-delete");
  for (GenericDatabaseItem* item : list) {
    auto* host = static_cast<VirtualHostItem*>(item);
    if (host->HOSTNAME && strcasecmp(host->HOSTNAME, args[1].c_str()) == 0) {
      return Verdict(stub, stub.DeleteVirtualHost(host->HOSTTOKEN), "vhost-delete");
    }
  }
  // A name with no match exits with 1, the same code as a server refusal, though no delete request
  // was sent.
  return Fail(kRefused, "vhost-delete: no virtual host " + args[1]);
}

int JobsList(ServerStub& stub) {
  GenericDatabaseItemArray list;
  if (stub.ListOutboundJobs(list) < 0) return Lost("jobs-list");
  for (GenericDatabaseItem* item : list) {
    auto* job = static_cast<SendListItem*>(item);
    auto text = [](const char* t) { return t ? t : ""; };
    // The three 32-bit parts of the message id print as one run of 24 hex digits, each padded to
    // eight; columns are job id, message id, sender, recipient.
    std::printf("%d\t%08X%08X%08X\t%s@%s\t%s@%s\n", job->JOBID, uint32_t(job->MSGID1),
                uint32_t(job->MSGID2), uint32_t(job->MSGID3), text(job->FROMUSER), text(job->FROMHOST),
                text(job->TOUSER), text(job->TOHOST));
  }
  return kDone;
}

// The order matches the four arguments of GetIPFilterLists and SetIPFilterLists, so an index here
// picks the same list in those calls.
const char* const kListNames[4] = {"POP3Filter", "ClassAFilter", "ClassBFilter", "ClassDFilter"};

int IpListsGet(ServerStub& stub) {
  IPFilterList lists[4];
  if (stub.GetIPFilterLists(lists[0], lists[1], lists[2], lists[3]) < 0) return Lost("iplists-get");
  for (int i = 0; i < 4; ++i) {
    // One line per list in kListNames order, each led by exclude=1 or exclude=0.
    std::printf("%s exclude=%d", kListNames[i], lists[i].Exclude() ? 1 : 0);
    for (const IPRange& r : lists[i].Ranges()) {
      std::printf(" %s", Dotted(r.first).c_str());
      if (r.span) std::printf("-%s", Dotted(r.first + r.span).c_str());
    }
    std::printf("\n");
  }
  return kDone;
}

int IpListsSet(ServerStub& stub, const std::vector<std::string>& args) {
  if (args.size() < 2) return Fail(kFailed, "iplists-set: a list name is needed");
  int which = -1;
  for (int i = 0; i < 4; ++i) {
    // The list name compares without regard to case.
    if (strcasecmp(args[1].c_str(), kListNames[i]) == 0) which = i;
  }
  if (which < 0) return Fail(kFailed, "iplists-set: unknown list " + args[1]);
  IPFilterList replacement;
  // The new list starts as not excluding; --exclude anywhere among the ranges turns it on, and
  // with no ranges at all the list is set empty.
  replacement.SetExclude(false);
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--exclude") {
      replacement.SetExclude(true);
      continue;
    }
    // A word is FIRST or FIRST-LAST split at the first dash; a lone address becomes a range from
    // itself to itself, and a word starting with a dash fails because the part before it is empty.
    const size_t dash = args[i].find('-');
    uint32_t first = 0, last = 0;
    if (!ParseAddress(args[i].substr(0, dash), first) ||
        (dash != std::string::npos && !ParseAddress(args[i].substr(dash + 1), last))) {
      return Fail(kFailed, "iplists-set: bad address range " + args[i]);
    }
    IPRange range;
    range.Set(first, dash == std::string::npos ? first : last);
    replacement.Add(range);
  }
  // The server takes all four lists at once, so all are fetched after every word has parsed and
  // the three not named go back unchanged.
  IPFilterList lists[4];
  if (stub.GetIPFilterLists(lists[0], lists[1], lists[2], lists[3]) < 0) return Lost("iplists-set");
  lists[which].Assign(replacement);
  return Verdict(stub, stub.SetIPFilterLists(lists[0], lists[1], lists[2], lists[3]), "iplists-set");
}

// Callback for DomainNameArchive::ForEach that prints one NAME=CLASS line; its context pointer is
// not used.
int PrintDomain(const char* name, uint32_t value, void*) {
  std::printf("%s=%u\n", name, value);
  return 1;
}

int DomainsGet(ServerStub& stub) {
  DomainNameArchive archive;
  if (stub.GetClassifiedDomains(archive) < 0) return Lost("domains-get");
  archive.ForEach(PrintDomain, nullptr);
  return kDone;
}

int DomainsSet(ServerStub& stub, const std::vector<std::string>& args) {
  DomainNameArchive archive;
  for (size_t i = 1; i < args.size(); ++i) {
    const size_t eq = args[i].find('=');
    char* end = nullptr;
    // CLASS is read with base 0, so decimal, 0x hex and octal are accepted; an empty class, junk
    // after it, an empty domain or a value above UINT32_MAX fails the whole command before
    // anything is sent.
    const unsigned long value =
        eq == std::string::npos ? 0 : std::strtoul(args[i].c_str() + eq + 1, &end, 0);
    if (eq == std::string::npos || eq == 0 || *end != '\0' || end == args[i].c_str() + eq + 1 ||
        value > UINT32_MAX) {
      return Fail(kFailed, "domains-set: DOMAIN=CLASS expected, not " + args[i]);
    }
    archive.Add(args[i].substr(0, eq).c_str(), static_cast<uint32_t>(value));
  }
  // With no DOMAIN=CLASS words an empty archive is sent.
  return Verdict(stub, stub.SetClassifiedDomains(archive), "domains-set");
}

int RulesGet(ServerStub& stub) {
  std::vector<AdminHeaderRule> rules;
  if (stub.GetHeaderRules(rules) < 0) return Lost("rules-get");
  for (const AdminHeaderRule& rule : rules) {
    std::string pattern;
    WideToAnsiString(pattern, rule.pattern.c_str());
    // Each rule prints as SELECTOR:PATTERN, the form rules-set reads, with the wide pattern turned
    // back to narrow text.
    std::printf("%u:%s\n", unsigned(rule.field), pattern.c_str());
  }
  return kDone;
}

int RulesSet(ServerStub& stub, const std::vector<std::string>& args) {
  std::vector<AdminHeaderRule> rules;
  for (size_t i = 1; i < args.size(); ++i) {
    // Only the first colon splits, so the pattern may hold colons: 3:Re: offer gives selector 3
    // and pattern Re: offer.
    const size_t colon = args[i].find(':');
    const std::string selector = args[i].substr(0, colon);
    // The selector must be a single digit from 0 to 4, so 03 or 5 is refused.
    if (colon == std::string::npos || selector.size() != 1 || selector[0] < '0' || selector[0] > '4')
      return Fail(kFailed, "rules-set: SELECTOR:PATTERN with a selector 0 to 4 expected, not " + args[i]);
    AdminHeaderRule rule;
    rule.field = static_cast<uint8_t>(selector[0] - '0');
    AnsiToWideString(rule.pattern, args[i].c_str() + colon + 1);
    rules.push_back(std::move(rule));
  }
  // Rules go in the order given; with no rule words an empty list is sent, which the usage text
  // describes as removing all rules.
  return Verdict(stub, stub.SetHeaderRules(rules), "rules-set");
}

int RunCommand(ServerStub& stub, const std::vector<std::string>& args, const std::string& password) {
  // args[0] is the command name, already checked by KnownCommand in main; the login password
  // reaches only admin-password, as the current password.
  const std::string& c = args[0];
  if (c == "mailbox-list") return MailboxList(stub);
  if (c == "mailbox-add") return MailboxAdd(stub, args);
  if (c == "mailbox-delete") {
    if (args.size() != 2) return Fail(kFailed, "mailbox-delete: a mailbox name is needed");
    return Verdict(stub, stub.DeleteMailbox(args[1].c_str()), "mailbox-delete");
  }
  if (c == "mailbox-password") return MailboxPassword(stub, args);
  if (c == "mailbox-forward") return MailboxForward(stub, args);
  if (c == "settings-get") return SettingsGet(stub);
  if (c == "settings-set") return SettingsSet(stub, args);
  if (c == "admin-password") return AdminPassword(stub, password);
  if (c == "vhost-list") return VhostList(stub);
  if (c == "vhost-add") return VhostAdd(stub, args);
  if (c == "vhost-delete") return VhostDelete(stub, args);
  if (c == "jobs-list") return JobsList(stub);
  if (c == "iplists-get") return IpListsGet(stub);
  if (c == "iplists-set") return IpListsSet(stub, args);
  if (c == "domains-get") return DomainsGet(stub);
  if (c == "domains-set") return DomainsSet(stub, args);
  if (c == "rules-get") return RulesGet(stub);
  if (c == "rules-set") return RulesSet(stub, args);
  // Reached only for a name that KnownCommand accepts but nothing above dispatches, so the two
  // lists must be kept in step.
  return Fail(kFailed, "unknown command " + c + "\n" + kUsage);
}

// main calls this before any password or key is read, so a mistyped command fails without opening
// a connection.
bool KnownCommand(const std::string& c) {
  static const char* const kCommands[] = {
      "mailbox-list", "mailbox-add", "mailbox-delete", "mailbox-password", "mailbox-forward",
      "settings-get", "settings-set", "admin-password", "vhost-list", "vhost-add", "vhost-delete",
      "jobs-list", "iplists-get", "iplists-set", "domains-get", "domains-set", "rules-get", "rules-set"};
  for (const char* k : kCommands) {
    if (c == k) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int i = 1;
  // Options are read until the first word not starting with --; that word and all after it form
  // the command, so options must come first and -h is the only single-dash word taken as an
  // option.
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next word as the option's value and moves i past it; at the end of argv it returns
    // false.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (a == "--host") {
      if (!value(o.host)) return Fail(kFailed, "--host needs a value");
    } else if (a == "--port") {
      if (!value(o.port)) return Fail(kFailed, "--port needs a value");
    } else if (a == "--key-file") {
      if (!value(o.keyFile)) return Fail(kFailed, "--key-file needs a value");
    } else if (a == "--password-file") {
      if (!value(o.passwordFile)) return Fail(kFailed, "--password-file needs a value");
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return kDone;
    } else if (a.rfind("--", 0) == 0) {
      return Fail(kFailed, "unknown option " + a + "\n" + kUsage);
    } else {
      break;
    }
  }
  for (; i < argc; ++i) o.args.emplace_back(argv[i]);
  if (o.args.empty()) return Fail(kFailed, std::string("no command\n") + kUsage);
  if (!KnownCommand(o.args[0])) return Fail(kFailed, "unknown command " + o.args[0] + "\n" + kUsage);

  std::string password;
  // --password-file wins over QUORVEX_ADMIN_PASSWORD, and the environment is not read when the
  // file is given.
  if (!o.passwordFile.empty()) {
    if (!ReadPasswordFile(o.passwordFile, password)) return Fail(kFailed, "cannot read " + o.passwordFile);
  } else if (!Env("QUORVEX_ADMIN_PASSWORD", password)) {
    return Fail(kFailed, "no administration password: use --password-file or QUORVEX_ADMIN_PASSWORD");
  }

  // ReadAdministrationLinkKey fills this buffer and reports failure with a nonzero return and its
  // message in error.
  uint8_t key[kInstallationKeySize] = {};
  std::string error;
  const std::string keyFile = o.keyFile.empty() ? InstallationKeyFilePath() : o.keyFile;
  if (ReadAdministrationLinkKey(keyFile, key, &error) != 0) return Fail(kFailed, error);

  ServerStub stub(key);
  // The key is cleared from the stack right after the stub is built from it.
  explicit_bzero(key, sizeof key);
  stub.SetVersionMismatchHandler([] {
    std::fprintf(stderr, "qadmin: Remote server is running a different version from expected.\n");
  });
  const std::string address = o.host + ":" + o.port;
  // The site serves one administration session at a time and closes a second connection without
  // a word; one that ended just now may still hold the place for a moment, so try a few times.
  int connected = -1;
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    connected = stub.Connect(address.c_str(), password.c_str());
    // The loop stops once the login succeeds or the server has answered with a version or a
    // status; only a connection that ended with neither is tried again, with 100 ms after each
    // failure, about one second over all tries.
    if (connected == 0 || stub.ServerVersion() != 0 || stub.LastStatus() != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (connected != 0) {
    // A version mismatch returns 2 without a message of its own at this point.
    if (connected == ServerStub::kVersionMismatch) return kFailed;
    // A status means the server answered the login: status 2 is reported as a wrong password, any
    // other as a plain refusal, both with exit code 1.
    if (stub.LastStatus() != 0) {
      return Fail(kRefused, stub.LastStatus() == 2 ? "login refused: wrong password"
                                                   : "login refused by the server");
    }
    // A version but no status means the server got as far as sending its version before the
    // connection closed.
    if (stub.ServerVersion() != 0) {
      return Fail(kFailed, "the server closed the connection at the login (is the link key right?)");
    }
    return Fail(kFailed, "cannot reach the administration port " + address +
                             " (or another administration session is open)");
  }
  // The password is wiped and the session ended and closed whatever the command returned, and that
  // result is the exit status.
  const int rc = RunCommand(stub, o.args, password);
  explicit_bzero(password.data(), password.size());
  stub.EndSession();
  stub.Close();
  return rc;
}
