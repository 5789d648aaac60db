// NTSysService: controls one service of the service manager (systemd) by name: open the manager,
// install, start, stop and remove. Built over ServiceUnit: install writes and enables the unit,
// start and stop are requests to the control program (not awaited), remove takes the unit away.
#pragma once
#include <string>
#include <vector>

class NTSysService {
 public:
  enum Result : int {
    kDone = 0,
    kNotOpened = -1,     // the manager or the service cannot be opened
    kFailed = -2,        // the operation failed (for Remove: the service took the stop request)
    kRemoveFailed = -3,  // the unit could not be removed
  };

  explicit NTSysService(std::string serviceName);
  virtual ~NTSysService() = default;

  // The manager with the right to add services: the unit folder exists (or can be made) and may be
  // written. kDone or kNotOpened.
  virtual int Open();
  // Installs the service as its own process, started with the system (enabled). kNotOpened when the
  // manager cannot be opened; kFailed for a name that cannot name a unit, a service of that name
  // installed already, or a unit that cannot be written.
  virtual int Install(const std::string& description, const std::string& program,
                      const std::vector<std::string>& arguments = {});
  // Asks the manager to start the service. kNotOpened without the manager or the service; kFailed
  // when the control program refuses the request.
  virtual int Start();
  // Asks a running service to stop. kNotOpened without the manager or the service; kFailed when the
  // service is not running or the control program refuses the request.
  virtual int Stop();
  // A running service that takes the stop request is left installed (kFailed): remove it again once
  // it has stopped. Otherwise the unit goes: kDone, or kRemoveFailed (also for a masked unit or a
  // unit file the installer did not write, which is kept; the trace says why). kNotOpened without the
  // manager or the service.
  virtual int Remove();

  const std::string& Name() const { return m_name; }

 private:
  // The manager, then the installed service; kDone or kNotOpened.
  int OpenService();
  bool IsActive() const;

  const std::string m_name;
};
