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
  // Every copy of a repeated field is checked: record k holds the k-th copy of each field (its last
  // one for a field written fewer times).
  std::vector<MIMEStandardHeaders> records;
  try {
    MappedFile file;
    file.Open(path ? path : "");
    const char* begin = reinterpret_cast<const char*>(file.Begin());
    MIMEMail<const char*> mail(begin, begin + file.Size());
    mail.FindHeaderEnd();
    mail.ParseContentHeaders();
    const auto subject = mail.ExtractEveryCopy(MIMEHeaderRegexes::Subject);
    const auto from = mail.ExtractEveryCopy(MIMEHeaderRegexes::From);
    const auto to = mail.ExtractEveryCopy(MIMEHeaderRegexes::To);
    const auto cc = mail.ExtractEveryCopy(MIMEHeaderRegexes::CC);
    auto copy = [](const std::vector<std::u16string>& all, size_t k) {
      return all.empty() ? std::u16string() : all[std::min(k, all.size() - 1)];
    };
    const size_t count = std::max({size_t(1), subject.size(), from.size(), to.size(), cc.size()});
    records.resize(count);
    for (size_t k = 0; k < count; ++k) {
      records[k].Subject = copy(subject, k);
      records[k].From = copy(from, k);
      records[k].To = copy(to, k);
      records[k].CC = copy(cc, k);
    }
  } catch (const std::exception& e) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot read the header of %s: %s", path ? path : "", e.what());
    return kCannotCheck;
  }
  for (const MIMEStandardHeaders& headers : records)
    if (const int code = Match(headers); code != kPass) return code;
  return kPass;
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
