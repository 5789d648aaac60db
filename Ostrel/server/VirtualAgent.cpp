// VirtualAgent: the site's server object (see VirtualAgent.h). It owns the settings snapshot, the
// tables and services of the site, decides which hosts and names are local, hands local delivery to
// Ostrel/delivery/LocalDelivery.cpp, runs the free-space check, and starts and stops the site's
// threads. Its settings and the administration changes live in VirtualAgentSettings.cpp.
#include "Ostrel/server/VirtualAgent.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <strings.h>
#include <sys/statvfs.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DatabaseContext.h"
#include "InstallationRoot.h"
#include "MIMEComposer.h"
#include "MailBox.h"
#include "MailEnvelope.h"
#include "NameResolve.h"
#include "OrphanMessageFiles.h"
#include "Ostrel/delivery/ConnectionClass.h"
#include "Ostrel/delivery/DaemonMessage.h"
#include "Ostrel/delivery/DeliveryServices.h"
#include "Ostrel/delivery/JobRounds.h"
#include "Ostrel/delivery/LocalDelivery.h"
#include "Ostrel/delivery/MailHeaderRules.h"
#include "Ostrel/server/POP3MessageCopy.h"
#include "Ostrel/server/VirtualAgentServices.h"
#include "Ostrel/services/ServiceThread.h"
#include "Pause.h"
#include "SiteDatabaseCheck.h"
#include "SiteFolders.h"
#include "SystemInfo.h"
#include "TextUtil.h"
#include "ThreadObject.h"
#include "TraceLog.h"
#include "UserBase.h"

namespace {

constexpr uint32_t kLocalDomainClass = 64;
constexpr const char* kPreprocessLibrary = "MAILPREPROCESS.DLL";

// QV_MAIL_VOLUME_SPACE="<available>/<total>" (bytes) stands in for the measured volume, so that test
// sites do not depend on how full the machine's disk is; unset or malformed, the volume is measured.
bool VolumeSpaceOverride(uint64_t* available, uint64_t* total) {
  static const std::pair<uint64_t, uint64_t> value = [] {
    const char* text = std::getenv("QV_MAIL_VOLUME_SPACE");
    unsigned long long a = 0, t = 0;
    char tail = 0;
    if (!text || std::sscanf(text, "%llu/%llu%c", &a, &t, &tail) != 2 || t == 0 || a > t)
      return std::pair<uint64_t, uint64_t>{0, 0};
    return std::pair<uint64_t, uint64_t>{a, t};
  }();
  if (value.second == 0) return false;
  *available = value.first;
  *total = value.second;
  return true;
}

int DefaultVolumeSpace(const char* path, uint64_t* available, uint64_t* total) {
  if (VolumeSpaceOverride(available, total)) return 0;
  struct statvfs st{};
  if (::statvfs(path, &st) != 0) return -1;
  *available = uint64_t(st.f_bavail) * st.f_frsize;
  *total = uint64_t(st.f_blocks) * st.f_frsize;
  return 0;
}

}  // namespace

namespace {
// Asked when the blocklist table is first needed, once the site's folders are known.
std::vector<std::string> BlocklistFolders() {
  std::vector<std::string> folders;
  if (!DBFolder.empty()) folders.push_back(DBFolder);
  folders.push_back(InstallationRoot() + "/");
  return folders;
}
}  // namespace

POBoxLinks PostOfficeLinks(VirtualAgent& agent, const std::string& windowsDomain) {
  POBoxLinks links;
  links.aliasExists = [&agent](const char* name) { return agent.Aliases().AliasExists(name) == 0; };
  links.queueStoredMessage = [&agent](const char* toUser, const char* toHost, const MessageId& id, int32_t sndFlags,
                                      int32_t priority) {
    return agent.QueueStoredMessage(EMailAddr(), EMailAddr(toUser, toHost), id, sndFlags, priority);
  };
  links.systemFlags = [&agent] { return uint32_t(agent.Settings()->SystemFlags); };
  links.maxExpiryDay = [&agent] { return agent.Settings()->MaxExpiryDay; };
  links.serverRunning = [&agent] { return agent.IsStarted(); };
  links.expiryNow = [&agent] { return agent.OwnClock().TrustedNow(); };
  links.pop3FileSize = POP3FileSize;
  links.windowsDomain = windowsDomain;
  return links;
}

VirtualAgent::VirtualAgent()
    : m_settings(std::make_shared<VirtualAgentParameters>()),
      m_blocklists(BlocklistFolders),
      m_services(std::make_unique<Services>(*this)) {
  Services& s = *m_services;
  s.volumeSpace = DefaultVolumeSpace;
  s.delivery = std::make_unique<SiteDeliveryServices>(*this);
  s.sender = SmartRef<SMTPSender>(new SMTPSender(*s.delivery));
  s.postOffice.SetArchive(&s.archive);
  s.archive.SetDeletionNotes(&s.deletionNotes);
  s.postOffice.SetLoginControl(s.logins.Get());
  s.site = std::make_unique<SiteController>(*this);
  s.postOffice.SetLinks(PostOfficeLinks(*this, ""));

  s.messageService.SetPostOffice(&s.postOffice);
  MainMsgServiceLinks storeLinks;
  storeLinks.systemFlags = [this] { return uint32_t(Settings()->SystemFlags); };
  storeLinks.secretCCMailbox = [this] {
    auto settings = Settings();
    return std::string(settings->SecretCCmailbox ? settings->SecretCCmailbox : "");
  };
  storeLinks.enqueueForScan = [this](const MessageId& id, char check) {
    m_services->backgroundScanner->Enqueue(id, check);
    m_services->backgroundScanner->Wake();
  };
  storeLinks.primaryLocalAddress = [this] { return PrimaryLocalAddress().value_or(0); };
  storeLinks.wakeSender = [this] { m_services->sender->Wake(); };
  storeLinks.localHostName = [] { return LocalHostName(); };
  s.messageService.SetLinks(std::move(storeLinks));
  s.queueStored = [this](const EMailAddr& sender, const EMailAddr& recipient, const MessageId& id, int32_t sndFlags,
                         int32_t priority) {
    return m_services->messageService.QueueStoredMessage(sender, recipient, id, sndFlags, priority);
  };

  s.virtualHosts->SetArchive(&s.archive);
  VirtualHostLinks hostLinks;
  hostLinks.lookupDomain = [this](const char* host, int32_t* token) { return LookupDomain(host, token); };
  s.virtualHosts->SetLinks(std::move(hostLinks));
  SetDefaults();
}

VirtualAgent::~VirtualAgent() {
  if (IsStarted()) StopThreads(false);
}

// ---- hosts and recipients ----

bool VirtualAgent::IsDomainSuffix(const char* host) const {
  if (!host) return false;
  auto settings = Settings();
  const char* domain = settings->DomainName ? settings->DomainName : "";
  const size_t hostLength = std::strlen(host);
  const size_t domainLength = std::strlen(domain);
  if (hostLength < domainLength) return false;
  if (std::memcmp(host + hostLength - domainLength, domain, domainLength) != 0) return false;
  return hostLength == domainLength || host[hostLength - domainLength - 1] == '.';
}

bool VirtualAgent::IsRemoteHost(const char* host) const {
  if (!host) return true;
  if (!IsBlank(Settings()->DomainName) && IsDomainSuffix(host)) return false;
  return strcasecmp(host, "localhost") != 0;
}

int VirtualAgent::ClassifyHost(const char* host, int32_t* hostToken) {
  if (hostToken) *hostToken = 0;
  if (!host) return 1;
  int32_t token = 0;
  if (m_services->virtualHosts->LookupHostToken(host, &token) == 0 && token != 0) {
    if (hostToken) *hostToken = token;
    return 0;
  }
  uint32_t value = 0;
  bool classified;
  {
    AutoReadLock hold(m_classifiedDomains);
    classified = m_classifiedDomains.Find(host, &value);
  }
  if (classified && value == kLocalDomainClass) return 0;
  // An address literal of one of the server's own addresses names this host.
  const uint32_t literal = ParseAddressLiteral(host);
  if (literal != 0xFFFFFFFFu && IsLocalAddress(ntohl(literal))) return 0;
  return IsRemoteHost(host) ? 1 : 0;
}

int VirtualAgent::LookupDomain(const char* host, int32_t* hostToken) {
  if (IsBlank(host)) {
    if (hostToken) *hostToken = 0;
    return 1;
  }
  const std::string lower = Lower(host);
  return ClassifyHost(lower.c_str(), hostToken);
}

int VirtualAgent::LookupLocalName(int32_t hostToken, const char* localPart) {
  if (IsBlank(localPart)) return 2;
  if (LocalDelivery::IsPostmasterName(localPart)) return 0;
  if (hostToken != 0) return m_services->virtualHosts->CheckRecipient(hostToken, localPart);
  Services& s = *m_services;
  const std::string name = Lower(localPart);
  if (s.mailingLists->ListExists(name.c_str()) == 0) return 0;
  if (s.autoResponders->Exists(name.c_str()) == 0) return 0;
  if (s.documents->DocumentExists(name.c_str()) == 0) return 0;
  if (s.aliases->AliasExists(name.c_str()) == 0) return 0;
  if (s.externalModules->ModuleExists(name.c_str()) == 0) return 0;
  int32_t flags = 0;
  const int rc = s.postOffice.ResolveUser(name.c_str(), nullptr, &flags);
  if (rc == 0) return (flags & kUserDisabled) ? 2 : 0;
  return rc < 0 ? -1 : 1;
}

int VirtualAgent::LookupRecipient(const EMailAddr& address) {
  int32_t token = 0;
  if (LookupDomain(address.Host(), &token) != 0) return 0;
  const int r = LookupLocalName(token, address.LocalPart());
  int flags;
  if (r == 0)
    flags = kLocalDomain | kNameExists | kNameEnabled;
  else if (r == 2)
    flags = kLocalDomain | kNameExists;
  else if (r < 0)
    flags = kLocalDomain | kLookupError;
  else if (Settings()->PostMasterFlag & 1)
    flags = kLocalDomain | kNameExists | kNameEnabled | kVirtualHost | kToPostmaster;
  else
    flags = kLocalDomain;
  if (token != 0) flags |= kVirtualHost;
  return flags;
}

int VirtualAgent::DeliverIfLocal(const char* domain, MailSession& job, bool* finished) {
  return LocalDelivery::DeliverIfLocal(*m_services->delivery, domain, job, finished);
}

int VirtualAgent::DeliverLocally(MailSession& job, bool* finished) {
  return LocalDelivery::DeliverLocally(*m_services->delivery, job, finished);
}

int VirtualAgent::QueueStoredMessage(const EMailAddr& sender, const EMailAddr& recipient, const MessageId& id,
                                     int32_t sndFlags, int32_t priority) {
  QueueStoredFunction fn;
  {
    std::lock_guard<std::mutex> hold(m_services->mutex);
    fn = m_services->queueStored;
  }
  if (!fn) return -1;  // no message service to queue through
  return fn(sender, recipient, id, sndFlags, priority);
}

int VirtualAgent::PurgeMessage(const MessageId& id) {
  Services& s = *m_services;
  // Results in the order they are reported: archive, mailbox, outbound, upstream, held for ETRN.
  int results[5] = {0, 0, 0, 0, 0};
  {
    // Every record goes, or none and the file stays: no record is left naming a file that is gone.
    DatabaseTransaction tx;
    if (!tx.Begun()) return -1;
    results[4] = s.virtualHosts->HeldMail().DeleteByMessageId(id);
    results[3] = s.upstreamQueue.DeleteByMessageId(id);
    results[2] = s.outbound.DeleteMessageJobs(id);
    results[1] = s.postOffice.Entries().DeleteByMessageId(id);
    results[0] = s.archive.DeleteByMessageId(id);
    // Noted with the deletion: a file a kill leaves after the commit is removed by the next start.
    if (results[0] >= 0 && s.deletionNotes.Note(id) != 0) results[0] = -1;
    for (int r : results)
      if (r < 0) {
        tx.Rollback();
        char text[32];
        TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot delete every record of <%s>: the message is kept",
                 id.Format(text));
        return r;
      }
    if (tx.Commit() != 0) return -1;
  }
  if (id.DeleteFile()) MessageFileDeletions::GiveBackRemoved({id});
  return 0;
}

void VirtualAgent::NotifyPostmaster(const char* subject, const char* text) {
  auto settings = Settings();
  if (settings->PostmasterAddress.IsEmpty()) return;
  TraceLog(TRACE_CORE, TRACE_INFO, "Error notify to postmaster");
  PlainTextMessage notice(PrimaryLocalAddress().value_or(0));
  notice.SetText(text ? text : "");
  // A failed composition has deleted its own file.
  if (notice.Compose(nullptr, nullptr, settings->PostmasterAddress.LocalPart(), settings->PostmasterAddress.Host(),
                     subject) != 0)
    return;
  MailEnvelope& envelope = notice.Envelope();
  envelope.jobFlags |= 1;  // already addressed to the postmaster
  envelope.priority = 2;
  const int rc = m_services->messageService.StoreReceivedMessage(notice.HeaderFlags(), 0, envelope, 'A');
  // The notice is due now: the sender takes it at once rather than at its next planned pass.
  if (rc == 0) m_services->sender->Wake();
  // kAlreadyStored: the file belongs to the record that holds the id.
  if (rc != 0 && rc != MainMsgService::kAlreadyStored) notice.Id().DeleteFile();
}

// ---- disk space ----

void VirtualAgent::SetVolumeSpaceFunction(VolumeSpaceFunction fn) {
  std::lock_guard<std::mutex> hold(m_services->mutex);
  m_services->volumeSpace = fn ? std::move(fn) : VolumeSpaceFunction(DefaultVolumeSpace);
}

void VirtualAgent::CheckDiskSpace() {
  VolumeSpaceFunction fn;
  {
    std::lock_guard<std::mutex> hold(m_services->mutex);
    fn = m_services->volumeSpace;
  }
  uint64_t available = 0, total = 0;
  const std::string folder = MailFolder.empty() ? std::string(".") : MailFolder;
  errno = 0;
  if (fn(folder.c_str(), &available, &total) != 0 || total == 0) {
    // Not a measure: mail goes on being taken or refused as at the last check, and the failure is said.
    const std::string why = errno ? std::strerror(errno) : "no size given";
    m_services->diskCheckNotice.Failed("the disk of " + folder + " cannot be measured (" + why +
                                       "); mail is taken or refused as at the last check until it can");
    return;
  }
  m_services->diskCheckNotice.Works();
  const int32_t ratio = int32_t((unsigned __int128)available * 10000 / total);
  const int32_t least = Settings()->DiskFreespaceRatio;
  if (ratio < least) {
    m_diskFull.store(true, std::memory_order_release);
    TraceLog(TRACE_CORE, TRACE_WARNING, "Disk full (%d)", ratio);
    char why[512];
    std::snprintf(why, sizeof why,
                  "%d.%02d%% of the disk of %s is free, less than DiskFreespaceRatio (%d.%02d%%); every SMTP "
                  "connection is answered 421 until there is room",
                  ratio / 100, ratio % 100, folder.c_str(), least / 100, least % 100);
    m_services->diskFullNotice.Failed(why);
  } else {
    m_diskFull.store(false, std::memory_order_release);
    m_services->diskFullNotice.Works();
  }
}

bool VirtualAgent::IsDiskFull() const { return m_diskFull.load(std::memory_order_acquire); }

// ---- POP3 session count ----

void VirtualAgent::BeginPOP3Session() {
  std::lock_guard<std::mutex> hold(m_pop3CountMutex);
  if (m_pop3Sessions <= 0) {
    m_services->logins->ReleaseAll();
    m_pop3Sessions = 0;
  }
  ++m_pop3Sessions;
}

void VirtualAgent::EndPOP3Session() {
  std::lock_guard<std::mutex> hold(m_pop3CountMutex);
  --m_pop3Sessions;
}

int32_t VirtualAgent::POP3SessionCount() {
  std::lock_guard<std::mutex> hold(m_pop3CountMutex);
  return m_pop3Sessions;
}

// ---- own addresses ----

void VirtualAgent::AddLocalAddress(uint32_t ipv4) {
  if (ipv4 == 0) return;
  std::lock_guard<std::mutex> hold(m_addressMutex);
  m_localAddresses.insert(ipv4);
}

bool VirtualAgent::IsLocalAddress(uint32_t ipv4) const {
  std::lock_guard<std::mutex> hold(m_addressMutex);
  return m_localAddresses.count(ipv4) != 0;
}

std::optional<uint32_t> VirtualAgent::PrimaryLocalAddress() const {
  std::lock_guard<std::mutex> hold(m_addressMutex);
  if (m_localAddresses.empty()) return std::nullopt;
  return *m_localAddresses.begin();
}

// ---- mailbox helpers ----

int VirtualAgent::RemoveMailbox(const char* name) {
  if (IsBlank(name)) return 1;
  return m_services->postOffice.RemoveAccount(name);
}

int VirtualAgent::GetMailboxPassword(const char* name, std::string& password) {
  password.clear();
  char* clear = nullptr;
  const int rc = m_services->postOffice.Users().GetPassword(name, &clear);
  if (rc == 0 && clear) password = clear;
  if (clear) {
    std::memset(clear, 0, std::strlen(clear));
    std::free(clear);
  }
  return rc;
}

int VirtualAgent::SetMailboxFlags(const char* name, int32_t mask, int32_t value) {
  return m_services->postOffice.Users().SetFlags(name, mask, value);
}

// ---- tables ----

std::vector<GenericDatabase*> VirtualAgent::SiteTables() {
  Services& s = *m_services;
  return {
      &s.postOffice.Users(), &s.aliasTable, &s.archive, &s.documents->Table(), &s.mailingLists->Subscribers(),
      &s.mailingLists->Titles(), &s.mailingLists->Progress(), &s.autoResponders->Table(), &s.externalModuleTable,
      &s.upstreamQueue, &s.postOffice.Entries(), &s.outbound, &s.robotAccounts, &s.virtualHosts->Hosts(),
      &s.virtualHosts->Mailboxes(), &s.virtualHosts->HeldMail(), &s.deletionNotes,
  };
}

int VirtualAgent::OpenDatabase(std::string* why) {
  if (OpenTables(why) != 0) return -1;
  MarkDatabaseOpen();
  return 0;
}

int VirtualAgent::OpenTables(std::string* why) {
  return GenericDatabase::OpenOrCreateTables(SiteTables(), why);
}

void VirtualAgent::MarkDatabaseOpen() { m_databaseOpen.store(true, std::memory_order_release); }

std::string VirtualAgent::CheckDatabase(const SiteDatabaseUse& use) {
  return CheckSiteDatabase(SiteTables(), use);
}

bool VirtualAgent::IsDatabaseOpen() const { return m_databaseOpen.load(std::memory_order_acquire); }

// ---- start and stop ----

int VirtualAgent::Start() {
  Services& s = *m_services;
  if (IsStarted()) return 0;
  // The optional pre-processing library: loaded and kept, never called.
  if (!m_preprocLibrary) {
    const std::string path = ExecFolder + kPreprocessLibrary;
    m_preprocLibrary = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  // Generated mail (notices, bounces, list and robot mail) names this site's host and first domain.
  MIMEComposerSite composer;
  composer.localHostName = [] { return LocalHostName(); };
  composer.firstLocalDomain = [] {
    return LocalDomainList.empty() ? LocalHostName() : LocalDomainList.front();
  };
  SetMIMEComposerSite(composer);
  // The time the site last saw, before any sweep counts an age.
  s.clock.Load();
  s.clock.Record(true);
  for (const Sweep& sweep : Sweeps())
    if (sweep.atStart) (this->*sweep.run)();
  // Received mail is written into files whose folder entries are on the disk already.
  s.spares.Start();
  s.content->SetWorkFolder(PreprocFolder);
  // The held messages go back to the scanner before its thread runs, so that it sees them first.
  s.backgroundScanner->ReloadPending();
  // A service whose thread cannot be made is logged by the thread kit; the site runs without it.
  s.backgroundScanner->StartService();
  s.dialup->RefreshRasLists();
  s.dialup->StartService();
  s.accountSync->StartService();
  std::string siteName;
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    siteName = s.siteName;
  }
  s.statistics->OpenMailslots(siteName);
  s.statistics->Start();
  if (!s.site->StartListeners()) {
    Stop();
    return -1;
  }
  s.externalModules->Start();
  if (!s.sender->Start()) {
    Stop();
    return -1;
  }
  m_started.store(true, std::memory_order_release);
  s.backgroundScanner->Wake();
  // Last, so that its first pass (every job runs at once) finds the site running: the clean sweep
  // does nothing on a site that has not started.
  s.scheduler->StartService();
  return 0;
}

void VirtualAgent::Stop() { StopThreads(true); }

void VirtualAgent::StopThreads(bool keepWhileRunning) {
  Services& s = *m_services;
  const uint32_t waitMs = m_serviceStopWaitMs.load(std::memory_order_relaxed);
  // A thread still running after its wait uses this object: it is named, and it keeps the object
  // until it ends; while the object is being destroyed, nothing can keep it, so the stop waits.
  auto outlives = [&](ThreadObject& thread, const char* name) {
    const ThreadHandleRef handle = thread.ThreadHandle();
    if (!handle || handle->Ended()) return;
    TraceLog(TRACE_CORE, TRACE_ERROR, "Site stop: the %s thread has not ended within %u ms; %s", name, waitMs,
             keepWhileRunning ? "the server object is kept until it ends" : "waiting for its end");
    if (keepWhileRunning)
      thread.HoldUntilEnd(this);
    else
      handle->Wait(QV_INFINITE);
  };
  auto stopService = [&](ServiceThread& service, const char* name) {
    if (!service.StopAndWait(waitMs)) outlives(service, name);
  };
  // The scheduler first, so that no periodic job starts while the rest stops.
  stopService(*s.scheduler, "scheduler");
  // The time the site last saw, for the next start's count.
  if (m_started.load(std::memory_order_acquire)) s.clock.Record(true);
  s.site->StopListeners();
  // Running modules are ended with their process groups, and no new one starts, before the sessions stop.
  s.externalModules->Stop();
  // The sender's Stop also stops its sessions; its thread ends after its current wait or pass.
  s.sender->Stop();
  s.robot->Stop();
  s.dialup->Stop();
  if (const ThreadHandleRef sender = s.sender->ThreadHandle(); sender && !sender->Wait(waitMs))
    outlives(*s.sender, "sender");
  stopService(*s.robot, "POP3 robot");
  stopService(*s.dialup, "dial-up manager");
  s.statistics->Stop();
  // The scanner and the account synchroniser end with the site too, so that no thread of the site
  // outlives its tables (the scanner waits for its own thread and scans to their end).
  stopService(*s.backgroundScanner, "background scanner");
  stopService(*s.accountSync, "account synchroniser");
  // After every thread that makes message files; a thread still running makes its own.
  s.spares.Stop();
  if (m_preprocLibrary) {
    ::dlclose(m_preprocLibrary);
    m_preprocLibrary = nullptr;
  }
  m_started.store(false, std::memory_order_release);
}

void VirtualAgent::SetServiceStopWait(uint32_t ms) {
  m_serviceStopWaitMs.store(ms, std::memory_order_relaxed);
}

void VirtualAgent::SetSiteName(const std::string& name) {
  std::lock_guard<std::mutex> hold(m_services->mutex);
  m_services->siteName = name;
}

std::string VirtualAgent::SiteName() const {
  std::lock_guard<std::mutex> hold(m_services->mutex);
  return m_services->siteName;
}

// ---- seams ----

void VirtualAgent::SetQueueStoredFunction(QueueStoredFunction fn) {
  std::lock_guard<std::mutex> hold(m_services->mutex);
  m_services->queueStored = std::move(fn);
}

void VirtualAgent::ReplaceMailingLists(std::unique_ptr<MailingListManager> service) {
  if (service) m_services->mailingLists = std::move(service);
}
void VirtualAgent::ReplaceAliases(std::unique_ptr<MboxAliasService> service) {
  if (service) m_services->aliases = std::move(service);
}
void VirtualAgent::ReplaceExternalModules(std::unique_ptr<ExtModuleService> service) {
  if (service) m_services->externalModules = std::move(service);
}
void VirtualAgent::ReplaceAutoResponders(std::unique_ptr<AutoMailBack> service) {
  if (service) m_services->autoResponders = std::move(service);
}
void VirtualAgent::ReplaceDocuments(std::unique_ptr<DocBaseManager> service) {
  if (service) m_services->documents = std::move(service);
}
void VirtualAgent::ReplaceContent(std::unique_ptr<ContentManager> service) {
  if (service) m_services->content = std::move(service);
}
void VirtualAgent::ReplaceRobot(SmartRef<POP3Robot> service) {
  if (service) m_services->robot = std::move(service);
}
void VirtualAgent::ReplaceDialup(SmartRef<DialupManager> service) {
  if (service) m_services->dialup = std::move(service);
}
void VirtualAgent::ReplaceBackgroundScanner(SmartRef<OfflineMailProcessor> service) {
  if (service) m_services->backgroundScanner = std::move(service);
}
void VirtualAgent::ReplaceScheduler(SmartRef<BackgroundSchedular> service) {
  if (service) m_services->scheduler = std::move(service);
}
void VirtualAgent::ReplaceAccountSync(SmartRef<AutoSyncAccounts> service) {
  if (service) m_services->accountSync = std::move(service);
}

// ---- members ----

POP3LoginControl& VirtualAgent::POP3Logins() { return *m_services->logins; }
SiteController& VirtualAgent::Site() { return *m_services->site; }
POBox& VirtualAgent::PostOffice() { return m_services->postOffice; }
MainMsgService& VirtualAgent::MessageService() { return m_services->messageService; }
VirtualHostService& VirtualAgent::VirtualHosts() { return *m_services->virtualHosts; }
OutgoingQueueBase& VirtualAgent::UpstreamQueue() { return m_services->upstreamQueue; }
StatisticProfile& VirtualAgent::Statistics() { return *m_services->statistics; }
SMTPSender& VirtualAgent::Sender() { return *m_services->sender; }
MailBox& VirtualAgent::MailboxTable() { return m_services->postOffice.Entries(); }
MainMsgBase& VirtualAgent::ArchiveTable() { return m_services->archive; }
SendToList& VirtualAgent::OutboundTable() { return m_services->outbound; }
UserBase& VirtualAgent::Accounts() { return m_services->postOffice.Users(); }
MailingListManager& VirtualAgent::MailingLists() { return *m_services->mailingLists; }
MboxAliasService& VirtualAgent::Aliases() { return *m_services->aliases; }
MboxAliasBase& VirtualAgent::AliasTable() { return m_services->aliasTable; }
ExtModuleService& VirtualAgent::ExternalModules() { return *m_services->externalModules; }
ExtModuleBase& VirtualAgent::ExternalModuleTable() { return m_services->externalModuleTable; }
AutoMailBack& VirtualAgent::AutoResponders() { return *m_services->autoResponders; }
DocBaseManager& VirtualAgent::Documents() { return *m_services->documents; }
POP3Robot& VirtualAgent::Robot() { return *m_services->robot; }
POP3AgentBase& VirtualAgent::POP3RobotAccounts() { return m_services->robotAccounts; }
DialupManager& VirtualAgent::Dialup() { return *m_services->dialup; }
OfflineMailProcessor& VirtualAgent::BackgroundScanner() { return *m_services->backgroundScanner; }
ContentManager& VirtualAgent::Content() { return *m_services->content; }
BackgroundSchedular& VirtualAgent::Scheduler() { return *m_services->scheduler; }
AutoSyncAccounts& VirtualAgent::AccountSync() { return *m_services->accountSync; }
