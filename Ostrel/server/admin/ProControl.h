// ProControl: the administration session. One thread per administration connection (the listener
// keeps one logged-in session at a time, AdminSessionPlace): the greeting, the sealed login, then the
// command loop that runs one handler per command code. Handlers read their request, act on the site's
// server object (the process's site, SiteAgent(), taken when the session is made) and write their
// reply; a failed read or write sets the abort flag and the
// session ends without a reply. The handlers live in ProControl_*.cpp by subject.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Clock.h"
#include "RC6.h"
#include "SmartPointer.h"
#include "TCPThreads.h"

class AdminConnectionRoom;
class AdminSessionPlace;
class VirtualAgent;
class GenericDatabase;
class GenericDatabaseItem;
class GenericDatabaseItemArray;
class EMailAddr;

class ProControl : public TCPClientThread {
 public:
  // place: the listener's one session place, taken at a successful login (null: none to take).
  // room: the listener's connection places, where the session is counted from the moment it has
  // its connection until it ends, and may be dropped once its grace has passed until its login has
  // succeeded, also during the pause after a refused answer (null: none).
  explicit ProControl(std::shared_ptr<AdminSessionPlace> place = nullptr,
                      std::shared_ptr<AdminConnectionRoom> room = nullptr);
  ~ProControl() override;

  // Takes the connection, and enters it in the room.
  void SetSocket(SocketObject* connection) override;

  // Thread body: "Admin Start", Session, "Admin Finished".
  void run() override { Run(); }
  virtual void Run();
  // Greeting, login and command loop; the result only tells how the session ended.
  virtual int Session();
  // Marks the current command as broken (a read or write failed): no further reply, the session ends.
  virtual void Abort() { m_abort = true; }
  bool Aborted() const { return m_abort; }

  // 0 logged in; -1 socket failure, the login deadline passed or the connection was dropped for a
  // newcomer (no status), -2 unreadable answer, -3 stale challenge, -4 wrong password (each after the
  // pause), -5 right password but another session holds the place (status kStatusSessionOpen and that
  // session's peer address are sent).
  int Login();
  // The whole login answer must arrive within this many milliseconds of the challenge, so that an
  // idle or trickling connection cannot hold the listener's one session place. Tests may shorten
  // it; the time is read from Clock::Steady, so a test may also move the clock past it.
  static constexpr uint32_t kLoginDeadlineMs = 15000;
  static void SetLoginDeadline(uint32_t ms);
  static uint32_t LoginDeadline();
  // Writes the status and flushes: 0, or -1 (and Abort) on a socket failure.
  int SendStatus(uint16_t status);

  // Runs the handler of one code: true when the code is known.
  virtual bool Dispatch(uint16_t code);

  // The context the link is sealed under (keyed with the administration-link key); false when the
  // installation's keys are not loaded.
  static bool LinkContext(RC6Context& context);

 protected:
  // --- mailboxes ---
  void ListMailboxes();
  void AddMailbox();
  void DeleteMailbox();
  void SetMailboxPassword();
  void SetMailboxForwarding();
  void ClearMailbox();
  void ToggleWindowsAccount();
  void SetMailboxSizeLimit();
  void SetMailboxFlags();
  void UpdateMailbox();
  void RemailMailbox();
  // --- settings and system lists ---
  void ListBlocklistServices();
  void ListWindowsUsers();
  void GetServerSettings();
  void SetServerSettings();
  void ListDialupEntries();
  // --- filters, lists and the administration password ---
  void GetIPFilterLists();
  void SetIPFilterLists();
  void GetClassifiedDomains();
  void SetClassifiedDomains();
  void GetHeaderRules();
  void SetHeaderRules();
  void ChangeAdminPassword();
  // --- virtual hosts and their mailboxes ---
  void ListVirtualHosts();
  void AddVirtualHost();
  void DeleteVirtualHost();
  void UpdateVirtualHost();
  void ListVirtualMailboxes();
  void UpdateVirtualMailbox();
  void DeleteVirtualMailbox();
  void AddVirtualMailbox();
  // --- outbound jobs ---
  // The whole queue, read a page at a time under the table's read lock (never held while sending).
  void ListOutboundJobs();
  // One page of the queue (AdminCommand::ListOutboundJobsPage).
  void ListOutboundJobsPage();
  void CancelOutboundJob();
  // --- mailing lists and their members (ProControl_Lists.cpp) ---
  void ListMailingLists();
  void AddMailingList();
  void DeleteMailingList();
  void RenameMailingList();
  void SetMailingListPassword();
  void SetMailingListFlags();
  void SetMailingListDocuments();
  void UpdateMailingList();
  void ListMailingListMembers();
  void AddMailingListMember();
  void DeleteMailingListMember();

  // --- mailbox aliases, auto-responders, documents (ProControl_MailServices.cpp) ---
  void ListMailboxAliases();
  void AddMailboxAlias();
  void DeleteMailboxAlias();
  void UpdateMailboxAlias();
  void AddAutoResponder();
  void ListAutoResponders();
  void DeleteAutoResponder();
  void UpdateAutoResponder();
  void AddDocument();
  void ListDocuments();
  void DeleteDocument();

  // --- POP3 robots (ProControl_Robots.cpp) ---
  void ListPOP3Robots();
  void AddPOP3Robot();
  void DeletePOP3Robot();
  void SetPOP3RobotPassword();
  void SetPOP3RobotForwarding();
  void SetPOP3RobotFlags();

  // --- external modules (ProControl_Modules.cpp) ---
  void ListExternalModules();
  void AddExternalModule();
  void DeleteExternalModule();
  void UpdateExternalModule();


  // Request readers: true when read; on failure they Abort.
  bool ReadText(std::string& text, bool lowerCase = false);
  bool ReadNumber(int32_t& value);
  bool ReadAddress(std::string& localPart, std::string& host);
  // Reads one record (engine mode) into item; Abort on failure.
  bool ReadRecord(GenericDatabaseItem* item);
  // Writes a record list (engine mode, flushed); Abort on failure.
  void WriteRecords(const GenericDatabaseItemArray& list);
  // Says that the list `what` could not be read from the tables (logged): the count
  // DataItemStream::kListUnreadable in place of the list, a record list or a counted one; Abort on failure.
  void WriteUnreadable(const char* what);
  // The record list that load fills (its result: 0 or 1 read, negative when the tables could not be
  // read), or WriteUnreadable(what) when it fails; an exception counts as a failure.
  void SendRecords(const char* what, const std::function<int(GenericDatabaseItemArray&)>& load);
  // SendRecords of every record of the table, read under its read lock.
  void SendTable(const char* what, GenericDatabase& table);
  void WriteTextList(const std::vector<std::string>& texts);
  // The status of an operation: 0 for result 0, 1 for any other result. An exception thrown by
  // the operation is a failure too: the command answers a refusal, never success.
  void Reply(const std::function<int()>& operation);
  // As Reply, with a negative result (a table error) answered kStatusTableError and logged.
  void ReplyTableAware(const char* what, const std::function<int()>& operation);
  // Runs a fetch; an exception counts as a failed load (the caller then sends an empty list).
  static int Guarded(const std::function<int()>& operation);

  // The server object; every handler runs while the site exists.
  VirtualAgent& Agent();
  // Reads the login answer by deadline (the login deadline from the challenge): 0, or -1 (socket failure, deadline passed, or
  // the connection was dropped for a newcomer meanwhile).
  int ReadLoginAnswer(uint8_t* answer, uint32_t size, Clock::SteadyTime deadline);
  // A refused login answer: the pause that slows guessing, then status, and result. A session that
  // is stopped during the pause (dropped for a newcomer, or the server stops) ends at once without a
  // status: -1.
  int RefuseLogin(uint16_t status, int result);

 private:
  // Takes the listener's place for this session: 0, or -5 after telling the client who holds it.
  int TakePlace();

  SmartRef<VirtualAgent> m_agent;
  bool m_abort = false;
  std::shared_ptr<AdminSessionPlace> m_place;
  bool m_holdsPlace = false;
  std::shared_ptr<AdminConnectionRoom> m_room;
};
