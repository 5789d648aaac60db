// The header rules' bounds: one message's check costs a fixed budget of work whatever the number of
// copies of a field, ends at the first rule it cannot decide, ends when nobody waits for it, and reads
// the rules from a snapshot, so that replacing them never waits for a check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Ostrel/delivery/MailHeaderRules.h"
#include "support/ScopedTempDir.h"
#include "support/TraceCapture.h"

namespace {

// A message whose Subject is written `copies` times: 50 letters "a" and a "!", which the rule
// (a|aa)+$ cannot decide within any budget (its search tries every way of splitting the run).
std::string RepeatedSubjects(const ScopedTempDir& dir, int copies) {
  std::string text = "From: a@b.test\r\nTo: c@d.test\r\n";
  for (int i = 0; i < copies; ++i) text += "Subject: " + std::string(50, 'a') + "!\r\n";
  text += "\r\nbody\r\n.\r\n";
  const std::string path = dir.file("copies" + std::to_string(copies) + ".eml");
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(HeaderRulesBudgetTest, ACheckCostsOneBudgetWhateverTheCopies) {
  ScopedTempDir dir;
  const std::string undecided =
      "Header rule 2 (3:(a|aa)+$) cannot be decided for this message; refused for now";
  uint64_t work[2] = {};
  const int copies[2] = {200, 2000};
  for (int i = 0; i < 2; ++i) {
    MailHeaderRules rules;
    ASSERT_EQ(0, rules.AddRule(0, u"nobody"));
    ASSERT_EQ(0, rules.AddRule(3, u"(a|aa)+$"));
    ASSERT_EQ(0, rules.AddRule(3, u"^z"));  // never reached: the undecided rule ends the check
    TraceCapture trace;
    EXPECT_EQ(451, rules.CheckMessageFile(RepeatedSubjects(dir, copies[i]).c_str())) << copies[i];
    work[i] = rules.LastCheckWork();
    EXPECT_LE(work[i], MailHeaderRules::kCheckWork) << copies[i];
    int named = 0;
    for (const std::string& line : trace.Texts()) named += line.rfind(undecided, 0) == 0;
    EXPECT_EQ(1, named) << copies[i] << ": the rule is undecided once for the message";
  }
  EXPECT_EQ(work[0], work[1]) << "ten times the copies cost the same";
}

// A check that nobody waits for any more (the client has gone, the site stops) ends within one
// question's worth of work, and the message is not let through.
TEST(HeaderRulesBudgetTest, ACheckEndsWhenItIsNoLongerWanted) {
  ScopedTempDir dir;
  MailHeaderRules rules;
  ASSERT_EQ(0, rules.AddRule(3, u"(a|aa)+$"));
  int asked = 0;
  TraceCapture trace;
  EXPECT_EQ(451, rules.CheckMessageFile(RepeatedSubjects(dir, 3).c_str(), [&asked] {
    ++asked;
    return false;
  }));
  EXPECT_EQ(1, asked);
  EXPECT_LE(rules.LastCheckWork(), RegexWork::kAskEvery);
  EXPECT_EQ(1, trace.Count("Header rule 1 (3:(a|aa)+$) cannot be decided for this message; refused for now "
                           "(the check is no longer wanted)"));
}

// The rules are replaced while a check is in the middle of its search: the replacement does not wait
// for it, the check goes on with the rules it started with, and the next check reads the new ones.
TEST(HeaderRulesBudgetTest, ReplacingTheRulesNeverWaitsForACheck) {
  ScopedTempDir dir;
  const std::string path = RepeatedSubjects(dir, 1);
  MailHeaderRules rules;
  ASSERT_EQ(0, rules.AddRule(3, u"(a|aa)+$"));
  std::mutex mutex;
  std::condition_variable changed;
  bool checking = false, replaced = false, sawReplaced = false;
  int code = 0;
  std::thread check([&] {
    code = rules.CheckMessageFile(path.c_str(), [&] {
      std::unique_lock<std::mutex> hold(mutex);
      checking = true;
      changed.notify_all();
      // The guard's deadline only keeps a failing run from hanging; a passing one never waits it out.
      sawReplaced = changed.wait_for(hold, std::chrono::seconds(30), [&] { return replaced; });
      return false;
    });
  });
  {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [&] { return checking; });
  }
  ASSERT_EQ(0, rules.Replace({{3, u"^a"}}));  // while the check is inside its search
  {
    std::lock_guard<std::mutex> hold(mutex);
    replaced = true;
  }
  changed.notify_all();
  check.join();
  EXPECT_TRUE(sawReplaced) << "the replacement waited for the check";
  EXPECT_EQ(451, code) << "the check kept the rule it started with";
  EXPECT_EQ((std::vector<HeaderRule>{{3, u"^a"}}), rules.Rules());
  EXPECT_EQ(521, rules.CheckMessageFile(path.c_str()));
}

}  // namespace
