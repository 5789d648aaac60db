// ServerStub: the client ends of the mailing-list commands and their members.
#include "Brondel/client/ServerStub.h"
#include "DataItemStream.h"
#include "MailingListTables.h"
#include "Ostrel/shared/AdminCommand.h"

// RequestList runs the whole exchange; the default MailingListItem is passed as its maker and
// lives only for this call.
int ServerStub::ListMailingLists(GenericDatabaseItemArray& list) {
  MailingListItem maker;
  return RequestList(AdminCommand::ListMailingLists, list, &maker);
}

// A null socket or item returns -1 before anything is sent. Otherwise the item goes out as one
// stream item, then the server's token is read, then the status; any failed step drops the
// connection and leaves the item untouched.
int ServerStub::AddMailingList(MailingListItem* item) {
  if (!Socket() || !item) return -1;
  DataItemStream stream(Socket(), DataItemStream::Console);
  int32_t token = 0;
  // The number comes before the status, even for a refused list.
  if (BeginCommand(AdminCommand::AddMailingList, false) < 0 || stream.WriteItem(item, false) < 0 ||
      Socket()->Flush() < 0 || Socket()->ReadInt32(token) < 0 || ReadStatus(false) < 0) {
    return DropConnection();
  }
  // The token reaches the item only after every step, the status read included, returned no error.
  item->TITLE_TOKE = token;
  return 0;
}

int ServerStub::DeleteMailingList(int32_t token) { return SendNumber(AdminCommand::DeleteMailingList, token); }

// The token goes first, then the title; a null title is sent as an empty string.
int ServerStub::RenameMailingList(int32_t token, const char* title) {
  if (!Socket()) return -1;
  if (BeginCommand(AdminCommand::RenameMailingList, false) < 0 || Socket()->WriteInt32(token) < 0 ||
      Socket()->WriteString(title ? title : "") < 0 || ReadStatus(true) < 0) {
    return DropConnection();
  }
  return 0;
}

int ServerStub::SetMailingListPassword(int32_t token, const char* password) {
  if (!Socket()) return -1;
  if (BeginCommand(AdminCommand::SetMailingListPassword, false) < 0 || Socket()->WriteInt32(token) < 0 ||
      Socket()->WriteString(password ? password : "") < 0 || ReadStatus(true) < 0) {
    return DropConnection();
  }
  return 0;
}

// The token, mask and value go as three integers in that order, then the status is read.
int ServerStub::SetMailingListFlags(int32_t token, int32_t mask, int32_t value) {
  if (!Socket()) return -1;
  if (BeginCommand(AdminCommand::SetMailingListFlags, false) < 0 || Socket()->WriteInt32(token) < 0 ||
      Socket()->WriteInt32(mask) < 0 || Socket()->WriteInt32(value) < 0 || ReadStatus(true) < 0) {
    return DropConnection();
  }
  return 0;
}

// Both document names are always sent, subscribe first; a null one goes as an empty string.
int ServerStub::SetMailingListDocuments(int32_t token, const char* subscribeDoc, const char* unsubscribeDoc) {
  if (!Socket()) return -1;
  if (BeginCommand(AdminCommand::SetMailingListDocuments, false) < 0 || Socket()->WriteInt32(token) < 0 ||
      Socket()->WriteString(subscribeDoc ? subscribeDoc : "") < 0 ||
      Socket()->WriteString(unsubscribeDoc ? unsubscribeDoc : "") < 0 || ReadStatus(true) < 0) {
    return DropConnection();
  }
  return 0;
}

int ServerStub::UpdateMailingList(MailingListItem* item) { return SendItem(AdminCommand::UpdateMailingList, item); }

// The members are cleared first, so every early return leaves the vector empty. Unlike the item
// lists, the members arrive as bare addresses after a count.
int ServerStub::ListMailingListMembers(int32_t token, std::vector<SubscriberItem>& members) {
  members.clear();
  if (!Socket()) return -1;
  uint32_t count = 0;
  // Flush sends the command and token before the count is read, so the read does not wait on bytes
  // still buffered here.
  if (BeginCommand(AdminCommand::ListMailingListMembers, false) < 0 || Socket()->WriteInt32(token) < 0 ||
      Socket()->Flush() < 0 || Socket()->ReadUInt32(count) < 0) {
    return DropConnection();
  }
  // The server could not read the members: none arrive.
  if (count == DataItemStream::kListUnreadable) {
    m_lastStatus = AdminLink::kStatusTableError;
    return 0;
  }
  if (count > Limits().maxItems) {
    // The connection is dropped before m_failure is set, so this call leaves TooLarge as the
    // failure.
    DropConnection();
    m_failure = Failure::TooLarge;
    return -1;
  }
  for (uint32_t i = 0; i < count; ++i) {
    SubscriberItem m;
    // A short read part-way through empties the members already read, so no partial list is
    // returned.
    if (SocketReadMailAddress(Socket(), m.localPart, m.host) < 0) {
      members.clear();
      return DropConnection();
    }
    members.push_back(std::move(m));
  }
  // Widths are checked only after every address is read, so the reply is fully consumed and the
  // connection is kept. For example, a local part one character longer than kUserWidth empties the
  // list and returns -1 without dropping.
  for (const SubscriberItem& m : members) {
    if (!TextFits("a member's local part", m.localPart.size(), SubscriberBase::kUserWidth) ||
        !TextFits("a member's domain", m.host.size(), SubscriberBase::kHostWidth)) {
      members.clear();
      return -1;
    }
  }
  return 0;
}

// The token comes first, then the address as local part and host.
int ServerStub::AddMailingListMember(int32_t token, const char* localPart, const char* host) {
  if (!Socket()) return -1;
  if (BeginCommand(AdminCommand::AddMailingListMember, false) < 0 || Socket()->WriteInt32(token) < 0 ||
      SocketWriteMailAddress(Socket(), localPart, host) < 0 || ReadStatus(true) < 0) {
    return DropConnection();
  }
  return 0;
}

int ServerStub::DeleteMailingListMember(int32_t token, const char* localPart, const char* host) {
  if (!Socket()) return -1;
  if (BeginCommand(AdminCommand::DeleteMailingListMember, false) < 0 || Socket()->WriteInt32(token) < 0 ||
      SocketWriteMailAddress(Socket(), localPart, host) < 0 || ReadStatus(true) < 0) {
    return DropConnection();
  }
  return 0;
}
