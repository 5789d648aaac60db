// KitReplyLine: the client kit's reply-line reader.
#include "Kettrane/core/KitReplyLine.h"

KitReplyLine::Step KitReplyLine::Feed(char c) {
  switch (m_state) {
    case State::Finished: return m_step;
    case State::AfterCarriageReturn:
      // The byte after the carriage return (the line feed) ends the line whatever it is.
      m_state = State::Finished;
      return m_step = Step::Done;
    case State::Text:
    case State::AfterText:
      if (c == '\r') {
        m_state = State::AfterCarriageReturn;
        return m_step;
      }
      if (m_stored + 1 >= kBufferSize) {  // no room left for the carriage return's terminator
        m_state = State::Finished;
        return m_step = Step::Overflow;
      }
      ++m_stored;
      if (c == '\n')
        m_state = State::AfterText;
      else if (m_state == State::Text)
        m_text.push_back(c);
      return m_step;
  }
  return m_step;
}

KitReplyLine::Step KitReplyLine::Feed(const char* data, size_t size, size_t* used) {
  size_t i = 0;
  while (i < size && m_step == Step::NeedMore) Feed(data[i++]);
  if (used) *used = i;
  return m_step;
}

void KitReplyLine::Reset() {
  m_state = State::Text;
  m_step = Step::NeedMore;
  m_stored = 0;
  m_text.clear();
}

KitReplyLine::Kind KitReplyLine::Classify() const {
  if (m_text.empty()) return kNeither;
  if (m_text[0] == '+') return kPositive;
  if (m_text[0] == '-') return kNegative;
  return kNeither;
}
