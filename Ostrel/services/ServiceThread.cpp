// The service thread pattern: start, wake and stop (see ServiceThread.h).
#include "Ostrel/services/ServiceThread.h"

ServiceThread::ServiceThread(VirtualAgent& site, bool wakeAtStart) : m_site(site), m_wake(true, wakeAtStart) {}

ServiceThread::~ServiceThread() = default;

int ServiceThread::StartService() { return ThreadObject::Start() ? 0 : -1; }

void ServiceThread::Wake() { m_wake.Set(); }

void ServiceThread::Stop() {
  ThreadObject::Stop();
  m_wake.Set();
}

bool ServiceThread::StopAndWait(uint32_t ms) {
  Stop();
  ThreadHandleRef handle = ThreadHandle();
  return !handle || handle->Wait(ms);
}

bool ServiceThread::WaitForWake(uint32_t ms) {
  const bool woken = m_wake.Wait(ms) == QV_WAIT_OBJECT_0;
  // Reset before the caller's pass: a wake from now on ends the next wait at once.
  m_wake.Reset();
  return woken || ShouldStop();
}

bool ServiceThread::ShouldStop() { return IsStopping() || ServerStopping.load(std::memory_order_acquire); }
