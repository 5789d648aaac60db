// MailHeaderRules: the header rules of the content filter: an ordered list of {field selector,
// pattern}, each pattern compiled (Perl syntax, case-sensitive) over the decoded UTF-16 header text.
//
// Checks read the list from a snapshot (an immutable list, replaced whole by each change), so a check
// holds no lock while it searches and a change never waits for one. The list's own lock (the
// ReaderWriterSync base) only orders the changes among themselves.
//
// One message's check has a fixed budget of work (kCheckWork steps of the expression engine, for all
// its rules and every copy of their fields together), so its cost does not grow with the number of
// copies of a field; the first rule that cannot be decided within it ends the check.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
  // The work one message's check may take: steps of the expression engine (about a character read or
  // moved over each; tens of milliseconds of one core).
  static constexpr uint64_t kCheckWork = 20'000'000;

  // Asked now and then during a check: false when the check is no longer wanted (its client has gone).
  using Wanted = std::function<bool()>;

  virtual void Clear();
  // Compiles the pattern and appends the rule; 0, or -1 when appending failed.
  // A pattern that does not compile is kept (it is stored and listed) but never matches.
  virtual int AddRule(int32_t selector, const std::u16string& pattern);
  // Compiles every rule and puts the list in place of the old one at once; 0, or -1 (the old list
  // stays) when compiling failed for want of memory.
  virtual int Replace(const std::vector<HeaderRule>& rules);
  // kRefuse at the first rule, in list order, whose expression is found in its selected field;
  // kCannotCheck at the first rule that cannot be decided (its search ran into the expression
  // engine's limit or the check's budget, or the check was no longer wanted: the message may match
  // it, so it is not let through; the rule is named in the trace), which ends the check; else kPass.
  virtual int Match(const MIMEStandardHeaders& headers);
  // Reads Subject, From, To and CC of the message file (decoded) and matches as Match does, each rule
  // on every copy of its field (a field written more than once is refused when any copy matches);
  // kCannotCheck when the file cannot be read.
  virtual int CheckMessageFile(const char* path);
  // The same, asking `wanted` now and then (null: always wanted).
  int CheckMessageFile(const char* path, const Wanted& wanted);

  // The rules file could not be read: until the list is replaced (Replace, Clear), every check
  // answers kCannotCheck, the reason in the trace, since the rules it would apply are not known.
  void SetUnreadable(const std::string& why);
  bool Unreadable() const;

  // A copy of the rules in list order.
  std::vector<HeaderRule> Rules();
  size_t Count();
  // The engine steps the last check spent (for tests and the trace).
  uint64_t LastCheckWork() const { return m_lastWork; }

 private:
  struct CompiledRule {
    HeaderRule rule;
    WideRegex expression;
  };
  using RuleList = std::vector<CompiledRule>;
  // The copies of each field, by selector (From, To, CC, Subject); an absent field is one empty copy.
  using FieldCopies = std::array<std::vector<std::u16string>, 4>;
  int MatchCopies(const FieldCopies& fields, const Wanted& wanted);
  std::shared_ptr<const RuleList> Snapshot() const { return Current().list; }
  void Publish(std::shared_ptr<const RuleList> list);

  // The list as checks read it, and why the rules are not known (empty: they are).
  struct State {
    std::shared_ptr<const RuleList> list = std::make_shared<const RuleList>();
    std::shared_ptr<const std::string> unreadable;
  };
  State Current() const;
  mutable std::mutex m_snapshotMutex;  // guards m_state (the pointers only)
  State m_state;
  std::atomic<uint64_t> m_lastWork{0};
};
