// SiteCtrl: reading the sites, starting and stopping their engines, and the site operations.
#include "Pindrel/SiteCtrl.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>

#include "Ostrel/server/SiteServer.h"
#include "Pindrel/MailPathRule.h"
#include "Pindrel/ServiceEvents.h"
#include "SystemInfo.h"
#include "TraceLog.h"

namespace pindrel {
namespace {

// StartAll starts sites level by level, from 0 to 7. A site whose Boot value is 8 or more is never
// started by it.
constexpr uint32_t kBootLevels = 8;
// How long the controller waits for the process of an engine whose link has closed to end.
constexpr int kEngineEndWaitMs = 5000;

// Key and domain names are stored after this, so lookups see "vhmain" for a registry key "vhMain".
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The format must take exactly one %s. snprintf cuts the result at 599 characters.
std::string Format(const char* format, const std::string& value) {
  char text[600];
  std::snprintf(text, sizeof text, format, value.c_str());
  return text;
}

// A REG_SZ value without its trailing NULs; false when missing or of another type.
bool ReadText(HKEY key, const char* name, std::string& text) {
  std::vector<uint8_t> data;
  uint32_t type = 0;
  if (RegQueryValue(key, name, &type, data) != REG_OK || type != REG_SZ) return false;
  // Registry strings may keep their terminators, so "a.com\0" reads as "a.com".
  text.assign(data.begin(), data.end());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return true;
}

// A key name the registry reading takes as a site: "vh" in lower case, then a plain key name.
bool IsSiteKeyName(const std::string& name) {
  // The size test rejects "vh" alone. The compare is case-sensitive, so "VHmain" is passed over.
  return name.size() > 2 && name.compare(0, 2, "vh") == 0 && IsValidSiteName(name.c_str());
}

}  // namespace

// wake_ is shared so that InvokeServer can give each engine's end callback its own copy of the
// event.
SiteCtrl::SiteCtrl(EngineFactory factory)
    : factory_(std::move(factory)), wake_(std::make_shared<AutoEvent>()), sites_(new StrKeyBag) {}

SiteCtrl::~SiteCtrl() = default;

// rootLock_ is released before siteLock_ is taken. LoadSites takes rootLock_ inside siteLock_, so
// this keeps one lock order.
bool SiteCtrl::OpenRoot() {
  {
    std::lock_guard<std::mutex> lock(rootLock_);
    if (SystemInfo::RegOpenOrCreateKey(HKEY_LOCAL_MACHINE, kSoftwareKey, root_.out(), true) != 0) {
      root_.reset();
      return false;
    }
  }
  AutoLock lock(siteLock_);
  LoadSites();
  return true;
}

// With root_ gone, LoadSites reads nothing and RemoveSite returns -3.
void SiteCtrl::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(rootLock_);
    root_.reset();
  }
  ThreadObject::Shutdown();
}

// Setting the event after marking the stop wakes run from its infinite wait, so it sees IsStopping
// and leaves.
void SiteCtrl::Stop() {
  ThreadObject::Stop();
  wake_->Set();
}

// The loop boots the sites once. After that, each wake (from an engine's end callback or from
// Stop) only reaps engines that died.
void SiteCtrl::run() {
  inLoop_ = true;
  StartAll();
  while (!IsStopping()) {
    wake_->Wait(QV_INFINITE);
    if (!IsStopping()) ReapDeadEngines();
  }
  inLoop_ = false;
}

void SiteCtrl::ClearSiteMarks() { sites_->SetAllMarks(false); }

// Removes every site whose mark is false, for example one that LoadSites did not find again in the
// registry.
void SiteCtrl::DropUnmarkedSites() {
  for (auto& site : sites_->InKeyOrder())
    if (!site->Mark()) sites_->Remove(site->KeyName());
}

// The caller holds siteLock_. A key with a bad name, unreadable values or over-long texts is
// skipped without an error code.
void SiteCtrl::LoadSites() {
  ClearSiteMarks();
  std::lock_guard<std::mutex> lock(rootLock_);
  if (!root_) return;
  std::vector<std::string> names;
  // When the keys cannot be listed, every mark is left cleared.
  if (RegListKeys(root_.get(), names) != REG_OK) return;
  for (const std::string& name : names) {
    if (!IsSiteKeyName(name)) continue;
    RegKeyHolder key;
    if (RegOpenKey(root_.get(), name.c_str(), key.out()) != REG_OK) continue;
    std::vector<uint8_t> addresses;
    uint32_t type = 0;
    SiteRecord record;
    if (RegQueryValue(key.get(), "Addresses", &type, addresses) != REG_OK || type != REG_BINARY ||
        !ParseSiteAddresses(addresses, record.addresses))
      continue;
    if (!ReadText(key.get(), "DomainName", record.domainName) ||
        !ReadText(key.get(), "MailPath", record.mailPath))
      continue;
    // A text that does not fit its record field would be cut: such a key is passed over.
    if (record.domainName.size() > kSiteTextMax || record.mailPath.size() > kSiteTextMax) {
      TraceLog(TRACE_CORE, TRACE_ERROR, "Site key %s passed over: a value is too long", name.c_str());
      continue;
    }
    record.keyName = Lower(name);
    record.domainName = Lower(record.domainName);
    // A missing Boot value puts the site on level 0, the first to start.
    SystemInfo::RegReadDwordOr(key.get(), "Boot", record.boot, 0);
    // A site already known is only marked again. Its in-memory record and engine are not refreshed
    // from the registry.
    if (SmartRef<VHostInfo> known = sites_->Find(record.keyName)) {
      known->SetMark(true);
      continue;
    }
    SmartRef<VHostInfo> site(new VHostInfo(record));
    site->SetMark(true);
    sites_->Add(record.keyName, site.Get());
  }
}

// Counts each site whose InvokeServer returned 0 or a positive listener mask. Reaping first lets a
// site whose engine died start again here.
int SiteCtrl::StartAll() {
  int started = 0;
  {
    AutoLock lock(siteLock_);
    ReapDeadEnginesLocked();
    for (uint32_t level = 0; level < kBootLevels; ++level)
      for (auto& site : sites_->InKeyOrder())
        // A stop that comes during the boot start starts no further engine.
        if (site->Boot() == level && !site->IsSiteRunning() && !IsStopping() &&
            InvokeServer(*site) >= 0)
          ++started;
  }
  // This is also logged when a stop arrived before any engine started.
  if (started == 0) LogEvent(EventKind::Information, "No server was started.");
  return started;
}

void SiteCtrl::StopAll() {
  AutoLock lock(siteLock_);
  ReapDeadEnginesLocked();
  for (auto& site : sites_->InKeyOrder())
    if (site->IsSiteRunning()) StopServer(*site);
}

// The result is -4 when no engine could be made and -5 when the version check or the start failed;
// otherwise it is the engine's mask. On failure the engine is not stored, so the site stays not
// running.
int SiteCtrl::InvokeServer(VHostInfo& site) {
  LogEvent(EventKind::Information, Format("Invoke server [%s]", site.DomainName()));
  std::shared_ptr<SiteEngine> engine;
  std::shared_ptr<AutoEvent> wake = wake_;
  // Each engine's callback sets the controller's event, so run wakes to reap the engine once it
  // ends.
  HRESULT hr = factory_(&engine, [wake] { wake->Set(); });
  if (Failed(hr) || !engine) {
    LogSystemError(hr);
    return -4;
  }
  int32_t version = 0;
  hr = engine->Version(&version);
  if (Failed(hr)) {
    LogSystemError(hr);
    return -5;
  }
  // Any version other than kRequiredEngineVersion is refused, older or newer.
  if (version != kRequiredEngineVersion) {
    LogEvent(EventKind::Error, "Quorvex Ostrel is wrong. Please reinstall Quorvex again.");
    return -5;
  }
  int32_t retcode = -1;
  hr = engine->RunService(site.KeyName(), &retcode);
  if (Failed(hr)) {
    LogEvent(EventKind::Error, Format("Fail to start server %s.", site.KeyName()));
    return -5;
  }
  if (retcode < 0) {
    LogSystemError(retcode);
    return -5;
  }
  // A positive answer: the site runs without some of its listeners (the engine logged which and why).
  site.SetEngine(std::move(engine), static_cast<uint32_t>(retcode));
  // A positive mask is returned as it is, so StartAll and StartSiteByName count the site as
  // started.
  return retcode;
}

// The engine is detached from the site before StopService. Even when the call fails (-1), the site
// no longer counts as running. Otherwise the engine's own code is returned; -6 means the site had
// no engine.
int SiteCtrl::StopServer(VHostInfo& site) {
  std::shared_ptr<SiteEngine> engine = site.Engine();
  if (!engine) return -6;
  LogEvent(EventKind::Information, Format("Stopping server [%s]", site.DomainName()));
  site.SetEngine(nullptr);
  int32_t retcode = -1;
  HRESULT hr = engine->StopService(&retcode);
  if (Failed(hr)) {
    LogEvent(EventKind::Error, "Stop server error.");
    return -1;
  }
  // The site has stopped; let go, its engine would wait out its idle time before it ends, while a
  // stop signal ends it at once. The engine is our unreaped child, so the id is still its own.
  if (const pid_t pid = engine->ProcessId(); pid > 0) ::kill(pid, SIGTERM);
  return retcode;
}

void SiteCtrl::ReapDeadEngines() {
  AutoLock lock(siteLock_);
  ReapDeadEnginesLocked();
}

// The caller holds siteLock_. Each dead engine is waited for up to 5000 ms under that lock, so
// other control calls wait too.
void SiteCtrl::ReapDeadEnginesLocked() {
  for (auto& site : sites_->InKeyOrder()) {
    const std::shared_ptr<SiteEngine>& engine = site->Engine();
    if (!engine || engine->Alive()) continue;
    // Said in syslog and on the loader's error output: nothing else tells the operator.
    const std::string text = "Server [" + site->DomainName() + "] ended unexpectedly: the engine of site " +
                             site->KeyName() + " (process " + std::to_string(engine->ProcessId()) + ") " +
                             EngineEndText(engine->WaitForEnd(kEngineEndWaitMs)) +
                             "; the site is down until it is started again (quorvexctl start " + site->KeyName() +
                             ")";
    LogEvent(EventKind::Error, text);
    std::fprintf(stderr, "pindrel: %s\n", text.c_str());
    // The site now counts as stopped and is not restarted by the controller on its own.
    site->SetEngine(nullptr);
  }
}

// The records are appended in key order into one buffer, which is empty when there are no sites.
std::vector<uint8_t> SiteCtrl::GetSiteList() {
  AutoLock lock(siteLock_);
  ReapDeadEnginesLocked();
  std::vector<uint8_t> list;
  for (auto& site : sites_->InKeyOrder()) AppendSiteRecord(site->Record(), list);
  return list;
}

// Returns -6 for a bad key name or no address, -9 for clashing listeners, -8 for a refused mail
// path, -3 for a failed write, else 0. Without a caller uid the mail path rule is not applied.
int SiteCtrl::UpdateSite(const SiteRecord& given, std::optional<uid_t> caller) {
  AutoLock lock(siteLock_);
  ReapDeadEnginesLocked();
  SiteRecord record = given;
  SmartRef<VHostInfo> site = sites_->Find(record.keyName);
  if (site) record.keyName = site->KeyName();  // the key keeps the name it is known by
  if (!IsSiteKeyName(record.keyName) || record.addresses.empty()) return -6;
  // Two listeners on one port: one of them would not start, as if another program held the port.
  if (!SiteListenerClash(record.addresses).empty()) return -9;
  // The stored mail path is passed in, so a site keeping its current path is never refused.
  if (caller && !MailPathAllowed(*caller, record.mailPath, site ? site->StoredRecord().mailPath : std::string(),
                                 record.keyName))
    return -8;
  // The registry is written before memory. After a failed write, the in-memory site keeps its old
  // record, though a failure partway through may have written some values already.
  if (!WriteSiteRecord(record)) return -3;
  if (site) {
    // A running site's record is replaced while its engine keeps running.
    site->SetSiteRecord(record);
    return 0;
  }
  SmartRef<VHostInfo> added(new VHostInfo(record));
  // The site is marked so that DropUnmarkedSites keeps it.
  added->SetMark(true);
  sites_->Add(record.keyName, added.Get());
  return 0;
}

// Returns -1 for an unknown site, -2 for a running one, -3 without the root key, else the
// registry's code. The site leaves the list whatever the delete returned.
int SiteCtrl::RemoveSite(const std::string& keyName) {
  AutoLock lock(siteLock_);
  ReapDeadEnginesLocked();
  SmartRef<VHostInfo> site = sites_->Find(keyName);
  if (!site) return -1;
  if (site->IsSiteRunning()) return -2;
  long rc;
  {
    std::lock_guard<std::mutex> rootLock(rootLock_);
    if (!root_) return -3;
    rc = SystemInfo::RegDeleteKeyTree(root_.get(), site->KeyName().c_str());
  }
  if (rc == REG_ERROR_NOT_FOUND) rc = 0;  // already gone from the registry
  sites_->Remove(site->KeyName());
  return static_cast<int>(rc);
}

// Returns -1 for an unknown site, -2 when it already runs, else InvokeServer's result.
int SiteCtrl::StartSiteByName(const std::string& keyName) {
  AutoLock lock(siteLock_);
  ReapDeadEnginesLocked();
  SmartRef<VHostInfo> site = sites_->Find(keyName);
  if (!site) return -1;
  if (site->IsSiteRunning()) return -2;
  return InvokeServer(*site);
}

// Returns -1 for an unknown site, -7 when it does not run, else StopServer's result.
int SiteCtrl::StopSiteByName(const std::string& keyName) {
  AutoLock lock(siteLock_);
  ReapDeadEnginesLocked();
  SmartRef<VHostInfo> site = sites_->Find(keyName);
  if (!site) return -1;
  if (!site->IsSiteRunning()) return -7;
  return StopServer(*site);
}

// The caller holds siteLock_. The first match in key order wins.
SmartRef<VHostInfo> SiteCtrl::FindByDomainName(const std::string& domainName) {
  for (auto& site : sites_->InKeyOrder())
    if (SameKey(site->DomainName(), domainName)) return site;
  return SmartRef<VHostInfo>();
}

// The output is cleared first, so it is empty on -1. A known but stopped site gives 0 with no
// engine.
int SiteCtrl::GetSiteObject(const std::string& domainName, std::shared_ptr<SiteEngine>* engine) {
  AutoLock lock(siteLock_);
  ReapDeadEnginesLocked();
  engine->reset();
  SmartRef<VHostInfo> site = FindByDomainName(domainName);
  if (!site) return -1;
  *engine = site->Engine();
  return 0;
}

// Opens its own keys rather than root_, so it works without a controller. The values are written
// in order and the writing stops at the first failure. Boot comes from SiteBootLevel of the
// addresses, not from record.boot.
bool WriteSiteRecord(const SiteRecord& record) {
  if (!IsValidSiteName(record.keyName.c_str())) return false;
  RegKeyHolder root, key;
  if (SystemInfo::RegOpenOrCreateKey(HKEY_LOCAL_MACHINE, kSoftwareKey, root.out(), true) != 0)
    return false;
  if (SystemInfo::RegOpenOrCreateKey(root.get(), record.keyName.c_str(), key.out(), true) != 0)
    return false;
  std::vector<uint8_t> addresses = EncodeSiteAddresses(record.addresses);
  return SystemInfo::RegWriteString(key.get(), "DomainName", record.domainName.c_str()) == 0 &&
         SystemInfo::RegWriteString(key.get(), "MailPath", record.mailPath.c_str()) == 0 &&
         SystemInfo::RegWriteBinary(key.get(), "Addresses", addresses.data(),
                                    static_cast<uint32_t>(addresses.size())) == 0 &&
         SystemInfo::RegWriteDword(key.get(), "Boot", SiteBootLevel(record.addresses)) == 0;
}

// ---------------------------------------------------------------------------------------------
// The process's controller

namespace {
std::mutex controllerLock;
SmartRef<SiteCtrl> controller;
}  // namespace

// The controller is published before OpenRoot. When opening fails, false is returned, but
// CurrentSiteController still returns the controller.
bool StartSiteController(EngineFactory factory) {
  SmartRef<SiteCtrl> made(new SiteCtrl(std::move(factory)));
  {
    std::lock_guard<std::mutex> lock(controllerLock);
    controller = made;
  }
  if (!made->OpenRoot()) return false;
  return made->Start() != nullptr;
}

// Stop ends run's loop, StopAll stops each running engine, and then the thread is given
// kControllerStopWaitMs to finish.
void StopSiteController() {
  SmartRef<SiteCtrl> ctrl = CurrentSiteController();
  if (!ctrl) return;
  ctrl->Stop();
  ctrl->StopAll();
  if (ThreadHandleRef handle = ctrl->ThreadHandle()) handle->Wait(kControllerStopWaitMs);
}

// The counted reference keeps the controller alive for a caller even after ReleaseSiteController.
SmartRef<SiteCtrl> CurrentSiteController() {
  std::lock_guard<std::mutex> lock(controllerLock);
  return controller;
}

// The reference is moved out under the lock and dropped after the lock is released, so the
// controller is destroyed outside controllerLock.
void ReleaseSiteController() {
  SmartRef<SiteCtrl> gone;
  {
    std::lock_guard<std::mutex> lock(controllerLock);
    gone = std::move(controller);
  }
}

}  // namespace pindrel
