// SMTPSender: the site's one thread that turns outbound jobs into delivery sessions. It sleeps on an
// event, takes every due job from the message store and starts one ClientThread_SMTP_Send per job in a
// bounded group, so that at most IssueRate x 80 / 1000 (at least 1) deliveries run at once. Every
// part of the engine that stores mail wakes it; a flush starts every pending job at once.
//
// A pass takes as many jobs at a time as the group has free places, in one commit of the store, and
// runs their sessions on its DeliveryPool: long-lived workers, as many as the bound at most, each with
// its own database connection kept from job to job.
//
// No wake is lost: the event is reset when the sender wakes, before the pass reads the queue, so a
// wake during a pass makes the next wait end at once; a flush asked during a pass makes the next pass
// a flush. A pass tries each job at most once, so jobs that its own sessions reschedule wait for
// their time even in a flush.
//
// A session that cannot write its job's ending (a table error, a full disk) hands the job back here
// with the ending it needs; each pass first tries those endings again, so the job is pending again
// (or finished) as soon as the store can write, not only after a restart.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "Locks.h"
#include "Ostrel/delivery/DeliveryPool.h"
#include "SmartPointer.h"
#include "StoreTime.h"
#include "ThreadObject.h"

class DeliveryServices;
class MailSession;

class SMTPSender : public ThreadObject {
 public:
  static constexpr uint32_t kInitialBound = 80;
  static constexpr uint32_t kStartDelayMs = 5000;
  static constexpr uint32_t kMinimumWaitMs = 5000;
  static constexpr uint32_t kStopWaitPerSessionMs = 900;
  // While endings wait to be written, the sender tries again at least this often.
  static constexpr uint32_t kUnsettledRetryMs = 60000;
  // A job that waits its turn (its module cannot run now) is due again this much later.
  static constexpr uint32_t kWaitTurnSeconds = 30;

  // How a handed-back job must end: pending again with its new retry count and time, or removed.
  enum class Ending { Reschedule, Finish };

  explicit SMTPSender(DeliveryServices& services);
  ~SMTPSender() override;

  void run() override;
  // Asks the thread to stop and stops the running sessions (900 ms each), then lets the pool's
  // workers end; does not wait for the sender thread itself.
  void Stop() override;
  virtual void Wait();
  virtual void SendPass();
  virtual void Wake();
  virtual void FlushNow();
  virtual uint32_t WaitInterval();

  // A job whose ending could not be written; it stays taken until a later pass writes the ending.
  void HandBack(SmartRef<MailSession> job, Ending ending);
  // Writes the endings handed back so far; those that fail again are kept. The number kept.
  size_t SettleHandedBack();
  size_t HandedBackCount();

  // The ReSendInterval setting in minutes, held to its range (3 to 2880) whatever was stored.
  static int32_t ResendIntervalMinutes(int32_t setting);
  // No job is due later than this many minutes from now (the retry delay of the last priority): a
  // due time farther ahead is brought back to it at the first pass and whenever the clock was set
  // back since the last one.
  static int32_t LongestDelayMinutes(int32_t reSendInterval);

  // IssueRate x 80 / 1000, at least 1.
  static uint32_t BoundFor(int32_t issueRate);
  void SetMaximum(uint32_t n);
  BoundedThreadGroup* Sessions() const { return m_sessions.Get(); }
  DeliveryPool& Pool() { return m_pool; }
  bool FlushPending() const { return m_flush.load(std::memory_order_acquire) != 0; }
  // Tests: the delay before the first pass (kStartDelayMs by default).
  void SetStartDelay(uint32_t ms) { m_startDelay = ms; }
  // Tests: how many waits the start delay has made, and whether a wake is pending.
  uint32_t StartDelayWaits() const { return m_delayWaits.load(std::memory_order_relaxed); }
  bool WakePending() const { return m_event.IsSet(); }

 private:
  DeliveryServices& m_services;
  AutoEvent m_event{true, false};
  SmartRef<BoundedThreadGroup> m_sessions;
  std::atomic<int32_t> m_flush{0};
  uint32_t m_startDelay = kStartDelayMs;
  std::atomic<uint32_t> m_delayWaits{0};
  // The last pass ended on an error or took nothing while jobs were due.
  std::atomic<bool> m_lastPassStalled{false};
  StoreTime m_lastPassTime = 0;  // the wall clock at the last pass (the sender thread's)
  bool m_dueTimesToCheck = false;  // due times to bring back (a step back seen, not yet done)
  std::mutex m_unsettledLock;
  std::vector<std::pair<SmartRef<MailSession>, Ending>> m_unsettled;
  DeliveryPool m_pool{kInitialBound};

  // Waits while the group is full; then the number of free places (0 when the group stops).
  uint32_t FreePlaces();
  // Starts the job's session on the pool; false when nothing was started (a stop).
  bool StartSession(const SmartRef<MailSession>& job);
  // A job taken but not started goes back to pending as it was; kept for a later pass when the store
  // cannot write.
  void GiveBack(SmartRef<MailSession> job);
};
