// qadmin's external-module commands: list, add, delete and change the programs run for mail to
// chosen local names.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Brondel/client/ServerStub.h"
#include "ExtModuleBase.h"
#include "NamedEntry.h"
#include "QadminCommand.h"

namespace qadmin {
namespace {

// Turns a null text field into an empty string, so printf never gets a null pointer for %s.
const char* Shown(const char* text) { return text ? text : ""; }

// Replaces a text field of the item.
void SetText(char*& field, const std::string& value) {
  // The item owns its text fields as malloc'd strings. The old one is freed first. An empty value
  // leaves the field null rather than an empty string, which Shown later prints as nothing.
  std::free(field);
  field = value.empty() ? nullptr : strdup(value.c_str());
}

// Accepts decimal, 0x hexadecimal or 0 octal across the signed and unsigned 32-bit ranges
// together, and an unsigned value keeps its bits: "0xFFFFFFFF" and "-1" both give -1. Empty text,
// trailing characters or a value out of range return false and leave value untouched.
bool ParseFlag(const std::string& text, int32_t& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > UINT32_MAX) return false;
  value = int32_t(uint32_t(v));
  return true;
}

// Whether the site has a module of that name (any case): a look.
int FindModule(Context& c, const std::string& name) {
  GenericDatabaseItemArray list;
  // A failed look passes kLookLost or kLookUnreadable through unchanged, so Unlisted can tell them
  // from 0 (not listed).
  if (const int fetched = Fetched(c.stub, c.stub.ListExternalModules(list)); fetched < 0) return fetched;
  return NamedEntry(list, &ExtModuleBaseItem::USER, name) ? 1 : 0;
}

int ModuleList(Context& c) {
  if (c.args.size() != 1) return Fail(kUsageError, "module-list takes no arguments");
  GenericDatabaseItemArray list;
  if (const int verdict = Verdict(c.stub, c.stub.ListExternalModules(list), "module-list"); verdict != kDone)
    return verdict;
  // An empty list puts only a note on standard error, so standard output stays empty. FLAG is
  // printed as signed decimal.
  if (list.Count() == 0) SayEmpty("no external modules");
  for (GenericDatabaseItem* item : list) {
    auto* m = static_cast<ExtModuleBaseItem*>(item);
    std::printf("%s\t%s\t%s\t%d\n", Shown(m->USER), Shown(m->MODULEPATH), Shown(m->CMDLINE), m->FLAG);
  }
  return kDone;
}

int ModuleAdd(Context& c) {
  const std::vector<std::string>& args = c.args;
  // args[0] is the command's name, so there are three or four words: name, path and an optional
  // command line. An empty name or path counts as missing.
  if (args.size() < 3 || args.size() > 4 || args[1].empty() || args[2].empty())
    return Fail(kUsageError, "module-add: a name and a program path are needed");
  SmartRef<ExtModuleBaseItem> item(new ExtModuleBaseItem());
  SetText(item->USER, args[1]);
  SetText(item->MODULEPATH, args[2]);
  if (args.size() == 4) SetText(item->CMDLINE, args[3]);
  // The answer is kept here because the FindModule look below is a further exchange that replaces
  // the stub's last status.
  const Answer rc = Took(c.stub, c.stub.AddExternalModule(item.Get()));
  std::string why;
  // A reason is sought only after a refusal, cheapest check first. A name longer than kNameWidth
  // needs no exchange. Otherwise one list look checks whether the name is taken in any case. If
  // neither fits, why stays empty and the plain refusal is reported.
  if (rc.Refused() && args[1].size() > size_t(ExtModuleBase::kNameWidth))
    why = "a module name has at most " + std::to_string(ExtModuleBase::kNameWidth) + " characters";
  else if (rc.Refused() && FindModule(c, args[1]) == 1)
    why = "a module " + LowerCase(args[1]) + " exists";
  // The site keeps names in lower case, so the success line shows the name lowered, e.g. "Spam" as
  // "spam".
  return Outcome(rc, "module-add", "module " + LowerCase(args[1]) + " added: mail to it goes to " + args[2], why);
}

int ModuleDelete(Context& c) {
  if (c.args.size() != 2 || c.args[1].empty()) return Fail(kUsageError, "module-delete: a name is needed");
  const Answer rc = Took(c.stub, c.stub.DeleteExternalModule(c.args[1].c_str()));
  // After a refusal the list tells the cause: a name not listed gives "no module NAME", and an
  // unreadable list gives the table error. When the module is listed or the link was lost,
  // Unlisted returns -1 and Outcome reports the refusal as it came.
  if (rc.Refused())
    if (const int said = Unlisted(FindModule(c, c.args[1]), "module-delete", "no module " + LowerCase(c.args[1]));
        said >= 0)
      return said;
  return Outcome(rc, "module-delete", "module " + LowerCase(c.args[1]) + " deleted");
}

// module-set NAME KEY=VALUE...: PATH, CMDLINE (empty clears it) and FLAG; the rest stays.
int ModuleSet(Context& c) {
  const std::vector<std::string>& args = c.args;
  if (args.size() < 3 || args[1].empty()) return Fail(kUsageError, "module-set: a name and KEY=VALUE are needed");
  struct Change {
    std::string key, value;
  };
  std::vector<Change> changes;
  // Every argument is checked before any exchange, so one bad KEY=VALUE leaves the site untouched.
  // Keys match in any case.
  for (size_t i = 2; i < args.size(); ++i) {
    const size_t eq = args[i].find('=');
    if (eq == std::string::npos) return Fail(kUsageError, "module-set: not KEY=VALUE: " + args[i]);
    // Only the first '=' splits, so a value may hold '=' itself: CMDLINE=-o=x gives key CMDLINE
    // and value -o=x.
    Change change{args[i].substr(0, eq), args[i].substr(eq + 1)};
    int32_t flag = 0;
    // FLAG is parsed here only to reject a bad number early. The result is dropped and the value
    // is parsed again when it is applied.
    if (strcasecmp(change.key.c_str(), "FLAG") == 0 && !ParseFlag(change.value, flag))
      return Fail(kUsageError, "module-set: FLAG takes a number: " + change.value);
    if (strcasecmp(change.key.c_str(), "PATH") != 0 && strcasecmp(change.key.c_str(), "CMDLINE") != 0 &&
        strcasecmp(change.key.c_str(), "FLAG") != 0)
      return Fail(kUsageError, "module-set: unknown setting " + change.key + " (PATH, CMDLINE, FLAG)");
    if (strcasecmp(change.key.c_str(), "PATH") == 0 && change.value.empty())
      return Fail(kUsageError, "module-set: PATH cannot be empty");
    changes.push_back(std::move(change));
  }
  GenericDatabaseItemArray list;
  // The module is changed as the server lists it, so fields that are not named keep their stored
  // values.
  if (const int fetched = Fetched(c.stub, c.stub.ListExternalModules(list)); fetched < 0)
    return LookFailed(fetched, "module-set");
  ExtModuleBaseItem* module = NamedEntry(list, &ExtModuleBaseItem::USER, args[1]);
  if (!module) return Fail(kRefused, "module-set: no module " + args[1]);
  // Changes apply in argument order, so a key given twice takes its last value. The FLAG parse
  // cannot fail here because the same text passed above.
  for (const Change& change : changes) {
    if (strcasecmp(change.key.c_str(), "PATH") == 0) SetText(module->MODULEPATH, change.value);
    else if (strcasecmp(change.key.c_str(), "CMDLINE") == 0) SetText(module->CMDLINE, change.value);
    else ParseFlag(change.value, module->FLAG);
  }
  std::string changed;
  // The success line echoes the arguments as typed, after the module's name as the server lists
  // it.
  for (size_t i = 2; i < args.size(); ++i) changed += " " + args[i];
  return Outcome(c.stub, c.stub.UpdateExternalModule(module), "module-set",
                 std::string("module ") + Shown(module->USER) + " set:" + changed);
}

// Order 70 places these lines after subjects with lower orders in the usage text. module-add and
// module-delete have empty usage because module-list's line names them.
const Registration kCommands(70, {
    {"module-list", "  module-list | module-add NAME PATH [CMDLINE] | module-delete NAME\n", ModuleList},
    {"module-add", "", ModuleAdd},
    {"module-delete", "", ModuleDelete},
    {"module-set", "  module-set NAME KEY=VALUE...   (PATH, CMDLINE, FLAG)\n", ModuleSet},
});

}  // namespace
}  // namespace qadmin
