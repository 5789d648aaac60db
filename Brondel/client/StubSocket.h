// StubSocket: the administration client's socket. Each exchange has one deadline (StartExchange):
// every wait for the server (the name lookup and the connect of a login's exchange among them) ends by
// it, however often bytes trickle in, besides the socket's time-out per wait. While it waits, the
// socket asks its wait hook about every 50 ms whether to go on, so a console can keep its window live
// and let a Cancel end the exchange (Cancelled then says so). An
// exchange also has a byte budget: a read past it fails (OverBudget), so no answer can make the
// client hold more than that.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>

#include "SocketObject.h"

class StubSocket : public SocketObject {
 public:
  // The hook answers false to end the exchange.
  using WaitHook = std::function<bool()>;

  void StartExchange(uint32_t ms, uint32_t maxBytes);
  void SetWaitHook(WaitHook hook) { m_hook = std::move(hook); }
  bool Cancelled() const { return m_cancelled; }
  bool OverBudget() const { return m_overBudget; }

  int ReceiveSome(void* buffer, uint32_t length) override;

  int WaitReadable() override { return Wait(POLLIN); }
  int WaitReadableEvent() override { return Wait(POLLIN | POLLRDHUP); }

 protected:
  std::chrono::steady_clock::time_point WaitEnd() const override;
  bool GoOnWaiting() override;
  int WaitConnected() override { return Wait(POLLOUT); }

 private:
  // 1 ready, 0 the time-out or the exchange's deadline passed, -1 failed or cancelled.
  int Wait(short events);

  std::chrono::steady_clock::time_point m_end = std::chrono::steady_clock::time_point::max();
  WaitHook m_hook;
  bool m_cancelled = false;
  bool m_overBudget = false;
  uint32_t m_budget = UINT32_MAX;  // bytes the exchange may still read
};
