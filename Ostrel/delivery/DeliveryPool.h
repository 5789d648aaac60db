// DeliveryPool: the long-lived worker threads that run the sender's delivery sessions. A session is
// handed to an idle worker; a worker is made only when none is idle and fewer than Size() exist, and
// then stays for the next sessions, so each worker keeps its thread and its data-tier connection
// (made on its first table call) across jobs. Workers beyond a lowered size end once idle.
//
// A session keeps the contract of a thread of its own: it joins the caller's group before it runs
// (waiting there for a free place), the group's stop stops it and waits on its wait handle, and it
// leaves the group when it ends. Stop stops the sessions queued and running and lets every worker end.
#pragma once
#include <cstdint>
#include <memory>

#include "ThreadObject.h"

class ClientThread_SMTP_Send;

class DeliveryPool {
 public:
  explicit DeliveryPool(uint32_t size);
  // Stops the pool (Stop with kStopWaitMs).
  ~DeliveryPool();
  DeliveryPool(const DeliveryPool&) = delete;
  DeliveryPool& operator=(const DeliveryPool&) = delete;

  static constexpr uint32_t kStopWaitMs = 5000;

  // Runs session on a worker once it has joined group (null: none), as ThreadObject::Start would run
  // it on a thread of its own. The session's wait handle, or null when nothing was started (the
  // group or the pool stops); the session then holds no place in the group.
  ThreadHandleRef Start(ClientThread_SMTP_Send* session, ThreadGroup* group);
  // The most workers (at least 1). Surplus workers end when they are idle.
  void SetSize(uint32_t n);
  // From now on no session is started; the queued and running ones are asked to stop, and every
  // worker ends once the queue is empty. Waits up to ms for the workers; true when all ended.
  bool Stop(uint32_t ms);

  uint32_t Size() const;
  // Workers that exist now, and those of them waiting for a session.
  uint32_t Workers() const;
  uint32_t IdleWorkers() const;
  // Over the pool's life: worker threads made, and sessions run.
  uint64_t WorkersStarted() const;
  uint64_t SessionsRun() const;

  struct State;

 private:
  std::shared_ptr<State> m_state;  // shared with the workers, which may end after the pool object
};
