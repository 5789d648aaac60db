// KitReplyLine: one POP3 reply line as the client kit reads it, fed byte by byte. The line ends at a
// carriage return and the one byte after it (the line feed); a line feed on its own ends the text but
// not the line. A line that fills the 16384-byte buffer without a carriage return is an overflow, so a
// peer that never ends its line cannot make the kit read for ever.
#pragma once
#include <cstddef>
#include <string>

class KitReplyLine {
 public:
  static constexpr size_t kBufferSize = 16384;

  enum class Step { NeedMore, Done, Overflow };
  // How a finished reply is classed, by its first character.
  enum Kind { kNeither = -1, kNegative = 0, kPositive = 1 };

  // Takes one byte. After Done or Overflow the line takes nothing more until Reset.
  Step Feed(char c);
  // Takes bytes up to the end of the line; *used says how many were taken.
  Step Feed(const char* data, size_t size, size_t* used);
  void Reset();

  Step Current() const { return m_step; }
  // The reply's text: the bytes before the carriage return or the first line feed.
  const std::string& Text() const { return m_text; }
  // kPositive for "+", kNegative for "-", kNeither for anything else (an empty text included).
  Kind Classify() const;

 private:
  enum class State { Text, AfterText, AfterCarriageReturn, Finished };

  State m_state = State::Text;
  Step m_step = Step::NeedMore;
  size_t m_stored = 0;  // bytes of the buffer used before the carriage return
  std::string m_text;
};
