// MailHeaderRules (see MailHeaderRules.h).
#include "Ostrel/delivery/MailHeaderRules.h"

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
  AutoReadLock hold(*this);
  const CompiledRule* undecided = nullptr;
  size_t undecidedIndex = 0;
  for (size_t i = 0; i < m_rules.size(); ++i) {
    const CompiledRule& r = m_rules[i];
    const std::u16string* text = nullptr;
    switch (r.rule.selector) {
      case HeaderRule::kFrom:
        text = &headers.From;
        break;
      case HeaderRule::kTo:
        text = &headers.To;
        break;
      case HeaderRule::kCC:
        text = &headers.CC;
        break;
      case HeaderRule::kSubject:
        text = &headers.Subject;
        break;
      default:
        continue;
    }
    const WideRegex::Outcome found = r.expression.Find(*text);
    if (found == WideRegex::Outcome::kMatch) return kRefuse;
    // A later rule that matches still refuses the message for good.
    if (found == WideRegex::Outcome::kUndecided && !undecided) {
      undecided = &r;
      undecidedIndex = i + 1;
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
  MIMEStandardHeaders headers;
  try {
    MappedFile file;
    file.Open(path ? path : "");
    const char* begin = reinterpret_cast<const char*>(file.Begin());
    MIMEMail<const char*> mail(begin, begin + file.Size());
    mail.FindHeaderEnd();
    mail.ParseContentHeaders();
    mail.ExtractSubject();
    mail.ExtractFrom();
    mail.ExtractTo();
    mail.ExtractCC();
    headers = mail.headers();
  } catch (const std::exception& e) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot read the header of %s: %s", path ? path : "", e.what());
    return kCannotCheck;
  }
  return Match(headers);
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
