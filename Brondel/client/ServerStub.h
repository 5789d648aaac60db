// ServerStub: the console's end of the administration link. Connects to a site's administration
// port, checks the greeting, logs in with the administrator's password sealed under the link key,
// and offers one operation per administration command. Every operation answers 0 when the exchange
// completed (the server's verdict is then in LastStatus for commands that send one, and for lists:
// kStatusTableError when the server could not read the list, which then arrives empty) and -1 when the
// connection failed; a failed exchange frees the socket, so the stub is disconnected afterwards
// (the login and the administration-password change keep theirs). Each exchange (the login, each
// operation) has one deadline, however often the server sends a byte, and a wait hook lets the
// console keep its window live and cancel an exchange (Failure says why one failed). Not for use by
// several threads.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "GenericDatabase.h"
#include "GenericDatabaseItem.h"
#include "InstallationKeys.h"
#include "POP3AgentItem.h"
#include "SmartPointer.h"
#include "SocketObject.h"
#include "Brondel/client/StubSocket.h"

class VirtualAgentParameters;
class IPFilterList;
class DomainNameArchive;
class UserItem;
class VirtualHostItem;
class VirtualMailboxItem;
class MboxAliasItem;
class AutoMailItem;
class ExtModuleBaseItem;

// Splits "host:port" at the first ':'; no ':' or a port that reads as 0 gives 2417.
void ParseServerAddress(const char* address, std::string& host, uint16_t& port);

// One header rule as the link carries it.
struct AdminHeaderRule {
  uint8_t field = 0;  // 0 From, 1 To, 2 CC, 3 Subject, 4 all
  std::u16string pattern;
};

// Mailing lists and their members (MailingListTables.h).
class MailingListItem;
struct SubscriberItem;

class ServerStub {
 public:
  // Connect's result for a server speaking another protocol version.
  static constexpr int kVersionMismatch = 3;
  // Time-out of the client's socket for connecting and for each read and write: a console waits for
  // a stalled server this long, not the sockets' five-minute default.
  static constexpr uint32_t kDefaultTimeoutMs = 20000;
  // The whole time of one exchange, from its command to the last byte of its answer.
  static constexpr uint32_t kDefaultExchangeMs = 60000;

  // Why the last exchange failed: the connection was lost; no answer within the exchange's time; the
  // wait hook cancelled it; the answer was larger than the client takes (ListLimits); an entry holds a
  // name longer than the site's field for it (Unfit: UnfitText says which). A login's exchange may also
  // fail before the server is reached: the server's name does not exist, its lookup failed or took too
  // long, the connect was refused or met no answer in time.
  enum class Failure {
    None,
    Lost,
    TimedOut,
    Cancelled,
    TooLarge,
    Unfit,
    UnknownHost,
    LookupFailed,
    LookupTimedOut,
    Unreachable,
    ConnectTimedOut,
  };
  // What one answer may bring: a list of at most maxItems records, and at most maxBytes bytes in all
  // (so a list of oversized names is refused too). Anything past them ends the exchange, unread.
  struct ListLimits {
    uint32_t maxItems = 65536;
    uint32_t maxBytes = 32u << 20;
  };

  ServerStub();
  explicit ServerStub(const uint8_t linkKey[kInstallationKeySize]);
  virtual ~ServerStub();
  ServerStub(const ServerStub&) = delete;
  ServerStub& operator=(const ServerStub&) = delete;

  void SetLinkKey(const uint8_t linkKey[kInstallationKeySize]);
  // Applies to the next connection.
  void SetTimeout(uint32_t ms) { m_timeoutMs = ms; }
  uint32_t Timeout() const { return m_timeoutMs; }
  void SetExchangeTimeout(uint32_t ms) { m_exchangeMs = ms; }
  uint32_t ExchangeTimeout() const { return m_exchangeMs; }
  // Asked about every 50 ms while an exchange waits for the server; false ends the exchange.
  void SetWaitHook(StubSocket::WaitHook hook);
  // Why the last failed exchange failed (kept after the failure freed the socket); None after a
  // success.
  Failure LastFailure() const { return m_failure; }
  // The failure in words ("" for None).
  std::string FailureText() const;
  // A failure before the server was reached: its name or the connect.
  static bool NotReached(Failure failure) { return failure >= Failure::UnknownHost; }
  void SetListLimits(const ListLimits& limits) { m_limits = limits; }
  const ListLimits& Limits() const { return m_limits; }
  // Called for a server of another protocol version (the console shows its message box here).
  void SetVersionMismatchHandler(std::function<void()> handler) { m_onVersionMismatch = std::move(handler); }

  // 0 logged in, 3 another protocol version, -1 the connection or the login failed. The name lookup,
  // the connect and the login are one exchange: one deadline, and the wait hook is asked throughout.
  virtual int Connect(const char* address, const char* password);
  virtual void Close();
  // Sends the end-of-session code; no reply. 0 or -1 (connection dropped).
  int EndSession();

  bool IsConnected() const;
  // The last read or write on the held socket failed because the time-out passed (after a failed
  // login: the server accepted the connection but did not send what was due in time).
  bool TimedOut() const;
  uint16_t LastStatus() const { return m_lastStatus; }
  // After a login refused with AdminLink::kStatusSessionOpen: the peer address (network order) of
  // the administration session that is open; else 0.
  uint32_t OpenSessionPeer() const { return m_openSessionPeer; }
  uint32_t ServerVersion() const { return m_serverVersion; }
  uint32_t ServerFlags() const { return m_serverFlags; }

  // --- mailboxes ---
  // A name longer than the site's mailbox table holds refuses the whole list (failure Unfit).
  int ListMailboxes(GenericDatabaseItemArray& list);
  int AddMailbox(UserItem* item);
  int DeleteMailbox(const char* name);
  int SetMailboxPassword(const char* name, const char* password);
  // mode 0 none, 1 forward, 2 forward and keep a copy.
  int SetMailboxForwarding(int32_t mode, const char* name, const char* fwdUser, const char* fwdHost);
  int ClearMailbox(const char* name);
  int SetMailboxSizeLimit(const char* name, int32_t bytes);
  int SetMailboxFlags(const char* name, int32_t mask, int32_t value);
  int UpdateMailbox(UserItem* item);
  // An empty destination sends the mail to the account's forwarding address.
  int RemailMailbox(const char* name, const char* toUser, const char* toHost);

  // --- settings and system lists ---
  int ListBlocklistServices(std::vector<std::string>& names);
  int ListWindowsUsers(std::vector<std::string>& names);
  int GetServerSettings(VirtualAgentParameters& settings);
  int SetServerSettings(VirtualAgentParameters& settings);
  int ListDialupEntries(int32_t& listed, std::vector<std::string>& entries);

  // --- filters, lists, administration password ---
  int GetIPFilterLists(IPFilterList& pop3, IPFilterList& classA, IPFilterList& classB, IPFilterList& classD);
  int SetIPFilterLists(const IPFilterList& pop3, const IPFilterList& classA, const IPFilterList& classB,
                       const IPFilterList& classD);
  int GetClassifiedDomains(DomainNameArchive& archive);
  int SetClassifiedDomains(const DomainNameArchive& archive);
  int GetHeaderRules(std::vector<AdminHeaderRule>& rules);
  int SetHeaderRules(const std::vector<AdminHeaderRule>& rules);
  // The server's status (0 changed), or -1 when the exchange failed.
  int ChangeAdminPassword(const char* newPassword, const char* currentPassword);

  // --- virtual hosts ---
  int ListVirtualHosts(GenericDatabaseItemArray& list);
  // On status 0 the item receives the new host's token.
  int AddVirtualHost(VirtualHostItem* item);
  int DeleteVirtualHost(int32_t hostToken);
  int UpdateVirtualHost(VirtualHostItem* item);
  int ListVirtualMailboxes(int32_t hostToken, GenericDatabaseItemArray& list);
  int UpdateVirtualMailbox(VirtualMailboxItem* item);
  int DeleteVirtualMailbox(VirtualMailboxItem* item);
  int AddVirtualMailbox(VirtualMailboxItem* item);

  // --- outbound jobs ---
  // The whole queue, a page at a time, at most Limits().maxItems jobs in all.
  int ListOutboundJobs(GenericDatabaseItemArray& list);
  // The queue a page at a time (AdminCommand::ListOutboundJobsPage, which a server of an older
  // release does not know): each page goes to `take`, which ends the walk early by answering false.
  // 0 (the status says a table error), or -1.
  int WalkOutboundJobs(const std::function<bool(GenericDatabaseItemArray& page)>& take);
  // One page: the jobs after `after` (from the first when !hasAfter), in JOBID order.
  int ListOutboundJobsPage(bool hasAfter, int32_t after, GenericDatabaseItemArray& list);
  int CancelOutboundJob(int32_t jobId);

  // --- mailing lists and their members (ServerStub_Lists.cpp) ---
  int ListMailingLists(GenericDatabaseItemArray& list);
  // The item receives the number the server sent before its status (2147483647 for a record
  // without a title, -1 for a refused one, else the new list's number).
  int AddMailingList(MailingListItem* item);
  int DeleteMailingList(int32_t token);
  int RenameMailingList(int32_t token, const char* title);
  int SetMailingListPassword(int32_t token, const char* password);
  int SetMailingListFlags(int32_t token, int32_t mask, int32_t value);
  int SetMailingListDocuments(int32_t token, const char* subscribeDoc, const char* unsubscribeDoc);
  int UpdateMailingList(MailingListItem* item);
  // A local part or domain longer than the site's member table holds refuses the whole list (Unfit).
  int ListMailingListMembers(int32_t token, std::vector<SubscriberItem>& members);
  int AddMailingListMember(int32_t token, const char* localPart, const char* host);
  int DeleteMailingListMember(int32_t token, const char* localPart, const char* host);

  // --- mailbox aliases, auto-responders, documents (ServerStub_MailServices.cpp) ---
  int ListMailboxAliases(GenericDatabaseItemArray& list);
  int AddMailboxAlias(MboxAliasItem* item);
  int DeleteMailboxAlias(const char* name);
  // Replaces the alias's description and target.
  int UpdateMailboxAlias(MboxAliasItem* item);
  int AddAutoResponder(AutoMailItem* item);
  int ListAutoResponders(GenericDatabaseItemArray& list);
  int DeleteAutoResponder(const char* name);
  // Gives the responder the item's document.
  int UpdateAutoResponder(AutoMailItem* item);
  // A new empty document; its content arrives by mail from the document owner.
  int AddDocument(const char* name, const char* remark);
  int ListDocuments(GenericDatabaseItemArray& list);
  int DeleteDocument(const char* name);

  // --- POP3 robots (ServerStub_Robots.cpp) ---
  // An account is named by its login name and POP3 server; a failed list on the server gives none.
  int ListPOP3Robots(POP3AgentList& list);
  int AddPOP3Robot(int32_t flags, const EMailAddr& forward, const char* user, const char* host, const char* password);
  int DeletePOP3Robot(const char* user, const char* host);
  int SetPOP3RobotPassword(const char* user, const char* host, const char* password);
  int SetPOP3RobotForwarding(const char* user, const char* host, const EMailAddr& forward);
  int SetPOP3RobotFlags(const char* user, const char* host, int32_t mask, int32_t value);

  // --- external modules (ServerStub_Modules.cpp) ---
  int ListExternalModules(GenericDatabaseItemArray& list);
  // The server refuses a name that has a module already (status 1).
  int AddExternalModule(ExtModuleBaseItem* item);
  int DeleteExternalModule(const char* name);
  // Rewrites the module of the item's name (status 1 when there is none).
  int UpdateExternalModule(ExtModuleBaseItem* item);


 protected:
  int Login(const char* password);
  int BeginCommand(uint16_t code, bool flush);
  int ReadStatus(bool flush);
  int DropConnection();
  // Sends the command (then its arguments through writeArguments, when given) and reads the record
  // list; a list the server could not read leaves the status of a table error. 0, or -1 with the
  // connection dropped.
  int RequestList(uint16_t code, GenericDatabaseItemArray& list, GenericDatabaseItem* maker,
                  const std::function<int()>& writeArguments = nullptr);
  // Whether every text of the list fits the text field ('C') of the same name in fields, the table the
  // site keeps the entries in; else the list is emptied and the failure is Unfit. Fields without a
  // name (an item that does not name its fields) are not checked.
  bool ListFits(GenericDatabaseItemArray& list, const DbFieldInfo* fields);
  // The same for one text: false (failure Unfit) when it is longer than width.
  bool TextFits(const char* what, size_t length, int width);
  int RequestTextList(uint16_t code, std::vector<std::string>& texts);
  int SendItem(uint16_t code, GenericDatabaseItem* item);
  int SendString(uint16_t code, const char* text);
  int SendNumber(uint16_t code, int32_t number);
  // Seals bytes under the link key.
  void Seal(const uint8_t* data, size_t size, std::vector<uint8_t>& out) const;
  SocketObject* Socket() const { return m_socket.Get(); }
  // Starts the deadline of a new exchange.
  void StartExchange();

 private:
  int ReadTextList(std::vector<std::string>& texts);

  uint8_t m_linkKey[kInstallationKeySize] = {};
  uint32_t m_serverVersion = 0;
  uint32_t m_serverFlags = 0;
  uint16_t m_lastStatus = 0;
  uint32_t m_openSessionPeer = 0;
  uint32_t m_timeoutMs = kDefaultTimeoutMs;
  uint32_t m_exchangeMs = kDefaultExchangeMs;
  Failure m_failure = Failure::None;
  std::string m_host;   // the host name or address of the last Connect
  std::string m_unfit;  // with Failure::Unfit
  ListLimits m_limits;
  StubSocket::WaitHook m_waitHook;
  SmartRef<StubSocket> m_socket;
  std::function<void()> m_onVersionMismatch;
};
