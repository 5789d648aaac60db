// ServerStub: the administration client (see the header).
#include "Brondel/client/ServerStub.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "DataItemStream.h"
#include "DomainNameArchive.h"
#include "MD5.h"
#include "RC6.h"
#include "UserBase.h"
#include "VirtualHostService.h"
#include "WinsockApi.h"
#include "SendToList.h"
#include "Ostrel/shared/IPFilterList.h"
#include "Ostrel/shared/VirtualAgentParameters.h"
#include "Ostrel/shared/AdminCommand.h"

namespace {

// Sets a 32-bit number little-endian (the login block's challenge travels in host order).
void PutLE32(uint8_t* p, uint32_t v) {
  // For v = 0x01020304 the bytes are written as 04 03 02 01.
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// "N seconds", N rounded up.
std::string Seconds(uint32_t ms) {
  // Division rounds up: 1500 ms gives 1 + 1 = 2, so "2 seconds"; 1000 ms gives "1 second"; 0 ms
  // gives "0 seconds".
  const uint32_t n = ms / 1000 + (ms % 1000 != 0);
  return n == 1 ? "1 second" : std::to_string(n) + " seconds";
}

}  // namespace

// A null address is read as "". Any later colons stay in the port text.
void ParseServerAddress(const char* address, std::string& host, uint16_t& port) {
  std::string text = address ? address : "";
  port = AdminLink::kDefaultPort;
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    host = text;
    return;
  }
  host = text.substr(0, colon);
  // strtoul stops at the first non-digit. "mail:25" gives port 25, while "mail:abc" reads as 0 and
  // "mail:70000" is over 0xFFFF; both of these keep the default port.
  const unsigned long n = std::strtoul(text.c_str() + colon + 1, nullptr, 10);
  if (n != 0 && n <= 0xFFFF) port = static_cast<uint16_t>(n);
}

ServerStub::ServerStub() = default;

ServerStub::ServerStub(const uint8_t linkKey[kInstallationKeySize]) { SetLinkKey(linkKey); }

// The link key is wiped so that it does not stay in freed memory.
ServerStub::~ServerStub() {
  Close();
  explicit_bzero(m_linkKey, sizeof m_linkKey);
}

void ServerStub::SetLinkKey(const uint8_t linkKey[kInstallationKeySize]) {
  std::memcpy(m_linkKey, linkKey, sizeof m_linkKey);
}

// A stub whose socket was freed by DropConnection reports false here.
bool ServerStub::IsConnected() const { return m_socket.Get() != nullptr && m_socket->IsOpen(); }

bool ServerStub::TimedOut() const { return m_socket.Get() != nullptr && m_socket->LastError() == WSAETIMEDOUT; }

void ServerStub::SetWaitHook(StubSocket::WaitHook hook) {
  m_waitHook = std::move(hook);
  if (m_socket.Get()) m_socket->SetWaitHook(m_waitHook);
}

// Each command and each Connect clears the failure and restarts the socket's deadline and byte
// budget. An exchange is therefore measured from its own command, not from the login.
void ServerStub::StartExchange() {
  m_failure = Failure::None;
  if (m_socket.Get()) m_socket->StartExchange(m_exchangeMs, m_limits.maxBytes);
}

std::string ServerStub::FailureText() const {
  // A wait before the server is reached ends by the exchange's deadline or the socket's time-out.
  const std::string reachWithin = Seconds(std::min(m_exchangeMs, m_timeoutMs));
  switch (m_failure) {
    case Failure::None: return {};
    case Failure::Lost: return "The connection to the server was lost.";
    case Failure::TimedOut:
      return "The server did not answer in time (one exchange may take " + Seconds(m_exchangeMs) + ").";
    case Failure::Cancelled: return "Cancelled: the connection to the server was closed.";
    case Failure::UnknownHost: return "The server's name " + m_host + " was not found.";
    case Failure::LookupFailed: return "The server's name " + m_host + " could not be looked up: the name service failed.";
    case Failure::LookupTimedOut:
      return "The server's name " + m_host + " could not be looked up within " + reachWithin + ".";
    case Failure::Unreachable: return "The server " + m_host + " refused the connection or cannot be reached.";
    case Failure::ConnectTimedOut:
      return "The server " + m_host + " did not take the connection within " + reachWithin + ".";
    case Failure::TooLarge:
      // maxBytes is shown in whole megabytes; the default 32 << 20 shows as 32 MB.
      return "The server's answer is larger than this client takes (at most " + std::to_string(m_limits.maxItems) +
             " entries and " + std::to_string(m_limits.maxBytes >> 20) + " MB in one answer).";
    case Failure::Unfit:
      return "The server's answer is refused: " + m_unfit + ".";
  }
  return {};
}

// The address is parsed before Close, so m_host names this attempt in FailureText. Close also
// resets the status, so a status left from an earlier session cannot be mistaken for a server
// refusal.
int ServerStub::Connect(const char* address, const char* password) {
  uint16_t port = 0;
  ParseServerAddress(address, m_host, port);
  Close();
  m_serverVersion = m_serverFlags = 0;
  m_openSessionPeer = 0;
  m_socket = SmartRef<StubSocket>(new StubSocket());
  m_socket->SetTimeout(m_timeoutMs);
  m_socket->SetWaitHook(m_waitHook);
  // One deadline starts here and covers the lookup, the connect and the login together.
  StartExchange();
  std::vector<uint32_t> addresses;
  if (m_socket->LookupHost(m_host.c_str(), addresses) < 0) {
    const int error = m_socket->LastError();
    // Cancellation is checked first, because a cancelled wait may also carry an error code. Both
    // host-not-found codes mean the name does not exist; any other error means the lookup itself
    // failed.
    m_failure = m_socket->Cancelled()                                    ? Failure::Cancelled
                : error == WSAETIMEDOUT                                  ? Failure::LookupTimedOut
                : error == WSAHOST_NOT_FOUND || error == WSANO_DATA      ? Failure::UnknownHost
                                                                         : Failure::LookupFailed;
    Close();
    return -1;
  }
  if (m_socket->ConnectAny(addresses, port) < 0) {
    m_failure = m_socket->Cancelled()                    ? Failure::Cancelled
                : m_socket->LastError() == WSAETIMEDOUT ? Failure::ConnectTimedOut
                                                         : Failure::Unreachable;
    Close();
    return -1;
  }
  const int rc = Login(password);
  // A non-zero m_lastStatus means the server answered and refused the login, so no link failure is
  // recorded. A version mismatch returns 3, which is not below 0, so it records none either. The
  // socket is kept in both cases.
  if (rc < 0 && m_lastStatus == 0) m_failure = m_socket->Cancelled() ? Failure::Cancelled
                                               : TimedOut()           ? Failure::TimedOut
                                                                      : Failure::Lost;
  return rc;
}

// The failure reason is kept after Close so that FailureText can still explain it.
void ServerStub::Close() {
  if (m_socket.Get()) m_socket->Close();
  m_socket.Reset();
  m_lastStatus = 0;
}

// The order matters: a cancelled or over-budget exchange can also end in a timeout error, so those
// causes are tested first. It always returns -1, so callers can write "return DropConnection()".
int ServerStub::DropConnection() {
  if (m_socket.Get()) {
    m_failure = m_socket->Cancelled()                   ? Failure::Cancelled
                : m_socket->OverBudget()                ? Failure::TooLarge
                : m_socket->LastError() == WSAETIMEDOUT ? Failure::TimedOut
                                                        : Failure::Lost;
    m_socket->Close();
  }
  m_socket.Reset();
  return -1;
}

// A new RC6 context is keyed on every call, so no cipher state carries over between seals.
void ServerStub::Seal(const uint8_t* data, size_t size, std::vector<uint8_t>& out) const {
  RC6Context context;
  context.SetKey(m_linkKey, sizeof m_linkKey);
  SealBlock(context, data, size, out);
}

// The greeting is the version, then the flags, then the challenge. On a version mismatch the
// challenge is not read, and the handler runs before Connect returns.
int ServerStub::Login(const char* password) {
  SocketObject* s = Socket();
  uint32_t version = 0, flags = 0, challenge = 0;
  if (s->ReadUInt32(version) < 0 || s->ReadUInt32(flags) < 0) return -1;
  if (version != AdminLink::kProtocolVersion) {
    if (m_onVersionMismatch) m_onVersionMismatch();
    return kVersionMismatch;
  }
  m_serverVersion = version;
  m_serverFlags = flags;
  if (s->ReadUInt32(challenge) < 0) return -1;
  // The block holds the 4-byte challenge, then the MD5 of the password from offset 4. It is wiped
  // as soon as it has been sealed.
  uint8_t block[AdminLink::kLoginPlainSize];
  PutLE32(block, challenge);
  Md5OfText(password, block + 4);
  std::vector<uint8_t> sealed;
  Seal(block, sizeof block, sealed);
  explicit_bzero(block, sizeof block);
  uint16_t status = 0;
  if (s->WriteBytes(sealed.data(), static_cast<uint32_t>(sealed.size())) < 0 || s->Flush() < 0 ||
      s->ReadUInt16(status) < 0) {
    return -1;
  }
  m_lastStatus = status;
  // A failed read of the holder is ignored; OpenSessionPeer then stays 0.
  if (status == AdminLink::kStatusSessionOpen) {
    uint32_t holder = 0;
    if (s->ReadBytesExact(&holder, sizeof holder) == 0) m_openSessionPeer = holder;
  }
  return status == 0 ? 0 : -1;
}

int ServerStub::EndSession() {
  // Flushed at once because the server sends no reply to this code.
  if (BeginCommand(AdminCommand::EndSession, true) < 0) return DropConnection();
  return 0;
}

int ServerStub::BeginCommand(uint16_t code, bool flush) {
  // The status is cleared first, so an exchange that fails before its reply leaves 0 rather than
  // an earlier verdict.
  m_lastStatus = 0;
  SocketObject* s = Socket();
  // With no open socket, Lost is recorded before StartExchange could clear it.
  if (!s || !s->IsOpen()) {
    m_failure = Failure::Lost;
    return -1;
  }
  StartExchange();
  if (s->WriteUInt16(code) < 0) return -1;
  if (flush && s->Flush() < 0) return -1;
  return 0;
}

int ServerStub::ReadStatus(bool flush) {
  SocketObject* s = Socket();
  // Flushing first puts the whole command on the wire before the wait for the server's reply
  // begins.
  if (flush && s->Flush() < 0) return -1;
  uint16_t status = 0;
  if (s->ReadUInt16(status) < 0) return -1;
  m_lastStatus = status;
  return 0;
}

int ServerStub::RequestList(uint16_t code, GenericDatabaseItemArray& list, GenericDatabaseItem* maker,
                            const std::function<int()>& writeArguments) {
  list.DeleteAll();
  if (!Socket()) return -1;
  // Without arguments the code is flushed at once; with them, the flush waits until the arguments
  // are written.
  if (BeginCommand(code, !writeArguments) < 0) return DropConnection();
  if (writeArguments && (writeArguments() < 0 || Socket()->Flush() < 0)) return DropConnection();
  DataItemStream stream(Socket(), DataItemStream::Console);
  const int rc = stream.ReadItems(list, maker, m_limits.maxItems);
  if (rc == DataItemStream::kTooMany) {
    // DropConnection sets its own reason, so TooLarge has to be assigned after it.
    DropConnection();
    m_failure = Failure::TooLarge;
    return -1;
  }
  if (rc < 0) return DropConnection();
  // A list the server could not read arrives empty, with the status of a table error.
  m_lastStatus = rc == DataItemStream::kUnreadable ? AdminLink::kStatusTableError : AdminLink::kStatusOk;
  return 0;
}

// For width 32 and length 40 the text reads "… of 40 bytes is longer than the site's field (32)".
bool ServerStub::TextFits(const char* what, size_t length, int width) {
  if (length <= size_t(width)) return true;
  m_unfit = std::string(what) + " of " + std::to_string(length) + " bytes is longer than the site's field (" +
            std::to_string(width) + ")";
  m_failure = Failure::Unfit;
  return false;
}

// Only text fields that have a name are checked. Each is matched to a 'C' field of the same name,
// ignoring case. The first text that is too long empties the whole list, so the caller never sees
// some of the entries.
bool ServerStub::ListFits(GenericDatabaseItemArray& list, const DbFieldInfo* fields) {
  for (size_t k = 0; k < list.Count(); ++k) {
    GenericDatabaseItem* item = list.At(k);
    for (int i = 0; item && i < item->FieldCount(); ++i) {
      ItemFieldDesc d;
      const char* name = item->FieldName(i);
      if (!name || !item->DescribeField(i, d) || d.type != ItemText) continue;
      for (const DbFieldInfo* f = fields; f && f->name; ++f) {
        if (f->type != 'C' || strcasecmp(f->name, name) != 0) continue;
        const char* text = item->GetText(i);
        const std::string what = "a " + std::string(name) + " (entry " + std::to_string(k + 1) + ")";
        if (!TextFits(what.c_str(), text ? std::strlen(text) : 0, f->width)) {
          list.DeleteAll();
          return false;
        }
      }
    }
  }
  return true;
}

// Only the name column of the table is kept; a null name becomes "". The table is freed only after
// a successful read.
int ServerStub::ReadTextList(std::vector<std::string>& texts) {
  texts.clear();
  uint32_t count = 0;
  char** names = nullptr;
  char** values = nullptr;
  if (SocketReadStringTable(Socket(), false, count, names, values) < 0) return -1;
  for (uint32_t i = 0; i < count; ++i) texts.emplace_back(names[i] ? names[i] : "");
  SocketFreeStringTable(count, names, values);
  return 0;
}

int ServerStub::RequestTextList(uint16_t code, std::vector<std::string>& texts) {
  texts.clear();
  if (!Socket()) return -1;
  if (BeginCommand(code, true) < 0 || ReadTextList(texts) < 0) return DropConnection();
  return 0;
}

int ServerStub::SendItem(uint16_t code, GenericDatabaseItem* item) {
  if (!Socket()) return -1;
  // The stream is created before BeginCommand, but it writes only after the code has been sent.
  DataItemStream stream(Socket(), DataItemStream::Console);
  if (BeginCommand(code, false) < 0 || stream.WriteItem(item, false) < 0 || ReadStatus(true) < 0) {
    return DropConnection();
  }
  return 0;
}

int ServerStub::SendString(uint16_t code, const char* text) {
  if (!Socket()) return -1;
  if (BeginCommand(code, false) < 0 || Socket()->WriteString(text ? text : "") < 0 ||
      ReadStatus(true) < 0) {
    return DropConnection();
  }
  return 0;
}

int ServerStub::SendNumber(uint16_t code, int32_t number) {
  if (!Socket()) return -1;
  if (BeginCommand(code, false) < 0 || Socket()->WriteInt32(number) < 0 || ReadStatus(true) < 0) {
    return DropConnection();
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Mailboxes

int ServerStub::ListMailboxes(GenericDatabaseItemArray& list) {
  UserItem maker;
  if (RequestList(AdminCommand::ListMailboxes, list, &maker) < 0) return -1;
  // The widths come from the site's mailbox table and are checked after the whole list was read.
  UserBase table;
  return ListFits(list, table.FieldList()) ? 0 : -1;
}

int ServerStub::AddMailbox(UserItem* item) { return SendItem(AdminCommand::AddMailbox, item); }

int ServerStub::DeleteMailbox(const char* name) { return SendString(AdminCommand::DeleteMailbox, name); }

int ServerStub::SetMailboxPassword(const char* name, const char* password) {
  if (!Socket()) return -1;
  if (BeginCommand(AdminCommand::SetMailboxPassword, false) < 0 || Socket()->WriteString(name) < 0 ||
      Socket()->WriteString(password) < 0 || ReadStatus(true) < 0) {
    return DropConnection();
  }
  return 0;
}

int ServerStub::SetMailboxForwarding(int32_t mode, const char* name, const char* fwdUser,
                                     const char* fwdHost) {
  if (!Socket()) return -1;
  if (BeginCommand(AdminCommand::SetMailboxForwarding, false) < 0 || Socket()->WriteInt32(mode) < 0 ||
      Socket()->WriteString(name) < 0 || SocketWriteMailAddress(Socket(), fwdUser, fwdHost) < 0 ||
      ReadStatus(true) < 0) {
    return DropConnection();
  }
  return 0;
}

int ServerStub::ClearMailbox(const char* name) { return SendString(AdminCommand::ClearMailbox, name); }

int ServerStub::SetMailboxSizeLimit(const char* name, int32_t bytes) {
  if (!Socket()) return -1;
  if (BeginCommand(AdminCommand::SetMailboxSizeLimit, false) < 0 || Socket()->WriteString(name) < 0 ||
      Socket()->WriteInt32(bytes) < 0 || ReadStatus(true) < 0) {
    return DropConnection();
  }
  return 0;
}

int ServerStub::SetMailboxFlags(const char* name, int32_t mask, int32_t value) {
  if (!Socket()) return -1;
  if (BeginCommand(AdminCommand::SetMailboxFlags, false) < 0 || Socket()->WriteString(name) < 0 ||
      Socket()->WriteInt32(mask) < 0 || Socket()->WriteInt32(value) < 0 || ReadStatus(true) < 0) {
    return DropConnection();
  }
  return 0;
}

int ServerStub::UpdateMailbox(UserItem* item) { return SendItem(AdminCommand::UpdateMailbox, item); }

int ServerStub::RemailMailbox(const char* name, const char* toUser, const char* toHost) {
  if (!Socket()) return -1;
  if (BeginCommand(AdminCommand::RemailMailbox, false) < 0 || Socket()->WriteString(name) < 0 ||
      SocketWriteMailAddress(Socket(), toUser, toHost) < 0 || ReadStatus(true) < 0) {
    return DropConnection();
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Settings and system lists

int ServerStub::ListBlocklistServices(std::vector<std::string>& names) {
  return RequestTextList(AdminCommand::ListBlocklistServices, names);
}

int ServerStub::ListWindowsUsers(std::vector<std::string>& names) {
  return RequestTextList(AdminCommand::ListWindowsUsers, names);
}

int ServerStub::GetServerSettings(VirtualAgentParameters& settings) {
  if (!Socket()) return -1;
  DataItemStream stream(Socket(), DataItemStream::Console);
  // The settings record is read straight into the caller's object, so a failed read may leave it
  // partly filled.
  if (BeginCommand(AdminCommand::GetServerSettings, true) < 0 || stream.ReadItem(&settings) < 0) {
    return DropConnection();
  }
  return 0;
}

int ServerStub::SetServerSettings(VirtualAgentParameters& settings) {
  return SendItem(AdminCommand::SetServerSettings, &settings);
}

int ServerStub::ListDialupEntries(int32_t& listed, std::vector<std::string>& entries) {
  entries.clear();
  listed = 0;
  if (!Socket()) return -1;
  if (BeginCommand(AdminCommand::ListDialupEntries, true) < 0 || Socket()->ReadInt32(listed) < 0 ||
      ReadTextList(entries) < 0) {
    return DropConnection();
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Filters, lists and the administration password

int ServerStub::GetIPFilterLists(IPFilterList& pop3, IPFilterList& classA, IPFilterList& classB,
                                 IPFilterList& classD) {
  if (!Socket()) return -1;
  if (BeginCommand(AdminCommand::GetIPFilterLists, true) < 0) return DropConnection();
  // The order pop3, A, B, D must match the server's. Each list is read into a temporary and
  // assigned only when complete, so a failure leaves that list as it was, while the lists before
  // it are already replaced.
  for (IPFilterList* list : {&pop3, &classA, &classB, &classD}) {
    IPFilterList received;
    if (received.Receive(Socket()) < 0) return DropConnection();
    list->Assign(received);
  }
  return 0;
}

int ServerStub::SetIPFilterLists(const IPFilterList& pop3, const IPFilterList& classA,
                                 const IPFilterList& classB, const IPFilterList& classD) {
  if (!Socket()) return -1;
  if (BeginCommand(AdminCommand::SetIPFilterLists, false) < 0) return DropConnection();
  for (const IPFilterList* list : {&pop3, &classA, &classB, &classD}) {
    if (list->Send(Socket()) < 0) return DropConnection();
  }
  if (ReadStatus(true) < 0) return DropConnection();
  return 0;
}

int ServerStub::GetClassifiedDomains(DomainNameArchive& archive) {
  if (!Socket()) return -1;
  if (BeginCommand(AdminCommand::GetClassifiedDomains, true) < 0 || archive.ReadFrom(Socket()) < 0) {
    return DropConnection();
  }
  return 0;
}

int ServerStub::SetClassifiedDomains(const DomainNameArchive& archive) {
  if (!Socket()) return -1;
  if (BeginCommand(AdminCommand::SetClassifiedDomains, false) < 0 || archive.WriteTo(Socket()) < 0 ||
      ReadStatus(true) < 0) {
    return DropConnection();
  }
  return 0;
}

int ServerStub::GetHeaderRules(std::vector<AdminHeaderRule>& rules) {
  rules.clear();
  if (!Socket()) return -1;
  uint32_t count = 0;
  if (BeginCommand(AdminCommand::GetHeaderRules, true) < 0 || Socket()->ReadUInt32(count) < 0 ||
      count > AdminLink::kMaxHeaderRules) {
    return DropConnection();
  }
  for (uint32_t i = 0; i < count; ++i) {
    AdminHeaderRule rule;
    if (Socket()->ReadUInt8(rule.field) < 0 || Socket()->ReadWideString(rule.pattern) < 0) {
      // A rule list that arrives only in part is not handed back.
      rules.clear();
      return DropConnection();
    }
    rules.push_back(std::move(rule));
  }
  return 0;
}

int ServerStub::SetHeaderRules(const std::vector<AdminHeaderRule>& rules) {
  if (!Socket()) return -1;
  // The count goes before the rules; each rule is its field byte, then its pattern as UTF-16.
  if (BeginCommand(AdminCommand::SetHeaderRules, false) < 0 ||
      Socket()->WriteUInt32(static_cast<uint32_t>(rules.size())) < 0) {
    return DropConnection();
  }
  for (const AdminHeaderRule& rule : rules) {
    if (Socket()->WriteUInt8(rule.field) < 0 ||
        Socket()->WriteWideString(std::u16string_view(rule.pattern)) < 0) {
      return DropConnection();
    }
  }
  if (ReadStatus(true) < 0) return DropConnection();
  return 0;
}

int ServerStub::ChangeAdminPassword(const char* newPassword, const char* currentPassword) {
  // The block is the MD5 of the current password, then the MD5 of the new one at offset
  // DigestSize. It is sealed and wiped before the socket is checked.
  uint8_t block[AdminLink::kPasswordChangePlainSize];
  Md5OfText(currentPassword, block);
  Md5OfText(newPassword, block + MD5Class::DigestSize);
  std::vector<uint8_t> sealed;
  Seal(block, sizeof block, sealed);
  explicit_bzero(block, sizeof block);
  if (!Socket()) return -1;
  if (BeginCommand(AdminCommand::ChangeAdminPassword, true) < 0) return DropConnection();
  // A failure from here on keeps the socket: the caller reports it and closes.
  if (Socket()->WriteBytes(sealed.data(), static_cast<uint32_t>(sealed.size())) < 0 ||
      ReadStatus(true) < 0) {
    return -1;
  }
  // The status is returned as the result, so 0 means the password was changed.
  return m_lastStatus;
}

// ---------------------------------------------------------------------------------------------
// Virtual hosts

int ServerStub::ListVirtualHosts(GenericDatabaseItemArray& list) {
  VirtualHostItem maker;
  return RequestList(AdminCommand::ListVirtualHosts, list, &maker);
}

int ServerStub::AddVirtualHost(VirtualHostItem* item) {
  if (SendItem(AdminCommand::AddVirtualHost, item) < 0) return -1;
  // A refusal sends no token, so none is read. After a successful SendItem the socket is still
  // held, so Socket() is not null here.
  if (m_lastStatus != 0) return 0;
  int32_t token = 0;
  if (Socket()->ReadInt32(token) < 0) return DropConnection();
  item->HOSTTOKEN = token;
  return 0;
}

int ServerStub::DeleteVirtualHost(int32_t hostToken) {
  return SendNumber(AdminCommand::DeleteVirtualHost, hostToken);
}

int ServerStub::UpdateVirtualHost(VirtualHostItem* item) {
  return SendItem(AdminCommand::UpdateVirtualHost, item);
}

int ServerStub::ListVirtualMailboxes(int32_t hostToken, GenericDatabaseItemArray& list) {
  VirtualMailboxItem maker;
  return RequestList(AdminCommand::ListVirtualMailboxes, list, &maker,
                     [&] { return Socket()->WriteInt32(hostToken); });
}

int ServerStub::UpdateVirtualMailbox(VirtualMailboxItem* item) {
  return SendItem(AdminCommand::UpdateVirtualMailbox, item);
}

int ServerStub::DeleteVirtualMailbox(VirtualMailboxItem* item) {
  return SendItem(AdminCommand::DeleteVirtualMailbox, item);
}

int ServerStub::AddVirtualMailbox(VirtualMailboxItem* item) {
  return SendItem(AdminCommand::AddVirtualMailbox, item);
}

// ---------------------------------------------------------------------------------------------
// Outbound jobs

int ServerStub::ListOutboundJobs(GenericDatabaseItemArray& list) {
  list.DeleteAll();
  bool tooMany = false;
  const int rc = WalkOutboundJobs([&](GenericDatabaseItemArray& page) {
    // When this page would pass maxItems, tooMany is set and the lambda answers false, which ends
    // the walk with 0. The pages taken so far are discarded below.
    if (list.Count() + page.Count() > m_limits.maxItems) return !(tooMany = true);
    for (GenericDatabaseItem* item : page) list.Append(item);
    // The items now belong to list; the page lets go of them so that the walk's next DeleteAll
    // does not free them.
    page.DetachAll();
    return true;
  });
  if (rc == 0 && tooMany) {
    list.DeleteAll();
    DropConnection();
    m_failure = Failure::TooLarge;
    return -1;
  }
  // A failed page request leaves no part of the queue in the list.
  if (rc < 0) list.DeleteAll();
  return rc;
}

int ServerStub::WalkOutboundJobs(const std::function<bool(GenericDatabaseItemArray& page)>& take) {
  GenericDatabaseItemArray page;
  bool hasAfter = false;
  int32_t after = 0;
  for (;;) {
    if (ListOutboundJobsPage(hasAfter, after, page) < 0) return -1;
    // A table-error status or an empty page ends the walk with 0.
    if (m_lastStatus != AdminLink::kStatusOk || page.Count() == 0) return 0;
    // A page shorter than kJobsPageSize is the last one, and no further request is sent. After a
    // full page, the next request asks for the jobs after the JOBID of the page's last job.
    const bool last = page.Count() < AdminLink::kJobsPageSize;
    after = static_cast<const SendListItem*>(page.At(page.Count() - 1))->JOBID;
    hasAfter = true;
    if (!take(page) || last) return 0;
    page.DeleteAll();
  }
}

int ServerStub::ListOutboundJobsPage(bool hasAfter, int32_t after, GenericDatabaseItemArray& list) {
  SendListItem maker;
  return RequestList(AdminCommand::ListOutboundJobsPage, list, &maker, [&] {
    // The flag is always written; the JOBID follows it only when hasAfter is set.
    if (Socket()->WriteInt32(hasAfter ? 1 : 0) < 0) return -1;
    return hasAfter ? Socket()->WriteInt32(after) : 0;
  });
}

int ServerStub::CancelOutboundJob(int32_t jobId) { return SendNumber(AdminCommand::CancelOutboundJob, jobId); }
