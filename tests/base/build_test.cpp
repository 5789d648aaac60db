// Smoke test: the foundation library links and its trace call accepts a formatted line.
#include <gtest/gtest.h>

#include "TraceLog.h"

TEST(Build, TraceLogAcceptsFormattedLine) {
  TraceLog(TRACE_CORE, TRACE_DETAIL, "build check %d", 1);
  SUCCEED();
}
