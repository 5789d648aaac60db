// MailHeaderRules (see MailHeaderRules.h).
#include "Ostrel/delivery/MailHeaderRules.h"

#include <algorithm>

#include "MIMEMail.h"
#include "MappedFile.h"
#include "TraceLog.h"
#include "WideText.h"

namespace {

// Turns the reason a regex search stopped into text for the trace; any stop other than the budget
// or the caller no longer wanting the check is reported as the engine's own limit.
const char* StopReason(RegexWork::Stop stop) {
  switch (stop) {
    case RegexWork::Stop::kBudgetSpent:
      return "the check's work budget is spent";
    case RegexWork::Stop::kNotWanted:
      return "the check is no longer wanted";
    default:
      return "the expression engine's limit was reached";
  }
}

}  // namespace

// Copies the list and the unreadable reason together under the snapshot mutex, so a check keeps
// one consistent pair alive even while a new list is published.
MailHeaderRules::State MailHeaderRules::Current() const {
  std::lock_guard<std::mutex> hold(m_snapshotMutex);
  return m_state;
}

// Publishing a list also clears any unreadable reason, because the state is replaced whole. The
// old state is moved into `old` so that its release, possibly of a large list, happens after the
// mutex is let go.
void MailHeaderRules::Publish(std::shared_ptr<const RuleList> list) {
  State old;
  {
    std::lock_guard<std::mutex> hold(m_snapshotMutex);
    old = std::exchange(m_state, State{std::move(list), nullptr});
  }
  // The old list goes here, outside the mutex (or with the last check that still reads it).
}

// Keeps the current list and only marks it unreadable; the reason is allocated before the snapshot
// mutex is taken, so that mutex is held just for the assignment.
void MailHeaderRules::SetUnreadable(const std::string& why) {
  AutoWriteLock hold(*this);
  auto reason = std::make_shared<const std::string>(why);
  std::lock_guard<std::mutex> keep(m_snapshotMutex);
  m_state.unreadable = std::move(reason);
}

bool MailHeaderRules::Unreadable() const { return Current().unreadable != nullptr; }

// An empty list published this way also ends an unreadable state.
void MailHeaderRules::Clear() {
  AutoWriteLock hold(*this);
  Publish(std::make_shared<const RuleList>());
}

// Builds a copy of the current list with the new rule appended. If compiling throws, nothing is
// published: the old list stays in force and -1 is returned.
int MailHeaderRules::AddRule(int32_t selector, const std::u16string& pattern) {
  AutoWriteLock hold(*this);
  try {
    auto list = std::make_shared<RuleList>(*Snapshot());
    CompiledRule rule{HeaderRule{selector, pattern}, WideRegex()};
    rule.expression.Compile(pattern, WideRegex::kCaseSensitive);
    list->push_back(std::move(rule));
    Publish(std::move(list));
  } catch (const std::exception& e) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot add header rule: %s", e.what());
    return -1;
  }
  return 0;
}

// Every pattern is compiled before anything is published, so one bad pattern leaves the previous
// list whole rather than half-replaced.
int MailHeaderRules::Replace(const std::vector<HeaderRule>& rules) {
  AutoWriteLock hold(*this);
  try {
    auto list = std::make_shared<RuleList>();
    list->reserve(rules.size());
    for (const HeaderRule& r : rules) {
      CompiledRule rule{r, WideRegex()};
      rule.expression.Compile(r.pattern, WideRegex::kCaseSensitive);
      list->push_back(std::move(rule));
    }
    Publish(std::move(list));
  } catch (const std::exception& e) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot replace the header rules: %s", e.what());
    return -1;
  }
  return 0;
}

// Each field is given as a single copy, in selector order, and with no cancellation callback.
int MailHeaderRules::Match(const MIMEStandardHeaders& headers) {
  return MatchCopies({{{headers.From}, {headers.To}, {headers.CC}, {headers.Subject}}}, nullptr);
}

int MailHeaderRules::MatchCopies(const FieldCopies& fields, const Wanted& wanted) {
  static_assert(HeaderRule::kFrom == 0 && HeaderRule::kTo == 1 && HeaderRule::kCC == 2 &&
                HeaderRule::kSubject == 3);
  // One snapshot serves the whole check, so rules published meanwhile do not change it halfway.
  const State state = Current();
  if (state.unreadable) {
    TraceLog(TRACE_CORE, TRACE_WARNING, "Header rules cannot be checked (%s); refused for now",
             state.unreadable->c_str());
    m_lastWork = 0;
    return kCannotCheck;
  }
  const std::shared_ptr<const RuleList>& rules = state.list;
  RegexWork work(kCheckWork, wanted);
  int result = kPass;
  // Rules run in order against every copy of their field, all drawing on one shared work budget.
  // The first match refuses the message; the first undecided search ends the check. For example, a
  // Subject rule (selector 3) with copies {"a","b"} that matches "b" gives kRefuse. Selectors
  // outside 0 to 3 are skipped.
  for (size_t i = 0; i < rules->size() && result == kPass; ++i) {
    const CompiledRule& r = (*rules)[i];
    if (r.rule.selector < 0 || r.rule.selector >= int32_t(fields.size())) continue;
    for (const std::u16string& text : fields[size_t(r.rule.selector)]) {
      const WideRegex::Outcome found = r.expression.Find(text, work);
      if (found == WideRegex::Outcome::kMatch) {
        result = kRefuse;
        break;
      }
      if (found == WideRegex::Outcome::kUndecided) {
        // Undecided once for the message: the check ends here.
        std::string pattern;
        WideToAnsiString(pattern, r.rule.pattern.c_str());
        TraceLog(TRACE_CORE, TRACE_WARNING,
                 "Header rule %zu (%d:%s) cannot be decided for this message; refused for now (%s)", i + 1,
                 int(r.rule.selector), pattern.c_str(), StopReason(work.LastStop()));
        result = kCannotCheck;
        break;
      }
    }
  }
  // Records the work spent, so it can be read after the check; it is 0 when the rules were
  // unreadable.
  m_lastWork = work.Spent();
  return result;
}

int MailHeaderRules::CheckMessageFile(const char* path) { return CheckMessageFile(path, nullptr); }

int MailHeaderRules::CheckMessageFile(const char* path, const Wanted& wanted) {
  FieldCopies fields;
  try {
    MappedFile file;
    file.Open(path ? path : "");
    const char* begin = reinterpret_cast<const char*>(file.Begin());
    MIMEMail<const char*> mail(begin, begin + file.Size());
    mail.FindHeaderEnd();
    mail.ParseContentHeaders();
    fields[HeaderRule::kFrom] = mail.ExtractEveryCopy(MIMEHeaderRegexes::From);
    fields[HeaderRule::kTo] = mail.ExtractEveryCopy(MIMEHeaderRegexes::To);
    fields[HeaderRule::kCC] = mail.ExtractEveryCopy(MIMEHeaderRegexes::CC);
    fields[HeaderRule::kSubject] = mail.ExtractEveryCopy(MIMEHeaderRegexes::Subject);
  } catch (const std::exception& e) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot read the header of %s: %s", path ? path : "", e.what());
    return kCannotCheck;
  }
  // A header that is absent gets one empty copy, so a pattern that matches empty text can still
  // act on it.
  for (auto& copies : fields)
    if (copies.empty()) copies.emplace_back();
  return MatchCopies(fields, wanted);
}

// Returns the source rules of one snapshot, without their compiled expressions.
std::vector<HeaderRule> MailHeaderRules::Rules() {
  const std::shared_ptr<const RuleList> list = Snapshot();
  std::vector<HeaderRule> rules;
  rules.reserve(list->size());
  for (const CompiledRule& r : *list) rules.push_back(r.rule);
  return rules;
}

size_t MailHeaderRules::Count() { return Snapshot()->size(); }
