// AnswerDeadline: one deadline for a whole answer read from a socket (a reply of many lines, a
// length-prefixed message), however its bytes trickle in. While the object lives, each wait of the
// socket for more bytes ends with the deadline, counted on the steady project clock (Clock::Steady)
// from the object's start; the socket's own time-out is given back at the end.
#pragma once
#include <cstdint>

#include "Clock.h"

class SocketObject;

class AnswerDeadline {
 public:
  // The answer's time: ms from now.
  AnswerDeadline(SocketObject* socket, int64_t ms);
  ~AnswerDeadline();
  AnswerDeadline(const AnswerDeadline&) = delete;
  AnswerDeadline& operator=(const AnswerDeadline&) = delete;

  // The bytes waiting in the socket's read buffer (read when none wait) through data, and their
  // count; -1 on a read failure, with WSAETIMEDOUT once the deadline has passed. The caller takes
  // what it used with SocketObject::ConsumeInput.
  int Peek(const uint8_t** data);
  // Reads exactly n bytes. 0 or -1 as Peek.
  int ReadExact(void* out, uint32_t n);

 private:
  SocketObject* m_socket;
  uint32_t m_timeout;
  Clock::SteadyTime m_end;
};
