// The site start's warnings about settings that stand-in services cannot honour: which settings
// give which lines, and that each line reaches the trace log and the event log.
#include <gtest/gtest.h>

#include <cstring>

#include "TraceLog.h"
#include "Ostrel/delivery/ConnectionClass.h"
#include "Ostrel/shared/VirtualAgentParameters.h"
#include "Ostrel/services/StandInWarnings.h"
#include "support/TraceCapture.h"

namespace {

const char kDialup[] =
    "Dial-up mode: mail for remote hosts is queued for the upstream server but never sent (the dial-up manager is "
    "not built yet)";

TEST(StandInWarnings, EachSettingThatAsksForAStandInGivesOneLine) {
  const struct Case {
    const char* name;
    uint32_t flags[kClassCount];
    int32_t mode;
    const char* dialupEntry;
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing asked", {0, kClassRefuseRelay, 0, kClassRefuseAll}, 0, "isp", {}},
      // The content filter honours its class flags: nothing to warn about.
      {"every content check",
       {kClassScanVirus, kClassRemoveAttachments | kClassScanVirus, kClassHeaderRules | kClassScanVirus, 0},
       0,
       nullptr,
       {}},
      // The dial-up manager is built: dial-up mode sends the upstream queue.
      {"dial-up mode with an entry to dial", {0, 0, 0, 0}, 1, "isp", {}},
      // Without an entry nothing is queued upstream: the jobs fail with "Bad dialup setting.".
      {"dial-up mode without an entry", {0, 0, 0, 0}, 1, " ", {}},
      {"smart-host mode", {0, 0, 0, 0}, 2, "isp", {}},
  };
  for (const Case& c : cases) {
    SMTPClassTable classes;
    for (int i = 0; i < kClassCount; ++i) classes.Set(i, SMTPClassPolicy{c.flags[i], kNoLimit, kNoLimit, kNoLimit});
    VirtualAgentParameters settings;
    settings.OperatingMode = c.mode;
    if (c.dialupEntry) settings.DialupEntry = ::strdup(c.dialupEntry);
    EXPECT_EQ(c.lines, StandInWarnings(settings, classes)) << c.name;
  }
}

TEST(StandInWarnings, DialupModeLogsNoStandInLine) {
  TraceCapture trace;
  SMTPClassTable classes;
  VirtualAgentParameters settings;
  settings.OperatingMode = 1;
  settings.DialupEntry = ::strdup("isp");
  LogStandInWarnings(settings, classes);
  EXPECT_EQ(0, trace.Count(kDialup));
}

}  // namespace
