// ServerStub: the POP3 robot commands (codes 50 to 55).
#include "Ostrel/shared/AdminCommand.h"
#include "Brondel/client/ServerStub.h"
#include "DataItemStream.h"

namespace {
// Upper bound on the accounts a list reply may announce.
constexpr uint32_t kMaxRobots = 1u << 20;
}  // namespace

// The list is cleared first. Unlike the member list, no Flush comes between BeginCommand and the
// count read here, and BeginCommand is called with true.
int ServerStub::ListPOP3Robots(POP3AgentList& list) {
  list.clear();
  if (!Socket()) return -1;
  SocketObject* s = Socket();
  uint32_t count = 0;
  if (BeginCommand(AdminCommand::ListPOP3Robots, true) < 0 || s->ReadUInt32(count) < 0) return DropConnection();
  // The server could not read the accounts: none arrive.
  if (count == DataItemStream::kListUnreadable) {
    m_lastStatus = AdminLink::kStatusTableError;
    return 0;
  }
  // A count above kMaxRobots (1048576) drops the connection. Unlike the member list, no failure
  // reason is recorded.
  if (count > kMaxRobots) return DropConnection();
  for (uint32_t i = 0; i < count; ++i) {
    // Each entry holds a flag, then the account address, then the forward address; a failed read
    // empties the list.
    SmartRef<POP3AgentItem> item(new POP3AgentItem());
    std::string user, host, fwdUser, fwdHost;
    if (s->ReadInt32(item->flag) < 0 || SocketReadMailAddress(s, user, host) < 0 ||
        SocketReadMailAddress(s, fwdUser, fwdHost) < 0) {
      list.clear();
      return DropConnection();
    }
    // SetAccount takes the host first, then the user.
    item->SetAccount(host.c_str(), user.c_str());
    // A forward is set only when its local part is non-empty; otherwise the item keeps its default
    // forward.
    if (!fwdUser.empty()) item->forward.Set(fwdUser.c_str(), fwdHost.c_str());
    list.push_back(item);
  }
  return 0;
}

// The order on the wire is flags, forward address, account address, then password. Here the
// forward comes before the account, unlike in SetPOP3RobotForwarding.
int ServerStub::AddPOP3Robot(int32_t flags, const EMailAddr& forward, const char* user, const char* host,
                             const char* password) {
  if (!Socket()) return -1;
  SocketObject* s = Socket();
  if (BeginCommand(AdminCommand::AddPOP3Robot, false) < 0 || s->WriteInt32(flags) < 0 ||
      SocketWriteMailAddress(s, forward.LocalPart(), forward.Host()) < 0 || SocketWriteMailAddress(s, user, host) < 0 ||
      s->WriteString(password ? password : "") < 0 || ReadStatus(true) < 0) {
    return DropConnection();
  }
  return 0;
}

int ServerStub::DeletePOP3Robot(const char* user, const char* host) {
  if (!Socket()) return -1;
  if (BeginCommand(AdminCommand::DeletePOP3Robot, false) < 0 || SocketWriteMailAddress(Socket(), user, host) < 0 ||
      ReadStatus(true) < 0) {
    return DropConnection();
  }
  return 0;
}

int ServerStub::SetPOP3RobotPassword(const char* user, const char* host, const char* password) {
  if (!Socket()) return -1;
  if (BeginCommand(AdminCommand::SetPOP3RobotPassword, false) < 0 ||
      SocketWriteMailAddress(Socket(), user, host) < 0 || Socket()->WriteString(password ? password : "") < 0 ||
      ReadStatus(true) < 0) {
    return DropConnection();
  }
  return 0;
}

int ServerStub::SetPOP3RobotForwarding(const char* user, const char* host, const EMailAddr& forward) {
  if (!Socket()) return -1;
  if (BeginCommand(AdminCommand::SetPOP3RobotForwarding, false) < 0 ||
      SocketWriteMailAddress(Socket(), user, host) < 0 ||
      SocketWriteMailAddress(Socket(), forward.LocalPart(), forward.Host()) < 0 || ReadStatus(true) < 0) {
    return DropConnection();
  }
  return 0;
}

int ServerStub::SetPOP3RobotFlags(const char* user, const char* host, int32_t mask, int32_t value) {
  if (!Socket()) return -1;
  if (BeginCommand(AdminCommand::SetPOP3RobotFlags, false) < 0 || SocketWriteMailAddress(Socket(), user, host) < 0 ||
      Socket()->WriteInt32(mask) < 0 || Socket()->WriteInt32(value) < 0 || ReadStatus(true) < 0) {
    return DropConnection();
  }
  return 0;
}
