// The two clocks: the wall clock may be stepped (an NTP step, an operator), the steady clock only
// runs on. A socket's line time and an answer's deadline are measured on the steady clock, so a step
// of the wall clock in the middle of a read neither ends it at once nor lengthens it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "AnswerDeadline.h"
#include "Clock.h"
#include "SocketObject.h"
#include "support/SpinWait.h"
#include "support/WinsockRoutes.h"

namespace {

constexpr auto kDay = std::chrono::hours(24);

TEST(ClockSeam, AStepOfTheWallClockLeavesTheSteadyClock) {
  Clock::ScopedFixedTime fixed(1800000000);
  const Clock::SteadyTime start = Clock::Steady();
  // Frozen with the wall clock: nothing passes until a test moves it.
  EXPECT_EQ(Clock::Steady(), start);
  Clock::SetFixedSeconds(1800000000 + 86400);
  EXPECT_EQ(Clock::Steady(), start);
  Clock::SetFixedSeconds(1800000000 - 86400);
  EXPECT_EQ(Clock::Steady(), start);
  // Time passing moves both.
  Clock::Advance(std::chrono::seconds(5));
  EXPECT_EQ(Clock::Steady() - start, std::chrono::seconds(5));
  EXPECT_EQ(Clock::NowSeconds(), 1800000000 - 86400 + 5);
}

TEST(ClockSeam, TheRealSteadyClockRunsAgainAfterTheTest) {
  const auto before = std::chrono::steady_clock::now();
  {
    Clock::ScopedFixedTime fixed(1800000000);
    Clock::Advance(-std::chrono::hours(1000));
  }
  const Clock::SteadyTime seen = Clock::Steady();
  const auto after = std::chrono::steady_clock::now();
  EXPECT_GE(seen, before);
  EXPECT_LE(seen, after);
}

// One line read three ways: its first bytes come, the wall clock is stepped (and time may pass),
// then the rest comes.
class WallClockStepDuringARead : public ::testing::Test {
 protected:
  using Reader = std::function<int(SocketObject*)>;

  // Reads "ab" + "c\r\n" with `reader`; between the two pieces (the first one taken) the wall clock
  // is set `step` away and then `passed` goes by. The reader's result.
  int ReadAcrossAStep(const Reader& reader, Clock::Duration step, Clock::Duration passed) {
    Clock::ScopedFixedTime fixed(1800000000);
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    SmartRef<SocketObject> socket(new SocketObject());
    socket->Attach(fds[0], 0);
    socket->SetTimeout(kTimeoutMs);
    routes_.ResetReceived();
    std::atomic<int> result{0};
    std::atomic<bool> done{false};
    std::thread thread([&] {
      result = reader(socket.Get());
      done = true;
    });
    EXPECT_EQ(::send(fds[1], "ab", 2, MSG_NOSIGNAL), 2);
    EXPECT_TRUE(SpinUntil([&] { return routes_.Received() >= 2 || done; }));
    Clock::SetFixed(Clock::Now() + step);
    if (passed != Clock::Duration::zero()) Clock::Advance(passed);
    EXPECT_EQ(::send(fds[1], "c\r\n", 3, MSG_NOSIGNAL), 3);
    thread.join();
    lastError_ = socket->LastError();
    ::close(fds[1]);
    return result.load();
  }

  static constexpr uint32_t kTimeoutMs = 600000;  // never waited for real
  ScopedWinsockRoutes routes_;
  int lastError_ = 0;

  void SetUp() override { routes_.CountReceived(); }
};

TEST_F(WallClockStepDuringARead, TheLineKeepsItsOwnTime) {
  // Each reader answers 1 for the whole line, -1 when it failed.
  const std::vector<std::pair<const char*, Reader>> readers = {
      {"ReadLine",
       [](SocketObject* s) {
         char line[64];
         return s->ReadLine(line, sizeof line) == 3 && std::strcmp(line, "abc") == 0 ? 1 : -1;
       }},
      {"PeekInput to the line's end",
       [](SocketObject* s) {
         std::string got;
         while (got.find('\n') == std::string::npos) {
           const uint8_t* data = nullptr;
           const int n = s->PeekInput(&data);
           if (n <= 0) return -1;
           got.append(reinterpret_cast<const char*>(data), size_t(n));
           s->ConsumeInput(uint32_t(n));
         }
         return got == "abc\r\n" ? 1 : -1;
       }},
      {"AnswerDeadline",
       [](SocketObject* s) {
         AnswerDeadline deadline(s, s->Timeout());
         char answer[5];
         return deadline.ReadExact(answer, 5) == 0 && std::memcmp(answer, "abc\r\n", 5) == 0 ? 1 : -1;
       }},
  };
  const auto timeout = std::chrono::milliseconds(kTimeoutMs);
  struct Step {
    const char* name;
    Clock::Duration step;
    Clock::Duration passed;
    int result;
  };
  const std::vector<Step> steps = {
      {"a day forward, no time passed", kDay, {}, 1},
      {"a day forward, most of the time passed", kDay, timeout * 9 / 10, 1},
      {"a day back, the time passed", -kDay, timeout * 11 / 10, -1},
      {"a day back, no time passed", -kDay, {}, 1},
  };
  for (const auto& [name, reader] : readers) {
    for (const Step& s : steps) {
      SCOPED_TRACE(std::string(name) + ": " + s.name);
      EXPECT_EQ(ReadAcrossAStep(reader, s.step, s.passed), s.result);
      if (s.result < 0) {
        EXPECT_EQ(lastError_, WSAETIMEDOUT);
      }
    }
  }
}

}  // namespace
