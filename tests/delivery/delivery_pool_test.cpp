// The sender's delivery pool: never more sessions at once than the bound (a peer that holds every
// session it is offered), workers kept from job to job with one database context each, surplus
// workers ending when the bound is lowered, no transaction carried from one job to the next, and a stop in the middle of a pass over the real message
// store that leaves every job done once or pending (none lost, none delivered twice).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DatabaseContext.h"
#include "MailEnvelope.h"
#include "MainMsgBase.h"
#include "MainMsgService.h"
#include "Ostrel/delivery/DaemonMessage.h"
#include "Ostrel/delivery/DeliveryPool.h"
#include "Ostrel/delivery/DeliveryServices.h"
#include "Ostrel/delivery/SMTPSender.h"
#include "Ostrel/shared/VirtualAgentParameters.h"
#include "SendToList.h"
#include "StoreTime.h"
#include "ThreadObject.h"
#include "support/SpinWait.h"
#include "support/TempSite.h"
#include "support/TraceCapture.h"
#include "support/WinsockRoutes.h"

namespace {

// An SMTP peer that holds every connection, without a greeting, until Release; then each one gets
// the whole dialogue and its message is accepted. Counts the connections open at once.
class HoldingPeer {
 public:
  ~HoldingPeer() { Stop(); }

  bool Start() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 64) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return false;
    m_port = ntohs(a.sin_port);
    m_accept = std::thread([this] { Accept(); });
    return true;
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      if (m_stopping) return;
      m_stopping = true;
    }
    m_changed.notify_all();
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
    if (m_accept.joinable()) m_accept.join();
    for (std::thread& t : m_sessions) t.join();
    if (m_fd >= 0) ::close(m_fd);
  }
  void Release() {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_released = true;
    }
    m_changed.notify_all();
  }
  uint16_t Port() const { return m_port; }
  int Open() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_open;
  }
  int MostOpen() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_mostOpen;
  }
  int Messages() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_messages;
  }

 private:
  void Accept() {
    for (;;) {
      const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard<std::mutex> hold(m_lock);
      if (m_stopping) {
        ::close(c);
        return;
      }
      m_sessions.emplace_back([this, c] { Serve(c); });
    }
  }
  static void Say(int fd, const char* text) { (void)!::send(fd, text, std::strlen(text), MSG_NOSIGNAL); }
  void Serve(int fd) {
    {
      std::unique_lock<std::mutex> hold(m_lock);
      m_mostOpen = std::max(m_mostOpen, ++m_open);
      m_changed.wait(hold, [&] { return m_released || m_stopping; });
    }
    Say(fd, "220 holding peer\r\n");
    bool counted = true;
    std::string pending;
    bool data = false;
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) == 0) {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_stopping) break;
        continue;
      }
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, size_t(n));
      size_t lf;
      while ((lf = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, lf);
        pending.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (data) {
          if (line == ".") {
            data = false;
            std::lock_guard<std::mutex> hold(m_lock);
            ++m_messages;
            Say(fd, "250 queued\r\n");
          }
          continue;
        }
        if (line.rfind("DATA", 0) == 0) {
          data = true;
          Say(fd, "354 go on\r\n");
        } else if (line.rfind("QUIT", 0) == 0) {
          // The session ends once it has this reply: it no longer counts as open from here on, so a
          // slow close on this side is not taken for one more session at once.
          if (counted) {
            std::lock_guard<std::mutex> hold(m_lock);
            --m_open;
            counted = false;
          }
          Say(fd, "221 bye\r\n");
        } else {
          Say(fd, "250 ok\r\n");
        }
      }
    }
    ::close(fd);
    std::lock_guard<std::mutex> hold(m_lock);
    if (counted) --m_open;
  }

  int m_fd = -1;
  uint16_t m_port = 0;
  std::thread m_accept;
  std::vector<std::thread> m_sessions;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_released = false, m_stopping = false;
  int m_open = 0, m_mostOpen = 0, m_messages = 0;
};

// `count` jobs due now, all of one message, to the smart host 127.0.0.5 (remote) or delivered here;
// each local delivery records its thread and that thread's database context.
class PoolSite : public DeliveryServices {
 public:
  PoolSite(uint32_t count, bool local) : settings(std::make_shared<VirtualAgentParameters>()), m_count(count) {
    settings->SetDefaults();
    settings->OperatingMode = 2;
    settings->OutgoingSMTP = strdup("127.0.0.5");
    m_local = local;
  }

  std::shared_ptr<const VirtualAgentParameters> Settings() override { return settings; }
  int TakeNextDueJob(MailSession& s) override {
    std::lock_guard<std::mutex> hold(lock);
    if (m_next >= m_count) return 1;
    s.jobId = ++m_next;
    s.id = MessageId(1, 2, 3);
    s.sender.Set("alice", "local.test");
    s.receiver.Set("bob", m_local ? "local.test" : "remote.test");
    s.storedReceiver = s.receiver;
    return 0;
  }
  int TakeNextJob(MailSession& s) override { return TakeNextDueJob(s); }
  int RescheduleJob(MailSession&) override {
    std::lock_guard<std::mutex> hold(lock);
    ++rescheduled;
    return 0;
  }
  int FinishJob(MailSession&) override {
    std::lock_guard<std::mutex> hold(lock);
    ++finished;
    return 0;
  }
  int NextDueTime(SYSTEMTIME* t) override {
    {
      std::lock_guard<std::mutex> hold(lock);
      if (m_next >= m_count) return 1;
    }
    GetLocalTime(t);
    return 0;
  }
  int StoreNotice(DaemonMessage&) override { return 0; }
  int DeliverIfLocal(const char*, MailSession&) override {
    if (!m_local) return 0;
    DatabaseContext* context = CurrentDatabaseContext();
    std::lock_guard<std::mutex> hold(lock);
    contexts[CurrentThreadId()].insert(context);
    depths.push_back(XbaseEngine::TransactionDepth(context->kit));
    if (leaveTransactionOpen && depths.size() == 1) {
      EXPECT_EQ(0, TransactionBegin());
    }
    return 1;
  }
  bool IsLocalAddress(uint32_t) override { return false; }
  bool IsLocalDomain(const EMailAddr&) override { return true; }
  uint32_t PrimaryLocalAddress() override { return 0; }
  bool CanDial() override { return false; }
  int QueueUpstream(MailSession&) override { return -1; }
  int Unsubscribe(const char*, const EMailAddr&) override { return 1; }
  StatisticCounter* DeliveryCounter() override { return nullptr; }
  uint16_t CurrentHour() override { return 0; }

  int Finished() {
    std::lock_guard<std::mutex> hold(lock);
    return finished;
  }

  std::shared_ptr<VirtualAgentParameters> settings;
  std::mutex lock;
  int finished = 0, rescheduled = 0;
  std::map<uint32_t, std::set<DatabaseContext*>> contexts;  // by thread
  std::vector<int> depths;            // the transaction depth each local delivery found
  bool leaveTransactionOpen = false;  // the first local delivery leaves a transaction open

 private:
  uint32_t m_count;
  uint32_t m_next = 0;
  bool m_local = false;
};

class DeliveryPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(TempSite::FileOf(MessageId(1, 2, 3)), std::ios::binary) << "Subject: pool\r\n\r\nhello\r\n";
  }
  void TearDown() override { StopSender(); }

  // Stops the sender and waits for its thread where a test's site goes out of scope: the sender's
  // thread may still be reading the site after the last session ended (also when an assertion
  // ends the test early).
  struct StopAtScopeEnd {
    DeliveryPoolTest& test;
    ~StopAtScopeEnd() { test.StopSender(); }
  };

  void StartSender(DeliveryServices& site, uint32_t bound) {
    m_sender = SmartRef<SMTPSender>(new SMTPSender(site));
    m_sender->SetStartDelay(0);
    m_sender->SetMaximum(bound);
    ASSERT_TRUE(m_sender->Start());
  }
  void StopSender() {
    if (!m_sender) return;
    m_sender->Stop();
    if (auto h = m_sender->ThreadHandle()) {
      EXPECT_TRUE(h->Wait(20000));
    }
    m_sender.Reset();
  }

  TempSite m_site;
  SmartRef<SMTPSender> m_sender;
};

}  // namespace

// The peer holds every session: exactly `bound` of them reach it while the sender waits for a place,
// and never more over the whole run; `bound` workers carry every job.
TEST_F(DeliveryPoolTest, SessionsNeverExceedTheBound) {
  struct Case {
    uint32_t bound;
    uint32_t jobs;
  };
  for (const Case& c : std::vector<Case>{{1, 3}, {3, 10}}) {
    SCOPED_TRACE(c.bound);
    HoldingPeer peer;
    ASSERT_TRUE(peer.Start());
    ScopedWinsockRoutes routes;
    routes.AddRoute("127.0.0.5", 25, "127.0.0.1", peer.Port());
    PoolSite site(c.jobs, false);
    StopAtScopeEnd stop{*this};
    StartSender(site, c.bound);
    ASSERT_TRUE(SpinUntil([&] { return peer.Open() == int(c.bound) && m_sender->Sessions()->WaitingAdds() == 1; }));
    EXPECT_EQ(m_sender->Sessions()->Running(), c.bound);
    EXPECT_EQ(m_sender->Pool().Workers(), c.bound);
    peer.Release();
    ASSERT_TRUE(SpinUntil([&] { return site.Finished() == int(c.jobs); }));
    EXPECT_EQ(peer.MostOpen(), int(c.bound));
    EXPECT_EQ(peer.Messages(), int(c.jobs));
    EXPECT_EQ(m_sender->Pool().WorkersStarted(), c.bound);
    EXPECT_EQ(m_sender->Pool().SessionsRun(), c.jobs);
    StopSender();
    EXPECT_EQ(site.rescheduled, 0);
  }
}

// Every job runs on one of at most `bound` threads that each keep one database context from job to
// job; a lower bound ends the surplus workers once they are idle, and the stop ends them all.
TEST_F(DeliveryPoolTest, WorkersAreKeptWithOneConnectionEach) {
  PoolSite site(40, true);
  StopAtScopeEnd stop{*this};
  StartSender(site, 4);
  ASSERT_TRUE(SpinUntil([&] { return site.Finished() == 40; }));
  {
    std::lock_guard<std::mutex> hold(site.lock);
    EXPECT_GE(site.contexts.size(), 1u);
    EXPECT_LE(site.contexts.size(), 4u);
    for (const auto& [thread, contexts] : site.contexts) EXPECT_EQ(contexts.size(), 1u) << thread;
  }
  DeliveryPool& pool = m_sender->Pool();
  EXPECT_EQ(pool.SessionsRun(), 40u);
  EXPECT_LE(pool.WorkersStarted(), 4u);
  EXPECT_EQ(pool.Workers(), uint32_t(pool.WorkersStarted()));
  m_sender->SetMaximum(1);
  EXPECT_TRUE(SpinUntil([&] { return pool.Workers() == 1; }));
  m_sender->Stop();
  EXPECT_TRUE(SpinUntil([&] { return pool.Workers() == 0; }));
}

// A session that leaves a transaction open does not hand it to the next job of its worker: it is
// rolled back (and logged) between jobs, as the end of a thread of its own did.
TEST_F(DeliveryPoolTest, TransactionLeftOpenEndsWithItsSession) {
  TraceCapture trace;
  PoolSite site(3, true);
  site.leaveTransactionOpen = true;
  StopAtScopeEnd stop{*this};
  StartSender(site, 1);
  ASSERT_TRUE(SpinUntil([&] { return site.Finished() == 3; }));
  StopSender();
  EXPECT_EQ(site.depths, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(site.contexts.size(), 1u);
  EXPECT_EQ(1, trace.Count("Delivery session ended inside a transaction; rolled back"));
}

namespace {

// The real message store behind the sender; local deliveries count per job and may be held.
class StoreSite : public PoolSite {
 public:
  explicit StoreSite(MainMsgService& store) : PoolSite(0, true), m_store(store) {}

  int TakeNextDueJob(MailSession& s) override { return m_store.TakeNextDueJob(s); }
  int TakeNextJob(MailSession& s) override { return m_store.TakeNextJob(s); }
  int TakeJobs(std::vector<SmartRef<MailSession>>& jobs, size_t most, bool due) override {
    const size_t before = jobs.size();
    const int rc = m_store.TakeJobs(jobs, most, due);
    if (jobs.size() > before && ++batches == hookBatch && afterTake) {
      for (size_t i = before; i < jobs.size(); ++i) givenBack.insert(jobs[i]->jobId);
      afterTake();
    }
    return rc;
  }
  int RescheduleJob(MailSession& s) override {
    {
      std::lock_guard<std::mutex> hold(lock);
      ++rescheduled;
    }
    return m_store.RescheduleJob(s);
  }
  int FinishJob(MailSession& s) override { return m_store.FinishJob(s); }
  int NextDueTime(SYSTEMTIME* t) override { return m_store.NextDueTime(t); }
  int DeliverIfLocal(const char*, MailSession& job) override {
    std::unique_lock<std::mutex> hold(lock);
    ++delivered[job.jobId];
    ++inDelivery;
    changed.notify_all();
    changed.wait(hold, [&] { return !holdDeliveries; });
    --inDelivery;
    return 1;
  }

  void Open() {
    {
      std::lock_guard<std::mutex> hold(lock);
      holdDeliveries = false;
    }
    changed.notify_all();
  }
  int InDelivery() {
    std::lock_guard<std::mutex> hold(lock);
    return inDelivery;
  }

  std::condition_variable changed;
  bool holdDeliveries = false;
  int inDelivery = 0;
  std::map<uint32_t, int> delivered;  // by job
  int batches = 0, hookBatch = 0;
  std::function<void()> afterTake;  // runs on the sender's thread after batch number hookBatch
  std::set<uint32_t> givenBack;     // the jobs of that batch

 private:
  MainMsgService& m_store;
};

template <class T>
void OpenOrCreate(T& table) {
  if (table.Open() != 0) {
    ASSERT_EQ(0, table.Create());
    ASSERT_EQ(0, table.Open());
  }
}

}  // namespace

// A stop while sessions deliver lets them finish; a stop right after a batch was taken gives the
// batch's jobs back at once. Either way, once the queue is opened again (as the next start does),
// every job is either done, delivered exactly once, or pending and never delivered.
TEST_F(DeliveryPoolTest, StopDuringAPassLeavesEveryJobDoneOrPending) {
  constexpr uint32_t kJobs = 12, kBound = 4;
  for (const bool afterTake : {false, true}) {
    SCOPED_TRACE(afterTake ? "stop right after a take" : "stop while sessions deliver");
    TempSite fresh;
    MainMsgBase archive;
    SendToList jobs;
    OpenOrCreate(archive);
    OpenOrCreate(jobs);
    MainMsgService store(archive, jobs);
    EMailAddr from, to;
    from.Set("alice", "remote.test");
    to.Set("bob", "local.test");
    for (uint32_t i = 0; i < kJobs; ++i) {
      MessageId id;
      id.Generate(0x0C000000u + i);
      std::ofstream(TempSite::FileOf(id), std::ios::binary) << "Subject: " << i << "\r\n\r\nbody\r\n";
      ASSERT_EQ(0, store.StoreGeneratedMessage(id, from, to, 0, 0));
    }

    StoreSite site(store);
    std::thread stopper;
    std::atomic<bool> stopAsked{false};
    // However the pass ends (also when an assertion ends it early): the held deliveries go on, the
    // sender stops and its thread ends (it may be creating the stopper), then the stopper is joined.
    struct AtScopeEnd {
      std::function<void()> run;
      ~AtScopeEnd() { run(); }
    } end{[&] {
      site.Open();
      StopSender();
      if (stopper.joinable()) stopper.join();
    }};
    if (afterTake) {
      // The stop comes from another thread while the sender still holds the batch.
      site.hookBatch = 2;
      site.afterTake = [&] {
        stopper = std::thread([sender = m_sender] { sender->Stop(); });
        EXPECT_TRUE(SpinUntil([&] { return m_sender->IsStopping(); }));
        stopAsked.store(true, std::memory_order_release);
      };
    } else {
      site.holdDeliveries = true;
    }
    StartSender(site, kBound);
    if (!afterTake) {
      // Every place is taken by a held delivery and the sender waits for one.
      ASSERT_TRUE(SpinUntil([&] { return site.InDelivery() == int(kBound) && m_sender->Sessions()->WaitingAdds() == 1; }));
      stopper = std::thread([sender = m_sender] { sender->Stop(); });
      ASSERT_TRUE(SpinUntil([&] { return m_sender->Sessions()->IsStopping(); }));
      site.Open();
    } else {
      ASSERT_TRUE(SpinUntil([&] { return stopAsked.load(std::memory_order_acquire); }));
    }
    stopper.join();
    ASSERT_TRUE(m_sender->ThreadHandle()->Wait(20000));
    EXPECT_TRUE(SpinUntil([&] { return m_sender->Pool().Workers() == 0; }));

    if (afterTake) {
      // The batch taken as the stop came was given back at once, not left taken until a restart.
      ASSERT_FALSE(site.givenBack.empty());
      EXPECT_EQ(site.rescheduled, int(site.givenBack.size()));
      for (uint32_t id : site.givenBack) {
        EXPECT_EQ(1, jobs.CountMatching(("SENDSTATUS=0 .AND. JOBID=" + std::to_string(int32_t(id))).c_str())) << id;
        EXPECT_EQ(0u, site.delivered.count(id)) << id;
      }
    } else {
      EXPECT_EQ(site.delivered.size(), size_t(kBound));  // the sessions in flight, finished
    }
    ASSERT_GE(jobs.ResetInProgress(), 0);
    const int32_t left = jobs.CountMatching(nullptr);
    EXPECT_EQ(left, jobs.CountMatching("SENDSTATUS=0"));
    EXPECT_EQ(size_t(left) + site.delivered.size(), size_t(kJobs));
    for (const auto& [id, times] : site.delivered) {
      EXPECT_EQ(times, 1) << id;
      EXPECT_EQ(0, jobs.CountMatching(("JOBID=" + std::to_string(int32_t(id))).c_str())) << id;
    }
    m_sender.Reset();
    ReleaseDatabaseContext();
  }
}
