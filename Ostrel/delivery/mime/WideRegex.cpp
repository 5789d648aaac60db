// WideRegex over Boost.Regex's u32regex (see WideRegex.h).
#include "WideRegex.h"

#include <boost/regex/icu.hpp>
#include <iterator>

namespace {

// Thrown by RegexWork::Step through the engine, which unwinds its own state and passes it on.
struct WorkStopped {};

// A pointer over UTF-16 text that charges every read and move to a RegexWork.
class CountedIterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = UChar;
  using difference_type = std::ptrdiff_t;
  using pointer = const UChar*;
  using reference = const UChar&;

  CountedIterator() = default;
  // The work must outlive the iterator. Every read and move calls Step on it, and Step may throw
  // out through the engine.
  CountedIterator(const UChar* at, RegexWork* work) : m_at(at), m_work(work) {}
  reference operator*() const {
    m_work->Step();
    return *m_at;
  }
  CountedIterator& operator++() {
    m_work->Step();
    ++m_at;
    return *this;
  }
  CountedIterator operator++(int) {
    CountedIterator before = *this;
    ++*this;
    return before;
  }
  CountedIterator& operator--() {
    m_work->Step();
    --m_at;
    return *this;
  }
  CountedIterator operator--(int) {
    CountedIterator before = *this;
    --*this;
    return before;
  }
  // Comparisons and get cost nothing, so only the engine's reads and moves spend the budget.
  bool operator==(const CountedIterator& other) const { return m_at == other.m_at; }
  bool operator!=(const CountedIterator& other) const { return m_at != other.m_at; }
  const UChar* get() const { return m_at; }

 private:
  const UChar* m_at = nullptr;
  RegexWork* m_work = nullptr;
};

}  // namespace

RegexWork::RegexWork(uint64_t limit, std::function<bool()> wanted) : m_limit(limit), m_wanted(std::move(wanted)) {}

void RegexWork::Step() {
  // m_spent counts across every search given this work. With a limit of 1000, the thousandth step
  // passes and the 1001st throws.
  if (++m_spent > m_limit) {
    m_stop = Stop::kBudgetSpent;
    throw WorkStopped{};
  }
  // m_nextAsk starts at kAskEvery, so wanted is first asked at step 65536 and then every 65536
  // steps. Without a wanted function, the work never stops for that reason.
  if (m_spent >= m_nextAsk) {
    m_nextAsk = m_spent + kAskEvery;
    if (m_wanted && !m_wanted()) {
      m_stop = Stop::kNotWanted;
      throw WorkStopped{};
    }
  }
}

struct WideRegex::Compiled {
  boost::u32regex expression;
};

WideRegex::WideRegex() = default;
WideRegex::WideRegex(std::u16string_view pattern, unsigned options) { Compile(pattern, options); }
WideRegex::~WideRegex() = default;
WideRegex::WideRegex(const WideRegex& other) = default;
WideRegex& WideRegex::operator=(const WideRegex& other) = default;
WideRegex::WideRegex(WideRegex&&) noexcept = default;
WideRegex& WideRegex::operator=(WideRegex&&) noexcept = default;

bool WideRegex::Compile(std::u16string_view pattern, unsigned options) {
  // Cleared first so that every failing path leaves the expression invalid. m_pattern and
  // m_options still record the attempted pattern.
  m_compiled.reset();
  try {
    m_pattern.assign(pattern);
    m_options = options;
    auto compiled = std::make_shared<Compiled>();
    // no_except makes a syntax error show up in status() instead of as an exception.
    boost::regex_constants::syntax_option_type flags = boost::regex_constants::perl | boost::regex_constants::no_except;
    if (options & kIgnoreCase) flags |= boost::regex_constants::icase;
    const UChar* begin = reinterpret_cast<const UChar*>(m_pattern.data());
    compiled->expression = boost::make_u32regex(begin, begin + m_pattern.size(), flags);
    if (compiled->expression.status() != 0) return false;
    // Only a fully built expression is published. Copies of this object share it through the
    // shared_ptr.
    m_compiled = std::move(compiled);
    return true;
  } catch (const std::exception&) {
    // no_except covers syntax errors; this is memory or an ICU failure: the expression stays invalid.
    m_compiled.reset();
    return false;
  }
}

bool WideRegex::IsValid() const { return m_compiled != nullptr; }

WideRegex::Outcome WideRegex::Find(std::u16string_view text, size_t* position, size_t* length) const {
  if (!m_compiled) return Outcome::kNoMatch;
  const UChar* begin = reinterpret_cast<const UChar*>(text.data());
  const UChar* end = begin + text.size();
  try {
    boost::match_results<const UChar*> m;
    if (!boost::u32regex_search(begin, end, m, m_compiled->expression)) return Outcome::kNoMatch;
    // Offsets are pointer differences from the start of text, hence UTF-16 code units.
    if (position) *position = static_cast<size_t>(m[0].first - begin);
    if (length) *length = static_cast<size_t>(m[0].second - m[0].first);
    return Outcome::kMatch;
  } catch (const std::exception&) {
    // The complexity limit (or a malformed surrogate sequence) ended the search before it knew.
    return Outcome::kUndecided;
  }
}

WideRegex::Outcome WideRegex::Find(std::u16string_view text, RegexWork& work) const {
  if (!m_compiled) return Outcome::kNoMatch;
  // Reset so that LastStop describes only this search.
  work.m_stop = RegexWork::Stop::kNone;
  // A work whose budget is already used up is undecided without entering the engine.
  if (work.m_spent >= work.m_limit) {
    work.m_stop = RegexWork::Stop::kBudgetSpent;
    return Outcome::kUndecided;
  }
  const UChar* data = reinterpret_cast<const UChar*>(text.data());
  const CountedIterator begin(data, &work), end(data + text.size(), &work);
  try {
    boost::match_results<CountedIterator> m;
    return boost::u32regex_search(begin, end, m, m_compiled->expression) ? Outcome::kMatch : Outcome::kNoMatch;
  } catch (const WorkStopped&) {
    return Outcome::kUndecided;
  } catch (const std::exception&) {
    // Any other exception from the engine means its own complexity limit or text it cannot take.
    work.m_stop = RegexWork::Stop::kEngineLimit;
    return Outcome::kUndecided;
  }
}

bool WideRegex::Search(std::u16string_view text, size_t* position, size_t* length) const {
  return Find(text, position, length) == Outcome::kMatch;
}
