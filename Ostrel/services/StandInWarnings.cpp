// The warnings about settings that stand-in services cannot honour (see StandInWarnings.h).
#include "Ostrel/services/StandInWarnings.h"

#include <cstdint>

#include "TextUtil.h"
#include "TraceLog.h"
#include "Ostrel/delivery/ConnectionClass.h"
#include "Ostrel/shared/VirtualAgentParameters.h"
#include "Ostrel/services/DialupManager.h"

namespace {

template <class Service>
constexpr bool IsStandIn() {
  return requires { Service::kStandIn; };
}

}  // namespace

std::vector<std::string> StandInWarnings(const VirtualAgentParameters& settings, const SMTPClassTable& /*classes*/) {
  std::vector<std::string> lines;
  if constexpr (IsStandIn<DialupManager>()) {
    if (settings.OperatingMode == 1 && !IsBlank(settings.DialupEntry))
      lines.push_back("Dial-up mode: mail for remote hosts is queued for the upstream server but never sent "
                      "(the dial-up manager is not built yet)");
  }
  return lines;
}

void LogStandInWarnings(const VirtualAgentParameters& settings, const SMTPClassTable& classes) {
  for (const std::string& line : StandInWarnings(settings, classes)) {
    TraceLog(TRACE_CORE, TRACE_WARNING, "%s", line.c_str());
    WriteEventLogWarning(line.c_str());
  }
}
