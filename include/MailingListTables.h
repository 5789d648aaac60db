// Mailing lists in the data tier: the list record (MailingListItem) that the engine and the console's
// administration client both use, a member address as the link carries it (SubscriberItem), the list
// table "M_MailingLists" (MailingListTitles), the member table "M_Subscribers" (SubscriberBase) and the
// operations that change both tables in one transaction. Names are stored lower-case; every name
// reaches a filter as a quoted (bound) value, and a name that holds both quote characters is refused
// before any lookup.
#pragma once
#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "GenericDatabase.h"
#include "GenericDatabaseItem.h"

class EMailAddr;

// TITLE_FLAG bits of a list.
enum MailingListFlag : int32_t {
  kListSubscribeByMail = 0x001,    // "subscribe" / "sub" by mail
  kListUnsubscribeByMail = 0x002,  // "unsubscribe" / "unsub" by mail
  kListDistributeCommands = 0x004, // a handled command mail is distributed as well
  kListFromIsList = 0x008,         // From names the list; To and From of the posting dropped
  kListDropFailedMembers = 0x010,  // a member whose copy fails for good is removed
  kListNoFailureNotices = 0x020,   // copies stored with SYSFLAG 0
  kListSenderIsList = 0x040,       // envelope sender and Reply-To are the list's address
  kListOpen = 0x080,               // anyone may post
  kListMembersOnly = 0x100,        // only members may post
  kListPersonalTo = 0x200,         // To dropped, each delivery writes the member's address
};

// Posting classes (MailingListItem::PostingClass).
enum MailingListClass : int { kClassOpen = 0, kClassMembersOnly = 1, kClassClosed = 2 };

// Posting modes (MailingListTitles::GetPostingMode).
enum MailingListMode : int {
  kModeNoList = 0,
  kModeOwnerIsList = 1,  // the authenticated owner, whose name is the list's own
  kModeClosed = 2,       // a closed list and the sender is not its owner
  kModeMayPost = 3,      // the owner, or an open list
  kModeMembersOnly = 4,  // the sender must be a member
};

class MailingListItem : public GenericDatabaseItem {
 public:
  static constexpr int32_t kNoList = INT_MAX;

  MailingListItem() = default;
  ~MailingListItem() override;

  // Frees the four texts; TITLE_TOKE kNoList, flags 0.
  void Reset() override;
  int FieldCount() override { return 6; }
  // Blank texts freed, the others lower-cased; the posting-class bits recomputed.
  void AfterRead() override;
  GenericDatabaseItem* NewItem() override { return new MailingListItem(); }
  // Every field travels both ways on the administration link.
  bool DescribeField(int i, ItemFieldDesc& out) override;

  // Without an owner: open with kListOpen, else members only. With an owner: open with kListOpen,
  // members only with kListMembersOnly, else closed.
  int PostingClass() const;
  // Copies of the texts (a blank text gives none).
  void SetTitle(const char* text);
  void SetOwner(const char* text);
  void SetDocuments(const char* subscribeDoc, const char* unsubscribeDoc);

  int32_t TITLE_TOKE = kNoList;
  char* TITLE_TEXT = nullptr;
  char* TITLE_PASS = nullptr;
  int32_t TITLE_FLAG = 0;
  char* SUB_DOCU = nullptr;
  char* UNSUB_DOCU = nullptr;
};

// One member address: local part and domain.
struct SubscriberItem {
  std::string localPart;
  std::string host;
};

// True when a name can be put into a filter: not null, and not holding both quote characters.
bool IsFilterableName(const char* name);

class SubscriberBase;

class MailingListTitles : public GenericDatabase {
 public:
  static constexpr int kNameWidth = 64;
  enum Column { kToken, kTitle, kOwner, kFlags, kSubDoc, kUnsubDoc };

  MailingListTitles() : GenericDatabase("M_MailingLists") {}

  const DbFieldInfo* FieldList() override;
  GenericDatabaseItem* NewItem() override { return new MailingListItem(); }
  const char* const* IndexedFields() override;
  // "TITLE_TOKE=%ld": reading, rewriting and deleting by number.
  char* KeyQuery(GenericDatabaseItem* item) override;

  // Results unless said otherwise: 0 done, 1 no such record (or refused), -1 table error.

  // Adds the item's list with the smallest number from 1 that no list has, in one write scope with
  // the check that no list of that title exists (1). Title and owner are lower-cased in the item;
  // TITLE_TOKE is -1 until the list is added, then its number. A blank title adds nothing and
  // returns 0 with TITLE_TOKE -1; a text too long for its field is refused (1). With members, a
  // number under which member rows stand is passed over (said in the trace), so that a new list
  // never starts with members; a member table that cannot be read adds nothing (-1).
  int AddList(MailingListItem* item, SubscriberBase* members = nullptr);
  // The list's number, owner and flags by title (lower-cased for the lookup). On failure the
  // number reads kNoList and the outputs are cleared.
  int FindByTitle(const char* name, int32_t* token, std::string* owner = nullptr, int32_t* flags = nullptr);
  // The whole record into the item (kNoList on failure).
  int ReadByTitle(const char* name, MailingListItem* item);
  int ReadList(int32_t token, MailingListItem* item);
  // Renames (lower-cased), refusing a title another list has, in one write scope.
  int SetTitleText(int32_t token, const char* text);
  // The owner, lower-cased; a blank text stores no owner.
  int SetTitlePass(int32_t token, const char* text);
  // which 0: SUB_DOCU, else UNSUB_DOCU; a blank name clears it; names lower-cased.
  int SetReplyDocument(int32_t token, int which, const char* name);
  int GetReplyDocument(int32_t token, int which, std::string& name);
  // TITLE_FLAG = (mask & value) | (~mask & TITLE_FLAG).
  int SetFlags(int32_t token, int32_t mask, int32_t value);
  // Owner, flags and both documents of the item's list.
  int UpdateList(MailingListItem* item);
  // 0 when the record exists; 1 for numbers of 0 or less and kNoList.
  int TitleExists(int32_t token);
  // Deletes every record of the number.
  int DeleteTitle(int32_t token);
  // The record of the title into the item and the posting mode for a message whose SMTP session
  // authenticated as authUser (empty: none): kModeNoList, a MailingListMode, or -1.
  int GetPostingMode(const char* name, const char* authUser, MailingListItem* item);
};

class SubscriberBase : public GenericDatabase {
 public:
  static constexpr int kUserWidth = 64;
  static constexpr int kHostWidth = 255;

  SubscriberBase() : GenericDatabase("M_Subscribers") {}

  const DbFieldInfo* FieldList() override;
  const char* const* IndexedFields() override;
  // Opens the table and widens a table made with a narrower SUB_HOST (records copied over).
  int Open() override;
  // The layouts with a narrower SUB_HOST.
  bool ConvertsLayout(const std::vector<StoredField>& stored) override {
    return StoredWidth(stored, 2) < kHostWidth;
  }

  // 0 added, 1 already a member (or a token of 0, an empty or unfilterable address), -1. The check
  // and the append run in one write scope, so two concurrent adds leave one record.
  int AddMember(int32_t token, const EMailAddr& member);
  // Deletes every record of the member: 0 (also when none), 1 for a token of 0 or an empty address.
  int RemoveMember(int32_t token, const EMailAddr& member);
  // Deletes every member of the list: 0, 1 for 0, -1.
  int RemoveAllMembers(int32_t token);
  bool IsMember(int32_t token, const EMailAddr& member);
  // 0 a member, 1 not one (or a token of 0, an empty or unfilterable address), -1 the table cannot be
  // read.
  int FindMember(int32_t token, const EMailAddr& member);
  int32_t CountMembers(int32_t token);
  // Every member in record order, as stored: 0, 1 for a token of 0, -1 (list emptied).
  int ListMembers(int32_t token, std::vector<SubscriberItem>& members);
  // The members as recipients: a blank local part skipped, a blank domain read as "localhost",
  // both lower-cased. 0, -1 (list emptied).
  int CollectRecipients(int32_t token, std::vector<SubscriberItem>& recipients);
};

// Changes of both tables, each in one transaction: a check and the change it allows are made together,
// so that no member row ever stands under a number that no list has.

// Adds the member to the list of the number while that list exists, checked in the transaction that
// adds the member: 0 added, 1 no such list (or SubscriberBase::AddMember's 1), -1 (nothing added).
int AddListMember(MailingListTitles& titles, SubscriberBase& members, int32_t token, const EMailAddr& member);
// Deletes the list record and every member row of its number together: 0; 1 no list of that number
// (member rows under it, which belong to no list, are deleted all the same); -1 nothing changed.
int DeleteListWithMembers(MailingListTitles& titles, SubscriberBase& members, int32_t token);
// Deletes every member row whose number no list has (rows left by an older version's deletion cut
// short): the number of rows deleted, with each number and its count in *removed when given; -1 when
// either table cannot be read or written, or when no list exists while member rows stand (a list table
// lost or made anew), and then nothing is deleted.
int RemoveMembersWithoutList(MailingListTitles& titles, SubscriberBase& members,
                             std::vector<std::pair<int32_t, int32_t>>* removed = nullptr);
