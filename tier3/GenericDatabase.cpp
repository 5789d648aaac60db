// The table framework: cursor pool with deferred flush and pack, queries by filter expression,
// items stored and loaded through key expressions, creation, maintenance open and restructure.
#include "GenericDatabase.h"

#include <strings.h>
#include <time.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "SiteDatabaseCheck.h"
#include "SiteRecord.h"
#include "TraceLog.h"

namespace xb = XbaseEngine;

namespace {

// Guards gTableFolder, which every table shares.
std::mutex gFolderLock;
// SetTableFolder keeps this ending in '/'.
std::string gTableFolder = "./";

// Frees a heap text (a query) on every way out.
struct HeapText {
  char* p = nullptr;
  ~HeapText() { std::free(p); }
};

}  // namespace

// Passes 0 (a record) and positive codes (the end of a walk) through; a negative kit code is
// checked and thrown, carrying rc.
int WalkResult(int rc) {
  if (rc < 0) {
    CheckDatabaseError();
    throw GDatabaseException(rc);
  }
  return rc;
}

// Throws with -1 for cursor failures that carry no code of their own.
void CursorOpenFailed() {
  CheckDatabaseError();
  throw GDatabaseException(-1);
}

// Returns the cursor to its table's pool, where the last one back flushes and may pack.
BorrowedCursor::~BorrowedCursor() { m_table->ReleaseHandle(m_cursor); }

// ---- AutoRelate4set ----------------------------------------------------------------------------

xb::Relation* AutoRelate4set::Init(DBFRecord* cursor, const char* filter, const char* sort) {
  // Any earlier relation is freed first, so one object can be aimed again; each failure throws
  // code 10 and leaves no relation.
  Free();
  if (!cursor || !cursor->Handle()) throw GDatabaseException(10);
  m_relation = xb::RelationCreate(cursor->Handle());
  if (!m_relation) throw GDatabaseException(10);
  if (xb::RelationSetQuery(m_relation, filter, sort) != 0) {
    TraceLog(TRACE_CORE, TRACE_DETAIL, "Query refused: %s", xb::RelationError(m_relation));
    Free();
    throw GDatabaseException(10);
  }
  return m_relation;
}

void AutoRelate4set::Free() {
  if (m_relation) xb::RelationFree(m_relation);
  m_relation = nullptr;
}

// ---- construction, folder, pool ----------------------------------------------------------------

GenericDatabase::GenericDatabase(const char* tableName) : m_tableName(tableName ? tableName : "") {
  // The path is built from the folder now; DefaultPath runs again in Create, Open and Probe, so a
  // folder set later is used from then on.
  DefaultPath();
  m_lastPackTick = GenericDatabase::TickCount();
}

GenericDatabase::~GenericDatabase() = default;

void GenericDatabase::SetTableFolder(const char* folder) {
  std::lock_guard<std::mutex> lock(gFolderLock);
  // A null or empty folder gives "./", and a missing '/' is added, so "data" becomes "data/".
  gTableFolder = folder && *folder ? folder : "./";
  if (gTableFolder.back() != '/') gTableFolder += '/';
}

std::string GenericDatabase::TableFolder() {
  std::lock_guard<std::mutex> lock(gFolderLock);
  return gTableFolder;
}

void GenericDatabase::DefaultPath() {
  // The folder is read before m_poolLock is taken, so gFolderLock and m_poolLock are never held
  // together.
  std::string path = TableFolder() + m_tableName;
  m_poolLock.Lock();
  m_tablePath = std::move(path);
  m_poolLock.Unlock();
}

std::string GenericDatabase::TablePath() const {
  m_poolLock.Lock();
  std::string p = m_tablePath;
  m_poolLock.Unlock();
  return p;
}

uint32_t GenericDatabase::TickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Monotonic milliseconds cut to 32 bits: the count wraps about every 49.7 days, and the unsigned
  // subtraction in ReleaseHandle still gives the right gap across one wrap.
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

void GenericDatabase::RestartPackClock() {
  uint32_t now = TickCount();
  m_poolLock.Lock();
  m_lastPackTick = now;
  m_poolLock.Unlock();
}

void GenericDatabase::SetPackThreshold(int32_t n) {
  // A zero or negative threshold is ignored and the old one kept.
  if (n <= 0) return;
  m_poolLock.Lock();
  m_packThreshold = n;
  m_poolLock.Unlock();
}

void GenericDatabase::SetMinimumPackInterval(uint32_t ms) {
  m_poolLock.Lock();
  m_minPackInterval = ms;
  m_poolLock.Unlock();
}

int32_t GenericDatabase::OpenCursors() const { return PoolValue(m_openCursors); }

int32_t GenericDatabase::Deletions() const { return PoolValue(m_deletions); }

bool GenericDatabase::NeedsPack() const { return PoolValue(m_needsPack); }

int32_t GenericDatabase::PackThreshold() const { return PoolValue(m_packThreshold); }

// The cursor is made but not opened, yet counted as open, so each NewHandle must be matched by one
// ReleaseHandle.
DBFRecord* GenericDatabase::NewHandle() {
  auto* cursor = new DBFRecord(TablePath().c_str());
  m_poolLock.Lock();
  ++m_openCursors;
  m_poolLock.Unlock();
  return cursor;
}

DBFRecord* GenericDatabase::OpenHandle() {
  DBFRecord* cursor = NewHandle();
  if (cursor->Open(CurrentDatabaseContext()) != 0) {
    // A cursor that fails to open is still released, which keeps the open count balanced.
    ReleaseHandle(cursor);
    return nullptr;
  }
  return cursor;
}

// Deletes the cursor on return; when the last open cursor comes back it flushes writes and packs
// once more than the threshold of deleting cursors were released and the minimum interval has
// passed.
void GenericDatabase::ReleaseHandle(DBFRecord* cursor) {
  if (!cursor) return;
  std::unique_ptr<DBFRecord> owned(cursor);
  // The path is read before locking, since TablePath takes m_poolLock itself.
  const std::string path = TablePath();
  m_poolLock.Lock();
  try {
    // Each cursor that deleted counts once, however many records it deleted.
    if (cursor->DeleteCounter() != 0) {
      ++m_deletions;
      m_needsPack = true;
    }
    // The count never goes below zero.
    if (m_openCursors > 0) --m_openCursors;
    if (m_openCursors == 0) {
      if (cursor->WasWritten() && cursor->Handle()) xb::FlushTable(cursor->Handle());
      if (m_needsPack && m_deletions > m_packThreshold) {
        uint32_t now = TickCount();
        // With threshold 100 and interval 60000, a 101st deletion 30 s after the last pack skips
        // packing and cuts the count to 67, so the next try needs more deletions.
        if (now - m_lastPackTick >= m_minPackInterval) {
          m_lastPackTick = now;
          if (cursor->Handle()) {
            if (xb::PackTable(cursor->Handle()) < 0)
              TraceLog(TRACE_CORE, TRACE_ERROR, "\"%s\" Packing error", path.c_str());
            if (xb::CompressMemo(cursor->Handle()) != 0)
              TraceLog(TRACE_CORE, TRACE_ERROR, "\"%s\" Packing memo error", path.c_str());
          }
          m_deletions = 0;
          m_needsPack = false;
        } else {
          m_deletions = m_deletions * 2 / 3;
        }
      }
      // OnWriteIdle is called with the pool lock released, so it can use the table's pool itself.
      if (!m_needsPack && cursor->WasWritten()) {
        m_poolLock.Unlock();
        OnWriteIdle();
        m_poolLock.Lock();
      }
    }
  } catch (...) {
    // After any exception the counts are dropped, so a failing pack is not tried at every release.
    TraceLog(TRACE_CORE, TRACE_FATAL, "\"%s\" Packing fatal error", path.c_str());
    m_deletions = 0;
    m_needsPack = false;
  }
  m_poolLock.Unlock();
  // The cursor closes after the lock is given up; the unique_ptr deletes it at return.
  cursor->Close();
}

// ---- table files -------------------------------------------------------------------------------

int GenericDatabase::Create() {
  // Makes the table with FieldList and TagList, reopens it in create mode to add its indexes and
  // records its field count; failures are reported and give -1, and the handle is released on
  // every path.
  DefaultPath();
  DBFRecord* cursor = NewHandle();
  int result = 0;
  try {
    DatabaseContext* ctx = CurrentDatabaseContext();
    // A leftover code from an earlier call is cleared so it is not taken for this one's.
    xb::ErrorCode(ctx->kit) = 0;
    // Creating a table is the one step that may make the database file itself.
    xb::SetOption(ctx->kit, xb::Option::CreateDatabase, 1);
    xb::Table* table = xb::CreateTable(ctx->kit, cursor->Path().c_str(), FieldList(), TagList());
    // The option is turned off right away, so later opens never make the database file.
    xb::SetOption(ctx->kit, xb::Option::CreateDatabase, 0);
    if (!table) {
      CheckDatabaseError();
      throw GDatabaseException(-1);
    }
    xb::CloseTable(table);
    if (cursor->Open(ctx, xb::OpenMode::Create) != 0) CursorOpenFailed();
    EnsureIndexes(cursor);
    m_fieldCount = static_cast<int16_t>(cursor->FieldCount());
  } catch (const GDatabaseException& e) {
    ReportDbfError(e);
    result = -1;
  } catch (...) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Unexpected exception on table %s", m_tableName.c_str());
    result = -1;
  }
  ReleaseHandle(cursor);
  return result;
}

// Both lists end at a null entry; each field index and sort index is made sure of, with a database
// error check after each.
void GenericDatabase::EnsureIndexes(DBFRecord* cursor) {
  const char* const* fields = IndexedFields();
  for (; fields && *fields; ++fields) {
    xb::EnsureIndex(cursor->Handle(), *fields);
    CheckDatabaseError();
  }
  for (const SortIndex* index = SortIndexes(); index && index->field; ++index) {
    xb::EnsureSortIndex(cursor->Handle(), index->field, index->sort);
    CheckDatabaseError();
  }
}

// Opens for maintenance, packs the table and its memo, then makes sure of the indexes; pack errors
// are only traced and do not fail the open.
int GenericDatabase::Open() {
  DefaultPath();
  DBFRecord* cursor = NewHandle();
  int result = 0;
  try {
    if (cursor->Open(CurrentDatabaseContext(), xb::OpenMode::Maintenance) != 0) {
      result = -1;
    } else {
      const std::string path = cursor->Path();
      if (xb::PackTable(cursor->Handle()) < 0) TraceLog(TRACE_CORE, TRACE_ERROR, "%s Pack Error", path.c_str());
      if (xb::CompressMemo(cursor->Handle()) != 0)
        TraceLog(TRACE_CORE, TRACE_ERROR, "%s Pack memo Error", path.c_str());
      EnsureIndexes(cursor);
      m_fieldCount = static_cast<int16_t>(cursor->FieldCount());
    }
  } catch (const GDatabaseException& e) {
    ReportDbfError(e);
    result = -1;
  } catch (...) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Unexpected exception on table %s", m_tableName.c_str());
    result = -1;
  }
  ReleaseHandle(cursor);
  return result;
}

std::string GenericDatabase::RestoreAdvice(const std::string& databaseFile) {
  return ": restore the file from its backup, and remove " + databaseFile + "-wal and " + databaseFile +
         "-shm beside it (a write-ahead log of the file it replaces would be laid over it)";
}

int GenericDatabase::OpenFailed(const std::string& what, const std::string& reason, bool restore,
                                int kitCode) {
  // A trouble of the database file itself, as DatabaseFileTrouble judges it for kitCode, replaces
  // the table message.
  const std::string file = xb::DatabaseFileFor(TablePath());
  if (std::string trouble = DatabaseFileTrouble(file, kitCode); !trouble.empty())
    return SetOpenFailure(std::move(trouble));
  // For example "Table T of database file F cannot be opened (reason)", with the restore advice
  // added when restore is set; the result is always -1.
  return SetOpenFailure("Table " + m_tableName + " of database file " + file + " " + what + " (" +
                        (reason.empty() ? std::string("see the trace log") : reason) + ")" +
                        (restore ? RestoreAdvice(file) : ""));
}

int GenericDatabase::SetOpenFailure(std::string text) {
  m_openFailure = std::move(text);
  TraceLog(TRACE_CORE, TRACE_ERROR, "%s", m_openFailure.c_str());
  return -1;
}

namespace {
// The table kit's reason for the last failure on the thread's context, when it gave one.
std::string KitReason(DatabaseContext* ctx) {
  // Only a negative code counts as a failure; zero or positive gives an empty reason.
  return xb::ErrorCode(ctx->kit) < 0 ? std::string(xb::LastMessage(ctx->kit)) : std::string();
}

std::string DescribeField(const std::string& name, char type, int width) {
  // For example "USER", 'C', 40 gives "USER C 40"; a zero type prints '?'.
  return name + " " + std::string(1, type ? type : '?') + " " + std::to_string(width);
}
}  // namespace

std::vector<GenericDatabase::StoredField> GenericDatabase::StoredFields(const DBFRecord& cursor) {
  std::vector<StoredField> fields;
  for (int i = 0; i < cursor.FieldCount(); ++i)
    fields.push_back({cursor.FieldName(i), cursor.FieldType(i), cursor.FieldWidth(i)});
  return fields;
}

// Compares position by position with FieldList, names ignoring case, and describes the first
// mismatch; an equal layout gives an empty string. Stored 3 fields against the program's 4 gives
// "lacks the program's field 4".
std::string GenericDatabase::LayoutDifference(const std::vector<StoredField>& stored) {
  const DbFieldInfo* program = FieldList();
  size_t count = 0;
  while (program && program[count].name) ++count;
  for (size_t i = 0; i < std::max(count, stored.size()); ++i) {
    if (i >= stored.size())
      return "its fields are not the program's: it lacks the program's field " + std::to_string(i + 1) +
             ", " + DescribeField(program[i].name, program[i].type, program[i].width);
    const StoredField& f = stored[i];
    if (i >= count)
      return "its fields are not the program's: its field " + std::to_string(i + 1) + ", " +
             DescribeField(f.name, f.type, f.width) + ", is not one of the program's " +
             std::to_string(count);
    if (strcasecmp(f.name.c_str(), program[i].name) != 0 || f.type != program[i].type ||
        f.width != program[i].width)
      return "its fields are not the program's: its field " + std::to_string(i + 1) + " is " +
             DescribeField(f.name, f.type, f.width) + " where the program has " +
             DescribeField(program[i].name, program[i].type, program[i].width);
  }
  return std::string();
}

// True only when the stored fields are a prefix of the program's with the same names and types and
// no larger widths, and either fewer fields or some narrower width; for example stored USER C 20
// against USER C 40. An equal layout is not older.
bool GenericDatabase::IsOlderLayout(const std::vector<StoredField>& stored) {
  const DbFieldInfo* program = FieldList();
  size_t count = 0;
  while (program && program[count].name) ++count;
  if (stored.empty() || stored.size() > count) return false;
  bool older = stored.size() < count;
  for (size_t i = 0; i < stored.size(); ++i) {
    const StoredField& f = stored[i];
    if (strcasecmp(f.name.c_str(), program[i].name) != 0 || f.type != program[i].type ||
        f.width > program[i].width)
      return false;
    if (f.width < program[i].width) older = true;
  }
  return older;
}

// Gives 0 when the table opens with the program's layout, or an older one ConvertsLayout accepts;
// 1 when the table is absent; -1 with the failure text set otherwise.
int GenericDatabase::Probe() {
  DefaultPath();
  m_openFailure.clear();
  DatabaseContext* ctx = CurrentDatabaseContext();
  const std::string path = TablePath();
  {
    // The cursor is scoped so it is closed before the kit is asked about the table below.
    DBFRecord cursor(path.c_str());
    if (cursor.Open(ctx) == 0) {
      const std::vector<StoredField> stored = StoredFields(cursor);
      const std::string difference = LayoutDifference(stored);
      if (difference.empty() || (IsOlderLayout(stored) && ConvertsLayout(stored))) return 0;
      return OpenFailed("exists but cannot be opened", difference, true);
    }
  }
  // The code and reason of the failed open are kept before the reset, since TableExists may set
  // its own.
  const int code = xb::ErrorCode(ctx->kit);
  const std::string reason = KitReason(ctx);
  xb::ErrorCode(ctx->kit) = 0;
  // Held by another program, or in a place that cannot be written: asking again would say no more.
  if (std::string trouble = DatabaseFileTrouble(xb::DatabaseFileFor(path), code); !trouble.empty())
    return SetOpenFailure(std::move(trouble));
  const int exists = xb::TableExists(ctx->kit, path.c_str());
  // A TableExists result of 0 is the only way to get 1.
  if (exists == 0) return 1;
  if (exists < 0) return OpenFailed("cannot be read", KitReason(ctx), true, xb::ErrorCode(ctx->kit));
  return OpenFailed("exists but cannot be opened", reason, true, code);
}

int GenericDatabase::ProbeWith(GenericDatabase& part) {
  const int own = GenericDatabase::Probe();
  // When this table is fine but the part fails, the part's failure text becomes this one's; a part
  // result of 1, an absent table, is no failure.
  if (own != 0 || part.Probe() >= 0) return own;
  m_openFailure = part.OpenFailure();
  return -1;
}

int GenericDatabase::CheckOpenLayout() {
  // Checks what Open left, with a fresh cursor: any layout difference from the program's fails.
  DBFRecord cursor(TablePath().c_str());
  DatabaseContext* ctx = CurrentDatabaseContext();
  if (cursor.Open(ctx) != 0)
    return OpenFailed("cannot be opened", KitReason(ctx), false, xb::ErrorCode(ctx->kit));
  const std::string difference = LayoutDifference(StoredFields(cursor));
  return difference.empty() ? 0 : OpenFailed("cannot be opened", difference, true);
}

// For a recorded table asks SiteRecord whether it was made: a result of 1 reports nothing, a
// negative one gives why; otherwise the recorded field count is passed out, and a missing table
// (state 1) gets the text of TableGone. A negative state or an unrecorded table gives nothing.
std::string GenericDatabase::MadeTableTrouble(int state, int* recordedFields) {
  if (recordedFields) *recordedFields = 0;
  if (!IsRecorded() || state < 0) return std::string();
  int fields = 0;
  std::string why;
  const int recorded = SiteRecord::TableMade(m_tableName, &fields, &why);
  const std::string file = xb::DatabaseFileFor(TablePath());
  if (recorded < 0) return "Table " + m_tableName + " of database file " + file + " cannot be opened: " + why;
  if (recorded == 1) return std::string();
  if (recordedFields) *recordedFields = fields;
  return state == 1 ? SiteRecord::TableGone(m_tableName, file) : std::string();
}

// Probes, refuses a recorded table that is gone, makes an absent one when make is set, opens it,
// rechecks its layout, then records its field count when that changed.
int GenericDatabase::OpenOrCreate(bool make) {
  m_madeAtOpen = false;
  const int state = Probe();
  if (state < 0) return -1;
  // A table the site made and recorded that is not there now was lost: never made anew.
  int recordedFields = 0;
  if (std::string lost = MadeTableTrouble(state, &recordedFields); !lost.empty())
    return SetOpenFailure(std::move(lost));
  DatabaseContext* ctx = CurrentDatabaseContext();
  // State 1 means Probe found no table.
  if (state == 1) {
    if (!make) return OpenFailed("does not exist", "it is not made here", false);
    xb::ErrorCode(ctx->kit) = 0;
    if (Create() != 0) return OpenFailed("cannot be made", KitReason(ctx), false, xb::ErrorCode(ctx->kit));
    m_madeAtOpen = true;
  }
  xb::ErrorCode(ctx->kit) = 0;
  if (Open() != 0) return OpenFailed("cannot be opened", KitReason(ctx), false, xb::ErrorCode(ctx->kit));
  // An older layout is converted by Open: what is open now has the program's fields.
  if (CheckOpenLayout() != 0) return -1;
  // Recorded as made, with the fields it has now (a database made before the record is recorded
  // whole at its first open). A program that makes nothing records nothing either.
  if (!make || !IsRecorded() || recordedFields == m_fieldCount) return 0;
  if (SiteRecord::RecordTable(m_tableName, m_fieldCount) != 0)
    return OpenFailed("cannot be recorded as made", KitReason(ctx), false, xb::ErrorCode(ctx->kit));
  return 0;
}

// A read-only context with a busy wait of kWaitMs is made current for the life of the scope; the
// destructor resets the switch before freeing the context.
ReadingDatabaseScope::ReadingDatabaseScope() : m_context(NewDatabaseContext()) {
  xb::SetOption(m_context->kit, xb::Option::ReadOnly, 1);
  xb::SetOption(m_context->kit, xb::Option::BusyTimeoutMs, kWaitMs);
  m_switch = std::make_unique<DatabaseContextSwitch>(m_context);
}

ReadingDatabaseScope::~ReadingDatabaseScope() {
  m_switch.reset();
  FreeDatabaseContext(m_context);
}

// Probes under a read-only context, so nothing is changed; absent tables (1) pass, and the first
// failure stops the loop with its text in why.
int GenericDatabase::ProbeTables(const std::vector<GenericDatabase*>& tables, std::string* why) {
  ReadingDatabaseScope reading;
  for (GenericDatabase* table : tables)
    if (table->Probe() < 0) {
      if (why) *why = table->OpenFailure();
      return -1;
    }
  return 0;
}

namespace {
// OpenOrCreateTables calls running on this thread (a table's open may open a list of its own).
thread_local int tOpeningTables = 0;
}  // namespace

// Probes all first, then opens each in order; only the outermost call on a thread turns the
// journal option off during the opens and, when all opened and no transaction is running, puts the
// database file into write-ahead-log mode.
int GenericDatabase::OpenOrCreateTables(const std::vector<GenericDatabase*>& tables, std::string* why,
                                        bool make) {
  if (ProbeTables(tables, why) != 0) return -1;
  xb::Context* kit = CurrentDatabaseContext()->kit;
  // A connection made now leaves the journal mode as it is until every table of the outermost list
  // is open.
  const bool outermost = tOpeningTables++ == 0;
  if (outermost) xb::SetOption(kit, xb::Option::WriteAheadLog, 0);
  int result = 0;
  for (GenericDatabase* table : tables)
    if (table->OpenOrCreate(make) != 0) {
      if (why) *why = table->OpenFailure();
      result = -1;
      break;
    }
  // The counter is lowered on both paths, so a nested failure leaves it balanced.
  --tOpeningTables;
  if (!outermost) return result;
  xb::SetOption(kit, xb::Option::WriteAheadLog, 1);
  if (result != 0 || tables.empty() || xb::TransactionDepth(kit) > 0) return result;
  xb::ErrorCode(kit) = 0;
  if (xb::UseWriteAheadLog(kit, tables.front()->TablePath().c_str()) != 0) {
    const std::string file = xb::DatabaseFileFor(tables.front()->TablePath());
    const std::string failure = "Database file " + file + " cannot be put into write-ahead-log mode (" +
                                std::string(xb::LastMessage(kit)) + ")";
    TraceLog(TRACE_CORE, TRACE_ERROR, "%s", failure.c_str());
    if (why) *why = failure;
    return -1;
  }
  return 0;
}

int GenericDatabase::DeleteFiles(const char* path) {
  // A null path gives -1; otherwise the result follows DropTable.
  if (!path) return -1;
  DatabaseContext* ctx = CurrentDatabaseContext();
  return xb::DropTable(ctx->kit, path) == 0 ? 0 : -1;
}

int GenericDatabase::DeleteTableFiles() { return DeleteFiles(TablePath().c_str()); }

// The conversion steps CopyRecords uses: texts are kept as they are, new numbers become 0 and new
// texts empty.
void GenericDatabase::ConvertText(int, std::string&, int) {}
void GenericDatabase::DefaultNumber(int, int32_t& value, int) { value = 0; }
void GenericDatabase::DefaultText(int, std::string& text, int) { text.clear(); }

// Appends one record to `to` for each of `from`; the first `common` fields are copied by position,
// texts through ConvertText, and later fields take DefaultText or DefaultNumber. Old 3 fields into
// new 4 gives field 3 its default; types other than C, M and N are left unset.
int GenericDatabase::CopyRecords(DBFRecord* from, DBFRecord* to) {
  const int newCount = to->FieldCount();
  const int common = std::min(newCount, from->FieldCount());
  std::string text;
  int rc;
  for (rc = from->First(nullptr); rc == 0; rc = from->Next(nullptr)) {
    if (to->AppendStart() != 0) CursorOpenFailed();
    for (int i = 0; i < newCount; ++i) {
      const char type = to->FieldType(i);
      const int width = to->FieldWidth(i);
      if (i < common) {
        if (type == 'C' || type == 'M') {
          from->GetStdString(i, text);
          ConvertText(i, text, width);
          to->SetText(i, text.c_str());
        } else if (type == 'N') {
          to->SetLong(i, from->GetNumber(i));
        }
      } else if (type == 'C' || type == 'M') {
        DefaultText(i, text, width);
        to->SetText(i, text.c_str());
      } else if (type == 'N') {
        int32_t value = 0;
        DefaultNumber(i, value, width);
        to->SetLong(i, value);
      }
    }
    if (to->Append() != 0) CursorOpenFailed();
  }
  return WalkResult(rc);
}

// Renames the table to name plus "_Old", makes it afresh and copies the records, all in one
// transaction: -1 when the transaction or rename fails, -2 create, -3 cursor, -4 old table open,
// -5 copy or commit.
int GenericDatabase::Restructure() {
  DefaultPath();
  DatabaseContext* ctx = CurrentDatabaseContext();
  const std::string path = TablePath();
  const std::string oldPath = path + "_Old";
  // The whole conversion is one transaction: a failure at any step leaves the table as it was.
  if (xb::TransactionBegin(ctx->kit) != 0) return -1;
  // A leftover "_Old" table is dropped first, and a failure ignored, so the rename finds its name
  // free.
  xb::DropTable(ctx->kit, oldPath.c_str());
  if (xb::RenameTable(ctx->kit, path.c_str(), oldPath.c_str()) != 0) {
    xb::TransactionRollback(ctx->kit);
    return -1;
  }
  if (Create() != 0) {
    xb::TransactionRollback(ctx->kit);
    return -2;
  }
  int result = 0;
  {
    BorrowedCursor fresh(this, OpenHandle());
    if (!fresh) {
      result = -3;
    } else {
      DBFRecord old(oldPath.c_str());
      if (old.Open(ctx) != 0) {
        result = -4;
      } else {
        try {
          CopyRecords(&old, fresh.get());
          m_fieldCount = static_cast<int16_t>(fresh->FieldCount());
        } catch (const GDatabaseException& e) {
          ReportDbfError(e);
          result = -5;
        }
        old.Close();
      }
    }
  }
  if (result == 0) {
    if (xb::TransactionCommit(ctx->kit) != 0) result = -5;
  } else {
    xb::TransactionRollback(ctx->kit);
  }
  return result;
}

// ---- items -------------------------------------------------------------------------------------

char* GenericDatabase::KeyQuery(GenericDatabaseItem*) { return nullptr; }

// Copies by position the fields both sides have, only where the item's declared type fits the
// stored type; a text replaces, and frees, the item's earlier text. An item with no fields gives 1
// and skips AfterRead.
int GenericDatabase::RecordToItem(DBFRecord* cursor, GenericDatabaseItem* item) {
  const int n = std::min(item->FieldCount(), cursor->FieldCount());
  if (item->FieldCount() <= 0) return 1;
  for (int i = 0; i < n; ++i) {
    ItemFieldDesc d;
    if (!item->DescribeField(i, d) || !d.storage) continue;
    switch (cursor->FieldType(i)) {
      case 'C':
      case 'M':
        if (d.type == ItemText || d.type == ItemCipherText) {
          char* text = cursor->GetText(i);
          char** slot = static_cast<char**>(d.storage);
          std::free(*slot);
          *slot = text;
        }
        break;
      case 'N':
        if (d.type == ItemNumber) *static_cast<int32_t*>(d.storage) = cursor->GetNumber(i);
        break;
      case 'W':
        if (d.type == ItemWide) {
          char16_t* text = cursor->GetWide(i);
          char16_t** slot = static_cast<char16_t**>(d.storage);
          std::free(*slot);
          *slot = text;
        }
        break;
    }
  }
  item->AfterRead();
  return 0;
}

// Writes the item's fields by position with the same type checks as RecordToItem; number and wide
// fields are always written. An item with no fields gives 1.
int GenericDatabase::ItemToRecord(DBFRecord* cursor, GenericDatabaseItem* item) {
  const int n = std::min(item->FieldCount(), cursor->FieldCount());
  if (item->FieldCount() <= 0) return 1;
  for (int i = 0; i < n; ++i) {
    ItemFieldDesc d;
    if (!item->DescribeField(i, d) || !d.storage) continue;
    switch (cursor->FieldType(i)) {
      case 'C':
      case 'M':
        if (d.type == ItemText || d.type == ItemCipherText) {
          const char* text = *static_cast<char**>(d.storage);
          // A null text leaves the stored value alone, unless the item asks to clear it.
          if (text || item->ClearsOnUpdate(i)) cursor->SetText(i, text);
        }
        break;
      case 'N':
        if (d.type == ItemNumber) cursor->SetLong(i, *static_cast<int32_t*>(d.storage));
        break;
      case 'W':
        if (d.type == ItemWide) cursor->SetWide(i, *static_cast<char16_t**>(d.storage));
        break;
    }
  }
  return 0;
}

// The error rule of every table operation: a kit failure is reported once and gives onError; any
// other failure is traced and gives onError.
template <class Body>
int32_t GuardedOperation(int32_t onError, Body&& body) {
  // The body's own result is returned unchanged, including the 1 of not found.
  try {
    return body();
  } catch (const GDatabaseException& e) {
    ReportDbfError(e);
  } catch (...) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Unexpected exception in a table operation");
  }
  return onError;
}

// Borrows an open cursor for body (given back on every way out); with a filter, body also gets the
// relation made on it.
template <class Body>
int32_t GenericDatabase::WithCursor(const char* filter, Body&& body) {
  BorrowedCursor cursor(this, OpenHandle());
  // A failed open throws, so it reaches the catch of GuardedOperation.
  if (!cursor) CursorOpenFailed();
  // Declared after the cursor, the relation is destroyed before the cursor is given back.
  AutoRelate4set relation;
  if (filter) relation.Init(cursor.get(), filter);
  return body(cursor.get(), relation);
}

// Gives 1 when the key finds a record, 0 after appending the item, -1 on failure; with no key
// (SkipKeyLookup, or KeyQuery gives null) it appends without looking.
int GenericDatabase::InsertUnlessPresent(GenericDatabaseItem* item) {
  if (!item) return -1;
  HeapText key;
  if (!item->SkipKeyLookup()) key.p = KeyQuery(item);
  return GuardedOperation(-1, [&] {
    return WithCursor(key.p, [&](DBFRecord* cursor, AutoRelate4set& relation) {
      if (key.p && WalkResult(cursor->First(relation)) == 0) return 1;
      relation.Free();
      if (cursor->AppendStart() != 0) CursorOpenFailed();
      if (ItemToRecord(cursor, item) < 0) return -1;
      if (cursor->Append() != 0) CursorOpenFailed();
      return 0;
    });
  });
}

// No query or no matching record gives 1; otherwise the first match is locked and overwritten with
// the item's fields, and a failed write gives -1.
int GenericDatabase::UpdateItem(GenericDatabaseItem* item) {
  if (!item) return -1;
  HeapText query;
  query.p = UpdateQuery(item);
  if (!query.p) return 1;
  return GuardedOperation(-1, [&] {
    return WithCursor(query.p, [&](DBFRecord* cursor, AutoRelate4set& relation) {
      if (WalkResult(cursor->First(relation)) != 0) return 1;
      if (cursor->LockForUpdate() != 0) CursorOpenFailed();
      if (ItemToRecord(cursor, item) < 0) return -1;
      int written = cursor->Write();
      cursor->EndScan();
      return written == 0 ? 0 : -1;
    });
  });
}

// Reads only the first matching record; no query or no match gives 1.
int GenericDatabase::ReadItem(GenericDatabaseItem* item) {
  if (!item) return -1;
  HeapText query;
  query.p = ReadQuery(item);
  if (!query.p) return 1;
  return GuardedOperation(-1, [&] {
    return WithCursor(query.p, [&](DBFRecord* cursor, AutoRelate4set& relation) {
      if (WalkResult(cursor->First(relation)) != 0) return 1;
      if (RecordToItem(cursor, item) < 0) return -1;
      cursor->EndScan();
      return 0;
    });
  });
}

// No query gives 1; otherwise the first match is deleted without packing, and a missing record
// gives 0.
int GenericDatabase::DeleteItem(GenericDatabaseItem* item) {
  if (!item) return -1;
  HeapText query;
  query.p = DeleteQuery(item);
  if (!query.p) return 1;
  return DeleteFirstMatching(query.p, false);
}

// Gives 0 when records were loaded, 1 for an empty table, and -1 on failure with the list emptied;
// item holds the one not yet in the list, so a throw releases it.
int GenericDatabase::LoadAll(GenericDatabaseItemArray& list) {
  list.DeleteAll();
  GenericDatabaseItem* item = nullptr;
  int result = GuardedOperation(-1, [&] {
    return WithCursor(nullptr, [&](DBFRecord* cursor, AutoRelate4set&) {
      int rc;
      for (rc = cursor->First(nullptr); rc == 0; rc = cursor->Next(nullptr)) {
        item = NewItem();
        if (!item) throw GDatabaseException(-1);
        if (RecordToItem(cursor, item) < 0) throw GDatabaseException(-1);
        list.Append(item);
        item = nullptr;
      }
      WalkResult(rc);
      cursor->EndScan();
      return list.Count() > 0 ? 0 : 1;
    });
  });
  if (result < 0) {
    if (item) item->Release();
    list.DeleteAll();
  }
  return result;
}

// Stops at limit items; a relation is made only for a filter or a sort. Limit 0 loads nothing and
// gives 1.
int GenericDatabase::LoadSome(const char* filter, const char* sort, uint32_t limit, GenericDatabaseItemArray& list) {
  list.DeleteAll();
  GenericDatabaseItem* item = nullptr;
  int result = GuardedOperation(-1, [&] {
    BorrowedCursor cursor(this, OpenHandle());
    if (!cursor) CursorOpenFailed();
    AutoRelate4set relation;
    if (filter || sort) relation.Init(cursor.get(), filter, sort);
    int rc;
    for (rc = cursor->First(relation); rc == 0 && list.Count() < limit;
         rc = cursor->Next(relation)) {
      item = NewItem();
      if (!item) throw GDatabaseException(-1);
      if (RecordToItem(cursor.get(), item) < 0) throw GDatabaseException(-1);
      list.Append(item);
      item = nullptr;
    }
    // When the limit stopped the walk, the code of the last Next is not checked.
    if (list.Count() < limit) WalkResult(rc);
    cursor->EndScan();
    return list.Count() > 0 ? 0 : 1;
  });
  if (result < 0) {
    if (item) item->Release();
    list.DeleteAll();
  }
  return result;
}

// True unless field is a 'C' field of FieldList and text is longer than its width; indexes past
// the list's end pass. Width 40 with a 41-byte text gives false and a trace.
bool GenericDatabase::TextFits(int field, const char* text) {
  if (!text || field < 0) return true;
  const DbFieldInfo* fields = FieldList();
  for (int i = 0; i < field; ++i)
    if (!fields[i].name) return true;
  const DbFieldInfo& f = fields[field];
  if (!f.name || f.type != 'C') return true;
  const size_t n = std::strlen(text);
  if (n <= f.width) return true;
  TraceLog(TRACE_CORE, TRACE_ERROR, "Value too long for %s.%s (%zu > %u)", m_tableName.c_str(), f.name, n,
           unsigned(f.width));
  return false;
}

// Gives the index of the first ItemText field that is too long, or -1 when all fit or the item is
// null; ItemCipherText fields are not checked.
int GenericDatabase::OversizedField(GenericDatabaseItem* item) {
  if (!item) return -1;
  for (int i = 0; i < item->FieldCount(); ++i) {
    ItemFieldDesc d;
    if (!item->DescribeField(i, d) || !d.storage) continue;
    if ((d.type == ItemText) && !TextFits(i, *static_cast<char**>(d.storage))) return i;
  }
  return -1;
}

// ---- queries -----------------------------------------------------------------------------------

int GenericDatabase::DeleteMatching(const char* filter, int32_t* count) {
  // count gets the number deleted, and stays 0 when the operation fails.
  if (count) *count = 0;
  return GuardedOperation(-1, [&] {
    return WithCursor(filter, [&](DBFRecord* cursor, AutoRelate4set& relation) {
      int32_t n = cursor->DeleteMatching(relation);
      cursor->EndScan();
      if (count) *count = n;
      return 0;
    });
  });
}

// No match gives 0, as a delete does; with pack set the table is packed at once, and a failed pack
// gives -1.
int GenericDatabase::DeleteFirstMatching(const char* filter, bool pack) {
  return GuardedOperation(-1, [&] {
    return WithCursor(filter, [&](DBFRecord* cursor, AutoRelate4set& relation) {
      if (WalkResult(cursor->First(relation)) != 0) return 0;
      cursor->DeleteCurrent();
      relation.Free();
      if (pack && xb::PackTable(cursor->Handle()) < 0) return -1;
      cursor->EndScan();
      return 0;
    });
  });
}

// Gives 0 when a record matches, 1 when none does and -1 on failure.
int GenericDatabase::Exists(const char* filter) {
  return GuardedOperation(-1, [&] {
    return WithCursor(filter, [&](DBFRecord* cursor, AutoRelate4set& relation) {
      return WalkResult(cursor->First(relation)) == 0 ? 0 : 1;
    });
  });
}

int32_t GenericDatabase::CountMatching(const char* filter) {
  // A failure gives 0, the same as no match.
  return GuardedOperation(0, [&] {
    return WithCursor(filter, [&](DBFRecord* cursor, AutoRelate4set& relation) {
      return cursor->CountMatching(relation);
    });
  });
}

// Deletes every record; gives 0, or -1 on failure.
int GenericDatabase::DeleteAll() {
  return GuardedOperation(-1, [&] {
    return WithCursor(nullptr, [&](DBFRecord* cursor, AutoRelate4set&) {
      cursor->DeleteAll();
      return 0;
    });
  });
}
