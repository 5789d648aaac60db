// The mailbox entry table "M_MailBox": adding and deleting entries with their usage, listings with
// the stored POP3 sizes, usage and counts, and the expiry walk that releases each message's archive
// record once per group of its entries.
#include "MailBox.h"

#include <climits>

#include "MainMsgBase.h"
#include "POP3MsgList.h"
#include "StoreTime.h"
#include "SystemTime.h"
#include "TableChange.h"
#include "TableScopes.h"
#include "TraceLog.h"
#include "sqlQueryClass.h"

using tablescope::Cursor;

namespace {

enum Column { cMSGID1, cMSGID2, cMSGID3, cUSERID, cRECVTIME, cFILESIZE, cFLAGS, cEXTFLAGS, cPOP3SIZE, kColumns };

int32_t Signed(uint32_t v) { return static_cast<int32_t>(v); }

MessageId IdAt(DBFRecord* c) {
  return MessageId(static_cast<uint32_t>(c->GetNumber(cMSGID1)), static_cast<uint32_t>(c->GetNumber(cMSGID2)),
                   static_cast<uint32_t>(c->GetNumber(cMSGID3)));
}

std::string UserFilter(int32_t userId) {
  sqlQueryClass q;
  return q.Format("USERID=%ld", userId);
}

std::string MessageFilter(const MessageId& id) {
  sqlQueryClass q;
  return q.Format("MSGID1=%ld .AND. MSGID2=%ld .AND. MSGID3=%ld", Signed(id.MSGID1), Signed(id.MSGID2),
                  Signed(id.MSGID3));
}

std::string EntryFilter(int32_t userId, const MessageId& id) {
  sqlQueryClass q;
  return q.Format("USERID=%ld .AND. MSGID1=%ld .AND. MSGID2=%ld .AND. MSGID3=%ld", userId, Signed(id.MSGID1),
                  Signed(id.MSGID2), Signed(id.MSGID3));
}

// Runs body under the error rule of the table layer: its result, or -1 after a table error.
template <class Body>
int Guarded(Body&& body) {
  try {
    return body();
  } catch (const GDatabaseException& e) {
    ReportDbfError(e);
  } catch (...) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Unexpected exception on the mailbox table");
  }
  return -1;
}

// One change in the shared write scope, under the error rule.
template <class Body>
int GuardedChange(ReaderWriterSync& table, Body&& body) {
  return RunTableChange(table, [&] { return Guarded(body); });
}

// The entry under the cursor leaves its account's usage.
void Leaves(DBFRecord* c, MailBoxUsage::Changes& changes) {
  MailBoxUsage::Change& change = changes[c->GetNumber(cUSERID)];
  --change.count;
  change.bytes -= c->GetNumber(cFILESIZE);
}

// A POP3 size the table can hold, else "not counted".
int32_t StoredPOP3Size(int64_t size) {
  return size >= 0 && size <= INT32_MAX ? static_cast<int32_t>(size) : MailBox::kPOP3SizeNotCounted;
}

}  // namespace

MailBox::MailBox() : GenericDatabase("M_MailBox") {}

bool MailBox::ConvertsLayout(const std::vector<StoredField>& stored) {
  return stored.size() < size_t(kColumns);
}

int MailBox::Open() {
  if (GenericDatabase::Open() != 0) return -1;
  if (FieldCountStored() < kColumns) {
    // A table of an older layout: every entry is copied into the new one with its POP3 size not yet
    // counted (the listing counts it once from the file).
    const int converted = Restructure();
    if (converted != 0) {
      TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot extend the table %s (%d)", TableName().c_str(), converted);
      return -1;
    }
    TraceLog(TRACE_CORE, TRACE_INFO, "Table %s extended", TableName().c_str());
  }
  // No usage table yet (a new site or an older one), or one without the change marks: counted
  // once from the entries. One that is there but does not open is left as it is.
  const int usage = m_usage.Probe();
  if (usage < 0) return -1;
  if (usage == 0) {
    if (m_usage.Open() != 0) return -1;
    if (m_usage.FieldCountStored() >= MailBoxUsage::kFieldCount) return 0;
  }
  return RebuildUsage() == 0 && m_usage.Open() == 0 ? 0 : -1;
}

int MailBox::Create() {
  // A new entry table starts without usage: the old totals went with the old entries.
  DatabaseTransaction tx;
  if (!tx.Begun()) return -1;
  m_usage.DefaultPath();
  if (GenericDatabase::Create() != 0 || m_usage.DeleteTableFiles() != 0) {
    tx.Rollback();
    return -1;
  }
  return tx.Commit() == 0 ? 0 : -1;
}

int MailBox::DeleteTableFiles() {
  m_usage.DefaultPath();
  const int entries = GenericDatabase::DeleteTableFiles();
  const int usage = m_usage.DeleteTableFiles();
  return entries == 0 && usage == 0 ? 0 : -1;
}

int MailBox::RebuildUsage() {
  return GuardedChange(*this, [&] {
    if (m_usage.DeleteTableFiles() != 0 || m_usage.Create() != 0) return -1;
    MailBoxUsage::Changes totals;
    Cursor cursor(this);
    AutoRelate4set relation;
    relation.Init(cursor.get(), nullptr);
    const int rc = XbaseEngine::RelationReadNumbers(relation, {"USERID", "FILESIZE"}, [&](const int64_t* v) {
      MailBoxUsage::Change& total = totals[static_cast<int32_t>(v[0])];
      ++total.count;
      total.bytes += v[1];
    });
    if (rc < 0) throw GDatabaseException(rc);
    m_usage.Replace(totals);
    return 0;
  });
}

const DbFieldInfo* MailBox::FieldList() {
  static const DbFieldInfo fields[] = {
      {"MSGID1", 'N', 11, 0, 0},   {"MSGID2", 'N', 11, 0, 0},   {"MSGID3", 'N', 11, 0, 0},
      {"USERID", 'N', 11, 0, 0},   {"RECVTIME", 'N', 11, 0, 0}, {"FILESIZE", 'N', 11, 0, 0},
      {"FLAGS", 'N', 11, 0, 0},    {"EXTFLAGS", 'N', 11, 0, 0}, {"POP3SIZE", 'N', 11, 0, 0},
      {nullptr, 0, 0, 0, 0},
  };
  return fields;
}

// Entries are found by owner and by message; the engine keeps its own indexes of both, and one of
// owner and arrival that gives a mailbox's listing in order without a sort.
const char* const* MailBox::IndexedFields() {
  static const char* const fields[] = {"USERID", "MSGID1+MSGID2+MSGID3", "USERID+RECVTIME", nullptr};
  return fields;
}

void MailBox::DefaultNumber(int field, int32_t& value, int width) {
  if (field == cPOP3SIZE)
    value = kPOP3SizeNotCounted;
  else
    GenericDatabase::DefaultNumber(field, value, width);
}

int MailBox::AddEntry(int32_t userId, const MessageId& id, uint32_t fileSize, int32_t flags, int64_t pop3Size) {
  if (id.IsNull()) return 1;
  if (fileSize == 0) fileSize = static_cast<uint32_t>(id.FileSize());
  return GuardedChange(*this, [&] {
    Cursor cursor(this);
    if (cursor->AppendStart() != 0) CursorOpenFailed();
    cursor->SetLong(cMSGID1, Signed(id.MSGID1));
    cursor->SetLong(cMSGID2, Signed(id.MSGID2));
    cursor->SetLong(cMSGID3, Signed(id.MSGID3));
    cursor->SetLong(cUSERID, userId);
    cursor->SetLong(cRECVTIME, Signed(StoreTimeNow()));
    cursor->SetLong(cFILESIZE, Signed(fileSize));
    cursor->SetLong(cFLAGS, flags);
    cursor->SetLong(cEXTFLAGS, 0);
    cursor->SetLong(cPOP3SIZE, StoredPOP3Size(pop3Size));
    if (cursor->Append() != 0) CursorOpenFailed();
    m_usage.Apply({{userId, {1, Signed(fileSize)}}});
    return 0;
  });
}

int MailBox::HasEntry(int32_t userId, const MessageId& id) { return Exists(EntryFilter(userId, id).c_str()); }

int MailBox::DeleteEntry(int32_t userId, const MessageId& id) {
  const std::string filter = EntryFilter(userId, id);
  return GuardedChange(*this, [&] {
    Cursor cursor(this);
    AutoRelate4set relation;
    relation.Init(cursor.get(), filter.c_str());
    if (WalkResult(cursor->First(relation)) != 0) return 1;
    MailBoxUsage::Changes changes;
    Leaves(cursor.get(), changes);
    cursor->DeleteCurrent();
    m_usage.Apply(changes);
    return 0;
  });
}

int MailBox::DeleteEntries(const char* filter) {
  Cursor cursor(this);
  AutoRelate4set relation;
  relation.Init(cursor.get(), filter);
  MailBoxUsage::Changes changes;
  for (int rc = WalkResult(cursor->First(relation)); rc == 0; rc = WalkResult(cursor->Next(relation))) {
    Leaves(cursor.get(), changes);
    cursor->DeleteCurrent();
  }
  m_usage.Apply(changes);
  return 0;
}

int MailBox::DeleteByMessageId(const MessageId& id) {
  const std::string filter = MessageFilter(id);
  return GuardedChange(*this, [&] { return DeleteEntries(filter.c_str()); });
}

int MailBox::DeleteUserEntries(int32_t userId) {
  const std::string filter = UserFilter(userId);
  DatabaseTransaction tx;
  if (!tx.Begun()) return -1;
  if (Guarded([&] { return DeleteEntries(filter.c_str()); }) != 0) {
    tx.Rollback();
    return -1;
  }
  return tx.Commit() == 0 ? 0 : -1;
}

int MailBox::DeleteUser(int32_t userId, MainMsgBase* archive) {
  const std::string filter = UserFilter(userId);
  return GuardedChange(*this, [&] {
    Cursor cursor(this);
    AutoRelate4set relation;
    relation.Init(cursor.get(), filter.c_str());
    bool released = false;
    MailBoxUsage::Changes changes;
    for (int rc = WalkResult(cursor->First(relation)); rc == 0; rc = WalkResult(cursor->Next(relation))) {
      const int r = archive ? archive->ReleaseOne(IdAt(cursor.get())) : 1;
      if (r < 0) return -1;  // the whole removal is rolled back: no entry loses its reference
      if (r == 0) released = true;
      Leaves(cursor.get(), changes);
      cursor->DeleteCurrent();
    }
    m_usage.Apply(changes);
    return released ? 0 : 1;
  });
}

int MailBox::DeleteUsage(int32_t userId) {
  return GuardedChange(*this, [&] {
    m_usage.Remove(userId);
    return 0;
  });
}

int MailBox::ListUser(int32_t userId, POP3MsgList& listing) {
  const std::string filter = UserFilter(userId);
  AutoReadLock hold(*this);
  int rc = Guarded([&] {
    Cursor cursor(this);
    AutoRelate4set relation;
    relation.Init(cursor.get(), filter.c_str(), "RECVTIME");
    // One count and one read of the few numbers a listing needs, however large the mailbox.
    int32_t n = cursor->CountMatching(relation);
    listing.Allocate(static_cast<size_t>(n));
    size_t filled = 0;
    const int rc = XbaseEngine::RelationReadNumbers(
        relation, {"MSGID1", "MSGID2", "MSGID3", "FILESIZE", "FLAGS", "POP3SIZE"}, [&](const int64_t* v) {
          if (filled >= listing.Count()) return;
          POP3MsgItem& item = listing[filled++];
          item.id = MessageId(static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1]), static_cast<uint32_t>(v[2]));
          item.size = static_cast<uint32_t>(v[3]);
          item.flags = static_cast<uint32_t>(v[4]);
          item.pop3Size = v[5] >= 0 ? v[5] : -1;
        });
    if (rc < 0) throw GDatabaseException(rc);
    listing.Shorten(filled);
    return listing.Count() > 0 ? 0 : 1;
  });
  if (rc != 0) listing.Clear();
  return rc;
}

namespace {

// The numbers a listing reads of each entry, and the entry they make.
const std::vector<std::string> kListingFields = {"MSGID1", "MSGID2", "MSGID3", "FILESIZE", "FLAGS", "POP3SIZE", "RECVTIME"};

MailBoxEntry EntryOf(const int64_t* v) {
  MailBoxEntry entry;
  entry.id = MessageId(static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1]), static_cast<uint32_t>(v[2]));
  entry.fileSize = static_cast<uint32_t>(v[3]);
  entry.flags = static_cast<uint32_t>(v[4]);
  entry.pop3Size = v[5] >= 0 && v[5] <= INT32_MAX ? static_cast<int32_t>(v[5]) : MailBox::kPOP3SizeNotCounted;
  return entry;
}

}  // namespace

std::shared_ptr<MailBoxListing> MailBox::ReadListing(int32_t userId) {
  const std::string filter = UserFilter(userId);
  auto listing = std::make_shared<MailBoxListing>();
  Cursor cursor(this);
  AutoRelate4set relation;
  relation.Init(cursor.get(), filter.c_str(), "RECVTIME");
  const int rc = XbaseEngine::RelationReadNumbers(relation, kListingFields, [&](const int64_t* v) {
    listing->Append(EntryOf(v), static_cast<int32_t>(v[6]));
  });
  if (rc < 0) throw GDatabaseException(rc);
  return listing;
}

std::shared_ptr<MailBoxListing> MailBox::ExtendListing(int32_t userId, const MailBoxListing& kept, int32_t count) {
  if (kept.Count() == 0) return nullptr;
  // Arrivals come after every kept entry: a later arrival time, or the same one with a higher
  // record number. So the entries from the kept listing's last arrival time on are its last entries
  // of that time, then the new ones; anything else means the mailbox changed otherwise.
  sqlQueryClass q;
  q.Format("USERID=%ld .AND. RECVTIME>=%ld", userId, kept.LastArrival());
  auto listing = std::make_shared<MailBoxListing>(kept);
  size_t row = 0;
  bool same = true;
  Cursor cursor(this);
  AutoRelate4set relation;
  relation.Init(cursor.get(), q.Text(), "RECVTIME");
  const int rc = XbaseEngine::RelationReadNumbers(relation, kListingFields, [&](const int64_t* v) {
    const MailBoxEntry entry = EntryOf(v);
    if (row < kept.LastArrivalRun()) {
      if (!(entry.id == kept[kept.Count() - kept.LastArrivalRun() + row].id)) same = false;
    } else if (same) {
      listing->Append(entry, static_cast<int32_t>(v[6]));
    }
    ++row;
  });
  if (rc < 0) throw GDatabaseException(rc);
  // An arrival stamped earlier than the kept ones (the clock set back) is not among the rows read.
  if (!same || row < kept.LastArrivalRun() || listing->Count() != size_t(count)) return nullptr;
  return listing;
}

std::shared_ptr<const MailBoxListing> MailBox::FindKept(int32_t userId) {
  std::lock_guard<std::mutex> hold(m_keptLock);
  auto found = m_kept.find(userId);
  if (found == m_kept.end()) return nullptr;
  found->second.used = ++m_keptClock;
  return found->second.listing;
}

void MailBox::Keep(int32_t userId, std::shared_ptr<const MailBoxListing> listing) {
  std::lock_guard<std::mutex> hold(m_keptLock);
  Kept& slot = m_kept[userId];
  if (slot.listing) {
    // A listing of a later state than the one given stays.
    if (slot.listing->Mark().serial >= listing->Mark().serial && slot.listing->Mark().cut == listing->Mark().cut) return;
    m_keptEntries -= slot.listing->Count();
  }
  m_keptEntries += listing->Count();
  slot.listing = std::move(listing);
  slot.used = ++m_keptClock;
  while (m_keptEntries > kKeptEntriesLimit && m_kept.size() > 1) {
    auto oldest = m_kept.begin();
    for (auto it = m_kept.begin(); it != m_kept.end(); ++it)
      if (it->second.used < oldest->second.used) oldest = it;
    m_keptEntries -= oldest->second.listing->Count();
    m_kept.erase(oldest);
  }
}

void MailBox::Count(uint64_t ListingCounts::*which) {
  std::lock_guard<std::mutex> hold(m_keptLock);
  ++(m_counts.*which);
}

int MailBox::ReadMark(int32_t userId, MailBoxMark* mark) {
  *mark = MailBoxMark();
  AutoReadLock hold(*this);
  const int rc = Guarded([&] {
    m_usage.ReadMark(userId, mark);
    return 0;
  });
  if (rc != 0) *mark = MailBoxMark();
  return rc == 0 ? 0 : -1;
}

void MailBox::KeepWithout(int32_t userId, const MailBoxMark& before, const MailBoxMark& after,
                          const std::vector<MessageId>& deleted) {
  if (after.serial <= before.serial || deleted.empty()) return;
  std::shared_ptr<const MailBoxListing> kept = FindKept(userId);
  if (!kept || !kept->Shows(before)) return;
  std::shared_ptr<MailBoxListing> next = MailBoxListing::Without(*kept, deleted);
  if (!next || next->Count() != size_t(after.count)) return;
  next->SetMark(after);
  Keep(userId, next);
  Count(&ListingCounts::derived);
}

MailBox::ListingCounts MailBox::KeptListingCounts() {
  std::lock_guard<std::mutex> hold(m_keptLock);
  return m_counts;
}

int MailBox::KeptListing(int32_t userId, std::shared_ptr<const MailBoxListing>& listing) {
  listing.reset();
  std::shared_ptr<const MailBoxListing> kept = FindKept(userId);
  AutoReadLock hold(*this);
  const int rc = Guarded([&] {
    // Each read is consistent in itself; the mark read before and after the entries tells whether
    // a change of the account was committed between them. Another process can commit at any time,
    // so the reads are tried twice, then the entries are given without being kept.
    for (int attempt = 0;; ++attempt) {
      MailBoxMark before;
      m_usage.ReadMark(userId, &before);
      if (kept && kept->Shows(before)) {
        Count(&ListingCounts::same);
        listing = kept;
        break;
      }
      std::shared_ptr<MailBoxListing> next;
      if (kept && before.serial != 0 && before.cut == kept->Mark().cut && before.serial > kept->Mark().serial)
        next = ExtendListing(userId, *kept, before.count);
      if (next) {
        Count(&ListingCounts::extended);
      } else {
        next = ReadListing(userId);
        Count(&ListingCounts::read);
      }
      MailBoxMark after;
      m_usage.ReadMark(userId, &after);
      const bool steady = after.serial == before.serial && after.cut == before.cut;
      if (steady && before.serial != 0 && next->Count() == size_t(before.count)) {
        next->SetMark(before);
        Keep(userId, next);
      } else if (!steady && attempt == 0) {
        continue;
      }
      listing = std::move(next);
      break;
    }
    return listing->Count() > 0 ? 0 : 1;
  });
  if (rc < 0) listing.reset();
  return rc;
}

int64_t MailBox::UserUsage(int32_t userId, int32_t* count) {
  if (count) *count = 0;
  AutoReadLock hold(*this);
  int32_t n = 0;
  int64_t sum = 0;
  // One record of the usage table, however large the mailbox.
  if (Guarded([&] {
        m_usage.Read(userId, &n, &sum);
        return 0;
      }) != 0)
    return -1;
  if (count) *count = n;
  return sum;
}

int32_t MailBox::CountUser(int32_t userId) {
  int32_t n = 0;
  return UserUsage(userId, &n) < 0 ? -1 : n;
}

int MailBox::StorePOP3Sizes(const std::vector<std::pair<MessageId, int64_t>>& sizes) {
  if (sizes.empty()) return 1;
  return GuardedChange(*this, [&] {
    int32_t changed = 0;
    MailBoxUsage::Changes touched;
    for (const auto& [id, size] : sizes) {
      const int32_t stored = StoredPOP3Size(size);
      if (stored < 0) continue;
      // Every holder of the message gets the size: it is the file's, not the holder's.
      const std::string filter = MessageFilter(id) + " .AND. POP3SIZE<0";
      const int32_t n = RewriteMatching(*this, filter.c_str(), [&](DBFRecord* c) {
        c->SetLong(cPOP3SIZE, stored);
        touched[c->GetNumber(cUSERID)].rewritten = true;
      });
      if (n < 0) return -1;
      changed += n;
    }
    // The holders' kept listings show these entries without their sizes: they are read again.
    m_usage.Apply(touched);
    return changed > 0 ? 0 : 1;
  });
}

int MailBox::Expire(const char* filter, MainMsgBase* archive) {
  bool failed = false;
  int rc = GuardedChange(*this, [&] {
    Cursor cursor(this);
    AutoRelate4set relation;
    relation.Init(cursor.get(), filter, "MSGID1+MSGID2+MSGID3");
    int deleted = 0;
    MailBoxUsage::Changes changes;
    MessageId group;
    uint32_t groupSize = 0;
    auto releaseGroup = [&] {
      if (groupSize > 0 && archive && archive->Release(group, groupSize) < 0) failed = true;
      groupSize = 0;
    };
    for (int r = WalkResult(cursor->First(relation)); r == 0; r = WalkResult(cursor->Next(relation))) {
      MessageId id = IdAt(cursor.get());
      if (groupSize > 0 && !(id == group)) releaseGroup();
      group = id;
      ++groupSize;
      Leaves(cursor.get(), changes);
      cursor->DeleteCurrent();
      ++deleted;
    }
    releaseGroup();
    if (failed) return -1;  // no entry goes without its release
    m_usage.Apply(changes);
    return deleted > 0 ? 0 : 1;
  });
  if (failed) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Error delete message in box");
    return -1;
  }
  return rc;
}

int MailBox::ExpireUser(int32_t userId, uint32_t cutOff, MainMsgBase* archive) {
  sqlQueryClass q;
  q.Format("USERID=%ld .AND. RECVTIME<=%ld", userId, Signed(cutOff));
  return Expire(q.Text(), archive);
}

int MailBox::ExpireAll(uint32_t cutOff, MainMsgBase* archive) {
  sqlQueryClass q;
  q.Format("RECVTIME<=%ld", Signed(cutOff));
  return Expire(q.Text(), archive);
}
