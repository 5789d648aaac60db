// ServiceThread: the one pattern of the site's service threads (background scanner, POP3 robot,
// dial-up manager, account synchroniser, scheduler).
//
// - Ownership: the server object makes each service with `new X(site)` and holds it in a SmartRef,
//   as it holds the sender; the constructor only keeps the server object (it may not call into it:
//   the server object is still being built). Tests swap a service before the site starts.
// - Start: StartService starts the thread (run) and answers 0, or -1 when no thread could be made.
// - Wake: Wake signals the wake event. The thread waits with WaitForWake, which resets the event
//   right after the wait and before the pass that follows, so a wake that comes during a pass ends
//   the next wait at once and is never lost.
// - Stop: Stop sets the stop request and wakes the thread without waiting for it; StopAndWait also
//   waits for the thread's end. A run loop ends when ShouldStop() holds after a wait.
//
// The typical run():
//   while (!ShouldStop()) { Pass(); if (ShouldStop()) break; WaitForWake(interval); }
#pragma once
#include <cstdint>

#include "Locks.h"
#include "ThreadObject.h"

class VirtualAgent;

class ServiceThread : public ThreadObject {
 public:
  // wakeAtStart: the event starts signalled, so the first WaitForWake returns at once.
  explicit ServiceThread(VirtualAgent& site, bool wakeAtStart = false);
  ~ServiceThread() override;

  // Starts the service's thread; 0, or -1 when no thread could be made.
  virtual int StartService();
  // Asks the thread for a pass now; a wake during a pass is kept for the next wait.
  virtual void Wake();
  // The stop request, then a wake so that a waiting thread sees it. Does not wait.
  void Stop() override;
  // Stop, then waits up to ms for the thread to end. true when it ended or no thread ran.
  virtual bool StopAndWait(uint32_t ms);

 protected:
  // The thread's body. Empty here: only a service that starts its thread gives one.
  void run() override {}
  // Waits for a wake, a stop or ms milliseconds (QV_INFINITE: no limit) and resets the event at
  // once. true when woken or asked to stop, false when the time ran out.
  bool WaitForWake(uint32_t ms);
  // The thread's own stop request or the stop of the whole engine.
  bool ShouldStop();
  VirtualAgent& Site() { return m_site; }

 private:
  VirtualAgent& m_site;
  AutoEvent m_wake;
};
