// qadmin's settings commands and the administration password.
#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Brondel/client/ServerStub.h"
#include "Ostrel/shared/VirtualAgentParameters.h"
#include "QadminCommand.h"

namespace qadmin {
namespace {

// ---- settings as text ----

std::string FormatSetting(const ItemFieldDesc& d) {
  // Renders one field for settings-get and for the sent-versus-stored comparison in settings-set.
  // Types not handled here give an empty string.
  switch (d.type) {
    case ItemNumber:
      // A number prints as signed decimal, so a field holding 0xFFFFFFFF shows -1.
      return std::to_string(*static_cast<int32_t*>(d.storage));
    case ItemText: {
      const char* t = *static_cast<char**>(d.storage);
      return t ? t : "";
    }
    case ItemCipherText: {
      const char* t = *static_cast<char**>(d.storage);
      // A secret prints as *** when set and as nothing when null or empty, so settings-get never
      // reveals it.
      return t && *t ? "***" : "";
    }
    case ItemArray16: {
      // The array is length-prefixed: a[0] is the count and a[1] to a[count] are the elements.
      // Example: {3, 25, 110, 143} prints "25,110,143". A null array prints empty.
      const uint16_t* a = *static_cast<uint16_t**>(d.storage);
      std::string out;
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

// Writes the parsed value straight into the field that d.storage points to. It returns false when
// the text does not fit the type.
bool ParseSetting(const ItemFieldDesc& d, const std::string& value) {
  switch (d.type) {
    case ItemNumber: {
      char* end = nullptr;
      // The range spans signed and unsigned 32 bits together: "0x10" gives 16, and "4294967295" is
      // stored as -1.
      const long long n = std::strtoll(value.c_str(), &end, 0);
      if (value.empty() || *end != '\0' || n < INT32_MIN || n > UINT32_MAX) return false;
      *static_cast<int32_t*>(d.storage) = static_cast<int32_t>(n);
      return true;
    }
    case ItemText:
    case ItemCipherText: {
      char** field = static_cast<char**>(d.storage);
      std::free(*field);
      *field = value.empty() ? nullptr : strdup(value.c_str());
      return true;
    }
    case ItemArray16: {
      std::vector<uint16_t> elements;
      size_t pos = 0;
      // Splits at commas. An empty piece fails, as in "25,,110", but a trailing comma simply ends
      // the loop, so "25," gives one element.
      while (pos < value.size()) {
        size_t comma = value.find(',', pos);
        if (comma == std::string::npos) comma = value.size();
        const std::string piece = value.substr(pos, comma - pos);
        char* end = nullptr;
        // strtoul negates a leading '-', so "-1" comes out huge and fails the 0xFFFF test.
        const unsigned long n = std::strtoul(piece.c_str(), &end, 0);
        if (piece.empty() || *end != '\0' || n > 0xFFFF) return false;
        elements.push_back(static_cast<uint16_t>(n));
        pos = comma + 1;
      }
      // The count must fit the uint16_t prefix.
      if (elements.size() > 0xFFFF) return false;
      uint16_t** field = static_cast<uint16_t**>(d.storage);
      // The old array is freed before the new one is built, and an empty value leaves the field
      // null.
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
  // Cipher blocks are skipped here as in settings-get, so settings-set accepts only names that
  // settings-get shows. The first name matching in any case wins.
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

int SettingsGet(Context& c) {
  if (c.args.size() != 1) return Fail(kUsageError, "settings-get takes no argument");
  ServerStub& stub = c.stub;
  SmartRef<VirtualAgentParameters> settings(new VirtualAgentParameters());
  // Only a lost link is checked. Fields print in field order, one NAME=VALUE per line.
  if (stub.GetServerSettings(*settings.Get()) < 0) return Lost("settings-get");
  for (int i = 0; i < settings->FieldCount(); ++i) {
    ItemFieldDesc d;
    if (!settings->DescribeField(i, d) || d.type == ItemCipherBlock) continue;
    std::printf("%s=%s\n", settings->FieldName(i), FormatSetting(d).c_str());
  }
  return kDone;
}

// True for null, empty, or only spaces and tabs.
bool IsBlankText(const char* t) { return !t || t[strspn(t, " \t")] == '\0'; }

int SettingsSet(Context& c) {
  ServerStub& stub = c.stub;
  const std::vector<std::string>& args = c.args;
  if (args.size() < 2) return Fail(kUsageError, "settings-set: NAME=VALUE is needed");
  SmartRef<VirtualAgentParameters> settings(new VirtualAgentParameters());
  // Check every argument before the server is asked anything.
  std::vector<int> fields;
  // Names are resolved against a fresh object before any exchange, and the indices are later used
  // on the fetched settings.
  for (size_t i = 1; i < args.size(); ++i) {
    const size_t eq = args[i].find('=');
    if (eq == std::string::npos) return Fail(kUsageError, "settings-set: NAME=VALUE expected, not " + args[i]);
    const int field = SettingIndex(*settings.Get(), args[i].substr(0, eq));
    if (field < 0) return Fail(kUsageError, "settings-set: unknown setting in " + args[i]);
    fields.push_back(field);
  }
  // The current settings are fetched so that every field not named keeps its stored value when the
  // whole set is sent back.
  if (stub.GetServerSettings(*settings.Get()) < 0) return Lost("settings-set");
  bool postmasterFlagGiven = false;
  // Values apply in argument order, so a name given twice keeps its last value. fields[i - 1]
  // pairs with args[i] because args[0] is the command.
  for (size_t i = 1; i < args.size(); ++i) {
    ItemFieldDesc d;
    settings->DescribeField(fields[i - 1], d);
    if (!ParseSetting(d, args[i].substr(args[i].find('=') + 1)))
      return Fail(kUsageError, "settings-set: bad value in " + args[i]);
    // The field is recognised by its storage address, so PostMasterFlag counts under any spelling
    // of its name.
    postmasterFlagGiven = postmasterFlagGiven || d.storage == &settings->PostMasterFlag;
  }
  // The site drops the postmaster's bits while it has no postmaster address: refuse rather than
  // report a change that would not be kept.
  if (postmasterFlagGiven && settings->PostMasterFlag != 0 &&
      (IsBlankText(settings->PostMasterUser) || IsBlankText(settings->PostMasterHost))) {
    // Reached when the final values, after this command's own changes, leave a non-zero flag with
    // a blank user or host.
    return Fail(kRefused, "settings-set: refused: PostMasterFlag " + std::to_string(settings->PostMasterFlag) +
                              " needs a postmaster address: set PostMasterUser and PostMasterHost (in this "
                              "command or before)");
  }
  // What was sent, to tell the values the site changed (ranges, lower case) from those it kept.
  std::vector<std::string> sent;
  // Formatted after parsing, so sent[i] is the value sent in display form, e.g. 0x10 as 16.
  for (int field : fields) {
    ItemFieldDesc d;
    settings->DescribeField(field, d);
    sent.push_back(FormatSetting(d));
  }
  // Outcome is reached only on failure, so its empty success line is never printed. A refusal
  // gives kNotSaved as the reason.
  if (const Answer sent = Took(stub, stub.SetServerSettings(*settings.Get())); sent.rc < 0 || sent.status != 0)
    return Outcome(sent, "settings-set", "", kNotSaved);
  // A fresh object is read back so the line reports what the site stored.
  SmartRef<VirtualAgentParameters> stored(new VirtualAgentParameters());
  if (stub.GetServerSettings(*stored.Get()) < 0) return Lost("settings-set");
  std::string line = "settings set:";
  for (size_t i = 0; i < fields.size(); ++i) {
    ItemFieldDesc d;
    stored->DescribeField(fields[i], d);
    const std::string value = FormatSetting(d);
    // Names come from the field table, so the line shows the table's spelling whatever case was
    // typed.
    line += std::string(i ? ", " : " ") + stored->FieldName(fields[i]) + "=" + value;
    // Example: if POP3FetchDuration=1 is sent and 3 is read back, the line reads
    // "POP3FetchDuration=3 (given 1; the site keeps 3)".
    if (value != sent[i]) line += " (given " + sent[i] + "; the site keeps " + value + ")";
  }
  return Done(line);
}

int AdminPassword(Context& c) {
  ServerStub& stub = c.stub;
  // The current password is the one this session logged in with, sent together with the new one.
  const std::string& current = c.password;
  std::string fresh;
  if (!Env("QUORVEX_NEW_ADMIN_PASSWORD", fresh)) {
    return Fail(kUsageError, "admin-password: set QUORVEX_NEW_ADMIN_PASSWORD to the new password");
  }
  // The call's return value is the verdict here: negative means lost and non-zero means refused.
  // LastStatus is not consulted.
  const int rc = stub.ChangeAdminPassword(fresh.c_str(), current.c_str());
  explicit_bzero(fresh.data(), fresh.size());
  if (rc < 0) return Lost("admin-password");
  if (rc != 0) return Fail(kRefused, "admin-password: refused by the server");
  return Done("administration password changed");
}

// Every setting of settings-get and settings-set: its meaning and range (the site corrects a value
// out of range as the range says). The last ones are kept and exchanged but take no effect.
struct SettingHelp {
  const char* name;
  const char* text;
};
// SettingsHelp prints these entries in this table's order, not in settings-get's field order.
const SettingHelp kSettingsHelp[] = {
    {"PostMasterUser", "local part of the postmaster address (notices, mail to unknown names)"},
    {"PostMasterHost", "host of the postmaster address"},
    {"PostMasterFlag", "bits: 1 mail to unknown local names goes to the postmaster, 2 the postmaster hears of "
                       "missing documents, 4 of POP3 robot errors, 8 of external module errors"},
    {"POP3FetchDuration", "minutes between POP3 robot runs, 3 to 10080 (60)"},
    {"IssueRate", "5 to 1000 (200): parallel delivery and robot sessions are IssueRate x 80 / 1000, at least 1"},
    {"TraceLogLevel", "trace levels, bits: 1 fatal, 2 error, 4 warning, 8 information, 16 detail (-1 all)"},
    {"TraceClass", "trace classes, bits: 1 general, 2 SMTP server, 4 POP3 server, 8 SMTP delivery, 16 POP3 robot, "
                   "64 dial-up sender, 128 dial-up, 256 external modules (-1 all)"},
    {"EnableTraceLog", "1 the trace log file is written, 0 not"},
    {"OperatingMode", "0 delivery by MX lookup, 1 dial-up, 2 through the smart host OutgoingSMTP"},
    {"MAXSendRetry", "tries per outgoing message and recipient, 1 to 2880 (288)"},
    {"MaxMailSize", "largest message accepted in bytes, 1024 or more; -1 (or below 1024) no limit; a larger "
                    "message is refused at the end of DATA with 552"},
    {"MaxExpiryDay", "days stored mail is kept, 1 to 729; -1 (or 0) for ever"},
    {"TCPTimeOut", "idle time-out of every session in ms, 60000 to 3600000 (600000)"},
    {"DomainName", "the site's mail domain (blank: localhost)"},
    {"SystemFlags", "bits (0xC91): 0x1 a mailbox password change may change the system account's password, "
                    "0x4 secret copies to SecretCCmailbox, 0x10 system accounts authenticate accounts marked so, "
                    "0x20 given inverted to POP3 robot sessions, 0x80 check local mailbox space, 0x100 ask "
                    "DNSAddress for MX lookups, 0x200 dial or download at start, 0x800 synchronise mailboxes "
                    "with system accounts, 0x1000 AUTH at the smart host, 0x2000 leave out members of the "
                    "group NOMAILBOX, 0x4000 no bounces to mailboxes of other sites; 0x2, 0x8, 0x40 and 0x400 "
                    "are kept but take no effect"},
    {"SecretCCmailbox", "local mailbox that gets a secret copy of all mail (with SystemFlags 0x4)"},
    {"OutgoingSMTP", "smart host (OperatingMode 2) or upstream server of a dial-up site"},
    {"OutgoingSMTPPort", "port of OutgoingSMTP (0 is 25)"},
    {"ServerMaxConnections", "sessions per SMTP or POP3 listener, 1 to 257 (257)"},
    {"DNSAddress", "DNS server for MX lookups as a number (IPv4 in host order); -1 the system's"},
    {"DialupDuration", "minutes between dial-ups, 0 to 10080; 0 dials every minute"},
    {"DialupEntry", "dial-up connection to use"},
    {"DialupUser", "dial-up user name"},
    {"DialupDomain", "dial-up domain"},
    {"DialupPassword", "dial-up password (shown as ***)"},
    {"DialupWorkingHour", "bits 0 to 23: hours in which dialing is allowed; top bit: dial at the DialupAt times"},
    {"DialupFailedRetry", "dialing retries after a failed dial (0 none)"},
    {"DialupFailedWait", "seconds between dialing retries, 0 to 86400 (0 retries at once)"},
    {"DialupAt", "dialing times, minutes of the day separated by commas"},
    {"MaxTranscationError", "protocol errors allowed per SMTP session, 20 to 32767 (40)"},
    {"ReSendInterval", "minutes between tries of outgoing mail, 3 to 2880 (10)"},
    {"RemoveAttachmentFilter", "attachment names removed at receipt, patterns separated by ';'"},
    {"ScanVirusFilter", "attachment names scanned for viruses, patterns separated by ';'"},
    {"TrustDomains", "the four connection-class policies, classes 0 to 3: 32 numbers separated by commas"},
    {"BouncedAttachmentThreshold", "bytes up to which a failure notice carries the whole failed message"},
    {"ScanOnlineThreshold", "bytes up to which attachments are removed and scanned at receipt (32768)"},
    {"DocumentOwner", "mailbox allowed to store documents"},
    {"VirusScannerPlugInType", "antivirus plug-in: 0 none, 1 Tolvenn, 2 Varnholt, 3 Quessal, 4 Drumlev"},
    {"VirusScannerPath", "path of the scanner program (blank: no plug-in)"},
    {"RBLType", "DNS blocklist in use: 0 none, n the n-th"},
    {"AutoSyncMailboxesPeriod", "hours between synchronisations with the system accounts, 1 to 48 (1)"},
    {"DiskFreespaceRatio", "free-space low-water mark of the mail disk in 1/100 percent, 100 to 9800 (500)"},
    {"LoginDomain", "machine or domain whose accounts authenticate mail users"},
    {"AvailLoginDomain", "what LoginDomain may name (set by the site)"},
    {"SmartHostUsername", "AUTH user name at the smart host (with SystemFlags 0x1000)"},
    {"SmartHostPassword", "AUTH password at the smart host (shown as ***)"},
    {"SenderRecvTest", "kept and exchanged; takes no effect"},
    {"MaxReceiver", "kept and exchanged, 1 to 1024; takes no effect"},
    {"DefaultCharset", "kept and exchanged; takes no effect"},
};

// Order 20 places these lines before the robot (60) and module (70) lines in the usage text.
const Registration kCommands(20, {
    {"settings-get", "  settings-get\n", SettingsGet},
    {"settings-set", "  settings-set NAME=VALUE...\n", SettingsSet},
    {"admin-password", "  admin-password                                       (new: QUORVEX_NEW_ADMIN_PASSWORD)\n", AdminPassword},
});

}  // namespace

// Defined outside the anonymous namespace because the header declares it for --help.
std::string SettingsHelp() {
  std::string text = "\nsettings (settings-get, settings-set NAME=VALUE; names in any case; a number may be "
                     "given as 0x...):\n";
  for (const SettingHelp& h : kSettingsHelp) text += std::string("  ") + h.name + "\n      " + h.text + "\n";
  text += "stored and exchanged, but taking no effect in the engine: SenderRecvTest, MaxReceiver, "
          "DefaultCharset, SystemFlags 0x2, 0x8, 0x40, 0x400\n";
  return text;
}

}  // namespace qadmin
