// SiteController: the site's listeners. Reads the site key (domain, mail folder, the "Addresses"
// entries, "Running", "NameHash") and starts, for every address entry, an administration, an SMTP
// and a POP3 listener, each optional, in three groups that it stops again at site stop. It keeps the
// current admission lists and session maximum so that listeners made later get them too.
//
// Also here: the three listener classes. Each accepts connections on one address and port and
// makes one session thread per connection, with the refusals the site needs before a session
// exists: a full mail disk (SMTP) and too many sessions in all or of one peer address (SMTP and POP3
// answer a busy line; the administration listener makes room instead, see ServerThread_Admin).
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SmartPointer.h"
#include "TCPThreads.h"
#include "ThreadObject.h"
#include "Ostrel/server/admin/AdminConnectionRoom.h"
#include "Ostrel/shared/IPFilterList.h"

class AdminSessionPlace;
class SMTPSessionServices;
class VirtualAgent;

// Default ports of an address entry's 0, and the port value that turns a listener off.
constexpr uint16_t kDefaultSMTPPort = 25;
constexpr uint16_t kDefaultPOP3Port = 110;
constexpr uint16_t kDefaultAdminPort = 2417;
constexpr uint16_t kNoListenerPort = 0xFFFF;
// The sessions one peer address may hold on an SMTP or POP3 listener: half the session maximum (at
// least one), so that no single address takes every place. Loopback peers count as well (a local
// TLS proxy in front of the site is one address).
int32_t PeerSessionBound(int32_t maxSessions);
// Size of one entry of the "Addresses" value: u32 address, u16 SMTP, POP3 and administration ports.
constexpr size_t kAddressEntrySize = 10;
// Each listener group, and each listener's sessions, is given this long per member to end at stop.
constexpr uint32_t kStopWaitPerMemberMs = 800;

extern const char kSMTPBusyReply[];      // "421 System is too busy! Please try again later.\r\n"
extern const char kSMTPDiskFullReply[];  // "421 Storage is full. Please try again later.\r\n"
extern const char kPOP3BusyReply[];      // "-ERR System too busy! Please try again later.\r\n"

// The listeners a site runs without, as a mask (RunSite's positive answer, the loader's site list):
// entry i of "Addresses" (from 0; the entries after the tenth share its bits) has bit 3i for its
// administration listener, 3i + 1 for SMTP and 3i + 2 for POP3.
constexpr size_t kListenerMaskEntries = 10;
inline uint32_t MissingListenerBit(size_t entry, int kind) {
  return uint32_t{1} << (3 * (entry < kListenerMaskEntries ? entry : kListenerMaskEntries - 1) + kind);
}

// The address entries of an "Addresses" value; a missing (null), empty or misaligned value gives
// one all-zero entry (every local address, default ports).
std::vector<IP_Pair> ParseAddressEntries(const std::vector<uint8_t>* value);
// The start pass of an entry: 4 x (address is 0) + 2 x (SMTP port is 0) + (POP3 port is 0), so that
// entries with a specific address and explicit ports start first.
int AddressEntryPass(const IP_Pair& entry);

// The administration listener keeps one logged-in session at a time (the place is taken at a
// successful login, AdminSessionPlace). Every connection it takes is greeted at once by its session;
// the connections are bounded in all and per address of another machine (AdminConnectionRoom): a
// newcomer that finds them full takes the place of the connection that has waited longest for its
// login answer past its grace, so a client that logs in promptly gets in whatever others keep
// opening or sending. Only while every place is held by a connection still in its grace (or logged
// in) does the listener wait, at most that grace, before it takes the next connection.
class ServerThread_Admin : public TCPServerThreadWithGroup {
 public:
  static constexpr int32_t kMaxConnections = int32_t(AdminConnectionRoom::kMaxConnections);
  static constexpr int32_t kMaxConnectionsPerPeer = int32_t(AdminConnectionRoom::kMaxConnectionsPerPeer);

  // The bounds are the room's (tests may give smaller ones).
  explicit ServerThread_Admin(uint32_t maxConnections = AdminConnectionRoom::kMaxConnections,
                              uint32_t maxPerPeer = AdminConnectionRoom::kMaxConnectionsPerPeer);
  // Makes room for the newcomer (AdminConnectionRoom::MakeRoom), then starts its session; a
  // connection from an address at its bound is closed at once without a word.
  int OnAccept(SocketObject* connection) override;
  TCPThreadObject* CreateSession() override;
  // Ends a wait for a place, then stops as every listener does.
  void Stop() override;
  // The connection bounds stay as they are whatever is asked.
  void SetMaxChildren(int32_t n) override { (void)n; }
  const std::shared_ptr<AdminSessionPlace>& Place() const { return m_place; }
  const std::shared_ptr<AdminConnectionRoom>& Room() const { return m_room; }

 private:
  std::shared_ptr<AdminSessionPlace> m_place;
  std::shared_ptr<AdminConnectionRoom> m_room;
};

class ServerThread_SMTP : public TCPServerThreadWithGroup {
 public:
  explicit ServerThread_SMTP(VirtualAgent& agent);
  // While the mail disk is full every connection gets the storage line and is closed.
  int OnAccept(SocketObject* connection) override;
  TCPThreadObject* CreateSession() override;
  void RejectBusy(SocketObject* connection) override;

 private:
  VirtualAgent& m_agent;
  std::shared_ptr<SMTPSessionServices> m_services;  // shared by every session of the listener
};

class ServerThread_POP3 : public TCPServerThreadWithGroup {
 public:
  explicit ServerThread_POP3(VirtualAgent& agent) : m_agent(agent) {}
  // A session counted by CreateSession whose thread could not be started is taken off the count.
  int OnAccept(SocketObject* connection) override;
  // Counts a new POP3 session with the server object, then makes it.
  TCPThreadObject* CreateSession() override;
  void RejectBusy(SocketObject* connection) override;

 private:
  VirtualAgent& m_agent;
  bool m_sessionCounted = false;  // listener thread only
};

class SiteController {
 public:
  // The kinds of listener, in the order of their bits in MissingListenerBit.
  enum ListenerKind { kAdmin = 0, kSMTP = 1, kPOP3 = 2 };

  explicit SiteController(VirtualAgent& agent);
  virtual ~SiteController();
  SiteController(const SiteController&) = delete;
  SiteController& operator=(const SiteController&) = delete;

  // Reads the site key of the server object's site (VirtualAgent::SiteName) into the site record;
  // false when the site key does not exist.
  bool LoadSite();
  // Loads the site and starts its listeners; true when at least one SMTP or POP3 listener runs.
  bool StartListeners();
  // The listeners the last StartListeners could not start (MissingListenerBit); 0 when all run.
  uint32_t MissingListeners() const;
  // Stops the SMTP, POP3 and administration listeners, in this order, and their sessions.
  void StopListeners();
  // Writes "Running" into the site key and the record; false when the key cannot be written.
  bool WriteRunning(uint32_t value);
  // Copies the list into the controller and into every running listener of the group.
  void SetSMTPAccessList(const IPFilterList& list);
  void SetPOP3AccessList(const IPFilterList& list);
  // n without its top bit becomes the session maximum of every SMTP and POP3 listener, running or
  // made later, and PeerSessionBound of it their bound per peer address.
  void SetMaxConnections(uint32_t n);

  // A copy of the site record (read by the administration commands and tests).
  VHostInfo SiteRecord() const;
  // Running listeners of each kind.
  uint32_t SMTPListenerCount() const;
  uint32_t POP3ListenerCount() const;
  uint32_t AdminListenerCount() const;
  // The running listeners of a group, each with a reference for the caller.
  std::vector<SmartRef<TCPServerThreadWithGroup>> SMTPListeners() const;
  std::vector<SmartRef<TCPServerThreadWithGroup>> POP3Listeners() const;
  std::vector<SmartRef<TCPServerThreadWithGroup>> AdminListeners() const;

 private:
  // Makes, configures and starts one listener; true when it runs.
  bool StartListener(ListenerKind kind, uint32_t address, uint16_t port);
  static std::vector<SmartRef<TCPServerThreadWithGroup>> Members(ThreadGroup* group);
  SmartRef<ThreadGroup> Group(ListenerKind kind) const;

  VirtualAgent& m_agent;
  mutable std::mutex m_lock;  // guards the groups, the record, the lists' hand-over and the maximum
  SmartRef<ThreadGroup> m_smtpGroup;
  SmartRef<ThreadGroup> m_pop3Group;
  SmartRef<ThreadGroup> m_adminGroup;
  VHostInfo m_site;
  uint16_t m_defaultSMTPPort = kDefaultSMTPPort;
  uint16_t m_defaultPOP3Port = kDefaultPOP3Port;
  IPFilterList m_smtpAccessList;
  IPFilterList m_pop3AccessList;
  int32_t m_maxConnections = 0x7FFFFFFF;
  uint32_t m_missing = 0;
};
