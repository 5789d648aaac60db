// The site's listeners: site record from the registry, the eight start passes over the address
// entries, the three listener classes with their refusals, and the stop.
#include "Ostrel/server/SiteController.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "NameResolve.h"
#include "SystemInfo.h"
#include "TraceLog.h"
#include "WinsockApi.h"
#include "Ostrel/server/ClientThread_POP3.h"
#include "Ostrel/server/ClientThread_SMTP.h"
#include "Ostrel/server/POP3SessionServices.h"
#include "Ostrel/server/SiteServer.h"
#include "Ostrel/server/StatisticProfile.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/server/admin/AdminSessionPlace.h"
#include "Ostrel/server/admin/ProControl.h"

// Replies written straight to a connection that gets no session: the SMTP 421 lines ask the client
// to come back later, the POP3 line refuses with -ERR, and each ends in CRLF as both protocols
// require.
const char kSMTPBusyReply[] = "421 System is too busy! Please try again later.\r\n";
const char kSMTPDiskFullReply[] = "421 Storage is full. Please try again later.\r\n";
const char kPOP3BusyReply[] = "-ERR System too busy! Please try again later.\r\n";

namespace {

// Registry key under HKEY_LOCAL_MACHINE with one subkey per site name; LoadSite opens or creates
// it, and WriteRunning and StartListeners build the site's path from it.
constexpr char kProductKey[] = "SOFTWARE\\Quorvex3";

// Why a listener could not start, for the operator: the socket error as words.
std::string ListenErrorText(int error) {
  // Turns the error from a listener's socket server into a sentence for stderr and the event log;
  // StartListener passes 0 when the listener has no socket server at all, which is why 0 has its
  // own text.
  switch (error) {
    case WSAEADDRINUSE:
      return "the address is already in use (another program listens on it)";
    case WSAEACCES:
      return "permission denied (ports below 1024 need root or CAP_NET_BIND_SERVICE)";
    case WSAEADDRNOTAVAIL:
      return "the address is not one of this machine";
    case 0:
      return "the listener thread could not be started";
    default:
      return "socket error " + std::to_string(error);
  }
}

// Stored values are read as little-endian whatever the host's order: bytes 19 00 give 25, and
// bytes 01 00 00 0A give 0x0A000001.
uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t GetLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

// Each kAddressEntrySize-byte entry holds the address at offset 0, then the SMTP, POP3 and
// administration ports at 4, 6 and 8; any later bytes in an entry are skipped.
std::vector<IP_Pair> ParseAddressEntries(const std::vector<uint8_t>* value) {
  std::vector<IP_Pair> entries;
  // A null, empty or ragged value gives one default-constructed entry rather than none, so the
  // start passes still have an entry to try.
  if (value == nullptr || value->empty() || value->size() % kAddressEntrySize != 0) {
    entries.emplace_back();
    return entries;
  }
  for (size_t at = 0; at < value->size(); at += kAddressEntrySize) {
    const uint8_t* p = value->data() + at;
    IP_Pair entry;
    entry.address = GetLE32(p);
    entry.smtpPort = GetLE16(p + 4);
    entry.pop3Port = GetLE16(p + 6);
    entry.adminPort = GetLE16(p + 8);
    entries.push_back(entry);
  }
  return entries;
}

// Half the session bound per peer, never below 1: 100 gives 50, 1 gives 0 and is raised to 1, and
// 0 or a negative bound also gives 1.
int32_t PeerSessionBound(int32_t maxSessions) { return std::max<int32_t>(1, maxSessions / 2); }

// Sorts an entry into one of the eight start passes (0 to 7): a wildcard address adds 4, a
// defaulted SMTP port 2 and a defaulted POP3 port 1. An entry with an address and both ports is in
// pass 0; address 0 with SMTP port 0 and POP3 port 110 is in pass 6, so named addresses bind
// before wildcard ones.
int AddressEntryPass(const IP_Pair& entry) {
  return 4 * (entry.address == 0) + 2 * (entry.smtpPort == 0) + (entry.pop3Port == 0);
}

// ---------------------------------------------------------------------------------------------
// Listener classes

ServerThread_Admin::ServerThread_Admin(uint32_t maxConnections, uint32_t maxPerPeer)
    : m_place(std::make_shared<AdminSessionPlace>()),
      m_room(std::make_shared<AdminConnectionRoom>(maxConnections, maxPerPeer)) {
  // The bounds the room keeps, shown as every listener's are; the base's own check is not used.
  TCPServerThreadWithGroup::SetMaxChildren(int32_t(maxConnections));
  SetMaxChildrenPerPeer(int32_t(maxPerPeer));
}

// The room decides admission from the peer's address and whether the peer is this machine; any
// nonzero answer refuses with -1 and no session, and an admitted connection goes straight to
// StartSession, not through the base's OnAccept.
int ServerThread_Admin::OnAccept(SocketObject* connection) {
  TraceLog(TRACE_CORE, TRACE_DETAIL, "%d active childs", static_cast<int>(Children()->Count()));
  if (m_room->MakeRoom(connection->PeerAddressNet(), connection->PeerIsThisMachine()) != 0) return -1;
  return StartSession(connection);
}

// Every administration session gets the listener's own place and room, so the room's counts cover
// all sessions of this listener.
TCPThreadObject* ServerThread_Admin::CreateSession() { return new ProControl(m_place, m_room); }

// The room is closed before the listener thread and its group are stopped.
void ServerThread_Admin::Stop() {
  m_room->Close();
  TCPServerThreadWithGroup::Stop();
}

// With the disk full every connection is answered with the storage reply and refused before the
// base's accept handling runs.
int ServerThread_SMTP::OnAccept(SocketObject* connection) {
  if (m_agent.IsDiskFull()) {
    connection->WriteText(kSMTPDiskFullReply, true);
    return -1;
  }
  return TCPServerThreadWithGroup::OnAccept(connection);
}

// The agent is held by reference and must outlive the listener; one services object is made per
// listener.
ServerThread_SMTP::ServerThread_SMTP(VirtualAgent& agent)
    : m_agent(agent), m_services(std::make_shared<SiteSMTPServices>(agent)) {}

// All SMTP sessions of this listener share that one services object.
TCPThreadObject* ServerThread_SMTP::CreateSession() { return new ClientThread_SMTP(m_services); }

void ServerThread_SMTP::RejectBusy(SocketObject* connection) {
  connection->WriteText(kSMTPBusyReply, true);
}

// CreateSession sets the flag once it has counted a POP3 session; if the accept then fails, no
// session exists to give the count back, so it is given back here. The flag is cleared both before
// and after, so each accept starts unset.
int ServerThread_POP3::OnAccept(SocketObject* connection) {
  m_sessionCounted = false;
  const int result = TCPServerThreadWithGroup::OnAccept(connection);
  if (result != 0 && m_sessionCounted) m_agent.EndPOP3Session();
  m_sessionCounted = false;
  return result;
}

// The count goes up before the session exists, so the flag must be set in the same step.
TCPThreadObject* ServerThread_POP3::CreateSession() {
  m_agent.BeginPOP3Session();
  m_sessionCounted = true;
  // The session gives the count back when it ends.
  return new ClientThread_POP3(std::make_shared<SitePOP3Services>(m_agent));
}

// A busy refusal is traced as a warning before the -ERR line is written.
void ServerThread_POP3::RejectBusy(SocketObject* connection) {
  TraceLog(TRACE_POP3_SERVER, TRACE_WARNING, "POP3 server is too busy");
  connection->WriteText(kPOP3BusyReply, true);
}

// ---------------------------------------------------------------------------------------------
// SiteController

SiteController::SiteController(VirtualAgent& agent)
    : m_agent(agent),
      m_smtpGroup(new ThreadGroup()),
      m_pop3Group(new ThreadGroup()),
      m_adminGroup(new ThreadGroup()) {}

// Destruction stops every listener and waits for its sessions.
SiteController::~SiteController() { StopListeners(); }

// Fails when the product key can neither be opened nor created or the site's subkey is missing.
// The domain is lowercased, so Mail.Example is kept as mail.example. The record is swapped in
// under the lock only after every read, so a failed load leaves the earlier record.
bool SiteController::LoadSite() {
  const std::string siteName = m_agent.SiteName();
  RegKeyHolder product;
  if (SystemInfo::RegOpenOrCreateKey(HKEY_LOCAL_MACHINE, kProductKey, product.out(), true) != REG_OK)
    return false;
  RegKeyHolder siteKey;
  if (RegOpenKey(product.get(), siteName.c_str(), siteKey.out()) != REG_OK) return false;

  VHostInfo site;
  site.SetName(siteName.c_str());
  std::string domain = SystemInfo::RegReadText(siteKey.get(), "DomainName").value_or("");
  std::transform(domain.begin(), domain.end(), domain.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  site.domainName = domain;
  site.mailPath = SystemInfo::RegReadText(siteKey.get(), "MailPath").value_or("");
  std::vector<uint8_t> addresses;
  std::string unreadable;
  // Below 0 the value could not be read and unreadable says why; 0 means bytes were read; any
  // other result gives the single default entry through a null value.
  const int addressesRead = SystemInfo::RegReadTyped(siteKey.get(), "Addresses", REG_BINARY, addresses, &unreadable);
  // Never the listeners of a missing value (every address, the default ports) in place of a stored one.
  if (addressesRead < 0) {
    ReportStartFailure("Site value Addresses of " + RegKeyPath(siteKey.get()) + " " + unreadable +
                       ": the site does not know where to listen");
    return false;
  }
  // Nor every address in place of entries that cannot be read (no bytes, or not whole entries).
  if (addressesRead == 0 && (addresses.empty() || addresses.size() % kAddressEntrySize != 0)) {
    ReportStartFailure("Site value Addresses of " + RegKeyPath(siteKey.get()) + " holds " +
                       std::to_string(addresses.size()) + " bytes, not one or more whole " +
                       std::to_string(kAddressEntrySize) + "-byte address entries: the site does not know where to listen");
    return false;
  }
  const bool haveAddresses = addressesRead == 0;
  site.addresses = ParseAddressEntries(haveAddresses ? &addresses : nullptr);
  uint32_t running = 0;
  // A missing Running value reads as 0.
  SystemInfo::RegReadDwordOr(siteKey.get(), "Running", running, 0);
  site.running = running != 0;
  std::vector<uint8_t> hash;
  // A result of 1 stores the record's own hash into NameHash; a result of 0 with enough bytes
  // copies the first sizeof nameHash bytes in; anything else keeps the record's own hash.
  const int hashRead = SystemInfo::RegReadBinary(siteKey.get(), "NameHash", hash);
  if (hashRead == 1) {
    SystemInfo::RegWriteBinary(siteKey.get(), "NameHash", site.nameHash, sizeof site.nameHash);
  } else if (hashRead == 0 && hash.size() >= sizeof site.nameHash) {
    std::memcpy(site.nameHash, hash.data(), sizeof site.nameHash);
  }

  std::lock_guard<std::mutex> lock(m_lock);
  m_site = std::move(site);
  return true;
}

// The flag in memory changes under the lock, the registry write happens outside it. An empty site
// name writes to the product key itself; the result is true only when the write returns 0.
bool SiteController::WriteRunning(uint32_t value) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_site.running = value != 0;
    path = kProductKey;
    if (!m_site.name.empty()) path += "\\" + m_site.name;
  }
  RegKeyHolder siteKey;
  if (RegOpenKey(HKEY_LOCAL_MACHINE, path.c_str(), siteKey.out()) != REG_OK) return false;
  return SystemInfo::RegWriteDword(siteKey.get(), "Running", value) == 0;
}

// Returns a copy taken under the lock, so callers never see a record half replaced by LoadSite.
VHostInfo SiteController::SiteRecord() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_site;
}

// Read under the lock because StartListeners may replace a stopped group with a fresh one.
SmartRef<ThreadGroup> SiteController::Group(ListenerKind kind) const {
  std::lock_guard<std::mutex> lock(m_lock);
  switch (kind) {
    case kAdmin:
      return m_adminGroup;
    case kSMTP:
      return m_smtpGroup;
    case kPOP3:
      return m_pop3Group;
  }
  return {};
}

// The listener is built under the lock because it copies the access lists and the connection
// bound; binding happens outside it. An administration listener takes its bounds from its own
// constructor and gets no accept filter.
bool SiteController::StartListener(ListenerKind kind, uint32_t address, uint16_t port) {
  SmartRef<TCPServerThreadWithGroup> listener;
  uint32_t traceClass = TRACE_SMTP_SERVER;
  const char* created = "Create SMTP server at %x:%d";
  const char* failed = "Cannot create SMTP server at %x:%d, error = %x";
  {
    std::lock_guard<std::mutex> lock(m_lock);
    switch (kind) {
      case kAdmin:
        listener.Reset(new ServerThread_Admin());
        created = "Create ADMIN server at %x:%d";
        failed = "Cannot create admin server at %x:%d, error = %x";
        break;
      case kSMTP:
        listener.Reset(new ServerThread_SMTP(m_agent));
        listener->SetAcceptFilter(std::make_shared<IPFilterList>(m_smtpAccessList));
        listener->SetMaxChildren(m_maxConnections);
        listener->SetMaxChildrenPerPeer(PeerSessionBound(m_maxConnections));
        break;
      case kPOP3:
        listener.Reset(new ServerThread_POP3(m_agent));
        listener->SetAcceptFilter(std::make_shared<IPFilterList>(m_pop3AccessList));
        listener->SetMaxChildren(m_maxConnections);
        listener->SetMaxChildrenPerPeer(PeerSessionBound(m_maxConnections));
        traceClass = TRACE_POP3_SERVER;
        created = "Create POP3 server at %x:%d";
        failed = "Cannot create POP3 server at %x:%d, error = %x";
        break;
    }
  }
  listener->SetAddress(address, port);
  SmartRef<ThreadGroup> group = Group(kind);
  if (listener->Listen(group.Get()) != 0) {
    const SocketServer* server = listener->Server();
    const int error = server ? server->LastError() : 0;
    TraceLog(traceClass, TRACE_ERROR, failed, address, port, error);
    // The site runs on with the listeners it has; the operator is told which one is missing.
    static const char* const kKindNames[] = {"administration", "SMTP", "POP3"};
    char dotted[16];
    FormatAddress(address, dotted);
    const std::string what = "site " + m_agent.SiteName() + ": the " + kKindNames[kind] + " listener on " +
                             dotted + ":" + std::to_string(port) + " could not start: " + ListenErrorText(error);
    std::fprintf(stderr, "ostrel: %s\n", what.c_str());
    WriteEventLogWarning(("Quorvex " + what).c_str());
    return false;
  }
  TraceLog(traceClass, TRACE_INFO, created, address, port);
  return true;
}

// Running is written as 0 before any listener starts and as 1 only after at least one SMTP or POP3
// listener has started, so a failed start leaves 0 stored.
bool SiteController::StartListeners() {
  if (!LoadSite()) {
    ReportStartFailure("the site key " + std::string(kProductKey) + "\\" + m_agent.SiteName() + " cannot be read");
    return false;
  }

  {
    std::shared_ptr<const VirtualAgentParameters> settings = m_agent.Settings();
    InitLocalDomain(settings ? settings->DomainName : nullptr);
  }
  WriteRunning(0);

  std::vector<IP_Pair> entries;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    entries = m_site.addresses;
    SiteDigest digest;
    std::copy(std::begin(m_site.nameHash), std::end(m_site.nameHash), digest.begin());
    m_agent.Statistics().SetSiteDigest(digest);
    // Groups stopped by an earlier StopListeners take no members: start with fresh ones.
    for (SmartRef<ThreadGroup>* group : {&m_smtpGroup, &m_pop3Group, &m_adminGroup})
      if ((*group)->IsStopping()) group->Reset(new ThreadGroup());
  }

  uint32_t missing = 0;
  // Each entry starts in exactly one pass, the one AddressEntryPass gives it. kNoListenerPort
  // leaves out that listener and port 0 takes the default; only an SMTP listener on a named
  // address adds that address to the agent's local ones, never the wildcard 0.
  for (int pass = 0; pass < 8; ++pass) {
    for (size_t i = 0; i < entries.size(); ++i) {
      const IP_Pair& entry = entries[i];
      if (AddressEntryPass(entry) != pass) continue;
      if (entry.adminPort != kNoListenerPort &&
          !StartListener(kAdmin, entry.address, entry.adminPort ? entry.adminPort : kDefaultAdminPort))
        missing |= MissingListenerBit(i, kAdmin);
      if (entry.smtpPort != kNoListenerPort) {
        const bool started =
            StartListener(kSMTP, entry.address, entry.smtpPort ? entry.smtpPort : m_defaultSMTPPort);
        if (started && entry.address != 0) m_agent.AddLocalAddress(entry.address);
        if (!started) missing |= MissingListenerBit(i, kSMTP);
      }
      if (entry.pop3Port != kNoListenerPort &&
          !StartListener(kPOP3, entry.address, entry.pop3Port ? entry.pop3Port : m_defaultPOP3Port))
        missing |= MissingListenerBit(i, kPOP3);
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_missing = missing;
  }

  // Administration listeners alone do not make a start: with no SMTP and no POP3 listener the
  // start fails, while POP3 alone runs on with an error traced.
  const uint32_t smtp = SMTPListenerCount();
  const uint32_t pop3 = POP3ListenerCount();
  if (smtp == 0 && pop3 == 0) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "No SMTP or POP3 server could be started");
    ReportStartFailure("no SMTP or POP3 listener could start");
    return false;
  }
  if (smtp == 0)
    TraceLog(TRACE_SMTP_SERVER, TRACE_ERROR,
             "No SMTP server could be started: the site receives no mail, only POP3 runs");
  WriteRunning(1);
  return true;
}

// The snapshot is taken under the group's lock; each listener is shared into the result so callers
// can use it after the unlock, and members that are not listeners are skipped.
std::vector<SmartRef<TCPServerThreadWithGroup>> SiteController::Members(ThreadGroup* group) {
  std::vector<SmartRef<TCPServerThreadWithGroup>> members;
  if (group == nullptr) return members;
  group->Lock();
  for (ThreadGroup::Iterator it(*group); !it.AtEnd(); it.Next()) {
    if (auto* listener = dynamic_cast<TCPServerThreadWithGroup*>(it.Current()))
      members.push_back(SmartRef<TCPServerThreadWithGroup>::Share(listener));
  }
  group->Unlock();
  return members;
}

std::vector<SmartRef<TCPServerThreadWithGroup>> SiteController::SMTPListeners() const {
  return Members(Group(kSMTP).Get());
}
std::vector<SmartRef<TCPServerThreadWithGroup>> SiteController::POP3Listeners() const {
  return Members(Group(kPOP3).Get());
}
std::vector<SmartRef<TCPServerThreadWithGroup>> SiteController::AdminListeners() const {
  return Members(Group(kAdmin).Get());
}

uint32_t SiteController::SMTPListenerCount() const { return Group(kSMTP)->Count(); }
uint32_t SiteController::POP3ListenerCount() const { return Group(kPOP3)->Count(); }
uint32_t SiteController::AdminListenerCount() const { return Group(kAdmin)->Count(); }

uint32_t SiteController::MissingListeners() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_missing;
}

// Stops SMTP, then POP3, then administration. Listeners are collected before their group stops so
// their sessions can still be reached, and each wait scales with the count: three listeners wait
// three times kStopWaitPerMemberMs, and an empty group waits 0.
void SiteController::StopListeners() {
  for (ListenerKind kind : {kSMTP, kPOP3, kAdmin}) {
    SmartRef<ThreadGroup> group = Group(kind);
    std::vector<SmartRef<TCPServerThreadWithGroup>> listeners = Members(group.Get());
    group->StopAndWait(kStopWaitPerMemberMs * static_cast<uint32_t>(listeners.size()));
    // A stopped listener has asked its sessions to stop (their sockets are shut down); give them
    // the same time per member to end, so that none outlives the site's stop.
    for (SmartRef<TCPServerThreadWithGroup>& listener : listeners) {
      ThreadGroup* sessions = listener->Children();
      sessions->StopAndWait(kStopWaitPerMemberMs * sessions->Count());
    }
  }
}

// The caller's list is copied under the lock; one shared copy goes to every running SMTP listener,
// and listeners started later copy the stored list in StartListener.
void SiteController::SetSMTPAccessList(const IPFilterList& list) {
  std::shared_ptr<IPFilterList> copy;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_smtpAccessList.Assign(list);
    copy = std::make_shared<IPFilterList>(m_smtpAccessList);
  }
  for (SmartRef<TCPServerThreadWithGroup>& listener : SMTPListeners()) listener->SetAcceptFilter(copy);
}

void SiteController::SetPOP3AccessList(const IPFilterList& list) {
  std::shared_ptr<IPFilterList> copy;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_pop3AccessList.Assign(list);
    copy = std::make_shared<IPFilterList>(m_pop3AccessList);
  }
  for (SmartRef<TCPServerThreadWithGroup>& listener : POP3Listeners()) listener->SetAcceptFilter(copy);
}

// The top bit is masked off so the bound fits int32_t: 0xFFFFFFFF becomes 0x7FFFFFFF and
// 0x80000010 becomes 16. Only SMTP and POP3 listeners take the new bound and its recomputed
// per-peer half; administration listeners keep their own.
void SiteController::SetMaxConnections(uint32_t n) {
  const int32_t maximum = static_cast<int32_t>(n & 0x7FFFFFFFu);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_maxConnections = maximum;
  }
  for (const auto& listeners : {SMTPListeners(), POP3Listeners()}) {
    for (const SmartRef<TCPServerThreadWithGroup>& listener : listeners) {
      listener->SetMaxChildren(maximum);
      listener->SetMaxChildrenPerPeer(PeerSessionBound(maximum));
    }
  }
}
