// NTSysService: one service of the service manager (see NTSysService.h).
#include "platform/service/NTSysService.h"

#include <unistd.h>

#include <utility>

#include "SystemInfo.h"
#include "TraceLog.h"
#include "platform/service/ServiceUnit.h"

// Controls one named service without keeping any state but its name: each call rechecks the
// writable unit folder and the installed unit before acting. Install writes the unit through
// InstallServiceUnit, Start and Stop send non-blocking requests to the control program, and Remove
// deletes the unit file.
NTSysService::NTSysService(std::string serviceName) : m_name(std::move(serviceName)) {}

int NTSysService::Open() {
  const std::string folder = ServiceUnitFolder();
  // The folder is created before the access check, so a missing folder that can be made counts as
  // opened, while an existing unwritable one gives kNotOpened.
  if (!SystemInfo::CreateFolderPath(folder.c_str()) || ::access(folder.c_str(), W_OK) != 0) return kNotOpened;
  return kDone;
}

int NTSysService::OpenService() {
  if (Open() != kDone) return kNotOpened;
  if (!IsValidServiceName(m_name) || !ServiceUnitInstalled(m_name)) return kNotOpened;
  return kDone;
}

bool NTSysService::IsActive() const {
  return RunServiceManager({"is-active", "--quiet", ServiceUnitName(m_name)}) == 0;
}

int NTSysService::Install(const std::string& description, const std::string& program,
                          const std::vector<std::string>& arguments) {
  if (Open() != kDone) return kNotOpened;
  // An existing unit of that name gives kFailed here, so this method never replaces a unit.
  if (!IsValidServiceName(m_name) || ServiceUnitInstalled(m_name)) return kFailed;
  ServiceUnitInfo unit;
  unit.name = m_name;
  unit.description = description;
  unit.program = program;
  unit.arguments = arguments;
  std::string failure;
  if (int rc = InstallServiceUnit(unit, &failure); rc != 0) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot install service %s [%d]: %s", m_name.c_str(), rc,
             failure.c_str());
    return kFailed;
  }
  return kDone;
}

int NTSysService::Start() {
  if (OpenService() != kDone) return kNotOpened;
  return RunServiceManager({"--no-block", "start", ServiceUnitName(m_name)}) == 0 ? kDone : kFailed;
}

int NTSysService::Stop() {
  if (OpenService() != kDone) return kNotOpened;
  if (!IsActive()) return kFailed;
  return RunServiceManager({"--no-block", "stop", ServiceUnitName(m_name)}) == 0 ? kDone : kFailed;
}

int NTSysService::Remove() {
  if (OpenService() != kDone) return kNotOpened;
  // A running service that takes the stop request gives kFailed and stays installed, while an
  // inactive one, or one whose stop is refused, goes on to removal.
  if (IsActive() && RunServiceManager({"--no-block", "stop", ServiceUnitName(m_name)}) == 0) return kFailed;
  std::string failure;
  if (int rc = RemoveServiceUnit(m_name, &failure); rc != 0) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot remove service %s [%d]: %s", m_name.c_str(), rc,
             failure.c_str());
    return kRemoveFailed;
  }
  return kDone;
}
