// MailHeaderRules: the header rules of the content filter: an ordered list of {field selector,
// pattern}, each pattern compiled (Perl syntax, case-sensitive) over the decoded UTF-16 header text.
// The list is its own lock: shared for checks, exclusive to replace it.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Locks.h"
#include "MIMEStandardHeaders.h"
#include "WideRegex.h"

struct HeaderRule {
  enum Selector : int32_t { kFrom = 0, kTo = 1, kCC = 2, kSubject = 3, kAll = 4 };
  int32_t selector = 0;  // 0 From, 1 To, 2 CC, 3 Subject; any other value (4 "ALL" too) matches nothing
  std::u16string pattern;
  bool operator==(const HeaderRule&) const = default;
};

class MailHeaderRules : public ReaderWriterSync {
 public:
  // Reply codes of Match and CheckMessageFile.
  static constexpr int kPass = 200;
  static constexpr int kRefuse = 521;
  static constexpr int kCannotCheck = 451;

  virtual void Clear();
  // Compiles the pattern and appends the rule under the write lock; 0, or -1 when appending failed.
  // A pattern that does not compile is kept (it is stored and listed) but never matches.
  virtual int AddRule(int32_t selector, const std::u16string& pattern);
  // kRefuse at the first rule, in list order, whose expression is found in its selected field; else
  // kCannotCheck when a rule could not be decided (its search ran into the expression engine's limit:
  // the message may match it, so it is not let through; the first such rule is named in the trace);
  // else kPass. Under the read lock.
  virtual int Match(const MIMEStandardHeaders& headers);
  // Reads Subject, From, To and CC of the message file (decoded) and matches as Match does, each rule
  // on every copy of its field (a field written more than once is refused when any copy matches);
  // kCannotCheck when the file cannot be read.
  virtual int CheckMessageFile(const char* path);

  // A copy of the rules in list order, taken under the read lock.
  std::vector<HeaderRule> Rules();
  size_t Count();

 private:
  struct CompiledRule {
    HeaderRule rule;
    WideRegex expression;
  };
  // The copies of each field, by selector (From, To, CC, Subject); an absent field is one empty copy.
  using FieldCopies = std::array<std::vector<std::u16string>, 4>;
  // Match over every copy of each rule's field.
  int MatchCopies(const FieldCopies& fields);
  std::vector<CompiledRule> m_rules;
};
