// ProControl: the mailing lists and their members. A list is named by its number.
#include <climits>

#include "EMailAddr.h"
#include "GenericDatabaseItem.h"
#include "MailingListTables.h"
#include "TextUtil.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/server/admin/ProControl.h"
#include "Ostrel/services/MailingListManager.h"

namespace {

// Every handler in this file reaches the mailing lists through this manager of the site's server
// object.
MailingListManager& Lists(VirtualAgent& agent) { return agent.MailingLists(); }

}  // namespace

void ProControl::ListMailingLists() { SendTable("mailing lists", Lists(Agent()).Titles()); }

void ProControl::AddMailingList() {
  SmartRef<MailingListItem> item(new MailingListItem());
  if (!ReadRecord(item.Get())) return;
  // The number goes before the status: INT_MAX for a record without a title, -1 for a refused one.
  item->TITLE_TOKE = INT_MAX;
  int rc = 1;
  // rc starts at 1, so a record with a blank title is refused without calling AddList and keeps
  // TITLE_TOKE at INT_MAX. An exception thrown by AddList also counts as a failure through
  // Guarded.
  if (!IsBlank(item->TITLE_TEXT)) rc = Guarded([&] { return Lists(Agent()).AddList(item.Get()); });
  // A failed number write aborts and skips the status. SendStatus aborts on its own failure, so
  // its result needs no check here.
  if (Socket()->WriteInt32(item->TITLE_TOKE) < 0) return Abort();
  SendStatus(rc == 0 ? 0 : 1);
}

void ProControl::DeleteMailingList() {
  int32_t token = 0;
  if (!ReadNumber(token)) return;
  Reply([&] { return Lists(Agent()).DeleteList(token); });
}

void ProControl::RenameMailingList() {
  int32_t token = 0;
  std::string title;
  // The new title is read lower-cased, and the status is 0 only when SetTitleText returns 0.
  if (!ReadNumber(token) || !ReadText(title, true)) return;
  Reply([&] { return Lists(Agent()).Titles().SetTitleText(token, title.c_str()); });
}

void ProControl::SetMailingListPassword() {
  int32_t token = 0;
  std::string owner;
  // The owner text is lower-cased before SetTitlePass, unlike the document names below.
  if (!ReadNumber(token) || !ReadText(owner, true)) return;
  Reply([&] { return Lists(Agent()).Titles().SetTitlePass(token, owner.c_str()); });
}

void ProControl::SetMailingListFlags() {
  int32_t token = 0, mask = 0, value = 0;
  // Three numbers are read in this order: list number, mask, value. A failed read aborts and sends
  // nothing.
  if (!ReadNumber(token) || !ReadNumber(mask) || !ReadNumber(value)) return;
  Reply([&] { return Lists(Agent()).Titles().SetFlags(token, mask, value); });
}

void ProControl::SetMailingListDocuments() {
  int32_t token = 0;
  std::string subscribeDoc, unsubscribeDoc;
  if (!ReadNumber(token) || !ReadText(subscribeDoc) || !ReadText(unsubscribeDoc)) return;
  Reply([&] {
    MailingListTitles& titles = Lists(Agent()).Titles();
    // Slot 0 takes the subscribe document and slot 1 the unsubscribe one. The second is tried only
    // when the first returns 0, so a failure there leaves the first already set.
    const int rc = titles.SetReplyDocument(token, 0, subscribeDoc.c_str());
    return rc == 0 ? titles.SetReplyDocument(token, 1, unsubscribeDoc.c_str()) : rc;
  });
}

void ProControl::UpdateMailingList() {
  SmartRef<MailingListItem> item(new MailingListItem());
  if (!ReadRecord(item.Get())) return;
  // A blank title is refused with 1 before UpdateList is called.
  Reply([&] { return IsBlank(item->TITLE_TEXT) ? 1 : Lists(Agent()).UpdateList(item.Get()); });
}

void ProControl::ListMailingListMembers() {
  int32_t token = 0;
  if (!ReadNumber(token)) return;
  std::vector<SubscriberItem> members;
  // Members go out as a counted list of addresses, not as a record list.
  const int rc = Guarded([&] { return Lists(Agent()).Subscribers().ListMembers(token, members); });
  if (rc < 0) return WriteUnreadable("members of a mailing list");
  // A positive result is not a table failure: it answers an empty list, count 0.
  if (rc != 0) members.clear();
  SocketObject* s = Socket();
  if (s->WriteUInt32(static_cast<uint32_t>(members.size())) < 0) return Abort();
  for (const SubscriberItem& m : members) {
    if (SocketWriteMailAddress(s, m.localPart.c_str(), m.host.c_str()) < 0) return Abort();
  }
  if (s->Flush() < 0) Abort();
}

void ProControl::AddMailingListMember() {
  int32_t token = 0;
  std::string user, host;
  if (!ReadNumber(token) || !ReadAddress(user, host)) return;
  Reply([&] { return Lists(Agent()).AddMember(token, EMailAddr(user.c_str(), host.c_str())); });
}

void ProControl::DeleteMailingListMember() {
  int32_t token = 0;
  std::string user, host;
  if (!ReadNumber(token) || !ReadAddress(user, host)) return;
  Reply([&] { return Lists(Agent()).RemoveMember(token, EMailAddr(user.c_str(), host.c_str())); });
}
