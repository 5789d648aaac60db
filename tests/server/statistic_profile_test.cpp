// Session statistics and the monitor channel: the records as a datagram listener in the monitor's
// place receives them (byte for byte), the monitor's requests, the slot names, the hour buckets
// under an injected clock, the counters under many threads, and a stop that ends the thread
// before the slots close. The statistics thread makes a pass only when the test wakes it.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "Ostrel/server/StatisticProfile.h"
#include "TraceLog.h"
#include "support/ScopedTempDir.h"
#include "support/ScopedTimeZone.h"
#include "support/SpinWait.h"

namespace {

using Bytes = std::vector<uint8_t>;

const SiteDigest kDigest{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                         0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const SiteDigest kOtherDigest{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr int kReceiveBoundMs = 20000;  // only a broken build ever waits this long

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  EXPECT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  return addr;
}

// The monitor's end of the client slot: a plain datagram socket bound at the slot's path.
class MonitorListener {
 public:
  explicit MonitorListener(const std::string& path) : path_(path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ::unlink(path.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = AddressOf(path);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << errno;
  }
  ~MonitorListener() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::optional<Bytes> Receive() {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, kReceiveBoundMs) != 1) return std::nullopt;
    return ReceiveNow();
  }
  // The next waiting record, without waiting.
  std::optional<Bytes> ReceiveNow() {
    Bytes buffer(512);
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

Bytes Hello(const SiteDigest& digest) {
  Bytes b(digest.begin(), digest.end());
  b.push_back(0x00);
  return b;
}

// A counters record written out byte by byte: digest, type 1, four little-endian totals.
Bytes Counters(const SiteDigest& digest, std::initializer_list<Bytes> totals) {
  Bytes b(digest.begin(), digest.end());
  b.push_back(0x01);
  for (const Bytes& t : totals) b.insert(b.end(), t.begin(), t.end());
  return b;
}
const Bytes k0{0, 0, 0, 0}, k1{1, 0, 0, 0}, k2{2, 0, 0, 0}, k300{0x2C, 0x01, 0, 0};

Bytes Request(const SiteDigest& digest, uint8_t command, size_t extra = 0) {
  Bytes b(digest.begin(), digest.end());
  b.push_back(command);
  b.resize(b.size() + extra, 0xEE);
  return b;
}

class StatisticProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-stat-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("QUORVEX_RUNTIME", root_.c_str(), 1);
    profile_ = std::make_unique<StatisticProfile>();
    profile_->SetInterval(QV_INFINITE);  // a pass only when Tick wakes the thread
  }
  void TearDown() override {
    profile_.reset();
    std::filesystem::remove_all(root_);
  }

  std::string SlotPath(const std::string& relative) const { return root_ + "/mailslot/" + relative; }
  std::string ClientPath() const { return SlotPath("Pemblor/QuorvexMonitor/Client"); }
  std::string ServerPath() const { return SlotPath("Pemblor/QuorvexMonitor/Server/mail_example_com"); }

  void StartThread() {
    ASSERT_NE(profile_->Start(), nullptr);
    ASSERT_TRUE(SpinUntil([&] { return profile_->PassCount() >= 1; }));
  }
  // One more pass of the statistics thread, waited for.
  void Tick() {
    const uint32_t before = profile_->PassCount();
    profile_->Wake();
    ASSERT_TRUE(SpinUntil([&] { return profile_->PassCount() > before; }));
  }
  // Sends a request to the site's server slot as the monitor does.
  void SendRequest(const Bytes& request) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = AddressOf(ServerPath());
    ASSERT_EQ(::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
              static_cast<ssize_t>(request.size()))
        << errno;
    ::close(fd);
  }

  std::string root_;
  std::unique_ptr<StatisticProfile> profile_;
};

TEST(MonitorSlotNames, SiteNameDotsBecomeUnderscores) {
  struct Case {
    const char* site;
    const char* slot;
  } cases[] = {
      {"mail.example.com", "Pemblor\\QuorvexMonitor\\Server\\mail_example_com"},
      {"vhDemo", "Pemblor\\QuorvexMonitor\\Server\\vhDemo"},
      {".a..b.", "Pemblor\\QuorvexMonitor\\Server\\_a__b_"},
  };
  for (const Case& c : cases) EXPECT_EQ(MonitorServerSlotName(c.site), c.slot) << c.site;
  EXPECT_STREQ(kMonitorClientSlot, "Pemblor\\QuorvexMonitor\\Client");
}

TEST_F(StatisticProfileTest, HelloThenCounterRecordsByteForByte) {
  MonitorListener monitor(ClientPath());
  ASSERT_TRUE(profile_->OpenMailslots("mail.example.com"));
  struct stat st;
  ASSERT_EQ(::stat(ServerPath().c_str(), &st), 0) << "server slot under the site's name";
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "administrators only";

  // The hello goes out before the listeners hand over the site digest.
  EXPECT_EQ(monitor.Receive(), Hello(SiteDigest{}));

  // Two SMTP sessions stay open during three records.
  profile_->SMTPServerSessions().Enter(9);
  profile_->SMTPServerSessions().Enter(9);
  for (int i = 0; i < 300; ++i) profile_->POP3RobotSessions().Enter(9);
  StartThread();
  EXPECT_EQ(monitor.Receive(), Counters(SiteDigest{}, {k2, k0, k0, k300}));

  profile_->SetSiteDigest(kDigest);
  for (int i = 0; i < 300; ++i) profile_->POP3RobotSessions().Leave();
  profile_->Deliveries().Enter(9);
  profile_->POP3ServerSessions().Enter(9);
  profile_->POP3ServerSessions().Leave();
  Tick();
  // The robot sessions still ran when the last record was made: they count once more.
  EXPECT_EQ(monitor.Receive(), Counters(kDigest, {k2, k1, k1, k300}));

  // A session counts in every record made while it runs and in the one after it ended.
  Tick();
  EXPECT_EQ(monitor.Receive(), Counters(kDigest, {k2, k1, k0, k0}));
  profile_->Deliveries().Leave();
  Tick();
  EXPECT_EQ(monitor.Receive(), Counters(kDigest, {k2, k1, k0, k0}));
  Tick();
  EXPECT_EQ(monitor.Receive(), Counters(kDigest, {k2, k0, k0, k0}));
  EXPECT_EQ(monitor.ReceiveNow(), std::nullopt) << "one record per pass";

  // The record builders agree with the bytes above.
  const int32_t totals[4] = {2, 1, 1, 0};
  EXPECT_EQ(BuildMonitorCounters(kDigest, totals), Counters(kDigest, {k2, k1, k1, k0}));
  EXPECT_EQ(BuildMonitorHello(kDigest), Hello(kDigest));
}

TEST_F(StatisticProfileTest, RequestsReopenTheClientSlotOnlyWhenAddressedWithCommandZero) {
  profile_->SetSiteDigest(kDigest);
  ASSERT_TRUE(profile_->OpenMailslots("mail.example.com"));
  EXPECT_FALSE(profile_->ClientSlotOpen()) << "no monitor yet: not an error";
  StartThread();

  // A request is read in the pass after it arrives; one that waits behind a shorter message
  // (the pass reads into a buffer the size of the first) is read one pass later.
  struct Case {
    const char* what;
    std::vector<Bytes> requests;
    bool reopens;
  } cases[] = {
      {"16 bytes", {Bytes(16, 0)}, false},
      {"another site's digest", {Request(kOtherDigest, 0)}, false},
      {"command 1", {Request(SiteDigest{}, 1)}, false},
      {"every site, 17 bytes", {Request(SiteDigest{}, 0)}, true},
      {"this site, with trailing bytes", {Request(kDigest, 0, 40)}, true},
      {"behind an empty message", {Bytes{}, Request(SiteDigest{}, 0)}, true},
      {"behind a short one", {Bytes(3, 0), Request(kDigest, 0)}, true},
  };
  StatisticCounter& smtp = profile_->SMTPServerSessions();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // A monitor that goes away: the next record fails and closes the client slot.
      MonitorListener gone(ClientPath());
      SendRequest(Request(SiteDigest{}, 0));
      Tick();
      ASSERT_TRUE(gone.Receive().has_value());
    }
    Tick();
    ASSERT_FALSE(profile_->ClientSlotOpen());

    // Sessions of the closed time are not saved up: the totals restart from the running ones.
    smtp.Enter(0);
    smtp.Enter(0);
    smtp.Enter(0);
    smtp.Leave();
    smtp.Leave();
    Tick();

    MonitorListener monitor(ClientPath());
    profile_->Deliveries().Enter(0);
    for (const Bytes& r : c.requests) SendRequest(r);
    Tick();
    Tick();
    EXPECT_EQ(profile_->ClientSlotOpen(), c.reopens);
    if (c.reopens)
      EXPECT_EQ(monitor.Receive(), Counters(kDigest, {k1, k1, k0, k0}));
    else
      EXPECT_EQ(monitor.ReceiveNow(), std::nullopt);
    profile_->Deliveries().Leave();
    smtp.Leave();
  }
}

TEST_F(StatisticProfileTest, AServerSlotInUseIsTracedAndNoHelloIsSent) {
  ScopedTempDir logs;
  const std::string prefix = logs.path() + "/LOG/";
  std::filesystem::create_directory(prefix);
  StartTraceLog();
  ASSERT_EQ(SetTraceLogPath(prefix.c_str()), 0);
  SetTraceLogEnabled(true);
  ASSERT_TRUE(TraceLogFlush());

  MailSlotServer owner;  // another process serving a site of the same name
  ASSERT_EQ(owner.Create("Pemblor\\QuorvexMonitor\\Server\\mail_example_com", true), 1);
  MonitorListener monitor(ClientPath());
  EXPECT_FALSE(profile_->OpenMailslots("mail.example.com"));
  EXPECT_FALSE(profile_->ServerSlotOpen());
  EXPECT_FALSE(profile_->ClientSlotOpen());
  EXPECT_EQ(monitor.ReceiveNow(), std::nullopt);

  // The thread still runs and stops; without a client slot it sends nothing.
  StartThread();
  Tick();
  EXPECT_EQ(monitor.ReceiveNow(), std::nullopt);
  profile_->Stop();

  ASSERT_TRUE(TraceLogFlush());
  std::ifstream in(TraceLogFileName());
  std::stringstream text;
  text << in.rdbuf();
  SetTraceLogEnabled(false);
  TraceLogFlush();
  const std::string expected = ",C,E,Cannot create mailslot server (" + std::to_string(EADDRINUSE) + ")[" +
                               ServerPath() + "]";
  EXPECT_NE(text.str().find(expected), std::string::npos) << text.str();
}

TEST_F(StatisticProfileTest, HourIsTakenOnTheFirstPassAndEvery25thAfter) {
  ScopedTimeZone tz("UTC0");
  Clock::ScopedFixedTime clock(1797256799);  // 2026-12-14 13:59:59 UTC
  StartThread();
  EXPECT_EQ(profile_->CurrentHour(), 13);
  StatisticCounter& smtp = profile_->SMTPServerSessions();
  smtp.Enter(profile_->CurrentHour());

  Clock::Advance(std::chrono::seconds(1));
  for (uint32_t pass = 1; pass < kHourRefreshPasses; ++pass) {
    Tick();
    ASSERT_EQ(profile_->CurrentHour(), 13) << "pass " << pass;
  }
  Tick();
  EXPECT_EQ(profile_->CurrentHour(), 14);
  smtp.Enter(profile_->CurrentHour());
  smtp.Enter(profile_->CurrentHour());

  EXPECT_EQ(smtp.HourCount(13), 1);
  EXPECT_EQ(smtp.HourCount(14), 2);
  EXPECT_EQ(smtp.HourCount(24), 0);
  EXPECT_EQ(smtp.Active(), 3);
  // Without a monitor every pass restarts the totals from the running sessions.
  EXPECT_EQ(smtp.Total(), 3);
  smtp.Leave();
  Tick();
  EXPECT_EQ(smtp.Total(), 2);
  EXPECT_EQ(smtp.HourCount(14), 2) << "hour counts stay";

  smtp.Clear();
  EXPECT_EQ(smtp.Total(), 0);
  EXPECT_EQ(smtp.Active(), 0);
  for (unsigned h = 0; h < 24; ++h) EXPECT_EQ(smtp.HourCount(h), 0) << h;
}

TEST(StatisticCounterTest, EnterAndLeaveFromManyThreads) {
  StatisticCounter counter;
  constexpr int kThreads = 8, kSessions = 3000;
  std::atomic<int32_t> taken{0};
  std::atomic<bool> done{false};
  // A record maker takes totals while sessions come and go.
  std::thread records([&] {
    while (!done.load()) taken += counter.TakeTotal();
  });
  std::vector<std::thread> sessions;
  for (int t = 0; t < kThreads; ++t)
    sessions.emplace_back([&counter, t] {
      for (int i = 0; i < kSessions; ++i) {
        counter.Enter(static_cast<uint16_t>((t + i) % 24));
        counter.Leave();
      }
    });
  for (std::thread& s : sessions) s.join();
  done = true;
  records.join();
  taken += counter.TakeTotal();

  EXPECT_EQ(counter.Active(), 0);
  int32_t hours = 0;
  for (unsigned h = 0; h < 24; ++h) hours += counter.HourCount(h);
  EXPECT_EQ(hours, kThreads * kSessions);
  // A session is counted at least once: in the record after it began (and again while it runs).
  EXPECT_GE(taken.load(), kThreads * kSessions);
  EXPECT_EQ(counter.Total(), 0);
}

TEST_F(StatisticProfileTest, SessionsAndDigestChangesWhileTheThreadRuns) {
  MonitorListener monitor(ClientPath());
  ASSERT_TRUE(profile_->OpenMailslots("vhDemo"));
  ASSERT_EQ(monitor.Receive(), Hello(SiteDigest{}));
  profile_->SetInterval(0);  // passes as fast as they go
  ASSERT_NE(profile_->Start(), nullptr);
  profile_->Wake();
  std::vector<std::thread> sessions;
  for (int t = 0; t < 4; ++t)
    sessions.emplace_back([this, t] {
      for (int i = 0; i < 2000; ++i) {
        StatisticCounter& c = profile_->Counter(static_cast<StatisticProfile::CounterKind>(t));
        c.Enter(profile_->CurrentHour());
        if (i == 1000) profile_->SetSiteDigest(t % 2 ? kDigest : kOtherDigest);
        c.Leave();
      }
    });
  for (std::thread& s : sessions) s.join();
  ASSERT_TRUE(SpinUntil([&] { return profile_->PassCount() > 3; }));
  profile_->Stop();
  for (int k = 0; k < StatisticProfile::CounterKinds; ++k)
    EXPECT_EQ(profile_->Counter(static_cast<StatisticProfile::CounterKind>(k)).Active(), 0);
  // Every record that reached the monitor is whole.
  while (std::optional<Bytes> record = monitor.ReceiveNow()) ASSERT_EQ(record->size(), kMonitorCountersSize);
}

TEST_F(StatisticProfileTest, StopEndsTheThreadBeforeClosingTheSlots) {
  MonitorListener monitor(ClientPath());
  ASSERT_TRUE(profile_->OpenMailslots("mail.example.com"));
  StartThread();
  ThreadHandleRef handle = profile_->ThreadHandle();
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(profile_->ClientSlotOpen());

  profile_->Stop();  // the interval is unlimited: only the stop's wake ends the wait
  EXPECT_TRUE(handle->Ended());
  EXPECT_FALSE(profile_->ServerSlotOpen());
  EXPECT_FALSE(profile_->ClientSlotOpen());
  EXPECT_FALSE(std::filesystem::exists(ServerPath())) << "the slot's socket file is removed";
  profile_->Stop();  // a second stop does nothing

  // The site can start again in the same process.
  ASSERT_TRUE(profile_->OpenMailslots("mail.example.com"));
  EXPECT_EQ(monitor.Receive(), Hello(SiteDigest{}));
  EXPECT_EQ(monitor.Receive(), Counters(SiteDigest{}, {k0, k0, k0, k0}));
  EXPECT_EQ(monitor.Receive(), Hello(SiteDigest{})) << "the hello of the new start";
  const uint32_t before = profile_->PassCount();
  ASSERT_NE(profile_->Start(), nullptr);
  ASSERT_TRUE(SpinUntil([&] { return profile_->PassCount() > before; }));
  profile_.reset();  // the destructor stops and waits as well
}

// true while the thread of this process is asleep in a wait (state S in its /proc stat line).
bool Sleeping(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S';
}

// Holds the statistics thread inside a pass (in the middle of its requests) until released.
class HeldProfile : public StatisticProfile {
 public:
  void HandleRequest(const uint8_t* data, uint32_t length) override {
    held = true;
    gate.Wait();
    StatisticProfile::HandleRequest(data, length);
  }
  std::atomic<bool> held{false};
  AutoEvent gate{true, false};
};

TEST_F(StatisticProfileTest, AStopDuringAPassLetsThePassFinishWithItsSlots) {
  MonitorListener monitor(ClientPath());
  HeldProfile profile;
  profile.SetInterval(QV_INFINITE);
  ASSERT_TRUE(profile.OpenMailslots("mail.example.com"));
  ASSERT_EQ(monitor.Receive(), Hello(SiteDigest{}));
  profile.SMTPServerSessions().Enter(0);
  SendRequest(Request(SiteDigest{}, 0));
  ASSERT_NE(profile.Start(), nullptr);
  ASSERT_TRUE(SpinUntil([&] { return profile.held.load(); }));

  std::atomic<bool> released{false}, stopReturned{false}, releasedBeforeStopReturned{false};
  std::atomic<pid_t> stopperTid{0};
  std::thread stopper([&] {
    stopperTid = static_cast<pid_t>(CurrentThreadId());
    profile.Stop();
    stopReturned = true;
    releasedBeforeStopReturned = released.load();
  });
  // The stop either returns (wrongly, while the pass runs) or blocks waiting for the thread. Not an
  // assertion: the pass is released and the stopper joined on every path.
  EXPECT_TRUE(SpinUntil([&] { return stopReturned.load() || (stopperTid && Sleeping(stopperTid)); }));
  EXPECT_FALSE(stopReturned.load());
  EXPECT_TRUE(profile.IsStopping());
  EXPECT_TRUE(profile.ServerSlotOpen());
  EXPECT_TRUE(profile.ClientSlotOpen());
  released = true;
  profile.gate.Set();
  stopper.join();

  EXPECT_TRUE(releasedBeforeStopReturned.load()) << "Stop returned while the thread was in its pass";
  EXPECT_EQ(profile.PassCount(), 1u);
  // The held pass still reopened the client slot and sent its record.
  EXPECT_EQ(monitor.Receive(), Counters(SiteDigest{}, {k1, k0, k0, k0}));
  EXPECT_FALSE(profile.ServerSlotOpen());
  EXPECT_FALSE(profile.ClientSlotOpen());
}

}  // namespace
