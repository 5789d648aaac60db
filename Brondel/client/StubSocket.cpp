// StubSocket: the administration client's socket with a deadline per exchange.
#include "Brondel/client/StubSocket.h"

#include <poll.h>

#include <algorithm>

namespace {

// How often a waiting socket asks its hook.
constexpr std::chrono::milliseconds kHookSlice{50};

}  // namespace

// The deadline counts from this call. The cancel and budget flags are reset, so each exchange
// starts clean.
void StubSocket::StartExchange(uint32_t ms, uint32_t maxBytes) {
  m_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  m_cancelled = m_overBudget = false;
  m_budget = maxBytes;
}

// A spent budget fails before any socket read. Otherwise the request is capped at what remains:
// with 100 bytes left, a 4096-byte read asks for at most 100.
int StubSocket::ReceiveSome(void* buffer, uint32_t length) {
  if (m_budget == 0) {
    m_overBudget = true;
    SetLastError(WSAENOBUFS);
    return -1;
  }
  const int n = SocketObject::ReceiveSome(buffer, std::min(length, m_budget));
  if (n > 0) m_budget -= static_cast<uint32_t>(n);
  return n;
}

// The earlier of the exchange deadline and the base socket's own time-out ends the wait.
std::chrono::steady_clock::time_point StubSocket::WaitEnd() const {
  return std::min(m_end, SocketObject::WaitEnd());
}

// With no hook the wait never stops early. A hook answering false marks the exchange cancelled.
bool StubSocket::GoOnWaiting() {
  if (!m_hook || m_hook()) return true;
  m_cancelled = true;
  return false;
}

// With a hook set, the wait polls in slices of at most 50 ms: with 120 ms left it polls 50, 50,
// then 20. Between slices the hook is asked whether to go on.
int StubSocket::Wait(short events) {
  using std::chrono::milliseconds;
  const auto end = WaitEnd();
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    const milliseconds slice = m_hook ? std::min(left, kHookSlice) : left;
    const int ready = PollHandle(events, static_cast<uint32_t>(slice.count()));
    // Any non-zero poll result, an error included, is returned as it is.
    if (ready != 0) return ready;
    if (!GoOnWaiting()) {
      SetLastError(WSAEINTR);
      return -1;
    }
  }
}
