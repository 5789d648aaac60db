// MailHeaderRules (see MailHeaderRules.h).
#include "Ostrel/delivery/MailHeaderRules.h"

#include <algorithm>

#include "MIMEMail.h"
#include "MappedFile.h"
#include "TraceLog.h"
#include "WideText.h"

void MailHeaderRules::Clear() {
  AutoWriteLock hold(*this);
  m_rules.clear();
}

int MailHeaderRules::AddRule(int32_t selector, const std::u16string& pattern) {
  AutoWriteLock hold(*this);
  try {
    CompiledRule rule{HeaderRule{selector, pattern}, WideRegex()};
    rule.expression.Compile(pattern, WideRegex::kCaseSensitive);
    m_rules.push_back(std::move(rule));
  } catch (const std::exception& e) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot add header rule: %s", e.what());
    return -1;
  }
  return 0;
}

int MailHeaderRules::Match(const MIMEStandardHeaders& headers) {
  return MatchCopies({{{headers.From}, {headers.To}, {headers.CC}, {headers.Subject}}});
}

int MailHeaderRules::MatchCopies(const FieldCopies& fields) {
  static_assert(HeaderRule::kFrom == 0 && HeaderRule::kTo == 1 && HeaderRule::kCC == 2 &&
                HeaderRule::kSubject == 3);
  AutoReadLock hold(*this);
  const CompiledRule* undecided = nullptr;
  size_t undecidedIndex = 0;
  for (size_t i = 0; i < m_rules.size(); ++i) {
    const CompiledRule& r = m_rules[i];
    if (r.rule.selector < 0 || r.rule.selector >= int32_t(fields.size())) continue;
    for (const std::u16string& text : fields[size_t(r.rule.selector)]) {
      const WideRegex::Outcome found = r.expression.Find(text);
      if (found == WideRegex::Outcome::kMatch) return kRefuse;
      // A later rule or copy that matches still refuses the message for good.
      if (found == WideRegex::Outcome::kUndecided && !undecided) {
        undecided = &r;
        undecidedIndex = i + 1;
      }
    }
  }
  if (!undecided) return kPass;
  std::string pattern;
  WideToAnsiString(pattern, undecided->rule.pattern.c_str());
  TraceLog(TRACE_CORE, TRACE_WARNING, "Header rule %zu (%d:%s) cannot be decided for this message; refused for now",
           undecidedIndex, int(undecided->rule.selector), pattern.c_str());
  return kCannotCheck;
}

int MailHeaderRules::CheckMessageFile(const char* path) {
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
  for (auto& copies : fields)
    if (copies.empty()) copies.emplace_back();
  return MatchCopies(fields);
}

std::vector<HeaderRule> MailHeaderRules::Rules() {
  AutoReadLock hold(*this);
  std::vector<HeaderRule> rules;
  rules.reserve(m_rules.size());
  for (const CompiledRule& r : m_rules) rules.push_back(r.rule);
  return rules;
}

size_t MailHeaderRules::Count() {
  AutoReadLock hold(*this);
  return m_rules.size();
}
