// qadmin's IP filter, classified-domain and header-rule commands.
#include <arpa/inet.h>
#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "Brondel/client/ServerStub.h"
#include "DomainNameArchive.h"
#include "NameResolve.h"
#include "WideText.h"
#include "Ostrel/shared/IPFilterList.h"
#include "ProgramOptions.h"
#include "QadminCommand.h"

namespace qadmin {
namespace {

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


// Index order matches the four lists passed to GetIPFilterLists and SetIPFilterLists.
const char* const kListNames[4] = {"POP3Filter", "ClassAFilter", "ClassBFilter", "ClassDFilter"};
// The header-rule selector the console lists as "ALL": the site tests it against no field.
constexpr uint8_t kSelectorAll = 4;

int IpListsGet(Context& c) {
  // The get commands refuse any word after the command name.
  if (c.args.size() != 1) return Fail(kUsageError, "iplists-get takes no argument");
  ServerStub& stub = c.stub;
  IPFilterList lists[4];
  if (stub.GetIPFilterLists(lists[0], lists[1], lists[2], lists[3]) < 0) return Lost("iplists-get");
  for (int i = 0; i < 4; ++i) {
    std::printf("%s exclude=%d", kListNames[i], lists[i].Exclude() ? 1 : 0);
    for (const IPRange& r : lists[i].Ranges()) {
      std::printf(" %s", Dotted(r.first).c_str());
      if (r.span) std::printf("-%s", Dotted(r.first + r.span).c_str());
    }
    std::printf("\n");
  }
  return kDone;
}

int IpListsSet(Context& c) {
  ServerStub& stub = c.stub;
  const std::vector<std::string>& args = c.args;
  if (args.size() < 2) return Fail(kUsageError, "iplists-set: a list name is needed");
  int which = -1;
  for (int i = 0; i < 4; ++i) {
    // The list name compares without regard to case.
    if (strcasecmp(args[1].c_str(), kListNames[i]) == 0) which = i;
  }
  if (which < 0) return Fail(kUsageError, "iplists-set: unknown list " + args[1]);
  IPFilterList replacement;
  replacement.SetExclude(false);
  // --exclude is the only option and has no value; it may stand anywhere among the ranges, and a
  // help word is refused as an unknown argument.
  static constexpr ProgramOption kOptions[] = {{"--exclude", ""}};
  // i is advanced in the body, at args[i++] for an address word, so the for header has no
  // increment.
  for (size_t i = 2; i < args.size();) {
    // given keeps the word as it was before ReadOptionWord is called, for the error message below.
    const std::string& given = args[i];
    const OptionWord option = ReadOptionWord(args, i, kOptions);
    if (option.kind == OptionWord::kOption) {
      replacement.SetExclude(true);
      continue;
    }
    if (option.kind == OptionWord::kHelp) return Fail(kUsageError, "iplists-set: unknown argument " + given);
    if (option.kind != OptionWord::kArgument) return Fail(kUsageError, "iplists-set: " + option.why);
    const std::string& word = args[i++];
    // FIRST-LAST splits at the first dash; a lone address becomes a range of one, from itself to
    // itself.
    const size_t dash = word.find('-');
    uint32_t first = 0, last = 0;
    if (!ParseAddress(word.substr(0, dash), first) ||
        (dash != std::string::npos && !ParseAddress(word.substr(dash + 1), last))) {
      return Fail(kUsageError, "iplists-set: bad address range " + word);
    }
    IPRange range;
    range.Set(first, dash == std::string::npos ? first : last);
    replacement.Add(range);
  }
  IPFilterList lists[4];
  // All four lists are fetched and sent back together, so only the named one changes.
  if (stub.GetIPFilterLists(lists[0], lists[1], lists[2], lists[3]) < 0) return Lost("iplists-set");
  lists[which].Assign(replacement);
  // The summary reads, for example, ClassAFilter set: 2 ranges, excluded.
  const size_t ranges = replacement.Ranges().size();
  return Outcome(Took(stub, stub.SetIPFilterLists(lists[0], lists[1], lists[2], lists[3])), "iplists-set",
                 std::string(kListNames[which]) + " set: " + std::to_string(ranges) +
                     (ranges == 1 ? " range" : " ranges") + (replacement.Exclude() ? ", excluded" : ""),
                 kNotSaved);
}

int PrintDomain(const char* name, uint32_t value, void* printed) {
  std::printf("%s=%u\n", name, value);
  // Counts each entry through the context pointer so DomainsGet can tell when the archive was
  // empty.
  ++*static_cast<int*>(printed);
  return 1;
}

int DomainsGet(Context& c) {
  if (c.args.size() != 1) return Fail(kUsageError, "domains-get takes no argument");
  ServerStub& stub = c.stub;
  DomainNameArchive archive;
  if (stub.GetClassifiedDomains(archive) < 0) return Lost("domains-get");
  int printed = 0;
  archive.ForEach(PrintDomain, &printed);
  if (printed == 0) SayEmpty("no classified domains");
  return kDone;
}

int DomainsSet(Context& c) {
  ServerStub& stub = c.stub;
  const std::vector<std::string>& args = c.args;
  DomainNameArchive archive;
  for (size_t i = 1; i < args.size(); ++i) {
    const size_t eq = args[i].find('=');
    char* end = nullptr;
    // Base 0 accepts decimal, 0x hex and octal classes; a missing or empty class, junk after it,
    // an empty domain or a value over UINT32_MAX fails the whole command before anything is sent.
    const unsigned long value =
        eq == std::string::npos ? 0 : std::strtoul(args[i].c_str() + eq + 1, &end, 0);
    if (eq == std::string::npos || eq == 0 || *end != '\0' || end == args[i].c_str() + eq + 1 ||
        value > UINT32_MAX) {
      return Fail(kUsageError, "domains-set: DOMAIN=CLASS expected, not " + args[i]);
    }
    archive.Add(args[i].substr(0, eq).c_str(), static_cast<uint32_t>(value));
  }
  // count is the number of DOMAIN=CLASS words, so a domain given twice counts twice; with none an
  // empty archive is sent and the count is 0.
  const size_t count = args.size() - 1;
  return Outcome(Took(stub, stub.SetClassifiedDomains(archive)), "domains-set",
                 "classified domains set: " + std::to_string(count) + (count == 1 ? " domain" : " domains"),
                 kNotSaved);
}

int RulesGet(Context& c) {
  if (c.args.size() != 1) return Fail(kUsageError, "rules-get takes no argument");
  ServerStub& stub = c.stub;
  std::vector<AdminHeaderRule> rules;
  if (stub.GetHeaderRules(rules) < 0) return Lost("rules-get");
  if (rules.empty()) SayEmpty("no header rules");
  for (const AdminHeaderRule& rule : rules) {
    std::string pattern;
    WideToAnsiString(pattern, rule.pattern.c_str());
    // Each rule prints as SELECTOR:PATTERN, the form rules-set reads back.
    std::printf("%u:%s\n", unsigned(rule.field), pattern.c_str());
  }
  return kDone;
}

int RulesSet(Context& c) {
  ServerStub& stub = c.stub;
  const std::vector<std::string>& args = c.args;
  std::vector<AdminHeaderRule> rules;
  size_t onAll = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    const size_t colon = args[i].find(':');
    // Only the first colon splits: 3:Re: offer gives selector 3 and pattern Re: offer.
    const std::string selector = args[i].substr(0, colon);
    if (colon == std::string::npos || selector.size() != 1 || selector[0] < '0' || selector[0] > '4')
      return Fail(kUsageError, "rules-set: SELECTOR:PATTERN with a selector 0 to 4 expected, not " + args[i]);
    AdminHeaderRule rule;
    rule.field = static_cast<uint8_t>(selector[0] - '0');
    // Rules on selector 4 are kept and only counted, for the summary below.
    if (rule.field == kSelectorAll) ++onAll;
    AnsiToWideString(rule.pattern, args[i].c_str() + colon + 1);
    rules.push_back(std::move(rule));
  }
  // Stored lists may hold rules on selector 4, so they are taken; what they do is said plainly.
  std::string done = "header rules set: " + std::to_string(rules.size()) + (rules.size() == 1 ? " rule" : " rules");
  if (onAll != 0)
    done += " (" + std::to_string(onAll) + " on selector 4, which matches no field: " +
            (onAll == 1 ? "it never refuses" : "they never refuse") + " a message)";
  return Outcome(Took(stub, stub.SetHeaderRules(rules)), "rules-set", done, kNotSaved);
}

// Each get and set pair shares one usage paragraph, held by its get entry; the set entry carries
// empty text.
const Registration kCommands(40, {
    {"iplists-get",
     "  iplists-get | iplists-set LIST [--exclude] [FIRST[-LAST]...]\n"
     "      LIST: POP3Filter, ClassAFilter, ClassBFilter or ClassDFilter\n",
     IpListsGet},
    {"iplists-set", "", IpListsSet},
    {"domains-get", "  domains-get | domains-set [DOMAIN=CLASS...]\n", DomainsGet},
    {"domains-set", "", DomainsSet},
    {"rules-get",
     "  rules-get | rules-set [SELECTOR:PATTERN...]   (header rules, in order; none removes all)\n"
     "      SELECTOR: 0 From, 1 To, 2 CC, 3 Subject; PATTERN: everything after the first colon\n"
     "      (4, \"ALL\" in the console, matches no field: a rule on it is kept but never refuses a message)\n",
     RulesGet},
    {"rules-set", "", RulesSet},
});

}  // namespace
}  // namespace qadmin
