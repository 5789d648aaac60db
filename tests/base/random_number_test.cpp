// RandomNumber: the MD5 step over state and tick, seeding, and the two process-wide generators.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "MD5.h"
#include "RandomNumber.h"

namespace {

std::atomic<uint32_t> g_tick{0};
uint32_t FakeTick() { return g_tick.load(); }

class RandomNumberTest : public ::testing::Test {
 protected:
  void SetUp() override { RandomNumber::SetTickSource(FakeTick); }
  void TearDown() override { RandomNumber::SetTickSource(nullptr); }
};

// The documented step: MD5 of the 16 state bytes and the 4 tick bytes, first word little-endian.
uint32_t ExpectedStep(uint32_t state[4], uint32_t tick) {
  uint8_t input[20];
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) input[4 * i + k] = uint8_t(state[i] >> (8 * k));
  for (int k = 0; k < 4; ++k) input[16 + k] = uint8_t(tick >> (8 * k));
  MD5Class md5;
  md5.Update(input, sizeof input);
  uint8_t d[16];
  md5.Final(d);
  for (int i = 0; i < 4; ++i)
    state[i] = uint32_t(d[4 * i]) | uint32_t(d[4 * i + 1]) << 8 | uint32_t(d[4 * i + 2]) << 16 |
               uint32_t(d[4 * i + 3]) << 24;
  return state[0];
}

}  // namespace

TEST_F(RandomNumberTest, NextFollowsTheMd5StepFromAZeroState) {
  RandomNumber generator;
  uint32_t state[4] = {0, 0, 0, 0};
  for (uint32_t tick : {0u, 1u, 0xDEADBEEFu, 1u}) {
    g_tick = tick;
    EXPECT_EQ(generator.Next(), ExpectedStep(state, tick));
  }
  RandomNumber seeded;
  uint32_t seededState[4] = {12345, 0, 0, 0};
  g_tick = 77;
  seeded.Seed(12345);
  ExpectedStep(seededState, 77);
  EXPECT_EQ(seeded.Next(), ExpectedStep(seededState, 77));
}

TEST_F(RandomNumberTest, SameSeedAtDifferentTicksGivesDifferentResults) {
  RandomNumber a, b;
  g_tick = 1000;
  a.Seed(42);
  g_tick = 1001;
  b.Seed(42);
  g_tick = 5;
  EXPECT_NE(a.Next(), b.Next());
}

TEST_F(RandomNumberTest, SystemEntropyGeneratorsDifferUnderTheSameClock) {
  // Two system-seeded generators with the same seed and the same frozen clock still differ: the
  // challenge cannot be computed from the start time.
  RandomNumber a(RandomNumber::SystemEntropy), b(RandomNumber::SystemEntropy);
  g_tick = 9;
  a.Seed(1);
  b.Seed(1);
  EXPECT_NE(a.Next(), b.Next());
  // The tick-only form has no such entropy: equal seeds under an equal clock give equal numbers.
  RandomNumber c, d;
  c.Seed(1);
  d.Seed(1);
  EXPECT_EQ(c.Next(), d.Next());
}

TEST_F(RandomNumberTest, ProcessEntropyGeneratorsDifferUnderTheSameClock) {
  // Never seeded, they still start apart: the message ids of processes started together differ.
  RandomNumber a(RandomNumber::ProcessEntropy), b(RandomNumber::ProcessEntropy);
  g_tick = 9;
  EXPECT_NE(a.Next(), b.Next());
  EXPECT_NE(a.Next(), b.Next());
}

TEST_F(RandomNumberTest, ConcurrentNextKeepsStateConsistent) {
  // Threads draw from one generator at once; afterwards it still follows the step from a state
  // that some sequence of whole steps produced (compared by replaying the count of steps).
  RandomNumber shared;
  g_tick = 3;
  constexpr int kThreads = 4, kDraws = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kDraws; ++i) shared.Next();
    });
  for (auto& t : threads) t.join();
  uint32_t state[4] = {0, 0, 0, 0};
  for (int i = 0; i < kThreads * kDraws; ++i) ExpectedStep(state, 3);
  EXPECT_EQ(shared.Next(), ExpectedStep(state, 3));
}

TEST(RandomNumberProcess, GlobalGeneratorsServeNumbers) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 100; ++i) seen.insert(SystemRandom.Next());
  EXPECT_GT(seen.size(), 95u);
  seen.clear();
  for (int i = 0; i < 100; ++i) seen.insert(MessageIdRandom.Next());
  EXPECT_GT(seen.size(), 95u);
}
