// SiteCtrl: the loader's list of sites and the thread that starts them. The sites are read from
// the registry (subkeys "vh..." of HKLM "SOFTWARE\Quorvex3"), started in boot order (levels 0 to 7,
// by key name within a level) by creating one engine each and calling its RunService, and stopped
// at the end through StopService. The automation interface lists, adds, changes, removes, starts
// and stops sites through it, each operation under the site lock.
//
// Result codes of the site operations:
//   0 done; a positive mask (start): the site runs without the listeners of the mask (RunService's
//   answer, MissingListenerBit of SiteController.h); -1 unknown site (StopServer: the stop raised an
//   error); -2 the site is running;
//   -3 the loader's registry root cannot be opened or written; -4 the engine object cannot be
//   created; -5 the engine did not start the site; -6 StopServer on a site that is not running
//   (UpdateSite: a record that cannot be taken); -7 StopSiteByName on a site that is not running;
//   -8 (UpdateSite) a mail path the caller may not give; -9 (UpdateSite) addresses with two
//   listeners on one port (SiteListenerClash).
//
// An engine process that ends by itself is noticed (the controller's thread is woken, and every
// site operation looks first): syslog and the loader's error output say which site's engine ended,
// how (its exit status or the signal), and that the site is down; it reads as stopped from then on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Locks.h"
#include "Pindrel/SiteEngine.h"
#include "Pindrel/VHostInfo.h"
#include "ThreadObject.h"
#include "platform/registry/Registry.h"

namespace pindrel {

// The engine version the loader requires.
constexpr int32_t kRequiredEngineVersion = 0x3002;
// How long StopSiteController waits for the controller's thread.
constexpr uint32_t kControllerStopWaitMs = 300000;

class SiteCtrl : public ThreadObject {
 public:
  explicit SiteCtrl(EngineFactory factory);
  ~SiteCtrl() override;

  // Opens (or creates, administrators only) the registry root and reads the sites. false when the
  // root cannot be opened.
  bool OpenRoot();
  void Shutdown() override;
  void run() override;
  void Stop() override;

  void LoadSites();
  void ClearSiteMarks();
  void DropUnmarkedSites();

  // Starts every stopped site in boot order; the number started. Writes "No server was started."
  // when none started.
  int StartAll();
  void StopAll();

  // The records of all sites in key order, one after the other (a running site's as it runs,
  // VHostInfo::Record); empty when there is none.
  std::vector<uint8_t> GetSiteList();
  // Adds or changes a site (found by key name without regard to case) and writes its key; a running
  // site goes on with the record it was started with until its next start. 0; -6
  // for a key name the loader would not read back (not "vh..." or not a plain key name) or a
  // record without addresses; -9 for addresses two of whose listeners would share a port
  // (SiteListenerClash); -3 when the key cannot be written (nothing changes then); -8 when
  // the caller (a user id; none: the loader itself) may not give the site that mail path
  // (MailPathAllowed).
  int UpdateSite(const SiteRecord& record, std::optional<uid_t> caller = std::nullopt);
  int RemoveSite(const std::string& keyName);
  int StartSiteByName(const std::string& keyName);
  int StopSiteByName(const std::string& keyName);
  // -1 when no site has that domain name (without regard to case); else 0 with the running
  // site's engine, or none when it is not running.
  int GetSiteObject(const std::string& domainName, std::shared_ptr<SiteEngine>* engine);

  bool InLoop() const { return inLoop_.load(); }
  // Looks for engines that have gone; their sites are logged and read as stopped.
  void ReapDeadEngines();

 private:
  int InvokeServer(VHostInfo& site);
  int StopServer(VHostInfo& site);
  SmartRef<VHostInfo> FindByDomainName(const std::string& domainName);
  void ReapDeadEnginesLocked();

  EngineFactory factory_;
  std::shared_ptr<AutoEvent> wake_;
  SmartRef<StrKeyBag> sites_;
  MutexSync siteLock_;
  std::mutex rootLock_;
  RegKeyHolder root_;
  std::atomic<bool> inLoop_{false};
};

// Writes the site's key below the registry root: "DomainName", "MailPath", "Addresses" and "Boot"
// (the level of its entries). false when a key cannot be opened or a value not written.
bool WriteSiteRecord(const SiteRecord& record);

// The process's controller: made and started (its thread runs when the root opens) by
// StartSiteController; StopSiteController stops it, every running site with it, and waits for
// its thread. CurrentSiteController is the controller in use (kept after a stop), or empty.
bool StartSiteController(EngineFactory factory);
void StopSiteController();
SmartRef<SiteCtrl> CurrentSiteController();
// Lets go of the controller (at the end of the service, after StopSiteController).
void ReleaseSiteController();

}  // namespace pindrel
