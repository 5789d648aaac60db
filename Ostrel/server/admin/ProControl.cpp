// ProControl: the administration session layer (greeting, login, command loop) and the request
// and reply helpers the command handlers share.
#include "Ostrel/server/admin/ProControl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "Clock.h"
#include "DataItemStream.h"
#include "GenericDatabase.h"
#include "GenericDatabaseItem.h"
#include "MD5.h"
#include "NameResolve.h"
#include "Ostrel/server/SiteServer.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/server/admin/AdminConnectionRoom.h"
#include "Ostrel/server/admin/AdminSessionPlace.h"
#include "Ostrel/shared/AdminCommand.h"
#include "Pause.h"
#include "RandomNumber.h"
#include "StoredCipher.h"
#include "SystemInfo.h"
#include "TextUtil.h"
#include "TraceLog.h"
#include "WinsockApi.h"

namespace {

constexpr uint32_t kLoginFailurePause = 7000;
// The pause after a refused login answer is taken in steps of this length, so that a stop of the
// session (a newcomer takes its place) ends it soon.
constexpr uint32_t kLoginFailurePauseStep = 100;
std::atomic<uint32_t> gLoginDeadlineMs{ProControl::kLoginDeadlineMs};

uint32_t ReadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The administration socket notices a vanished peer within about a minute instead of holding the
// listener's one session place until the read time-out.
void WatchPeer(SocketObject* socket) {
  const int h = SocketObject::SafeHandle(socket);
  if (h < 0) return;
  const WinsockApi& ws = Winsock();
  int on = 1, idle = 30, interval = 10, count = 3;
  ws.setsockopt(h, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ws.setsockopt(h, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ws.setsockopt(h, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ws.setsockopt(h, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

}  // namespace

ProControl::ProControl(std::shared_ptr<AdminSessionPlace> place, std::shared_ptr<AdminConnectionRoom> room)
    : m_agent(SiteAgent()), m_place(std::move(place)), m_room(std::move(room)) {}

ProControl::~ProControl() {
  if (m_room) m_room->Leave(this);  // first: the room may stop a session it still counts
  if (m_holdsPlace) m_place->Release();
  SetSocket(nullptr);
}

void ProControl::SetSocket(SocketObject* connection) {
  TCPClientThread::SetSocket(connection);
  if (connection && m_room) m_room->Enter(this, PeerAddressNet());
}

VirtualAgent& ProControl::Agent() { return *m_agent; }

bool ProControl::LinkContext(RC6Context& context) {
  // The link key equals stored key 4, which keys the stored-data cipher's fourth context.
  context = StoredCipher::CopyContext(3);
  return context.IsKeyed();
}

void ProControl::Run() {
  TraceLog(TRACE_CORE, TRACE_DETAIL, "Admin Start");
  try {
    if (m_agent) {
      WatchPeer(Socket());
      Session();
    }
  } catch (...) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Administration session ended by an exception");
  }
  // The places are free again as soon as the session has ended, before the thread goes.
  if (m_holdsPlace) {
    m_holdsPlace = false;
    m_place->Release();
  }
  if (m_room) m_room->Leave(this);
  TraceLog(TRACE_CORE, TRACE_DETAIL, "Admin Finished");
}

int ProControl::Session() {
  SocketObject* s = Socket();
  if (!s) return -1;
  const uint32_t flags = SystemInfo::IsNT() ? AdminLink::kServerFlagNT : 0;
  if (s->WriteUInt32(AdminLink::kProtocolVersion) < 0 || s->WriteUInt32(flags) < 0) return -1;
  const int login = Login();
  s->Flush();
  if (login != 0) return login;

  m_abort = false;
  for (;;) {
    uint16_t code = 0;
    if (s->ReadUInt16(code) < 0) return -1;
    if (code == AdminCommand::EndSession) {
      s->Flush();
      return 0;
    }
    if (code > 200 || !Dispatch(code)) return -1;
    if (m_abort) return -1;
    if (s->Flush() < 0) return -1;
  }
}

int ProControl::Login() {
  SocketObject* s = Socket();
  const uint32_t challenge = SystemRandom.Next();
  // The answer's time counts from the challenge, before the peer can have it.
  const Clock::SteadyTime deadline = Clock::Steady() + std::chrono::milliseconds(LoginDeadline());
  if (s->WriteUInt32(challenge) < 0 || s->Flush() < 0) return -1;
  uint8_t answer[AdminLink::kLoginAnswerSize];
  if (ReadLoginAnswer(answer, sizeof answer, deadline) < 0) return -1;

  RC6Context context;
  std::vector<uint8_t> plain;
  if (!LinkContext(context) || !UnsealBlock(context, answer, sizeof answer, plain) ||
      plain.size() != AdminLink::kLoginPlainSize) {
    return -2;
  }
  if (ReadLE32(plain.data()) != challenge) return RefuseLogin(AdminLink::kStatusFailed, -3);
  const uint8_t* digest = plain.data() + 4;
  auto settings = Agent().Settings();
  const SmartBlock& stored = settings->BrondelAdminPassword;
  bool accepted = false;
  bool adopted = false;
  if (stored.Length() != 0) {
    accepted = stored.Length() == MD5Class::DigestSize &&
               std::memcmp(stored.Data(), digest, MD5Class::DigestSize) == 0;
  } else {
    // No password yet: the first login from the machine itself sets it. The empty password is
    // never adopted, since it would then open the site to every address.
    const bool local = s->PeerIsThisMachine();
    uint8_t empty[MD5Class::DigestSize];
    Md5OfText("", empty);
    accepted = adopted = local && std::memcmp(digest, empty, sizeof empty) != 0;
  }
  if (!accepted) return RefuseLogin(AdminLink::kStatusWrongPassword, -4);
  // Logged in: from here on the connection keeps its place. One dropped for a newcomer meanwhile
  // goes all the same.
  if (m_room && !m_room->LoggedIn(this)) return -1;
  // The first password is set only once saved; the session goes on without it otherwise.
  if (adopted &&
      WithSiteKey([&](HKEY key) { return Agent().ChangeAdminPassword(key, digest, MD5Class::DigestSize); }) != 0)
    TraceLog(TRACE_CORE, TRACE_ERROR, "Administration password could not be saved: none is set");
  if (const int rc = TakePlace(); rc != 0) return rc;
  return SendStatus(AdminLink::kStatusOk) == 0 ? 0 : -1;
}

int ProControl::RefuseLogin(uint16_t status, int result) {
  // Until its login has succeeded the connection may lose its place to a newcomer, during this pause
  // too: the room then stops the session, and the pause ends.
  for (uint32_t waited = 0; waited < kLoginFailurePause && !IsStopping(); waited += kLoginFailurePauseStep) {
    if (!SystemPause(std::min(kLoginFailurePauseStep, kLoginFailurePause - waited))) break;
  }
  if (IsStopping()) return -1;
  SendStatus(status);
  return result;
}

int ProControl::TakePlace() {
  if (!m_place || m_place->Take(PeerAddressNet())) {
    m_holdsPlace = m_place != nullptr;
    return 0;
  }
  const uint32_t holder = m_place->Holder();
  char dotted[16];
  FormatAddress(ntohl(holder), dotted);
  TraceLog(TRACE_CORE, TRACE_WARNING, "Administration login refused: a session from %s is open", dotted);
  SocketObject* s = Socket();
  // The holder's address as it travels: network order, the same bytes as the status's own order.
  if (s->WriteUInt16(AdminLink::kStatusSessionOpen) < 0 ||
      s->WriteBytes(reinterpret_cast<const uint8_t*>(&holder), sizeof holder) < 0 || s->Flush() < 0)
    Abort();
  return -5;
}

void ProControl::SetLoginDeadline(uint32_t ms) { gLoginDeadlineMs.store(ms, std::memory_order_relaxed); }
uint32_t ProControl::LoginDeadline() { return gLoginDeadlineMs.load(std::memory_order_relaxed); }

int ProControl::ReadLoginAnswer(uint8_t* answer, uint32_t size, Clock::SteadyTime deadline) {
  SocketObject* s = Socket();
  const uint32_t socketTimeout = s->Timeout();
  int result = 0;
  // Byte by byte from the socket's buffer: each wait lasts no longer than the time left, and bytes
  // that trickle in do not restart the clock.
  for (uint32_t got = 0; got < size;) {
    const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::Steady()).count();
    if (left <= 0) {
      TraceLog(TRACE_CORE, TRACE_WARNING, "Admin login not completed in time");
      result = -1;
      break;
    }
    s->SetTimeout(uint32_t(std::min<int64_t>(left, socketTimeout)));
    const int r = s->ReadBytes(answer + got, 1);
    if (r <= 0) {
      result = -1;
      break;
    }
    got += uint32_t(r);
  }
  s->SetTimeout(socketTimeout);
  // A connection dropped for a newcomer while its answer came in goes all the same.
  if (result == 0 && m_room && !m_room->Holds(this)) result = -1;
  return result;
}

int ProControl::SendStatus(uint16_t status) {
  SocketObject* s = Socket();
  if (!s || s->WriteUInt16(status) < 0 || s->Flush() < 0) {
    Abort();
    return -1;
  }
  return 0;
}

bool ProControl::Dispatch(uint16_t code) {
  switch (code) {
    case AdminCommand::ListMailboxes: ListMailboxes(); break;
    case AdminCommand::AddMailbox: AddMailbox(); break;
    case AdminCommand::DeleteMailbox: DeleteMailbox(); break;
    case AdminCommand::SetMailboxPassword: SetMailboxPassword(); break;
    case AdminCommand::SetMailboxForwarding: SetMailboxForwarding(); break;
    case AdminCommand::ClearMailbox: ClearMailbox(); break;
    case AdminCommand::ToggleWindowsAccount: ToggleWindowsAccount(); break;
    case AdminCommand::SetMailboxSizeLimit: SetMailboxSizeLimit(); break;
    case AdminCommand::SetMailboxFlags: SetMailboxFlags(); break;
    case AdminCommand::UpdateMailbox: UpdateMailbox(); break;
    case AdminCommand::RemailMailbox: RemailMailbox(); break;
    case AdminCommand::ListBlocklistServices: ListBlocklistServices(); break;
    case AdminCommand::ListWindowsUsers: ListWindowsUsers(); break;
    case AdminCommand::GetServerSettings: GetServerSettings(); break;
    case AdminCommand::SetServerSettings: SetServerSettings(); break;
    case AdminCommand::ListDialupEntries: ListDialupEntries(); break;
    case AdminCommand::GetIPFilterLists: GetIPFilterLists(); break;
    case AdminCommand::SetIPFilterLists: SetIPFilterLists(); break;
    case AdminCommand::GetClassifiedDomains: GetClassifiedDomains(); break;
    case AdminCommand::SetClassifiedDomains: SetClassifiedDomains(); break;
    case AdminCommand::GetHeaderRules: GetHeaderRules(); break;
    case AdminCommand::SetHeaderRules: SetHeaderRules(); break;
    case AdminCommand::ChangeAdminPassword: ChangeAdminPassword(); break;
    case AdminCommand::ListVirtualHosts: ListVirtualHosts(); break;
    case AdminCommand::AddVirtualHost: AddVirtualHost(); break;
    case AdminCommand::DeleteVirtualHost: DeleteVirtualHost(); break;
    case AdminCommand::UpdateVirtualHost: UpdateVirtualHost(); break;
    case AdminCommand::ListVirtualMailboxes: ListVirtualMailboxes(); break;
    case AdminCommand::UpdateVirtualMailbox: UpdateVirtualMailbox(); break;
    case AdminCommand::DeleteVirtualMailbox: DeleteVirtualMailbox(); break;
    case AdminCommand::AddVirtualMailbox: AddVirtualMailbox(); break;
    case AdminCommand::ListOutboundJobs: ListOutboundJobs(); break;
    case AdminCommand::ListOutboundJobsPage: ListOutboundJobsPage(); break;
    case AdminCommand::CancelOutboundJob: CancelOutboundJob(); break;
    // mailing lists and their members
    case AdminCommand::ListMailingLists: ListMailingLists(); break;
    case AdminCommand::AddMailingList: AddMailingList(); break;
    case AdminCommand::DeleteMailingList: DeleteMailingList(); break;
    case AdminCommand::RenameMailingList: RenameMailingList(); break;
    case AdminCommand::SetMailingListPassword: SetMailingListPassword(); break;
    case AdminCommand::SetMailingListFlags: SetMailingListFlags(); break;
    case AdminCommand::SetMailingListDocuments: SetMailingListDocuments(); break;
    case AdminCommand::UpdateMailingList: UpdateMailingList(); break;
    case AdminCommand::ListMailingListMembers: ListMailingListMembers(); break;
    case AdminCommand::AddMailingListMember: AddMailingListMember(); break;
    case AdminCommand::DeleteMailingListMember: DeleteMailingListMember(); break;

    // mailbox aliases, auto-responders, documents
    case AdminCommand::ListMailboxAliases: ListMailboxAliases(); break;
    case AdminCommand::AddMailboxAlias: AddMailboxAlias(); break;
    case AdminCommand::DeleteMailboxAlias: DeleteMailboxAlias(); break;
    case AdminCommand::UpdateMailboxAlias: UpdateMailboxAlias(); break;
    case AdminCommand::AddAutoResponder: AddAutoResponder(); break;
    case AdminCommand::ListAutoResponders: ListAutoResponders(); break;
    case AdminCommand::DeleteAutoResponder: DeleteAutoResponder(); break;
    case AdminCommand::UpdateAutoResponder: UpdateAutoResponder(); break;
    case AdminCommand::AddDocument: AddDocument(); break;
    case AdminCommand::ListDocuments: ListDocuments(); break;
    case AdminCommand::DeleteDocument: DeleteDocument(); break;

    // POP3 robots
    case AdminCommand::ListPOP3Robots: ListPOP3Robots(); break;
    case AdminCommand::AddPOP3Robot: AddPOP3Robot(); break;
    case AdminCommand::DeletePOP3Robot: DeletePOP3Robot(); break;
    case AdminCommand::SetPOP3RobotPassword: SetPOP3RobotPassword(); break;
    case AdminCommand::SetPOP3RobotForwarding: SetPOP3RobotForwarding(); break;
    case AdminCommand::SetPOP3RobotFlags: SetPOP3RobotFlags(); break;

    // external modules
    case AdminCommand::ListExternalModules: ListExternalModules(); break;
    case AdminCommand::AddExternalModule: AddExternalModule(); break;
    case AdminCommand::DeleteExternalModule: DeleteExternalModule(); break;
    case AdminCommand::UpdateExternalModule: UpdateExternalModule(); break;

    default: return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Request and reply helpers

bool ProControl::ReadText(std::string& text, bool lowerCase) {
  text.clear();
  if (Socket()->ReadString(text) < 0) {
    Abort();
    return false;
  }
  if (lowerCase) LowerCaseInPlace(text.data());
  return true;
}

bool ProControl::ReadNumber(int32_t& value) {
  if (Socket()->ReadInt32(value) < 0) {
    Abort();
    return false;
  }
  return true;
}

bool ProControl::ReadAddress(std::string& localPart, std::string& host) {
  if (SocketReadMailAddress(Socket(), localPart, host) < 0) {
    Abort();
    return false;
  }
  return true;
}

bool ProControl::ReadRecord(GenericDatabaseItem* item) {
  DataItemStream stream(Socket(), DataItemStream::Engine);
  if (stream.ReadItem(item) < 0) {
    Abort();
    return false;
  }
  return true;
}

void ProControl::WriteRecords(const GenericDatabaseItemArray& list) {
  DataItemStream stream(Socket(), DataItemStream::Engine);
  if (stream.WriteItems(list) < 0) Abort();
}

void ProControl::WriteUnreadable(const char* what) {
  TraceLog(TRACE_CORE, TRACE_ERROR, "Administration: cannot read the %s from the tables", what);
  DataItemStream stream(Socket(), DataItemStream::Engine);
  if (stream.WriteUnreadable() < 0) Abort();
}

void ProControl::SendRecords(const char* what, const std::function<int(GenericDatabaseItemArray&)>& load) {
  GenericDatabaseItemArray list;
  if (Guarded([&] { return load(list); }) < 0) return WriteUnreadable(what);
  WriteRecords(list);
}

void ProControl::SendTable(const char* what, GenericDatabase& table) {
  SendRecords(what, [&table](GenericDatabaseItemArray& list) {
    AutoReadLock hold(table);
    return table.LoadAll(list);
  });
}

void ProControl::WriteTextList(const std::vector<std::string>& texts) {
  SocketObject* s = Socket();
  if (s->WriteUInt32(static_cast<uint32_t>(texts.size())) < 0) return Abort();
  for (const std::string& t : texts) {
    if (s->WriteString(std::string_view(t)) < 0) return Abort();
  }
  if (s->Flush() < 0) Abort();
}

int ProControl::Guarded(const std::function<int()>& operation) {
  try {
    return operation();
  } catch (...) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Administration command failed with an exception");
    return -1;
  }
}

void ProControl::Reply(const std::function<int()>& operation) {
  SendStatus(Guarded(operation) == 0 ? AdminLink::kStatusOk : AdminLink::kStatusFailed);
}

void ProControl::ReplyTableAware(const char* what, const std::function<int()>& operation) {
  const int rc = Guarded(operation);
  if (rc < 0) TraceLog(TRACE_CORE, TRACE_ERROR, "Administration: %s failed on the tables [%d]", what, rc);
  SendStatus(rc == 0 ? AdminLink::kStatusOk : rc > 0 ? AdminLink::kStatusFailed : AdminLink::kStatusTableError);
}
