// One deadline for a whole answer, over the socket's per-line deadline: before each read the line's
// time is set to what is left of the answer's.
#include "AnswerDeadline.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "SocketObject.h"

AnswerDeadline::AnswerDeadline(SocketObject* socket, int64_t ms)
    : m_socket(socket), m_timeout(socket->Timeout()), m_end(Clock::Steady() + std::chrono::milliseconds(std::max<int64_t>(ms, 0))) {}

AnswerDeadline::~AnswerDeadline() { m_socket->SetTimeout(m_timeout); }

int AnswerDeadline::Peek(const uint8_t** data) {
  // One reading of the clock for what is left and for the start of the socket's line time.
  const Clock::SteadyTime now = Clock::Steady();
  const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(m_end - now).count();
  if (left <= 0) {
    m_socket->SetLastError(WSAETIMEDOUT);
    return -1;
  }
  // The socket counts its line's time from here, for what is left of the answer's.
  m_socket->SetTimeout(uint32_t(std::min<int64_t>(left, UINT32_MAX)));
  m_socket->BeginLine(now);
  return m_socket->PeekInput(data);
}

int AnswerDeadline::ReadExact(void* out, uint32_t n) {
  uint8_t* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    const uint8_t* data = nullptr;
    const int got = Peek(&data);
    if (got <= 0) return -1;
    const uint32_t take = std::min<uint32_t>(n, uint32_t(got));
    std::memcpy(p, data, take);
    m_socket->ConsumeInput(take);
    p += take;
    n -= take;
  }
  return 0;
}
