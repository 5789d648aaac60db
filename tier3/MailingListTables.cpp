// Mailing lists in the data tier: the list record, the list table with its numbering and posting
// modes, and the member table.
#include "MailingListTables.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <strings.h>

#include "DatabaseContext.h"
#include "EMailAddr.h"
#include "TextUtil.h"
#include "TraceLog.h"
#include "sqlQueryClass.h"
#include "tier3/GuardedChange.h"
#include "tier3/TableScopes.h"

using storeops::Change;
using storeops::Guarded;
using tablescope::Cursor;

namespace {

// The old text is freed first; a null or blank text leaves the field null rather than an empty
// copy.
void SetText(char*& field, const char* text) {
  std::free(field);
  field = (text && !IsBlank(text)) ? strdup(text) : nullptr;
}

// The filter for one list number, as the list and member tables both hold it in TITLE_TOKE.
std::string TokenFilter(int32_t token) {
  sqlQueryClass q;
  return q.Format("TITLE_TOKE=%ld", token);
}

// The title is formatted with the column width kNameWidth.
std::string TitleFilter(const std::string& title) {
  sqlQueryClass q;
  return q.Format("TITLE_TEXT=%p", title, MailingListTitles::kNameWidth);
}

// A null user or host is matched as empty text, each formatted with its column width.
std::string MemberFilter(int32_t token, const char* user, const char* host) {
  sqlQueryClass q;
  return q.Format("TITLE_TOKE=%d .AND. SUB_USER=%p .AND. SUB_HOST=%p", token, user ? user : "",
                  SubscriberBase::kUserWidth, host ? host : "", SubscriberBase::kHostWidth);
}

// A null text counts as fitting; the width is compared with strlen, so "abc" fits a width of 3 but
// not 2.
bool Fits(const char* text, size_t width) { return !text || std::strlen(text) <= width; }

// Rewrites the record of the number with set(cursor): 0, 1 none, -1.
template <class Set>
int RewriteList(MailingListTitles& table, int32_t token, Set&& set) {
  // A number of zero or below, or kNoList, is answered 1 without touching the table.
  if (token <= 0 || token == MailingListItem::kNoList) return 1;
  const std::string filter = TokenFilter(token);
  // n is the count of records rewritten: negative on failure, 0 when no record has the number.
  const int32_t n = RunTableChange(table, [&] { return RewriteMatching(table, filter.c_str(), set); });
  if (n < 0) return -1;
  return n > 0 ? 0 : 1;
}

}  // namespace

// Unlike MailServiceNameUsable, a blank name passes here; only null and a name holding both quote
// kinds fail, so callers check blankness themselves.
bool IsFilterableName(const char* name) {
  return name && !(std::strchr(name, '\'') && std::strchr(name, '"'));
}

// ---- MailingListItem ---------------------------------------------------------------------------

MailingListItem::~MailingListItem() { FreeFields(); }

// A reset item names no list (kNoList) and has no flags; FreeFields releases the texts.
void MailingListItem::Reset() {
  FreeFields();
  TITLE_TOKE = kNoList;
  TITLE_FLAG = 0;
}

// Without an owner the list can only be open or members-only, so closed needs an owner. With an
// owner, open wins when both bits are set: blank owner and flags 0 give members-only, an owner and
// both bits give open.
int MailingListItem::PostingClass() const {
  if (IsBlank(TITLE_PASS)) return (TITLE_FLAG & kListOpen) ? kClassOpen : kClassMembersOnly;
  if (TITLE_FLAG & kListOpen) return kClassOpen;
  if (TITLE_FLAG & kListMembersOnly) return kClassMembersOnly;
  return kClassClosed;
}

// The two posting bits are rewritten from PostingClass so that at most one is set, and other bits
// are kept. A record with a blank owner and flags 0 comes back with kListMembersOnly set; a closed
// list has neither bit.
void MailingListItem::AfterRead() {
  NormalizeNameField(&TITLE_TEXT);
  NormalizeNameField(&TITLE_PASS);
  NormalizeNameField(&SUB_DOCU);
  NormalizeNameField(&UNSUB_DOCU);
  const int c = PostingClass();
  TITLE_FLAG &= ~(kListOpen | kListMembersOnly);
  if (c == kClassOpen) TITLE_FLAG |= kListOpen;
  if (c == kClassMembersOnly) TITLE_FLAG |= kListMembersOnly;
}

// Indices 0 to 5 follow the order of MailingListTitles::FieldList; any other index gives false.
bool MailingListItem::DescribeField(int i, ItemFieldDesc& out) {
  switch (i) {
    case 0: out = {&TITLE_TOKE, ItemNumber, true, true}; return true;
    case 1: out = {&TITLE_TEXT, ItemText, true, true}; return true;
    case 2: out = {&TITLE_PASS, ItemText, true, true}; return true;
    case 3: out = {&TITLE_FLAG, ItemNumber, true, true}; return true;
    case 4: out = {&SUB_DOCU, ItemText, true, true}; return true;
    case 5: out = {&UNSUB_DOCU, ItemText, true, true}; return true;
  }
  return false;
}

// Each setter frees the old text and stores a copy, or null for a blank or null argument.
void MailingListItem::SetTitle(const char* text) { SetText(TITLE_TEXT, text); }
void MailingListItem::SetOwner(const char* text) { SetText(TITLE_PASS, text); }
void MailingListItem::SetDocuments(const char* subscribeDoc, const char* unsubscribeDoc) {
  SetText(SUB_DOCU, subscribeDoc);
  SetText(UNSUB_DOCU, unsubscribeDoc);
}

// ---- MailingListTitles -------------------------------------------------------------------------

const DbFieldInfo* MailingListTitles::FieldList() {
  // Six columns in this order, with the null row ending the list; the numbers are 11 wide and the
  // texts kNameWidth.
  static const DbFieldInfo fields[] = {
      {"TITLE_TOKE", 'N', 11, 0, 0},         {"TITLE_TEXT", 'C', kNameWidth, 0, 0},
      {"TITLE_PASS", 'C', kNameWidth, 0, 0}, {"TITLE_FLAG", 'N', 11, 0, 0},
      {"SUB_DOCU", 'C', kNameWidth, 0, 0},   {"UNSUB_DOCU", 'C', kNameWidth, 0, 0},
      {nullptr, 0, 0, 0, 0},
  };
  return fields;
}

const char* const* MailingListTitles::IndexedFields() {
  // Lookups by number and by title each have an index.
  static const char* const fields[] = {"TITLE_TOKE", "TITLE_TEXT", nullptr};
  return fields;
}

// The key is a heap copy of the number filter of the item's TITLE_TOKE; a null item gives null.
char* MailingListTitles::KeyQuery(GenericDatabaseItem* item) {
  auto* l = static_cast<MailingListItem*>(item);
  return l ? strdup(TokenFilter(l->TITLE_TOKE).c_str()) : nullptr;
}

// Gives -1 for a null item or a failure, 1 for a title that is unusable, too wide or already
// taken, and 0 once the list is appended with a new number.
int MailingListTitles::AddList(MailingListItem* item, SubscriberBase* members) {
  if (!item) return -1;
  // The item's number stays -1 until the append has succeeded.
  item->TITLE_TOKE = -1;
  if (IsBlank(item->TITLE_TEXT)) return 0;
  // The title and owner are lowercased in the caller's item, which is how titles are stored and
  // matched by ReadByTitle.
  LowerCaseInPlace(item->TITLE_TEXT);
  if (item->TITLE_PASS) LowerCaseInPlace(item->TITLE_PASS);
  // OversizedField gives the index of a field too wide for its column, or a negative value when
  // all fit.
  if (!IsFilterableName(item->TITLE_TEXT) || OversizedField(item) >= 0) return 1;
  const std::string title = TitleFilter(item->TITLE_TEXT);
  int32_t candidate = 1;
  const int rc = Change(*this, [&] {
    // Exists gives 0 when a record matches and 1 when none does: a taken title ends the change
    // with 1, an error with -1.
    const int found = Exists(title.c_str());
    if (found != 1) return found == 0 ? 1 : -1;
    Cursor cursor(this);
    std::set<int32_t> taken;
    {
      AutoRelate4set relation;
      relation.Init(cursor.get(), nullptr, "TITLE_TOKE");
      int r;
      // Every list number is gathered in number order; an error in the walk is only logged, and
      // the numbers read so far are used.
      for (r = cursor->First(relation); r == 0; r = cursor->Next(relation)) taken.insert(cursor->GetNumber(kToken));
      if (r < 0) TraceLog(TRACE_CORE, TRACE_ERROR, "Error numbering mailing list [%d]", r);
    }
    // The smallest number that no list has and no member row stands under.
    for (;; ++candidate) {
      // With lists 1, 2 and 4, candidates 1 and 2 are skipped here.
      if (taken.count(candidate)) continue;
      // Without a member table the first number no list has is taken.
      if (!members) break;
      const std::string byToken = TokenFilter(candidate);
      int rows;
      {
        // The member table is read under its own read lock, since the change covers only the list
        // table.
        AutoReadLock hold(*members);
        rows = members->Exists(byToken.c_str());
      }
      if (rows < 0) return -1;
      // Exists gives 1 when no member row stands under the number, so it is free; 0 means rows
      // stand, and the next number is tried. With lists 1, 2, 4 and rows under 3, number 3 is
      // passed over and 5 is taken.
      if (rows == 1) break;
      TraceLog(TRACE_CORE, TRACE_WARNING, "Mailing list number %d passed over: member rows without a list stand under it",
               candidate);
    }
    if (cursor->AppendStart() != 0) CursorOpenFailed();
    // The new number is put into the item only for the write and then restored, so the item keeps
    // -1 if the change fails; it is set for good once the change returns 0.
    const int32_t saved = item->TITLE_TOKE;
    item->TITLE_TOKE = candidate;
    const int written = ItemToRecord(cursor.get(), item);
    item->TITLE_TOKE = saved;
    if (written < 0) return -1;
    if (cursor->Append() != 0) CursorOpenFailed();
    return 0;
  });
  if (rc == 0) item->TITLE_TOKE = candidate;
  return rc;
}

// Gives 1 for a blank or unfilterable name or no such title, -1 on a read error, and 0 with the
// item filled. The name is lowercased to match titles as AddList stores them.
int MailingListTitles::ReadByTitle(const char* name, MailingListItem* item) {
  if (!item) return -1;
  item->Reset();
  if (IsBlank(name) || !IsFilterableName(name)) return 1;
  const std::string filter = TitleFilter(Lower(name));
  AutoReadLock hold(*this);
  const int rc = Guarded([&] {
    Cursor cursor(this);
    AutoRelate4set relation;
    relation.Init(cursor.get(), filter.c_str());
    // A walk that yields no first record gives 1.
    if (WalkResult(cursor->First(relation)) != 0) return 1;
    return RecordToItem(cursor.get(), item) < 0 ? -1 : 0;
  });
  // On any result but 0 the item is reset again, so no half-read record is left in it.
  if (rc != 0) item->Reset();
  return rc;
}

// The number is put into the reset item so that ReadItem finds the record by the key KeyQuery
// builds from it.
int MailingListTitles::ReadList(int32_t token, MailingListItem* item) {
  if (!item) return -1;
  item->Reset();
  if (token <= 0 || token == MailingListItem::kNoList) return 1;
  item->TITLE_TOKE = token;
  AutoReadLock hold(*this);
  const int rc = ReadItem(item);
  if (rc != 0) item->Reset();
  return rc;
}

// Each output is optional; on any result but 0 they are kNoList, empty and 0.
int MailingListTitles::FindByTitle(const char* name, int32_t* token, std::string* owner, int32_t* flags) {
  SmartRef<MailingListItem> item(new MailingListItem());
  const int rc = ReadByTitle(name, item.Get());
  if (token) *token = rc == 0 ? item->TITLE_TOKE : MailingListItem::kNoList;
  if (owner) *owner = rc == 0 && item->TITLE_PASS ? item->TITLE_PASS : "";
  if (flags) *flags = rc == 0 ? item->TITLE_FLAG : 0;
  return rc;
}

// Gives 1 for a bad number, a blank, unfilterable or too long title, a title another list has, or
// no record with the number.
int MailingListTitles::SetTitleText(int32_t token, const char* text) {
  if (token <= 0 || token == MailingListItem::kNoList || IsBlank(text)) return 1;
  const std::string title = Lower(text);
  if (!IsFilterableName(title.c_str()) || !Fits(title.c_str(), kNameWidth)) return 1;
  const std::string byTitle = TitleFilter(title);
  const std::string byToken = TokenFilter(token);
  // The check that no other list has the title and the rename are one change.
  return Change(*this, [&] {
    sqlQueryClass q;
    // Only other numbers count, so renaming a list to its own title passes.
    const char* other = q.Format("TITLE_TEXT=%p .AND. TITLE_TOKE<>%ld", title, kNameWidth, token);
    const int taken = Exists(other);
    if (taken < 0) return -1;
    if (taken == 0) return 1;
    const int32_t n = RewriteMatching(*this, byToken.c_str(), [&](DBFRecord* c) { c->SetText(kTitle, title.c_str()); });
    if (n < 0) return -1;
    return n > 0 ? 0 : 1;
  });
}

// A blank owner is written as empty text, clearing it; others are lowercased and must fit
// kNameWidth.
int MailingListTitles::SetTitlePass(int32_t token, const char* text) {
  const std::string owner = IsBlank(text) ? std::string() : Lower(text);
  if (!Fits(owner.c_str(), kNameWidth)) return 1;
  return RewriteList(*this, token, [&](DBFRecord* c) { c->SetText(kOwner, owner.c_str()); });
}

// which 0 picks the subscribe document; any other value picks the unsubscribe document.
int MailingListTitles::SetReplyDocument(int32_t token, int which, const char* name) {
  const std::string doc = IsBlank(name) ? std::string() : Lower(name);
  if (!Fits(doc.c_str(), kNameWidth)) return 1;
  const int field = which == 0 ? kSubDoc : kUnsubDoc;
  return RewriteList(*this, token, [&](DBFRecord* c) { c->SetText(field, doc.c_str()); });
}

// name is empty on any result but 0 and when the list has no such document; the result is
// ReadList's.
int MailingListTitles::GetReplyDocument(int32_t token, int which, std::string& name) {
  name.clear();
  SmartRef<MailingListItem> item(new MailingListItem());
  const int rc = ReadList(token, item.Get());
  if (rc != 0) return rc;
  const char* doc = which == 0 ? item->SUB_DOCU : item->UNSUB_DOCU;
  if (doc) name = doc;
  return 0;
}

// Bits in mask take value's bits and the others keep their old state: old 0101, mask 0011, value
// 0010 gives 0110.
int MailingListTitles::SetFlags(int32_t token, int32_t mask, int32_t value) {
  return RewriteList(*this, token, [&](DBFRecord* c) {
    const int32_t old = c->GetNumber(kFlags);
    c->SetLong(kFlags, (mask & value) | (~mask & old));
  });
}

// The owner and documents are lowercased in the caller's item; the title is not rewritten. The
// number is the item's TITLE_TOKE.
int MailingListTitles::UpdateList(MailingListItem* item) {
  if (!item) return -1;
  for (char** t : {&item->TITLE_PASS, &item->SUB_DOCU, &item->UNSUB_DOCU})
    if (*t) LowerCaseInPlace(*t);
  if (!Fits(item->TITLE_PASS, kNameWidth) || !Fits(item->SUB_DOCU, kNameWidth) ||
      !Fits(item->UNSUB_DOCU, kNameWidth))
    return 1;
  // Null fields are written as empty text; the texts are copied out before the rewrite runs.
  const std::string owner = item->TITLE_PASS ? item->TITLE_PASS : "";
  const std::string sub = item->SUB_DOCU ? item->SUB_DOCU : "";
  const std::string unsub = item->UNSUB_DOCU ? item->UNSUB_DOCU : "";
  const int32_t flags = item->TITLE_FLAG;
  return RewriteList(*this, item->TITLE_TOKE, [&](DBFRecord* c) {
    c->SetText(kOwner, owner.c_str());
    c->SetLong(kFlags, flags);
    c->SetText(kSubDoc, sub.c_str());
    c->SetText(kUnsubDoc, unsub.c_str());
  });
}

// Gives Exists' codes: 0 when the list is there, 1 when not, below 0 on error; a bad number gives
// 1.
int MailingListTitles::TitleExists(int32_t token) {
  if (token <= 0 || token == MailingListItem::kNoList) return 1;
  const std::string filter = TokenFilter(token);
  AutoReadLock hold(*this);
  return Exists(filter.c_str());
}

// Gives 0 when at least one record was deleted, 1 when none had the number, -1 on failure.
int MailingListTitles::DeleteTitle(int32_t token) {
  if (token <= 0 || token == MailingListItem::kNoList) return 1;
  const std::string filter = TokenFilter(token);
  int32_t count = 0;
  const int rc = Change(*this, [&] { return DeleteMatching(filter.c_str(), &count); });
  if (rc < 0) return -1;
  return count > 0 ? 0 : 1;
}

// The owner test comes first: an authenticated user equal to the owner, ignoring case, may post
// whatever the flags; if the owner also equals the title the mode is kModeOwnerIsList.
// Members-only is checked before open. User "Bob", owner "bob" and title "news" give kModeMayPost.
int MailingListTitles::GetPostingMode(const char* name, const char* authUser, MailingListItem* item) {
  if (!item) return -1;
  item->Reset();
  if (IsBlank(name)) return kModeNoList;
  const int rc = ReadByTitle(name, item);
  // A name that is unfilterable or names no list also gives kModeNoList.
  if (rc == 1) return kModeNoList;
  if (rc != 0) return -1;
  if (!IsBlank(authUser) && item->TITLE_PASS && strcasecmp(authUser, item->TITLE_PASS) == 0)
    return item->TITLE_TEXT && strcasecmp(item->TITLE_PASS, item->TITLE_TEXT) == 0 ? kModeOwnerIsList : kModeMayPost;
  if (item->TITLE_FLAG & kListMembersOnly) return kModeMembersOnly;
  if (item->TITLE_FLAG & kListOpen) return kModeMayPost;
  return kModeClosed;
}

// ---- SubscriberBase ----------------------------------------------------------------------------

const DbFieldInfo* SubscriberBase::FieldList() {
  // A member's domain is kept whole (a domain name has up to 253 characters).
  static const DbFieldInfo fields[] = {
      {"TITLE_TOKE", 'N', 11, 0, 0}, {"SUB_USER", 'C', kUserWidth, 0, 0}, {"SUB_HOST", 'C', kHostWidth, 0, 0},
      {"FAIL_COUNT", 'N', 11, 0, 0}, {nullptr, 0, 0, 0, 0},
  };
  return fields;
}

// Members are looked up by list number only.
const char* const* SubscriberBase::IndexedFields() {
  static const char* const fields[] = {"TITLE_TOKE", nullptr};
  return fields;
}

// Any result but 0 from the base open is passed on unchanged.
int SubscriberBase::Open() {
  const int rc = GenericDatabase::Open();
  if (rc != 0) return rc;
  int width = 0;
  {
    BorrowedCursor cursor(this, OpenHandle());
    if (!cursor) return -1;
    // Column 2 is SUB_HOST; a host column narrower than kHostWidth marks the older layout.
    width = cursor->FieldWidth(2);
  }
  if (width >= kHostWidth) return 0;
  // A table of an older layout: every record is copied into the wider one.
  const int converted = Restructure();
  if (converted != 0) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Error widening table %s [%d]", TableName().c_str(), converted);
    return -1;
  }
  TraceLog(TRACE_CORE, TRACE_INFO, "Table %s widened", TableName().c_str());
  return 0;
}

namespace {
// Only a number of 0 is refused here, unlike the list table's checks; an empty address or an
// unfilterable local part or host is refused too, and a null host is checked as empty.
bool UsableMember(int32_t token, const EMailAddr& member) {
  return token != 0 && !member.IsEmpty() && IsFilterableName(member.LocalPart()) &&
         IsFilterableName(member.Host() ? member.Host() : "");
}
}  // namespace

// Gives 1 for an unusable or too wide address or one already on the list, -1 on failure, and 0
// once the row is appended with a fail count of 0.
int SubscriberBase::AddMember(int32_t token, const EMailAddr& member) {
  if (!UsableMember(token, member)) return 1;
  const char* user = member.LocalPart();
  const char* host = member.Host() ? member.Host() : "";
  if (!Fits(user, kUserWidth) || !Fits(host, kHostWidth)) return 1;
  const std::string filter = MemberFilter(token, user, host);
  return Change(*this, [&] {
    const int found = Exists(filter.c_str());
    if (found != 1) return found == 0 ? 1 : -1;
    Cursor cursor(this);
    if (cursor->AppendStart() != 0) CursorOpenFailed();
    // Columns 0 to 3 follow FieldList: number, user, host, FAIL_COUNT.
    cursor->SetLong(0, token);
    cursor->SetText(1, user);
    cursor->SetText(2, host);
    cursor->SetLong(3, 0);
    if (cursor->Append() != 0) CursorOpenFailed();
    return 0;
  });
}

// Gives 0 whether or not a row matched; only a failed deletion gives -1.
int SubscriberBase::RemoveMember(int32_t token, const EMailAddr& member) {
  if (!UsableMember(token, member)) return 1;
  const std::string filter = MemberFilter(token, member.LocalPart(), member.Host());
  return Change(*this, [&] { return DeleteMatching(filter.c_str()) < 0 ? -1 : 0; });
}

// Gives 0 even when the list had no rows; a number of 0 gives 1.
int SubscriberBase::RemoveAllMembers(int32_t token) {
  if (token == 0) return 1;
  sqlQueryClass q;
  const std::string filter = q.Format("TITLE_TOKE=%d", token);
  return Change(*this, [&] { return DeleteMatching(filter.c_str()) < 0 ? -1 : 0; });
}

// A failed lookup (-1) counts as not a member, as does an unusable address (1).
bool SubscriberBase::IsMember(int32_t token, const EMailAddr& member) { return FindMember(token, member) == 0; }

int SubscriberBase::FindMember(int32_t token, const EMailAddr& member) {
  if (!UsableMember(token, member)) return 1;
  const std::string filter = MemberFilter(token, member.LocalPart(), member.Host());
  AutoReadLock hold(*this);
  return Exists(filter.c_str());
}

// A number of 0 or a failed count gives 0.
int32_t SubscriberBase::CountMembers(int32_t token) {
  if (token == 0) return 0;
  sqlQueryClass q;
  const std::string filter = q.Format("TITLE_TOKE=%d", token);
  AutoReadLock hold(*this);
  const int32_t n = CountMatching(filter.c_str());
  return n > 0 ? n : 0;
}

// Gives 1 for a number of 0; on a failure the vector is cleared, so no partial list is returned.
int SubscriberBase::ListMembers(int32_t token, std::vector<SubscriberItem>& members) {
  members.clear();
  if (token == 0) return 1;
  sqlQueryClass q;
  const std::string filter = q.Format("TITLE_TOKE=%d", token);
  AutoReadLock hold(*this);
  const int rc = Guarded([&] {
    Cursor cursor(this);
    AutoRelate4set relation;
    relation.Init(cursor.get(), filter.c_str());
    std::string user, host;
    int r;
    for (r = cursor->First(relation); r == 0; r = cursor->Next(relation)) {
      cursor->GetStdString(1, user);
      cursor->GetStdString(2, host);
      members.push_back({user, host});
    }
    WalkResult(r);
    return 0;
  });
  if (rc != 0) members.clear();
  return rc;
}

// Gives -1 only on failure; a number of 0 yields an empty list and 0.
int SubscriberBase::CollectRecipients(int32_t token, std::vector<SubscriberItem>& recipients) {
  std::vector<SubscriberItem> members;
  const int rc = ListMembers(token, members);
  recipients.clear();
  if (rc < 0) return -1;
  for (SubscriberItem& m : members) {
    // Rows with a blank local part are dropped; the rest are lowercased, and a blank host becomes
    // "localhost", so a row ("Ann", "") yields ann@localhost.
    if (IsBlank(m.localPart.c_str())) continue;
    LowerCaseInPlace(m.localPart.data());
    if (IsBlank(m.host.c_str()))
      m.host = "localhost";
    else
      LowerCaseInPlace(m.host.data());
    recipients.push_back(std::move(m));
  }
  return 0;
}

// ---- both tables -------------------------------------------------------------------------------

int AddListMember(MailingListTitles& titles, SubscriberBase& members, int32_t token, const EMailAddr& member) {
  // The transaction holds the database's write lock from its start: no deletion of the list can
  // come between the check and the add.
  DatabaseTransaction tx;
  // Without a begun transaction nothing is checked or added.
  if (!tx.Begun()) return -1;
  const int exists = titles.TitleExists(token);
  // TitleExists gives 1 for a missing list, which is passed on as 1; any result but 0 rolls the
  // transaction back.
  const int rc = exists < 0 ? -1 : exists == 1 ? 1 : members.AddMember(token, member);
  if (rc != 0) {
    tx.Rollback();
    return rc;
  }
  return tx.Commit() == 0 ? 0 : -1;
}

// Gives DeleteTitle's result, 0 or 1: when no list record had the number, the member rows under it
// are still removed, and 1 is returned.
int DeleteListWithMembers(MailingListTitles& titles, SubscriberBase& members, int32_t token) {
  if (token <= 0 || token == MailingListItem::kNoList) return 1;
  DatabaseTransaction tx;
  if (!tx.Begun()) return -1;
  const int list = titles.DeleteTitle(token);
  if (list < 0) TraceLog(TRACE_CORE, TRACE_ERROR, "Error deleting mailing list [%d]", token);
  // The members are removed only when the list deletion did not fail.
  const int rows = list < 0 ? -1 : members.RemoveAllMembers(token);
  if (list >= 0 && rows != 0) TraceLog(TRACE_CORE, TRACE_ERROR, "Error deleting members of mailing list [%d]", token);
  if (list < 0 || rows != 0) {
    tx.Rollback();
    return -1;
  }
  if (tx.Commit() != 0) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Error deleting mailing list [%d]", token);
    return -1;
  }
  return list;
}

// Gives the number of rows removed, or -1; removed gets one pair of list number and row count per
// list, in ascending number order.
int RemoveMembersWithoutList(MailingListTitles& titles, SubscriberBase& members,
                             std::vector<std::pair<int32_t, int32_t>>* removed) {
  if (removed) removed->clear();
  DatabaseTransaction tx;
  if (!tx.Begun()) return -1;
  // The lists' numbers, read in the transaction that deletes: none can be added meanwhile.
  std::set<int32_t> lists;
  // The read lock is held only for the walk of the list table, inside the transaction.
  const int read = [&] {
    AutoReadLock hold(titles);
    return Guarded([&] {
      Cursor cursor(&titles);
      AutoRelate4set relation;
      relation.Init(cursor.get(), nullptr);
      int r;
      for (r = cursor->First(relation); r == 0; r = cursor->Next(relation))
        lists.insert(cursor->GetNumber(MailingListTitles::kToken));
      WalkResult(r);
      return 0;
    });
  }();
  if (read != 0) {
    tx.Rollback();
    return -1;
  }
  // No list at all while member rows stand is a list table lost or made anew, not deletions cut short:
  // the rows are the only trace of the lists and stay.
  if (lists.empty()) {
    // any is 0 when the member table holds a row, 1 when it is empty: with both tables empty the
    // walk below removes nothing.
    const int any = [&] {
      AutoReadLock hold(members);
      return Guarded([&] {
        Cursor cursor(&members);
        AutoRelate4set relation;
        relation.Init(cursor.get(), nullptr);
        return WalkResult(cursor->First(relation)) == 0 ? 0 : 1;
      });
    }();
    // A read failure gives -1 without the log line.
    if (any != 1) {
      tx.Rollback();
      if (any == 0)
        TraceLog(TRACE_CORE, TRACE_ERROR,
                 "The mailing-list table holds no list while member rows stand: none removed");
      return -1;
    }
  }
  std::map<int32_t, int32_t> gone;
  const int rc = Change(members, [&] {
    Cursor cursor(&members);
    AutoRelate4set relation;
    relation.Init(cursor.get(), nullptr);
    int r;
    for (r = cursor->First(relation); r == 0; r = cursor->Next(relation)) {
      const int32_t token = cursor->GetNumber(0);
      if (lists.count(token)) continue;
      // With lists {1, 2} and rows under 1, 3, 3 and 5, gone ends as {3: 2, 5: 1} and 3 is
      // returned.
      ++gone[token];
      cursor->DeleteCurrent();
    }
    WalkResult(r);
    return 0;
  });
  if (rc != 0 || tx.Commit() != 0) {
    // The log line is written only when the deletion succeeded and the commit failed.
    if (rc == 0) TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot delete the member rows without a list");
    return -1;
  }
  int32_t total = 0;
  for (const auto& [token, count] : gone) {
    total += count;
    if (removed) removed->emplace_back(token, count);
  }
  return total;
}
