// The message archive: records of the stored messages, their reference counts, scan states and the
// start-up check of the records against the message files.
#include "MainMsgBase.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "DeletionNotes.h"
#include "SiteFolders.h"
#include "StoreTime.h"
#include "TextUtil.h"
#include "TraceLog.h"
#include "sqlQueryClass.h"
#include "tier3/TableChange.h"

namespace {

// The columns in FieldList order, 0 for MSGID1 to 12 for ORIGINALIP.
enum Column { kId1, kId2, kId3, kRefCounter, kFromName, kFromHost, kSysFlag, kRecvTime, kFileSize, kHdrField,
              kSaslUser, kCheck, kOriginalIp };

// The top bit of HDRFIELD is cleared after a read and before an add.
constexpr int32_t kHdrTopBit = static_cast<int32_t>(0x80000000u);
constexpr char kIdFilter[] = "MSGID1=%ld .AND. MSGID2=%ld .AND. MSGID3=%ld";
// The same expression as the table's index, used as the walk order.
constexpr char kIdSumSort[] = "MSGID1+MSGID2+MSGID3";

// A null text, or one of only characters up to 0x20, gives null; any other text is copied whole,
// leading blanks included.
char* CopyText(const char* text) {
  if (!text) return nullptr;
  const char* p = text;
  while (*p && static_cast<unsigned char>(*p) <= 0x20) ++p;
  return *p ? strdup(text) : nullptr;
}

// The field takes ownership of text, which may be null.
void SetText(char*& field, char* text) {
  std::free(field);
  field = text;
}


}  // namespace

// ---- MainMsgItem -------------------------------------------------------------------------------

MainMsgItem::MainMsgItem() {
  // A new item counts one reference and the check letter 'A', whereas Init and Reset leave 0 and
  // null.
  Init();
  REFCOUNTER = 1;
  SetCheck('A');
}

MainMsgItem::~MainMsgItem() { FreeFields(); }

void MainMsgItem::Init() {
  MSGID1 = MSGID2 = MSGID3 = 0;
  REFCOUNTER = 0;
  FROMNAME = FROMHOST = SASLUSER = CHECK = nullptr;
  SYSFLAG = RECVTIME = FILESIZE = HDRFIELD = ORIGINALIP = 0;
  RecvSystemTime = SYSTEMTIME{};
}

void MainMsgItem::Reset() {
  FreeFields();
  Init();
}

// The receive time is also given as a SYSTEMTIME, cleared before the conversion.
void MainMsgItem::AfterRead() {
  HDRFIELD &= ~kHdrTopBit;
  RecvSystemTime = SYSTEMTIME{};
  StoreTimeToSystemTime(&RecvSystemTime, static_cast<StoreTime>(RECVTIME));
}

GenericDatabaseItem* MainMsgItem::NewItem() { return new MainMsgItem(); }

// Each column index has exactly one non-null entry in the two tables: i 4 gives the text FROMNAME,
// i 3 the number REFCOUNTER. An index outside 0 to 12 gives false.
bool MainMsgItem::DescribeField(int i, ItemFieldDesc& out) {
  void* numbers[] = {&MSGID1, &MSGID2, &MSGID3, &REFCOUNTER, nullptr, nullptr, &SYSFLAG,
                     &RECVTIME, &FILESIZE, &HDRFIELD, nullptr, nullptr, &ORIGINALIP};
  char** texts[] = {nullptr, nullptr, nullptr, nullptr, &FROMNAME, &FROMHOST, nullptr,
                    nullptr, nullptr, nullptr, &SASLUSER, &CHECK, nullptr};
  if (i < 0 || i >= 13) return false;
  if (numbers[i])
    out = {numbers[i], ItemNumber, true, true};
  else
    out = {texts[i], ItemText, true, true};
  return true;
}

// A letter of 0 leaves CHECK null.
void MainMsgItem::SetCheck(char letter) {
  char text[2] = {letter, 0};
  SetText(CHECK, letter ? strdup(text) : nullptr);
}

void MainMsgItem::SetSender(const char* local, const char* host) {
  SetText(FROMNAME, CopyText(local));
  SetText(FROMHOST, CopyText(host));
}

// The signed fields are read as unsigned words: a stored -1 is the word 4294967295; SetId casts
// them back.
MessageId MainMsgItem::Id() const {
  return MessageId(static_cast<uint32_t>(MSGID1), static_cast<uint32_t>(MSGID2), static_cast<uint32_t>(MSGID3));
}

void MainMsgItem::SetId(const MessageId& id) {
  MSGID1 = static_cast<int32_t>(id.MSGID1);
  MSGID2 = static_cast<int32_t>(id.MSGID2);
  MSGID3 = static_cast<int32_t>(id.MSGID3);
}

// ---- MainMsgBase -------------------------------------------------------------------------------

MainMsgBase::MainMsgBase() : GenericDatabase("M_MailArchive") {}

const DbFieldInfo* MainMsgBase::FieldList() {
  // Domains are kept whole (up to 253 characters, an address literal less); a local part is at most
  // 64 characters, as addresses are normalised.
  static const DbFieldInfo fields[] = {
      {"MSGID1", 'N', 11, 0, 0},     {"MSGID2", 'N', 11, 0, 0},   {"MSGID3", 'N', 11, 0, 0},
      {"REFCOUNTER", 'N', 11, 0, 0}, {"FROMNAME", 'C', kNameWidth, 0, 1}, {"FROMHOST", 'C', kHostWidth, 0, 1},
      {"SYSFLAG", 'N', 11, 0, 0},    {"RECVTIME", 'N', 11, 0, 0}, {"FILESIZE", 'N', 11, 0, 0},
      {"HDRFIELD", 'N', 11, 0, 0},   {"SASLUSER", 'C', kUserWidth, 0, 1}, {"CHECK", 'C', 1, 0, 1},
      {"ORIGINALIP", 'N', 11, 0, 0}, {nullptr, 0, 0, 0, 0},
  };
  return fields;
}

const char* const* MainMsgBase::IndexedFields() {
  // Message ids share MSGID1 (the second they were made in): lookups go by all three words.
  static const char* const fields[] = {"MSGID1+MSGID2+MSGID3", nullptr};
  return fields;
}

// The key matches on all three words, as a heap copy.
char* MainMsgBase::KeyQuery(GenericDatabaseItem* item) {
  auto* m = static_cast<MainMsgItem*>(item);
  sqlQueryClass q;
  return strdup(q.Format("MSGID3=%ld .AND. MSGID2=%ld .AND. MSGID1=%ld", m->MSGID3, m->MSGID2, m->MSGID1));
}

namespace {

// The id filter of a message, formatted with the words as signed numbers.
class IdFilter {
 public:
  // The query object is kept beside m_text, so it lives as long as the filter does.
  explicit IdFilter(const MessageId& id) {
    m_text = m_query.Format(kIdFilter, static_cast<int32_t>(id.MSGID1), static_cast<int32_t>(id.MSGID2),
                            static_cast<int32_t>(id.MSGID3));
  }
  operator const char*() const { return m_text; }

 private:
  sqlQueryClass m_query;
  const char* m_text;
};

MessageId RecordId(DBFRecord* cursor) {
  return MessageId(static_cast<uint32_t>(cursor->GetNumber(kId1)), static_cast<uint32_t>(cursor->GetNumber(kId2)),
                   static_cast<uint32_t>(cursor->GetNumber(kId3)));
}

}  // namespace

// Gives -1 for a null item, -100 when the message's file size is 0, -2 for a field too wide, and
// otherwise InsertUnlessPresent's result. The receive time and file size are set here, whatever
// the item held.
int MainMsgBase::AddMessage(MainMsgItem* item) {
  if (!item) return -1;
  const uint64_t size = item->Id().FileSize();
  if (size == 0) return -100;
  item->RECVTIME = static_cast<int32_t>(StoreTimeNow());
  item->FILESIZE = static_cast<int32_t>(size);
  item->HDRFIELD &= ~kHdrTopBit;
  if (OversizedField(item) >= 0) return -2;
  return RunTableChange(*this, [&] { return InsertUnlessPresent(item); });
}

// Unlike the other changes here, this deletion is not run through RunTableChange.
int MainMsgBase::DeleteByMessageId(const MessageId& id) { return DeleteMatching(IdFilter(id)); }

// Gives 1 when no record has the id, 0 after the count is raised by one, -1 on a failed write or a
// database error.
int MainMsgBase::AddRef(const MessageId& id) {
  return RunTableChange(*this, [&] {
    try {
      BorrowedCursor cursor(this, OpenHandle());
      if (!cursor) CursorOpenFailed();
      AutoRelate4set relation;
      relation.Init(cursor.get(), IdFilter(id));
      if (WalkResult(cursor->First(relation)) != 0) {
        TraceLog(TRACE_CORE, TRACE_ERROR, "Addref cannot find related record.");
        return 1;
      }
      if (cursor->LockForUpdate() != 0) CursorOpenFailed();
      cursor->SetLong(kRefCounter, cursor->GetNumber(kRefCounter) + 1);
      return cursor->Write() == 0 ? 0 : -1;
    } catch (const GDatabaseException& e) {
      ReportDbfError(e);
    }
    return -1;
  });
}

// A null id gives 0 without touching the table. A count above n is lowered by n: 3 with n 1
// becomes 2. A count of n or less, or of zero or below, deletes the record: 2 with n 2 is deleted.
int MainMsgBase::Release(const MessageId& id, uint32_t n) {
  if (id.IsNull()) return 0;
  return RunTableChange(*this, [&] {
    char text[32];
    try {
      BorrowedCursor cursor(this, OpenHandle());
      if (!cursor) CursorOpenFailed();
      AutoRelate4set relation;
      relation.Init(cursor.get(), IdFilter(id));
      if (WalkResult(cursor->First(relation)) != 0) {
        TraceLog(TRACE_CORE, TRACE_ERROR, "Find no message to delete <%s>", id.Format(text));
        return 1;
      }
      const int32_t count = cursor->GetNumber(kRefCounter);
      if (count == 0) TraceLog(TRACE_CORE, TRACE_FATAL, "<%s> counts zero", id.Format(text));
      if (count > 0 && static_cast<uint32_t>(count) > n) {
        if (cursor->LockForUpdate() != 0) CursorOpenFailed();
        cursor->SetLong(kRefCounter, static_cast<int32_t>(static_cast<uint32_t>(count) - n));
        return cursor->Write() == 0 ? 0 : -1;
      }
      cursor->DeleteCurrent();
    } catch (const GDatabaseException& e) {
      ReportDbfError(e);
      return -1;
    }
    // The deletion is noted with it, so that a file left by a process killed after the commit is
    // known to be this deleted message's.
    if (m_deletionNotes && m_deletionNotes->Note(id) != 0) return -1;
    // The file goes when the deletion of its record is committed, so a rolled-back release never
    // leaves a record without its file.
    id.DeleteFileAfterCommit();
    return 0;
  });
}

// Gives 1 when no record has the session's id, 0 with the session filled, -1 on a database error
// with the sender and SASL user cleared.
int MainMsgBase::LoadSessionInfo(MailSession& session) {
  session.sender.Clear();
  session.saslUser.clear();
  try {
    BorrowedCursor cursor(this, OpenHandle());
    if (!cursor) CursorOpenFailed();
    AutoRelate4set relation;
    relation.Init(cursor.get(), IdFilter(session.id));
    if (WalkResult(cursor->First(relation)) != 0) {
      char text[32];
      TraceLog(TRACE_CORE, TRACE_FATAL, "Cannot load info of message <%s>", session.id.Format(text));
      return 1;
    }
    std::string local, host;
    cursor->GetStdString(kFromName, local);
    cursor->GetStdString(kFromHost, host);
    const uint32_t sysFlag = static_cast<uint32_t>(cursor->GetNumber(kSysFlag));
    // Bit 0 of SYSFLAG sets noticeWanted and bit 1 sysFlagBit1; the top bit of the header fields
    // is masked off.
    session.noticeWanted = (sysFlag & 0x1) != 0;
    session.sysFlagBit1 = (sysFlag & 0x2) != 0;
    session.receiveTime = static_cast<StoreTime>(cursor->GetNumber(kRecvTime));
    session.headerFields = static_cast<uint32_t>(cursor->GetNumber(kHdrField)) & ~0x80000000u;
    session.fileSize = static_cast<uint32_t>(cursor->GetNumber(kFileSize));
    cursor->GetStdString(kSaslUser, session.saslUser);
    session.sender.Set(local.c_str(), host.c_str());
    return 0;
  } catch (const GDatabaseException& e) {
    ReportDbfError(e);
  }
  session.sender.Clear();
  session.saslUser.clear();
  return -1;
}

// Every 'E' becomes 'C' and every 'D' becomes 'B'; gives 1 when no record had either letter.
int MainMsgBase::ResetScanStates() {
  return RunTableChange(*this, [&] {
    const int32_t changed = RewriteMatching(*this, "CHECK=\"D\" .OR. CHECK=\"E\"", [](DBFRecord* c) {
      char* check = c->GetText(kCheck);
      const char text[2] = {check && check[0] == 'E' ? 'C' : 'B', 0};
      std::free(check);
      c->SetText(kCheck, text);
    });
    if (changed < 0) return -1;
    return changed > 0 ? 0 : 1;
  });
}

// The first record with the letter in id-sum order is copied into item and, when newLetter is not
// 0, given that letter; a newLetter of 0 only reads. Gives 1 when no record has the letter.
int MainMsgBase::TakeByCheck(char letter, char newLetter, MainMsgItem* item) {
  return RunTableChange(*this, [&] {
    try {
      BorrowedCursor cursor(this, OpenHandle());
      if (!cursor) CursorOpenFailed();
      const char want[2] = {letter, 0};
      sqlQueryClass q;
      AutoRelate4set relation;
      relation.Init(cursor.get(), q.Format("CHECK=%s", want), kIdSumSort);
      if (WalkResult(cursor->First(relation)) != 0) return 1;
      if (item) RecordToItem(cursor.get(), item);
      if (newLetter) {
        if (cursor->LockForUpdate() != 0) CursorOpenFailed();
        const char text[2] = {newLetter, 0};
        cursor->SetText(kCheck, text);
        if (cursor->Write() != 0) return -1;
        if (item) item->SetCheck(newLetter);
      }
      return 0;
    } catch (const GDatabaseException& e) {
      ReportDbfError(e);
    }
    return -1;
  });
}

// A nonzero FILESIZE in the item is written with the letter; 0 leaves the stored size.
int MainMsgBase::SetCheck(char letter, MainMsgItem* item) {
  if (!item) return -1;
  return RunTableChange(*this, [&] {
    try {
      BorrowedCursor cursor(this, OpenHandle());
      if (!cursor) CursorOpenFailed();
      AutoRelate4set relation;
      relation.Init(cursor.get(), IdFilter(item->Id()));
      if (WalkResult(cursor->First(relation)) != 0) return 1;
      if (cursor->LockForUpdate() != 0) CursorOpenFailed();
      const char text[2] = {letter, 0};
      cursor->SetText(kCheck, text);
      if (item->FILESIZE != 0) cursor->SetLong(kFileSize, item->FILESIZE);
      return cursor->Write() == 0 ? 0 : -1;
    } catch (const GDatabaseException& e) {
      ReportDbfError(e);
    }
    return -1;
  });
}

namespace {

// What the start-up check sees of a message's file: there with its bytes, not there (or empty), or
// not seen at all (why in *error: the folder or the file cannot be looked at).
enum class FileSeen { kThere, kMissing, kUnseen };

// A stat failure of ENOENT or a size of 0 count as missing; any other stat failure, a path that
// cannot be built (ENOMEM) or a path that is not a regular file (EISDIR) count as unseen.
FileSeen LookAtFile(const MessageId& id, int* error) {
  HeapText path(id.FilePath());
  if (!path) {
    *error = ENOMEM;
    return FileSeen::kUnseen;
  }
  struct stat st {};
  if (::stat(path.get(), &st) != 0) {
    *error = errno;
    return errno == ENOENT ? FileSeen::kMissing : FileSeen::kUnseen;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = EISDIR;
    return FileSeen::kUnseen;
  }
  return st.st_size == 0 ? FileSeen::kMissing : FileSeen::kThere;
}

// gMissing holds the ids found missing by the last CheckConsistency and is read by
// FileMissingAtStart, each under gMissingLock.
std::mutex gMissingLock;
std::set<std::tuple<uint32_t, uint32_t, uint32_t>> gMissing;

}  // namespace

// True only for ids the last completed check found missing; before any check the set is empty.
bool MainMsgBase::FileMissingAtStart(const MessageId& id) {
  std::lock_guard<std::mutex> hold(gMissingLock);
  return gMissing.count({id.MSGID1, id.MSGID2, id.MSGID3}) > 0;
}

// Walks every record with a nonzero MSGID1 in id-sum order and deletes none. Gives 0 when a record
// was walked, 1 when none, -1 on a database error, which leaves the missing set of the last check
// as it was.
int MainMsgBase::CheckConsistency() {
  int walked = 0, unseen = 0, firstError = 0;
  std::vector<MessageId> missing;
  std::string firstUnseen;
  try {
    BorrowedCursor cursor(this, OpenHandle());
    if (!cursor) CursorOpenFailed();
    AutoRelate4set relation;
    relation.Init(cursor.get(), "MSGID1<>0", kIdSumSort);
    int rc;
    for (rc = cursor->First(relation); rc == 0; rc = cursor->Next(relation)) {
      ++walked;
      const MessageId id = RecordId(cursor.get());
      char* check = cursor->GetText(kCheck);
      char text[32];
      TraceLog(TRACE_CORE, TRACE_DETAIL, "Check <%s> %d %c", id.Format(text), cursor->GetNumber(kRefCounter),
               check ? check[0] : ' ');
      std::free(check);
      int error = 0;
      switch (LookAtFile(id, &error)) {
        case FileSeen::kThere: break;
        case FileSeen::kMissing: missing.push_back(id); break;
        case FileSeen::kUnseen:
          // Only the first unseen file's id and error are kept for the warning; the rest are
          // counted.
          if (unseen++ == 0) {
            firstUnseen = id.Format(text);
            firstError = error;
          }
          break;
      }
    }
    WalkResult(rc);
  } catch (const GDatabaseException& e) {
    ReportDbfError(e);
    return -1;
  }
  {
    std::lock_guard<std::mutex> hold(gMissingLock);
    // The set is replaced whole, so an id whose file has come back drops out.
    gMissing.clear();
    for (const MessageId& id : missing) gMissing.insert({id.MSGID1, id.MSGID2, id.MSGID3});
  }
  // A file that cannot be looked at is not a file that is gone: its records stay.
  if (unseen > 0)
    TraceAndWarn(TRACE_ERROR, "The message files of " + std::to_string(unseen) +
                                  " archive records cannot be looked at in " + SpoolFolder +
                                  " (the first, B" + firstUnseen + ".EML: " + std::strerror(firstError) +
                                  "): their records are kept");
  // A file that is not there is not known to be lost: a copy or restore of the folder may not have
  // brought it yet, a disk may not be mounted. Only the site's own committed deletion says a message
  // is gone (DeletionNotes), and then no record names it: every record stays, and is said.
  if (!missing.empty()) {
    std::string named;
    char text[32];
    // At most three files are named: with five missing, three names and ", ..." are given.
    for (size_t i = 0; i < missing.size() && i < 3; ++i)
      named += std::string(i ? ", " : "") + "B" + missing[i].Format(text) + ".EML";
    if (missing.size() > 3) named += ", ...";
    TraceAndWarn(TRACE_ERROR,
                 std::to_string(missing.size()) + " archive record" + (missing.size() == 1 ? " names a" : "s name") +
                     " message file" + (missing.size() == 1 ? "" : "s") + " that " +
                     (missing.size() == 1 ? "is" : "are") + " not in " + SpoolFolder + " (or empty: " + named +
                     "): the records, their mailbox entries and jobs are kept, and the messages are used again "
                     "once their files are back (if the folder is being copied or restored, or lies on a disk "
                     "that is not mounted, let it finish)");
    // Every missing id is still logged, one line each.
    for (const MessageId& id : missing) TraceLog(TRACE_CORE, TRACE_DETAIL, "Missing <%s>", id.Format(text));
  }
  return walked > 0 ? 0 : 1;
}
