// SiteServer: site start, configuration and stop of the engine process.
#include "Ostrel/server/SiteServer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "DatabaseContext.h"
#include "GenericDatabase.h"
#include "GroupCommit.h"
#include "InstallationKeys.h"
#include "InstallationRoot.h"
#include "NameResolve.h"
#include "Ostrel/delivery/ConnectionClass.h"
#include "Ostrel/delivery/SMTPSender.h"
#include "Ostrel/delivery/VirusScannerPlugin.h"
#include "Ostrel/server/EngineVersion.h"
#include "Ostrel/server/SiteController.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Pause.h"
#include "SiteDatabaseCheck.h"
#include "SiteIdentity.h"
#include "SystemInfo.h"
#include "ThreadObject.h"
#include "TraceLog.h"
#include "platform/registry/Registry.h"

std::string SiteName;
std::string SiteKeyPath;
SmartRef<VirtualAgent> GlobalVirtualAgent;

namespace {

enum class SiteState { None, Starting, Running, Failed, Stopped };

std::mutex runLock;    // one start or stop at a time
std::mutex agentLock;  // GlobalVirtualAgent while the start sets it
SiteState state = SiteState::None;

// Start steps that leave something to undo when a later step fails.
struct StartProgress {
  bool agentStarted = false;
};


}  // namespace

bool IsValidSiteName(const char* name) {
  if (name == nullptr) return false;
  size_t length = std::strlen(name);
  if (length == 0 || length + std::strlen(kSoftwareKey) + 1 > kMaxSitePath) return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c > 0x7E || c == '\\' || c == '/') return false;
  }
  return true;
}

std::string DefaultMailFolder(const std::string& siteName) {
  return SystemInfo::WithTrailingSlash(InstallationRoot()) + siteName + "/";
}

SmartRef<VirtualAgent> SiteAgent() {
  std::lock_guard<std::mutex> lock(agentLock);
  return GlobalVirtualAgent;
}

bool SiteCreated() {
  std::lock_guard<std::mutex> lock(runLock);
  return state != SiteState::None;
}

bool SiteRunning() {
  std::lock_guard<std::mutex> lock(runLock);
  return state == SiteState::Running;
}

namespace {

// Why the site start failed, for the engine's error output and the system log: the trace log may
// not be open yet when the site key itself cannot be read.
std::string startFailure;
// The start failed because another engine runs the site.
bool alreadyRunning = false;

void StartFailed(const std::string& reason) {
  TraceLog(TRACE_CORE, TRACE_ERROR, "%s", reason.c_str());
  if (startFailure.empty()) startFailure = reason;
}

// The run lock of the site's mail folder: an open descriptor with an exclusive flock, or -1. The
// kernel lets go of it when the process ends, however it ends.
int siteLock = -1;
constexpr char kSiteLockFile[] = "site.lock";

// 0 with the lock held, 1 when another process holds it, -1 when the lock file cannot be used.
int TakeSiteLock(const std::string& folder, std::string& error) {
  const std::string path = folder + kSiteLockFile;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return 1;
    error = "cannot lock " + path + ": " + std::strerror(err);
    return -1;
  }
  siteLock = fd;
  return 0;
}

void ReleaseSiteLock() {
  if (siteLock < 0) return;
  ::close(siteLock);
  siteLock = -1;
}

}  // namespace

void ReportStartFailure(const std::string& reason) { StartFailed(reason); }

// The site key's mark that the site has made its tables (kTablesMadeValue): from then on its database
// is never made anew.
SiteDatabaseUse SiteDatabaseUseOf(const std::string& siteName) {
  SiteDatabaseUse use;
  use.siteName = siteName;
  const std::string keyPath = std::string(kSoftwareKey) + "\\" + siteName;
  RegKeyHolder key;
  uint32_t made = 0;
  if (RegOpenKey(HKEY_LOCAL_MACHINE, keyPath.c_str(), key.out()) != REG_OK) return use;
  // A mark that is there but cannot be read as a number (stored with another type) is no sign of a
  // new site: only a missing mark, or 0, lets a database be made.
  const int read = SystemInfo::RegReadDword(key.get(), kTablesMadeValue, made);
  if (read == 1 || (read == 0 && made == 0)) return use;
  use.kind = SiteDatabaseUse::kMadeSite;
  use.site = siteName;
  use.startAnew = std::string(" (only to start the site anew with empty tables, remove the value ") +
                  kTablesMadeValue + " of " + keyPath + ")";
  return use;
}

std::string LostSiteDatabase(const std::string& siteName) {
  return CheckSiteDatabase({}, SiteDatabaseUseOf(siteName));
}

void MarkSiteTablesMade(const std::string& siteName) {
  const std::string keyPath = std::string(kSoftwareKey) + "\\" + siteName;
  RegKeyHolder key;
  uint32_t made = 0;
  if (RegOpenKey(HKEY_LOCAL_MACHINE, keyPath.c_str(), key.out()) == REG_OK &&
      SystemInfo::RegReadDword(key.get(), kTablesMadeValue, made) == 0 && made != 0)
    return;
  if (SystemInfo::RegOpenOrCreateKey(HKEY_LOCAL_MACHINE, keyPath.c_str(), key.out(), true) != REG_OK ||
      SystemInfo::RegWriteDword(key.get(), kTablesMadeValue, 1) != 0)
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot write %s of %s", kTablesMadeValue, keyPath.c_str());
}

namespace {

int OpenSiteKey(RegKeyHolder& key) {
  if (long rc = RegOpenKey(HKEY_LOCAL_MACHINE, SiteKeyPath.c_str(), key.out()); rc != REG_OK) {
    StartFailed("Cannot open the site key " + SiteKeyPath + " (" + RegErrorText(rc) + ")");
    return -1;
  }
  return 0;
}

// Where the site lives, read from its key without writing anything: ExecFolder, the mail folder and
// the folders below it, the table folder. 0, or -1 (the reason recorded). mailPathToWrite is set when
// the key names no mail folder: the one used is written back once the start goes on.
int LocateSite(HKEY key, bool& mailPathToWrite) {
  // The program folder, which the site loads its pre-processing library from: one stored with another
  // type is not taken for the current folder.
  std::string exec, unreadable;
  SystemInfo::RegReadTextOr(key, "EXECPATH", exec, "./", &unreadable);
  if (!unreadable.empty()) {
    StartFailed("Site value EXECPATH of " + SiteKeyPath + " " + unreadable +
                ": the program folder, where the site loads its pre-processing library from, is not known, so "
                "the site does not start (store the value again as text)");
    return -1;
  }
  ExecFolder = SystemInfo::WithTrailingSlash(SystemInfo::ToFolderPath(exec));

  uint32_t databaseVersion = 0;
  SystemInfo::RegReadDword(key, "DatabaseVersionInRegistry", databaseVersion);

  std::string mailFolder;
  mailPathToWrite = false;
  unreadable.clear();
  std::vector<uint8_t> storedText;
  if (auto stored = SystemInfo::RegReadText(key, "MAILPATH", &unreadable);
      stored && stored->find_first_not_of(' ') != std::string::npos) {
    mailFolder = SystemInfo::FolderOfRegistryText(*stored);
  } else if (unreadable.empty() && SystemInfo::RegReadTyped(key, "MAILPATH", REG_SZ, storedText) == 0) {
    // A value that names no folder is not taken for no value: a new site would be made below the
    // installation root in place of the one whose path was lost.
    StartFailed("Site value MAILPATH of " + SiteKeyPath +
                " is empty: the site's mail folder is not known, so the site does not start (store the "
                "folder's path again as text)");
    return -1;
  } else if (!unreadable.empty()) {
    StartFailed("Site value MAILPATH of " + SiteKeyPath + " " + unreadable + ": store it again as text");
    return -1;
  } else {
    // No mail folder yet: one below the installation root.
    mailFolder = DefaultMailFolder(SiteName);
    mailPathToWrite = true;
  }
  // The longest folder below it ("PREPROC/") must fit the path limit.
  if (mailFolder.empty() || mailFolder.size() + std::strlen("PREPROC/") > kMaxSitePath) {
    StartFailed("Mail folder path refused: " + mailFolder);
    return -1;
  }
  SetSiteFolders(mailFolder.c_str());
  GenericDatabase::SetTableFolder(DBFolder.c_str());
  return 0;
}

// The site's run lock in its mail folder: 0, or -1 (the reason recorded).
int LockSite() {
  std::string lockError;
  if (const int locked = TakeSiteLock(MailFolder, lockError); locked != 0) {
    alreadyRunning = locked == 1;
    StartFailed(alreadyRunning ? "Site " + SiteName + " is already running (its mail folder " + MailFolder +
                                     " is in use)"
                               : lockError);
    return -1;
  }
  return 0;
}

// The site's folders, then its run lock unless this process holds it: 0, or -1 (the reason recorded).
int MakeFoldersAndLock() {
  if (!CreateServerFolders()) {
    StartFailed("Cannot create the folders below " + MailFolder + " (" + std::strerror(errno) + ")");
    return -1;
  }
  return siteLock < 0 ? LockSite() : 0;
}

// The site's database checked as it stands, changing nothing, then every table opened (a new site's
// made, in its new folders): 0, or -1 (the reason recorded) with nothing of the site written.
int OpenSiteDatabase(VirtualAgent& agent) {
  if (const std::string refused = agent.CheckDatabase(SiteDatabaseUseOf(SiteName)); !refused.empty()) {
    StartFailed(refused);
    return -1;
  }
  if (!SystemInfo::IsFolder(DBFolder) && MakeFoldersAndLock() != 0) return -1;
  std::string why;
  if (agent.OpenTables(&why) != 0 || RecordSiteIdentity(SiteName, &why) != 0) {
    StartFailed(why);
    TraceLog(TRACE_CORE, TRACE_FATAL, "Database initialize error");
    // Nothing of the refused start keeps the database open.
    ReleaseDatabaseContext();
    return -1;
  }
  return 0;
}

// What the configuration writes and makes once the database is open: the mail folder written back
// when the key had none, the folders, the run lock, the trace log's folder, then the settings and the
// IP lists read into the server object and applied (the trace log is on from here), then the list
// files. 0, or -1 (the reason recorded).
int ConfigureSite(HKEY key, bool mailPathToWrite) {
  if (mailPathToWrite && SystemInfo::RegWriteString(key, "MAILPATH", MailFolder.c_str()) != 0)
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot write MAILPATH of %s", SiteKeyPath.c_str());
  // Before anything is written into the folder (the trace log first): one engine per site.
  if (MakeFoldersAndLock() != 0) return -1;
  SetTraceLogPath(LogFolder.c_str());

  SetDefaultClassPolicies();
  std::string refused;
  if (SiteAgent()->LoadSettings(key, &refused) != 0)
    TraceLog(TRACE_CORE, TRACE_WARNING, "Some settings of %s could not be read", SiteKeyPath.c_str());
  if (!refused.empty()) StartFailed(refused);
  return refused.empty() ? 0 : -1;
}

}  // namespace

int RunSite(const char* name) {
  std::lock_guard<std::mutex> lock(runLock);
  if (!IsValidSiteName(name)) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Site name refused: not a plain key name");
    return -1;
  }
  if (state != SiteState::None) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Site %s: this process already served a site", name);
    return -1;
  }
  SiteName = name;
  SiteKeyPath = std::string(kSoftwareKey) + "\\" + SiteName;
  ServerStopping = false;
  state = SiteState::Starting;
  startFailure.clear();
  alreadyRunning = false;
  int result = StartSiteServer();
  if (result < 0) {
    ServerHalted = true;
    ServerStopping = true;
    state = SiteState::Failed;
    ReleaseSiteLock();
    const std::string why =
        alreadyRunning ? "site " + SiteName + " is already running"
                       : "site " + SiteName + " failed to start: " + (startFailure.empty() ? "see the trace log" : startFailure);
    std::fprintf(stderr, "ostrel: %s\n", why.c_str());
    WriteEventLog(false, ("Quorvex " + why).c_str());
    return result;
  }
  state = SiteState::Running;
  return result;
}

int StartSiteServer() {
  // 1. The server object: every table and service object, default settings. No thread yet.
  SmartRef<VirtualAgent> created(new VirtualAgent());
  created->SetSiteName(SiteName);
  {
    std::lock_guard<std::mutex> lock(agentLock);
    GlobalVirtualAgent = created;
  }
  VirtualAgent& agent = *created;
  StartProgress progress;
  auto fail = [&progress, &agent]() {
    // Threads already begun see ServerStopping; stop them now so that none outlives the failure.
    ServerStopping = true;
    if (progress.agentStarted) agent.Stop();
    return -1;
  };

  // 2. The trace-log writer (lines stay off until the settings enable them).
  SetTraceLogSiteKey(SiteKeyPath.c_str());
  StartTraceLog();

  // 3. Where the site lives, its database checked and every table opened (made when it does not
  //    exist; the database itself only for a new site), then its folders, settings, IP lists and list
  //    files. Nothing of the site is written before its database has been checked and opened.
  if (LoadSiteConfiguration() != 0) return fail();

  // 4. "VER" in the root key.
  if (long rc = WriteRegistryVersion(); rc != REG_OK)
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot write VER under %s (%s)", kSoftwareKey, RegErrorText(rc));

  // 5. The antivirus plug-in of VirusScannerPlugInType; a type beyond the four known is stored as 0.
  //    A plug-in that cannot be loaded leaves scanning off (logged); the site still starts.
  {
    auto settings = agent.Settings();
    int used = 0;
    VirusScannerPlugin::Load(settings->VirusScannerPlugInType, settings->VirusScannerPath, &used);
    if (used != settings->VirusScannerPlugInType) {
      SmartRef<VirtualAgentParameters> changed(new VirtualAgentParameters());
      changed->CopyFrom(const_cast<VirtualAgentParameters*>(settings.get()));
      changed->VirusScannerPlugInType = used;
      agent.SetParameters(*changed.Get());
    }
  }

  // 6. The settings back, clamped as loaded. A failure is logged; the site still runs.
  if (int rc = SaveSiteConfiguration(); rc != 0)
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot save the configuration of %s (%d)", SiteKeyPath.c_str(), rc);

  // 7. The tables, opened in step 3, count as open from here (the settings were applied without
  //    them, as at every start).
  agent.MarkDatabaseOpen();
  MarkSiteTablesMade(SiteName);

  // 8. Checks, background threads, listeners and sender.
  progress.agentStarted = true;
  if (agent.Start() < 0) return fail();

  // 9. Every queued job is tried once at start.
  SystemPause(1000);
  agent.Sender().FlushNow();
  TraceLog(TRACE_CORE, TRACE_INFO, "Site %s started", SiteName.c_str());
  return static_cast<int>(agent.Site().MissingListeners());
}

int LoadSiteConfiguration() {
  RegKeyHolder key;
  bool mailPathToWrite = false;
  if (OpenSiteKey(key) != 0 || LocateSite(key.get(), mailPathToWrite) != 0) return -1;
  // The key file must be the one the site's secrets were enciphered with, before anything is read
  // with it or written.
  InstallationKeys keys;
  std::string keyError;
  if (LoadInstallationKeys(keys, &keyError) != 0 || CheckSiteKeyFile(SiteName, keys, false, &keyError) != 0) {
    StartFailed(keyError);
    return -1;
  }
  // A site that exists is locked first, so that one already running says so; a new one once its
  // folders are made.
  if (SystemInfo::IsFolder(MailFolder) && LockSite() != 0) return -1;
  // A security value that cannot be read as its type and form refuses the start when the settings
  // are loaded: found now, the refusal comes before the tables are opened or anything is written.
  if (const std::string refused = VirtualAgent::SecuritySettingsRefusal(key.get()); !refused.empty()) {
    StartFailed(refused);
    return -1;
  }
  // A lost or damaged database, or one that cannot be used as it is, refuses the start; so does a
  // table that cannot be opened. Both before anything of the site is written.
  if (OpenSiteDatabase(*SiteAgent()) != 0) return -1;
  // A site that kept no key check yet (a new one, or one of an older version) keeps this key file's.
  if (CheckSiteKeyFile(SiteName, keys, true, &keyError) != 0) {
    StartFailed(keyError);
    return -1;
  }
  keys.Clear();
  return ConfigureSite(key.get(), mailPathToWrite);
}

int WithSiteKey(const std::function<int(HKEY siteKey)>& save) {
  if (SiteKeyPath.empty()) return -1;
  RegKeyHolder key;
  if (long rc = SystemInfo::RegOpenOrCreateKey(HKEY_LOCAL_MACHINE, SiteKeyPath.c_str(), key.out(), true);
      rc != REG_OK) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot open the site key %s (%s)", SiteKeyPath.c_str(), RegErrorText(rc));
    return static_cast<int>(rc);
  }
  const int result = save(key.get());
  const long closed = RegCloseKey(key.release());
  return result != 0 ? result : static_cast<int>(closed);
}

int SaveSiteConfiguration() {
  SmartRef<VirtualAgent> agent = SiteAgent();
  if (!agent) return -1;
  return WithSiteKey([&agent](HKEY key) {
    int result = 0;
    if (SystemInfo::RegWriteDword(key, "DatabaseVersionInRegistry", kDatabaseVersionInRegistry) != 0)
      result = REG_ERROR_IO;
    const int saved = agent->SaveSettings(key);
    return result != 0 ? result : saved;
  });
}

long WriteRegistryVersion() {
  RegKeyHolder key;
  long rc = SystemInfo::RegOpenOrCreateKey(HKEY_LOCAL_MACHINE, kSoftwareKey, key.out(), true);
  if (rc != REG_OK) return rc;
  if (SystemInfo::RegWriteDword(key.get(), "VER", kRegistryVersion) != 0) return REG_ERROR_IO;
  return RegCloseKey(key.release());
}

void StopSiteServer() {
  std::lock_guard<std::mutex> lock(runLock);
  if (state != SiteState::Running && state != SiteState::Failed) return;
  SiteState was = state;
  state = SiteState::Stopped;
  // A failed start has already stopped what it began.
  if (was == SiteState::Running)
    if (SmartRef<VirtualAgent> agent = SiteAgent()) agent->Stop();
  GroupCommit::Close();
  TraceLog(TRACE_CORE, TRACE_INFO, "Terminating");
  CancelDnsQueries();
  SystemPause(1000);
  ReleaseSiteLock();
}

void ResetSiteStateForTest() {
  std::lock_guard<std::mutex> lock(runLock);
  ReleaseSiteLock();
  state = SiteState::None;
  SiteName.clear();
  SiteKeyPath.clear();
  ServerStopping = false;
  ServerHalted = false;
}
