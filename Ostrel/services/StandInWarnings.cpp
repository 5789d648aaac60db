// The warnings about settings that stand-in services cannot honour (see StandInWarnings.h).
#include "Ostrel/services/StandInWarnings.h"

#include <cstdint>

#include "TextUtil.h"
#include "TraceLog.h"
#include "Ostrel/delivery/ConnectionClass.h"
#include "Ostrel/shared/VirtualAgentParameters.h"
#include "Ostrel/services/ContentManager.h"
#include "Ostrel/services/DialupManager.h"

namespace {

template <class Service>
constexpr bool IsStandIn() {
  return requires { Service::kStandIn; };
}

// "Connection class 0, 2" style list of the classes whose policy carries flag; empty when none.
std::string ClassesWith(const SMTPClassTable& classes, uint32_t flag) {
  std::string list;
  for (int c = 0; c < kClassCount; ++c) {
    if (!(classes.Get(c).flags & flag)) continue;
    list += list.empty() ? "" : ", ";
    list += std::to_string(c);
  }
  return list;
}

}  // namespace

std::vector<std::string> StandInWarnings(const VirtualAgentParameters& settings, const SMTPClassTable& classes) {
  std::vector<std::string> lines;
  if constexpr (IsStandIn<ContentManager>()) {
    const struct {
      uint32_t flag;
      const char* what;
    } checks[] = {
        {kClassHeaderRules, "header rules are not checked"},
        {kClassRemoveAttachments, "attachments are not removed"},
        {kClassScanVirus, "attachments are not scanned for viruses"},
    };
    for (const auto& check : checks) {
      const std::string list = ClassesWith(classes, check.flag);
      if (!list.empty())
        lines.push_back("Connection class " + list + ": " + check.what + " (the content filter is not built yet)");
    }
  }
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
