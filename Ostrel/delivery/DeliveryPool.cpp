// The delivery pool: its workers, the queue of sessions waiting for one, and its stop.
#include "Ostrel/delivery/DeliveryPool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

#include "DatabaseContext.h"
#include "Ostrel/delivery/ClientThread_SMTP_Send.h"
#include "TraceLog.h"

struct DeliveryPool::State {
  mutable std::mutex lock;
  std::condition_variable work;  // a session queued, the size lowered, or the stop
  std::deque<SmartRef<ClientThread_SMTP_Send>> queue;
  std::set<ClientThread_SMTP_Send*> running;  // each held by its worker while it runs
  uint32_t size = 1;
  uint32_t workers = 0;  // counted from before a worker's thread starts until its loop ends
  uint32_t idle = 0;     // workers waiting for a session
  bool stopping = false;
  uint64_t started = 0;
  uint64_t sessions = 0;
  SmartRef<ThreadGroup> group{new ThreadGroup()};
};

namespace {

using State = DeliveryPool::State;

// A session must not leave a transaction open on the worker's connection for the next job.
void RollBackLeftTransaction() {
  DatabaseContext* context = CurrentDatabaseContext();
  if (XbaseEngine::TransactionDepth(context->kit) == 0) return;
  TraceLog(TRACE_SMTP_SENDER, TRACE_ERROR, "Delivery session ended inside a transaction; rolled back");
  while (XbaseEngine::TransactionDepth(context->kit) > 0)
    if (TransactionRollback() != 0) break;
}

// Takes sessions from the queue and runs them, until the pool stops or has more workers than its size.
class Worker : public ThreadObject {
 public:
  explicit Worker(std::shared_ptr<State> state) : m_state(std::move(state)) {}

  void run() override {
    State& s = *m_state;
    std::unique_lock<std::mutex> hold(s.lock);
    for (;;) {
      ++s.idle;
      s.work.wait(hold, [&] { return !s.queue.empty() || s.stopping || s.workers > s.size; });
      --s.idle;
      if (s.queue.empty()) break;  // the pool stops, or this worker is one too many
      SmartRef<ClientThread_SMTP_Send> session = std::move(s.queue.front());
      s.queue.pop_front();
      s.running.insert(session.Get());
      ++s.sessions;
      hold.unlock();
      session->RunOnWorker();
      RollBackLeftTransaction();
      hold.lock();
      s.running.erase(session.Get());
      hold.unlock();
      session.Reset();  // its last reference may go here: released outside the pool's lock
      hold.lock();
    }
    --s.workers;
  }

 private:
  std::shared_ptr<State> m_state;
};

}  // namespace

DeliveryPool::DeliveryPool(uint32_t size) : m_state(std::make_shared<State>()) { m_state->size = std::max(1u, size); }

DeliveryPool::~DeliveryPool() { Stop(kStopWaitMs); }

ThreadHandleRef DeliveryPool::Start(ClientThread_SMTP_Send* session, ThreadGroup* group) {
  if (!session) return nullptr;
  State& s = *m_state;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.stopping) return nullptr;
  }
  if (group && !group->Add(session)) return nullptr;  // waits for a place in a bounded group
  bool queued = false, makeWorker = false;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.stopping) {
      s.queue.push_back(SmartRef<ClientThread_SMTP_Send>::Share(session));
      queued = true;
      if (s.queue.size() > s.idle && s.workers < s.size) {
        ++s.workers;
        makeWorker = true;
      }
      s.work.notify_one();
    }
  }
  if (!queued) {
    session->Abandon();
    return nullptr;
  }
  if (makeWorker) {
    SmartRef<Worker> worker(new Worker(m_state));
    if (worker->Start(s.group.Get())) {
      std::lock_guard<std::mutex> hold(s.lock);
      ++s.started;
    } else {
      std::deque<SmartRef<ClientThread_SMTP_Send>> orphans;
      {
        std::lock_guard<std::mutex> hold(s.lock);
        // While the pool stops its worker group refuses new members: no fault of its own.
        if (!s.stopping) TraceLog(TRACE_SMTP_SENDER, TRACE_ERROR, "Cannot start a delivery worker");
        --s.workers;
        if (s.workers == 0) orphans.swap(s.queue);
      }
      // No worker is left to take them: they run here rather than wait for ever.
      for (SmartRef<ClientThread_SMTP_Send>& orphan : orphans) orphan->RunOnWorker();
    }
  }
  return session->WorkerHandle();
}

void DeliveryPool::SetSize(uint32_t n) {
  State& s = *m_state;
  std::lock_guard<std::mutex> hold(s.lock);
  s.size = std::max(1u, n);
  s.work.notify_all();
}

bool DeliveryPool::Stop(uint32_t ms) {
  State& s = *m_state;
  std::vector<SmartRef<ClientThread_SMTP_Send>> sessions;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    s.stopping = true;
    sessions.assign(s.queue.begin(), s.queue.end());
    for (ClientThread_SMTP_Send* running : s.running)
      sessions.push_back(SmartRef<ClientThread_SMTP_Send>::Share(running));
    s.work.notify_all();
  }
  // Queued sessions still run, but end at once; the running ones end at their next check.
  for (SmartRef<ClientThread_SMTP_Send>& session : sessions) session->Stop();
  sessions.clear();
  return s.group->StopAndWait(ms);
}

uint32_t DeliveryPool::Size() const {
  std::lock_guard<std::mutex> hold(m_state->lock);
  return m_state->size;
}

uint32_t DeliveryPool::Workers() const {
  std::lock_guard<std::mutex> hold(m_state->lock);
  return m_state->workers;
}

uint32_t DeliveryPool::IdleWorkers() const {
  std::lock_guard<std::mutex> hold(m_state->lock);
  return m_state->idle;
}

uint64_t DeliveryPool::WorkersStarted() const {
  std::lock_guard<std::mutex> hold(m_state->lock);
  return m_state->started;
}

uint64_t DeliveryPool::SessionsRun() const {
  std::lock_guard<std::mutex> hold(m_state->lock);
  return m_state->sessions;
}
