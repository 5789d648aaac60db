// VirtualAgent: the site's server object. One per engine process, created by the site start
// (SiteServer.h) and kept to the end of the process. It owns the settings, the IP lists, the DNS
// blocklists, every table and service of the site, the listeners, the sender and the background
// threads; every subsystem reaches the site through it.
//
// Services are held through owning pointers to classes declared elsewhere, so that this header stays
// light; include the service's own header to use what an accessor returns. Every service is made
// with the server object as its one constructor argument and can be swapped before Start (tests,
// fakes): the mail services are held by unique_ptr, the service threads by SmartRef and follow the
// start, wake and stop pattern of Ostrel/services/ServiceThread.h.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DomainNameArchive.h"
#include "Locks.h"
#include "MessageId.h"
#include "SmartPointer.h"
#include "Ostrel/delivery/BlockingSPAMIPList.h"
#include "Ostrel/delivery/DeliveryStatus.h"
#include "Ostrel/delivery/LocalDelivery.h"
#include "Ostrel/shared/IPFilterList.h"
#include "Ostrel/shared/VirtualAgentParameters.h"
#include "platform/registry/Registry.h"

class GenericDatabase;
class SiteClock;
struct SiteDatabaseUse;
class EMailAddr;
class MailSession;
class POBox;
class MailBox;
class UserBase;
class MainMsgBase;
class SendToList;
class POP3LoginControl;
class StatisticProfile;
class ThreadObject;
class SiteController;
class SMTPSender;
class MainMsgService;
class VirtualHostService;
class OutgoingQueueBase;
// The site's services (Ostrel/services/).
class MailingListManager;
class MboxAliasService;
class MboxAliasBase;
class ExtModuleService;
class ExtModuleBase;
class AutoMailBack;
class DocBaseManager;
class POP3Robot;
class POP3AgentBase;
class DialupManager;
class OfflineMailProcessor;
class ContentManager;
class BackgroundSchedular;
class AutoSyncAccounts;
struct HeaderRule;

class VirtualAgent : public SmartPointer, public ReaderWriterSync {
 public:
  // Delivery status of DeliverIfLocal / DeliverLocally: kNotLocal, kDeliveredLocally, kNotAllowed,
  // kForwarded (the recipient was redirected), kTemporaryFailure or kMailboxError.
  using enum Delivery::Status;
  // LookupRecipient flags.
  enum RecipientFlags : int {
    kLocalDomain = 1,
    kNameExists = 2,
    kNameEnabled = 4,
    kVirtualHost = 8,
    kToPostmaster = 16,
    kLookupError = 0x100,  // with kLocalDomain: the accounts could not be read
  };
  // SNDFLAGS bit of a job whose forwarded copy was queued already (LocalDelivery.h).
  static constexpr uint32_t kForwardCopyQueued = LocalDelivery::kForwardCopyQueued;

  // Builds every table and service object and sets the server defaults; starts no thread.
  VirtualAgent();
  ~VirtualAgent() override;

  // The last part of the site start: checks, background threads, listeners, sender. 0 or -1.
  virtual int Start();
  // Stops the threads of the site (scheduler, listeners, sender, robot, dial-up, statistics,
  // background scanner, account synchroniser) and waits a bounded time for each to end (the
  // scanner's own stop waits for its thread and scans to their end). A service thread (or the
  // sender) still running after its wait is traced and holds a reference to this object until it
  // ends, so the object outlives it when its owners let go (the object must be counted: made with
  // new and held by SmartRef).
  virtual void Stop();
  virtual bool IsDatabaseOpen() const;
  // Opens every table, making those that do not exist; a table that exists but cannot be opened
  // makes nothing and fails. 0, or -1 with why (when given) naming the table and the reason. Then the
  // database counts as open (IsDatabaseOpen).
  int OpenDatabase(std::string* why = nullptr);
  // OpenDatabase in two steps, for the site start, which opens the tables before it loads the
  // settings and counts them open after: OpenTables opens (and makes) every table, MarkDatabaseOpen
  // makes IsDatabaseOpen true.
  int OpenTables(std::string* why);
  void MarkDatabaseOpen();
  // Whether OpenDatabase may run, changing nothing (CheckSiteDatabase of every table of the site):
  // empty, or why not.
  std::string CheckDatabase(const SiteDatabaseUse& use);

  // --- settings ---
  // Guards the settings record: readers shared, SetParameters / LoadSettings exclusive.
  ReaderWriterSync& SettingsLock();
  // The current settings as an immutable snapshot: a reader keeps its copy alive for as long as it
  // holds the pointer, so a console replacing the settings never frees a text under a reader.
  std::shared_ptr<const VirtualAgentParameters> Settings() const;
  void SetDefaults();
  // Reads the 50 settings and the four IP lists from the open site key, ApplySettings (so that what
  // follows is traced as the settings say), then the two list files from the DB folder (a missing
  // file leaves its list as it was). A stored value that
  // cannot be read as what it is (another type, an enciphered value that does not decipher) is not
  // used: the setting keeps its value (its default), the trace and the system log say which value
  // and why, and no save writes over the stored value until an administration change gives that
  // setting another value. 0, or -1 when a value could not be read. When a value that guards the
  // site (SecuritySettingsRefusal) cannot be read as its type and form, -1 with *refused (when
  // given) saying which and why: the site must not start, since its default could open the site.
  int LoadSettings(HKEY siteKey, std::string* refused = nullptr);
  // That refusal of LoadSettings, looked for in the open site key (with the installation's key, as the
  // load does) without taking anything into a site or writing anything of it: every value of the
  // site's security that is stored but cannot be read as its type and form (the administration
  // password, DomainName, the connection-class policies TrustDomains, the four IP lists and their
  // Exclude flags), each named with why; empty when there is none. The site start asks before it
  // opens its tables.
  static std::string SecuritySettingsRefusal(HKEY siteKey);
  // Writes the same back (values the load could not read left as stored); 0 or the first error.
  int SaveSettings(HKEY siteKey);
  // Replaces every setting but BrondelAdminPassword, then ApplySettings (nothing is saved).
  void SetParameters(const VirtualAgentParameters& params);
  // Replaces the stored administration password digest (the one setting SetParameters keeps).
  void SetAdminPassword(const char* storedForm);
  // The same for the binary digest (its bytes may hold NULs); null or length 0 stores none.
  void SetAdminPassword(const uint8_t* digest, size_t length);
  void ApplySettings();
  int LoadClassifiedDomains();
  int SaveClassifiedDomains();
  int LoadHeaderRules();
  // Reads again a classified-domains or header-rules file whose last load could not read it (the
  // scheduler, every minute): its list comes back by itself once the file can be read.
  void ReloadUnreadListFiles();
  int SaveHeaderRules();

  // --- administration changes ---
  // Each saves what it changes (into the open site key, or its list file) and only once that is
  // saved puts it in force; when the save fails nothing changes, live or stored, and the trace says
  // why. One change at a time. 0, or the failure: a registry error (positive) or -1.
  // Every setting but BrondelAdminPassword, the settings record saved as it will run (with the
  // corrections ApplySettings makes), then ApplySettings. A DomainName of "localhost" (what a blank
  // one is read as) in place of the site's own domain is refused (-1, nothing changed).
  int ChangeParameters(HKEY siteKey, const VirtualAgentParameters& params);
  // The administration password: its digest (null or length 0: none), saved with the settings record.
  int ChangeAdminPassword(HKEY siteKey, const uint8_t* digest, size_t length);
  // The four IP filter lists, in the order POP3Filter, ClassAFilter, ClassBFilter, ClassDFilter,
  // saved in one change of the key, then ApplySettings.
  int ChangeIPFilterLists(HKEY siteKey, const IPFilterList (&lists)[4]);
  // "ClassifiedDomains.list", then the live archive.
  int ChangeClassifiedDomains(DomainNameArchive& archive);
  // "RegularExpressions.list", then the content filter's live rules.
  int ChangeHeaderRules(const std::vector<HeaderRule>& rules);

  // --- hosts and recipients ---
  bool IsDomainSuffix(const char* host) const;
  bool IsRemoteHost(const char* host) const;
  int ClassifyHost(const char* host, int32_t* hostToken);
  int LookupDomain(const char* host, int32_t* hostToken);
  // 0 known, 2 known but disabled, 1 unknown, -1 the accounts could not be read.
  int LookupLocalName(int32_t hostToken, const char* localPart);
  int LookupRecipient(const EMailAddr& address);
  // Delivers the job here when `domain` (the job's destination: its recipient's domain, or the relay
  // host it is routed to) is local: 0 not local, else a delivery status.
  // With `finished` given, a delivery into a local account's mailbox also finishes the job in the
  // same commit (MainMsgService::FinishJobWith) and *finished says whether it did; every other road
  // (mail services, aliases, forwarding, virtual hosts, refusals, failures) leaves it false and the
  // job to its caller. Both forward to LocalDelivery (Ostrel/delivery/LocalDelivery.h).
  int DeliverIfLocal(const char* domain, MailSession& job, bool* finished = nullptr);
  int DeliverLocally(MailSession& job, bool* finished = nullptr);
  // Deletes every record of the message (archive, mailbox entries, jobs, upstream and held copies) in
  // one transaction, then its file: 0, or negative with nothing deleted and the file kept.
  int PurgeMessage(const MessageId& id);
  void NotifyPostmaster(const char* subject, const char* text);

  // --- sweeps (Ostrel/server/SiteSweeps.cpp) ---
  // Every step of the start or of the scheduler that deletes, purges, expires or sets apart something
  // of the site, in the order it runs. Each acts only on what it can prove: a message file is removed
  // only when the site's own committed deletion names it, a record never because its file is not
  // seen, a file set apart only after a whole listing and a reading of every table that may hold it,
  // member rows only while their lists' table holds lists, and mail expired only by an age that the
  // site's own count of time vouches for (SiteClock).
  struct Sweep {
    const char* name;
    bool atStart;  // run by Start, in this order; else by the scheduler
    void (VirtualAgent::*run)();
  };
  static const std::vector<Sweep>& Sweeps();
  void RemoveDeletedMessageFiles();  // files whose message a committed change deleted
  void TakeBackHeldOrphans();        // files set apart that records hold again
  void CheckArchiveFiles();          // records against their files (removes nothing; says what is missing)
  void RemoveListlessMembers();      // member rows whose list is gone
  void SetApartOrphans();            // files no record holds, and spares never written
  void ExpireOldMail();              // the clean sweep (the scheduler's)
  void TriggerAccountSync();         // the account synchronisation (the scheduler's)
  // The site's own count of time for ages (SiteClock): read at Start, written at the scheduler's
  // wakes (at most every ten minutes) and at Stop.
  SiteClock& OwnClock();
  // The tables whose records hold message files.
  std::vector<GenericDatabase*> MessageHolderTables();

  // --- disk space ---
  void CheckDiskSpace();
  bool IsDiskFull() const;

  // --- POP3 session count ---
  void BeginPOP3Session();
  void EndPOP3Session();

  // --- own addresses (host order) ---
  void AddLocalAddress(uint32_t ipv4);
  bool IsLocalAddress(uint32_t ipv4) const;
  std::optional<uint32_t> PrimaryLocalAddress() const;

  // --- mailbox helpers for the administration commands ---
  int RemoveMailbox(const char* name);
  // The clear password into `password`; 0 or the account error.
  int GetMailboxPassword(const char* name, std::string& password);
  int SetMailboxFlags(const char* name, int32_t mask, int32_t value);

  // --- members ---
  IPFilterList& SMTPAcceptFilter() { return m_smtpAcceptFilter; }
  IPFilterList& POP3Filter() { return m_pop3Filter; }
  IPFilterList& ClassAFilter() { return m_classAFilter; }
  IPFilterList& ClassBFilter() { return m_classBFilter; }
  IPFilterList& ClassDFilter() { return m_classDFilter; }
  BlockingSPAMIPList& Blocklists() { return m_blocklists; }
  DomainNameArchive& ClassifiedDomains() { return m_classifiedDomains; }
  POP3LoginControl& POP3Logins();
  SiteController& Site();
  SMTPSender& Sender();
  POBox& PostOffice();
  MainMsgService& MessageService();
  VirtualHostService& VirtualHosts();
  StatisticProfile& Statistics();
  MailBox& MailboxTable();
  MainMsgBase& ArchiveTable();
  SendToList& OutboundTable();
  UserBase& Accounts();
  OutgoingQueueBase& UpstreamQueue();
  MailingListManager& MailingLists();
  MboxAliasService& Aliases();
  MboxAliasBase& AliasTable();
  ExtModuleService& ExternalModules();
  ExtModuleBase& ExternalModuleTable();
  AutoMailBack& AutoResponders();
  DocBaseManager& Documents();
  POP3Robot& Robot();
  POP3AgentBase& POP3RobotAccounts();
  DialupManager& Dialup();
  OfflineMailProcessor& BackgroundScanner();
  ContentManager& Content();
  BackgroundSchedular& Scheduler();
  AutoSyncAccounts& AccountSync();

  // --- seams for tests ---
  // Space of the volume holding a path: bytes available to the engine and total bytes; 0 or -1.
  using VolumeSpaceFunction = std::function<int(const char* path, uint64_t* available, uint64_t* total)>;
  void SetVolumeSpaceFunction(VolumeSpaceFunction fn);
  // One more job for a stored message (sender, recipient, id, SNDFLAGS, PRIORITY) -> 0 or an error.
  using QueueStoredFunction = std::function<int(const EMailAddr& sender, const EMailAddr& recipient,
                                                const MessageId& id, int32_t sndFlags, int32_t priority)>;
  void SetQueueStoredFunction(QueueStoredFunction fn);
  int QueueStoredMessage(const EMailAddr& sender, const EMailAddr& recipient, const MessageId& id,
                         int32_t sndFlags, int32_t priority);
  // Replace a service before Start (the old one is released; null keeps it). A new content filter,
  // robot or dial-up manager gets the settings at the next ApplySettings, the header rules at the
  // next LoadHeaderRules.
  void ReplaceMailingLists(std::unique_ptr<MailingListManager> service);
  void ReplaceAliases(std::unique_ptr<MboxAliasService> service);
  void ReplaceExternalModules(std::unique_ptr<ExtModuleService> service);
  void ReplaceAutoResponders(std::unique_ptr<AutoMailBack> service);
  void ReplaceDocuments(std::unique_ptr<DocBaseManager> service);
  void ReplaceContent(std::unique_ptr<ContentManager> service);
  void ReplaceRobot(SmartRef<POP3Robot> service);
  void ReplaceDialup(SmartRef<DialupManager> service);
  void ReplaceBackgroundScanner(SmartRef<OfflineMailProcessor> service);
  void ReplaceScheduler(SmartRef<BackgroundSchedular> service);
  void ReplaceAccountSync(SmartRef<AutoSyncAccounts> service);
  // How long the stop waits for each service thread before it lets the thread keep this object.
  static constexpr uint32_t kServiceStopWaitMs = 5000;
  void SetServiceStopWait(uint32_t ms);
  int32_t POP3SessionCount();
  // The site's key name, used for the monitor mailslots; set by the site start before Start.
  void SetSiteName(const std::string& name);
  std::string SiteName() const;
  bool IsStarted() const { return m_started.load(std::memory_order_acquire); }

 private:
  struct Services;  // the owned tables, services and threads

  mutable std::mutex m_settingsMutex;  // guards the snapshot pointer itself
  ReaderWriterSync m_settingsLock;
  std::shared_ptr<const VirtualAgentParameters> m_settings;

  IPFilterList m_smtpAcceptFilter;
  IPFilterList m_pop3Filter;
  IPFilterList m_classAFilter;
  IPFilterList m_classBFilter;
  IPFilterList m_classDFilter;
  BlockingSPAMIPList m_blocklists;
  DomainNameArchive m_classifiedDomains;
  std::unique_ptr<Services> m_services;

  // Publishes a changed copy of the settings; `change` runs on the copy under the settings lock.
  void UpdateSettings(const std::function<void(VirtualAgentParameters&)>& change);
  void Publish(std::shared_ptr<VirtualAgentParameters> settings);
  // A copy of the current settings for a change to be saved.
  std::shared_ptr<VirtualAgentParameters> SettingsCopy() const;
  // Writes a settings record into the site key, leaving the values held as stored while their
  // setting is as it ran: 0, RegistryItemStream::kKeyUnavailable (the installation's key file cannot
  // be read: nothing written) or the registry error, traced.
  int SaveSettingsRecord(HKEY siteKey, VirtualAgentParameters& settings);
  // Writes the four IP lists in one change of the key, leaving the values held as stored while
  // their list is as it ran: REG_OK or the registry error, traced.
  long SaveFilterLists(HKEY siteKey, const IPFilterList* const (&lists)[4]);
  // The stored values LoadSettings could not read, which the saves leave as they are: settings by
  // field index (compared with the record as it ran after the load), IP list values by name (with
  // their registry form as they ran). A value leaves once a save has written it anew.
  struct HeldValues {
    std::shared_ptr<const VirtualAgentParameters> asRun;
    std::set<int> fields;
    std::map<std::string, std::vector<uint8_t>> listValues;
  };
  std::mutex m_heldMutex;
  HeldValues m_held;
  // What ApplySettings corrects in a settings record (SettingsCorrections, VirtualAgent.cpp).
  struct SettingsCorrections;
  SettingsCorrections CorrectionsFor(const VirtualAgentParameters& settings);
  // Serialises the administration changes, each from its save to its taking effect.
  std::mutex m_changeMutex;

  // Stop, and the destructor's stop of a started object (keepWhileRunning false: it waits to the end).
  void StopThreads(bool keepWhileRunning);
  // Every table of the site, in the order they are opened.
  std::vector<GenericDatabase*> SiteTables();

  std::atomic<uint32_t> m_serviceStopWaitMs{kServiceStopWaitMs};
  std::atomic<bool> m_databaseOpen{false};
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_diskFull{false};
  std::mutex m_pop3CountMutex;
  int32_t m_pop3Sessions = 0;
  mutable std::mutex m_addressMutex;
  std::set<uint32_t> m_localAddresses;
  void* m_preprocLibrary = nullptr;
};
