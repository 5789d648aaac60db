// WideRegex: a regular expression over UTF-16 text (Perl syntax, Boost.Regex's ICU form u32regex),
// compiled without exceptions. An expression that does not compile stays in its error state and
// matches nothing. A search that runs into the engine's complexity limit (or meets text the engine
// cannot take) is undecided: Find says so, so that a filter does not take it for "no match". Match
// positions and lengths are given in UTF-16 code units of the searched text. Used by the header rules
// and the console's rule test.
//
// A search may also be given a RegexWork: a budget of steps (each character the engine reads or
// moves over is one) shared by every search it is given to, and a question asked now and then whether
// the work is still wanted. A search that spends the budget, or whose work is no longer wanted, is
// undecided and says why.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class RegexWork {
 public:
  // Why the last undecided search was: the engine's own limit, the budget spent, or the work no
  // longer wanted.
  enum class Stop { kNone, kEngineLimit, kBudgetSpent, kNotWanted };
  // limit: steps for every search together; wanted: asked every kAskEvery steps, false ends the work.
  explicit RegexWork(uint64_t limit, std::function<bool()> wanted = {});
  static constexpr uint64_t kAskEvery = 1u << 16;

  uint64_t Spent() const { return m_spent; }
  uint64_t Limit() const { return m_limit; }
  Stop LastStop() const { return m_stop; }
  // One step; throws a private exception that the search turns into kUndecided when the budget is
  // spent or the work is not wanted.
  void Step();

 private:
  friend class WideRegex;
  uint64_t m_limit;
  uint64_t m_spent = 0;
  uint64_t m_nextAsk = kAskEvery;
  std::function<bool()> m_wanted;
  Stop m_stop = Stop::kNone;
};

class WideRegex {
 public:
  enum Options : unsigned { kCaseSensitive = 0, kIgnoreCase = 1 };

  WideRegex();
  explicit WideRegex(std::u16string_view pattern, unsigned options = kCaseSensitive);
  ~WideRegex();
  WideRegex(const WideRegex& other);
  WideRegex& operator=(const WideRegex& other);
  WideRegex(WideRegex&&) noexcept;
  WideRegex& operator=(WideRegex&&) noexcept;

  // Compiles pattern; true when it compiled. Never throws.
  bool Compile(std::u16string_view pattern, unsigned options = kCaseSensitive);
  bool IsValid() const;
  const std::u16string& Pattern() const { return m_pattern; }

  enum class Outcome { kNoMatch, kMatch, kUndecided };
  // Searches text for the first match; on a match, position and length (UTF-16 units) are set when
  // given. kNoMatch also for an invalid expression; kUndecided for a search over the engine's
  // complexity limit, or text that is not well-formed enough for the engine. Never throws.
  Outcome Find(std::u16string_view text, size_t* position = nullptr, size_t* length = nullptr) const;
  // The same within work's budget: kUndecided also when the budget is spent or the work is no
  // longer wanted (work.LastStop() says which).
  Outcome Find(std::u16string_view text, RegexWork& work) const;
  // True for a match found (Find's kMatch): an undecided search is false here too.
  bool Search(std::u16string_view text, size_t* position = nullptr, size_t* length = nullptr) const;

 private:
  struct Compiled;
  std::u16string m_pattern;
  unsigned m_options = kCaseSensitive;
  std::shared_ptr<const Compiled> m_compiled;  // immutable once built; shared by copies
};
