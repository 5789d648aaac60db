// The warnings about settings that stand-in services cannot honour (see StandInWarnings.h).
#include "Ostrel/services/StandInWarnings.h"

#include <cstdint>

#include "TextUtil.h"
#include "TraceLog.h"
#include "Ostrel/delivery/ConnectionClass.h"
#include "Ostrel/shared/VirtualAgentParameters.h"

// The settings and the class table are not read: the list is empty for any input.
std::vector<std::string> StandInWarnings(const VirtualAgentParameters& /*settings*/,
                                         const SMTPClassTable& /*classes*/) {
  std::vector<std::string> lines;
  return lines;
}

void LogStandInWarnings(const VirtualAgentParameters& settings, const SMTPClassTable& classes) {
  // Each line goes to both the trace log and the event log; with the empty list nothing is logged.
  for (const std::string& line : StandInWarnings(settings, classes)) {
    TraceLog(TRACE_CORE, TRACE_WARNING, "%s", line.c_str());
    WriteEventLogWarning(line.c_str());
  }
}
