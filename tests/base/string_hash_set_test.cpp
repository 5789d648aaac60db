// The digest-keyed sets: LinearStringHashSetBase's sorted array with its exact growth and its 1.5x
// shrink, StringHashSet's pages, and both refusing a second text of a digest already held (two
// different texts with one MD5 digest).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "LinearStringHashSet.h"
#include "StringHashSet.h"

namespace {

// Two printable texts with the same MD5 digest (faad49866e9498fc1719f5289e7a0269).
const char kCollisionA[] = "TEXTCOLLBYfGiJUETHQ4hAcKSMd5zYpgqf1YRDhkmxHkhPWptrkoyz28wnI9V0aHeAuaKnak";
const char kCollisionB[] = "TEXTCOLLBYfGiJUETHQ4hEcKSMd5zYpgqf1YRDhkmxHkhPWptrkoyz28wnI9V0aHeAuaKnak";

}  // namespace

TEST(LinearStringHashSet, TheCollisionPairHasOneDigest) {
  uint8_t a[16], b[16];
  Md5OfText(kCollisionA, a);
  Md5OfText(kCollisionB, b);
  ASSERT_STRNE(kCollisionA, kCollisionB);
  EXPECT_EQ(std::memcmp(a, b, 16), 0);
}

TEST(LinearStringHashSet, StepsAgainstAModelWithTheArraysCapacity) {
  // The array grows to exactly the count it needs, and shrinks to the count only when its capacity
  // exceeds 1.5 x the count.
  const struct Step {
    bool add;
    const char* name;
    bool result;
    uint32_t capacity;  // after the step
  } steps[] = {
      {true, "a", true, 1},   {true, "b", true, 2},   {true, "c", true, 3},
      {true, "a", false, 3},  // the name's digest is held
      {true, "d", true, 4},   {false, "x", false, 4},
      {false, "b", true, 4},  // 4 is not above 1.5 x 3
      {true, "e", true, 4},   // room left by b: no growth
      {false, "a", true, 4},  {false, "c", true, 2},  // 4 > 1.5 x 2
      {false, "d", true, 1},  {true, "f", true, 2},   {true, "g", true, 3},
      {false, "f", true, 3},  // 3 is not above 1.5 x 2
      {false, "g", true, 1},  {false, "e", true, 0},  {false, "e", false, 0},
      {true, "a", true, 1},
  };
  LinearStringHashSetBase set;
  std::map<std::string, uint32_t> model;
  uint32_t value = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.add ? "add " : "remove ") + step.name);
    ++value;
    if (step.add) {
      EXPECT_EQ(set.Add(step.name, value), step.result);
      if (step.result) model[step.name] = value;
    } else {
      EXPECT_EQ(set.Remove(step.name), step.result);
      model.erase(step.name);
    }
    ASSERT_EQ(set.Count(), model.size());
    EXPECT_EQ(set.Capacity(), step.capacity);
    for (uint32_t k = 1; k < set.Count(); ++k)
      EXPECT_LT(std::memcmp(set.GetAt(k - 1)->digest, set.GetAt(k)->digest, 16), 0);
    for (const auto& [name, stored] : model) {
      uint32_t found = 0;
      EXPECT_TRUE(set.Find(name.c_str(), &found)) << name;
      EXPECT_EQ(found, stored) << name;
    }
  }
  EXPECT_EQ(set.GetAt(set.Count()), nullptr);
  EXPECT_FALSE(set.Add(nullptr, 1));
  EXPECT_FALSE(set.Find(nullptr, nullptr));
  set.RemoveAll();
  EXPECT_EQ(set.Count(), 0u);
  EXPECT_EQ(set.Capacity(), 0u);
}

TEST(LinearStringHashSet, ASecondNameOfAHeldDigestIsRefused) {
  LinearStringHashSetBase set;
  ASSERT_TRUE(set.Add(kCollisionA, 1));
  EXPECT_FALSE(set.Add(kCollisionB, 2));
  EXPECT_EQ(set.Count(), 1u);
  // The refused name is not taken for the held one.
  uint32_t value = 0;
  EXPECT_FALSE(set.Find(kCollisionB, &value));
  EXPECT_FALSE(set.Remove(kCollisionB));
  EXPECT_TRUE(set.Find(kCollisionA, &value));
  EXPECT_EQ(value, 1u);
  EXPECT_STREQ(set.GetAt(0)->name, kCollisionA);
}

TEST(StringHashSet, ASecondTextOfAHeldDigestIsRefusedOnAnyPage) {
  StringHashSet set(2);
  ASSERT_TRUE(set.Add(kCollisionA));
  ASSERT_TRUE(set.Add("x"));
  ASSERT_TRUE(set.Add("y"));  // second page
  ASSERT_TRUE(set.Remove("x"));  // room on the first page, A stays there
  EXPECT_FALSE(set.Add(kCollisionA));
  EXPECT_FALSE(set.Add(kCollisionB));
  EXPECT_FALSE(set.Contains(kCollisionB));
  EXPECT_FALSE(set.Remove(kCollisionB));
  EXPECT_TRUE(set.Contains(kCollisionA));
  EXPECT_EQ(set.Count(), 2u);
  EXPECT_FALSE(set.Add(nullptr));
  EXPECT_FALSE(set.Contains(nullptr));
  EXPECT_FALSE(set.Remove(nullptr));
}

TEST(StringHashSet, PagesAreAddedWhenFullAndRemovedWhenEmptyKeepingOne) {
  StringHashSet set(2);
  EXPECT_EQ(set.PageCounts(), (std::vector<uint32_t>{0}));
  ASSERT_TRUE(set.Add("a"));
  ASSERT_TRUE(set.Add("b"));
  EXPECT_EQ(set.PageCounts(), (std::vector<uint32_t>{2}));
  ASSERT_TRUE(set.Add("c"));  // all pages full: a new one
  ASSERT_TRUE(set.Add("d"));
  ASSERT_TRUE(set.Add("e"));
  EXPECT_EQ(set.PageCounts(), (std::vector<uint32_t>{2, 2, 1}));
  // Room on the first page: the next text goes there, not to the last page.
  ASSERT_TRUE(set.Remove("a"));
  ASSERT_TRUE(set.Add("f"));
  EXPECT_EQ(set.PageCounts(), (std::vector<uint32_t>{2, 2, 1}));
  // A page left empty in the middle goes.
  ASSERT_TRUE(set.Remove("c"));
  ASSERT_TRUE(set.Remove("d"));
  EXPECT_EQ(set.PageCounts(), (std::vector<uint32_t>{2, 1}));
  ASSERT_TRUE(set.Remove("b"));
  ASSERT_TRUE(set.Remove("f"));  // the first page empty: it goes, the last one stays
  EXPECT_EQ(set.PageCounts(), (std::vector<uint32_t>{1}));
  ASSERT_TRUE(set.Remove("e"));  // the only page stays, empty
  EXPECT_EQ(set.PageCounts(), (std::vector<uint32_t>{0}));
  EXPECT_FALSE(set.Remove("e"));
  ASSERT_TRUE(set.Add("g"));
  EXPECT_EQ(set.PageCounts(), (std::vector<uint32_t>{1}));
  EXPECT_TRUE(set.Contains("g"));
}

TEST(StringHashSet, EightThreadsAddingAndRemoving) {
  // Each thread adds and removes texts of its own and races the others for shared texts: every
  // shared text is added by exactly one thread and removed by exactly one.
  constexpr int kThreads = 8;
  constexpr int kOwn = 300;
  constexpr int kShared = 100;
  StringHashSet set(16);
  std::atomic<int> sharedAdds{0}, sharedRemoves{0}, faults{0};
  std::latch addsDone(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOwn; ++i) {
        const std::string own = "own-" + std::to_string(t) + "-" + std::to_string(i);
        if (!set.Add(own.c_str()) || !set.Contains(own.c_str())) ++faults;
        if (i < kShared && set.Add(("shared-" + std::to_string(i)).c_str())) ++sharedAdds;
        // Every other own text goes again at once; the rest stay.
        if (i % 2 == 0 && (!set.Remove(own.c_str()) || set.Contains(own.c_str()))) ++faults;
      }
      addsDone.arrive_and_wait();  // no shared text is removed before every thread tried to add it
      for (int i = 0; i < kShared; ++i)
        if (set.Remove(("shared-" + std::to_string(i)).c_str())) ++sharedRemoves;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(sharedAdds.load(), kShared);
  EXPECT_EQ(sharedRemoves.load(), kShared);
  EXPECT_EQ(set.Count(), uint32_t(kThreads * kOwn / 2));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kOwn; ++i)
      EXPECT_EQ(set.Contains(("own-" + std::to_string(t) + "-" + std::to_string(i)).c_str()), i % 2 == 1);
  // Removing the rest leaves one empty page.
  for (int t = 0; t < kThreads; ++t)
    for (int i = 1; i < kOwn; i += 2) set.Remove(("own-" + std::to_string(t) + "-" + std::to_string(i)).c_str());
  EXPECT_EQ(set.PageCounts(), (std::vector<uint32_t>{0}));
}
