// GenericDatabase: the base of every table class. One object stands for one table of the site's
// database (folder + table name): creation and the maintenance open, a pool of cursors borrowed
// for one operation each on the calling thread's context, deferred flushing and packing when the
// last cursor goes, queries by filter expression, and the storing and loading of record items
// through per-table key expressions. The object itself is the table's reader-writer lock.
// AutoRelate4set: the scoped holder of one relation (a query on a cursor).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DBFRecord.h"
#include "GenericDatabaseItem.h"
#include "Locks.h"
#include "platform/xbase/XbaseEngine.h"

using DbFieldInfo = XbaseEngine::FieldInfo;  // name, type letter, width, decimals, nulls
using DbTagInfo = XbaseEngine::TagInfo;      // name, key expression, filter, unique, descending

class AutoRelate4set {
 public:
  AutoRelate4set() = default;
  ~AutoRelate4set() { Free(); }
  AutoRelate4set(const AutoRelate4set&) = delete;
  AutoRelate4set& operator=(const AutoRelate4set&) = delete;

  // Makes the relation on the cursor with a filter and an optional sort; a relation that cannot be
  // made (a malformed expression among them) throws GDatabaseException code 10.
  XbaseEngine::Relation* Init(DBFRecord* cursor, const char* filter, const char* sort = nullptr);
  // Frees the relation (the table stays open); a later Free or destruction finds nothing.
  void Free();
  XbaseEngine::Relation* Get() const { return m_relation; }
  operator XbaseEngine::Relation*() const { return m_relation; }

 private:
  XbaseEngine::Relation* m_relation = nullptr;
};

class GenericDatabase;

// Runs the calling thread's table calls, for the scope, on a context of its own that only reads
// (XbaseEngine::Option::ReadOnly: nothing in or beside the database file is changed) and waits at
// most kWaitMs for another program's lock; the context and its connections end with the scope.
class ReadingDatabaseScope {
 public:
  static constexpr int kWaitMs = 3000;
  ReadingDatabaseScope();
  ~ReadingDatabaseScope();
  ReadingDatabaseScope(const ReadingDatabaseScope&) = delete;
  ReadingDatabaseScope& operator=(const ReadingDatabaseScope&) = delete;

 private:
  DatabaseContext* m_context;
  std::unique_ptr<DatabaseContextSwitch> m_switch;
};

// A cursor borrowed from a table's pool for one operation (OpenHandle), given back on every way out
// (ReleaseHandle); false when the table could not be opened.
class BorrowedCursor {
 public:
  BorrowedCursor(GenericDatabase* table, DBFRecord* cursor) : m_table(table), m_cursor(cursor) {}
  ~BorrowedCursor();
  BorrowedCursor(const BorrowedCursor&) = delete;
  BorrowedCursor& operator=(const BorrowedCursor&) = delete;
  DBFRecord* operator->() const { return m_cursor; }
  DBFRecord* get() const { return m_cursor; }
  explicit operator bool() const { return m_cursor != nullptr; }

 private:
  GenericDatabase* m_table;
  DBFRecord* m_cursor;
};

// A walk's result (First/Next): a negative one becomes the table layer's exception.
int WalkResult(int rc);
// A cursor that could not be opened: throws the table layer's exception with the context's code.
[[noreturn]] void CursorOpenFailed();

class GenericDatabase : public ReaderWriterSync {
 public:
  explicit GenericDatabase(const char* tableName);
  ~GenericDatabase() override;
  GenericDatabase(const GenericDatabase&) = delete;
  GenericDatabase& operator=(const GenericDatabase&) = delete;

  // The process-wide table folder ("./" until the site sets its DB folder; a '/' is added when
  // missing). DefaultPath rebuilds a table's path from it.
  static void SetTableFolder(const char* folder);
  static std::string TableFolder();

  // Create makes a table that does not exist (one that exists fails); Open is the maintenance open.
  virtual int Create();
  virtual int Open();
  // Whether the table can be used as it stands, changing nothing: 0 it opens with the program's
  // fields (or an older layout of them that Open converts), 1 it does not exist (it may be made), -1
  // it exists but cannot be opened, its fields are not the program's, or whether it exists cannot be
  // read (OpenFailure says why). A table that keeps a second table of its own probes both
  // (ProbeWith).
  virtual int Probe();
  // The site's open of a table: opened (Open), or made first (Create) when it does not exist at all
  // and make is set. A table that exists is never made anew, whatever keeps it from opening, and one
  // whose fields are not the program's once opened does not count as open. 0, or -1 (OpenFailure).
  int OpenOrCreate(bool make = true);
  // Why a table in the Probe state `state` cannot be used although it would open or be made: it is
  // recorded as made by the site (SiteRecord) yet gone (state 1), or the record cannot be read. Empty
  // otherwise; *recordedFields (when given) gets the field count recorded (0: not recorded).
  std::string MadeTableTrouble(int state, int* recordedFields = nullptr);
  // Whether the site's record of its tables (SiteRecord) keeps this table: every table but the
  // record itself.
  virtual bool IsRecorded() const { return true; }
  // Whether the last OpenOrCreate made the table rather than opened one that was there.
  bool MadeAtOpen() const { return m_madeAtOpen; }
  // Why the last Probe or OpenOrCreate failed, naming the table and its database file.
  const std::string& OpenFailure() const { return m_openFailure; }
  // OpenOrCreate of every table of the list after a Probe of each (ProbeTables): nothing is made or
  // opened unless every table that exists opens. A database that is not in the table kit's
  // write-ahead-log mode yet is put into it only once every table is open, so that a refused open
  // leaves its journal mode as it was. 0, or -1 with why (when given) from the table that failed.
  static int OpenOrCreateTables(const std::vector<GenericDatabase*>& tables, std::string* why,
                                bool make = true);
  // Probe of every table of the list, on a context that only reads (ReadingDatabaseScope): 0 when
  // each opens or does not exist, else -1 with why.
  static int ProbeTables(const std::vector<GenericDatabase*>& tables, std::string* why);

  // A field as a table stores it.
  struct StoredField {
    std::string name;
    char type = 0;
    int width = 0;
  };
  // The fields of an open cursor's table.
  static std::vector<StoredField> StoredFields(const DBFRecord& cursor);
  // How stored differs from FieldList (names, types and widths, in order), in words; empty when
  // they are the same.
  std::string LayoutDifference(const std::vector<StoredField>& stored);
  // Whether stored is an older layout of FieldList: its first fields by name and type, none wider,
  // fewer or narrower than the program's.
  bool IsOlderLayout(const std::vector<StoredField>& stored);
  // Whether Open converts the table stored with these fields (an older layout, IsOlderLayout) into
  // FieldList: exactly the layouts its Open converts. Base: none; a table then opens only with the
  // program's very fields.
  virtual bool ConvertsLayout(const std::vector<StoredField>& stored) {
    (void)stored;
    return false;
  }
  // The width of stored field i; 0 when there is no such field (as an open cursor gives it).
  static int StoredWidth(const std::vector<StoredField>& stored, size_t i) {
    return i < stored.size() ? stored[i].width : 0;
  }
  // What every message about a damaged database file advises: its restore from the backup, without
  // the write-ahead files of the file it replaces (they would be laid over the restored one).
  static std::string RestoreAdvice(const std::string& databaseFile);
  virtual int ExtraHookA() { return 0; }
  virtual int ExtraHookB() { return 0; }
  // 0 written, 1 the key exists already, -1 error.
  virtual int InsertUnlessPresent(GenericDatabaseItem* item);
  // 0 at least one item loaded, 1 no live record, -1 error (the list is emptied).
  virtual int LoadAll(GenericDatabaseItemArray& list);
  // As LoadAll, but only the first `limit` records that pass the filter (null: every record) in the
  // order of sort (null: the table's own): 0 some read, 1 none, -1 error (the list emptied).
  virtual int LoadSome(const char* filter, const char* sort, uint32_t limit, GenericDatabaseItemArray& list);
  // 0 written, 1 no record matches (or no query), -1 error (a failed write included).
  virtual int UpdateItem(GenericDatabaseItem* item);
  // 0 read, 1 none (or no query), -1 error.
  virtual int ReadItem(GenericDatabaseItem* item);
  virtual int DeleteItem(GenericDatabaseItem* item);
  virtual GenericDatabaseItem* NewItem() { return nullptr; }
  virtual void SetPackThreshold(int32_t n);
  // 0 converted; -1 the old table cannot be moved aside, -2 the new one cannot be created, -3 not
  // opened, -4 the old one not opened, -5 the copy failed (the table is then left as it was).
  virtual int Restructure();
  virtual void ConvertText(int field, std::string& text, int width);
  virtual void DefaultNumber(int field, int32_t& value, int width);
  virtual void DefaultText(int field, std::string& text, int width);
  virtual int StateFlag() { return m_stateFlag; }
  // Filters of the item's record as new heap texts (malloc), or null when the table has no key.
  virtual char* KeyQuery(GenericDatabaseItem* item);
  virtual char* UpdateQuery(GenericDatabaseItem* item) { return KeyQuery(item); }
  virtual char* ReadQuery(GenericDatabaseItem* item) { return KeyQuery(item); }
  virtual char* DeleteQuery(GenericDatabaseItem* item) { return KeyQuery(item); }
  // 0, 1 when the item maps no field; throws GDatabaseException on a kit error.
  virtual int RecordToItem(DBFRecord* cursor, GenericDatabaseItem* item);
  virtual int ItemToRecord(DBFRecord* cursor, GenericDatabaseItem* item);
  virtual DBFRecord* NewHandle();
  virtual DBFRecord* OpenHandle();
  virtual void ReleaseHandle(DBFRecord* cursor);
  virtual const DbFieldInfo* FieldList() = 0;
  virtual void DefaultPath();
  static int DeleteFiles(const char* path);
  virtual int DeleteTableFiles();
  virtual const DbTagInfo* TagList() { return nullptr; }
  virtual void OnWriteIdle() {}
  // Fields the engine keeps an index of its own for (null-name terminated names; base: none).
  virtual const char* const* IndexedFields() { return nullptr; }
  // Pairs of a field and a sort expression the engine keeps an index over (see
  // XbaseEngine::EnsureSortIndex), null-field terminated; base: none.
  struct SortIndex {
    const char* field;
    const char* sort;
  };
  virtual const SortIndex* SortIndexes() { return nullptr; }

  // Whether a text fits C field i of FieldList whole (a stored value is never cut short).
  // When it does not, "Value too long for %s.%s (%zu > %u)" is logged with the table, the field,
  // the text's length and the width, and the caller refuses the value.
  bool TextFits(int field, const char* text);
  // TextFits for every text field of an item (field i of the item is column i): the first field
  // that does not fit, or -1 when all fit.
  int OversizedField(GenericDatabaseItem* item);

  // Queries by filter expression.
  int DeleteMatching(const char* filter, int32_t* count = nullptr);
  int DeleteFirstMatching(const char* filter, bool pack);
  int Exists(const char* filter);  // 0 a record matches, 1 none, -1 error
  int32_t CountMatching(const char* filter);
  int DeleteAll();

  const std::string& TableName() const { return m_tableName; }
  std::string TablePath() const;
  int FieldCountStored() const { return m_fieldCount; }
  // Pool values, for the site's diagnostics and the tests.
  int32_t OpenCursors() const;
  int32_t Deletions() const;
  bool NeedsPack() const;
  int32_t PackThreshold() const;
  void SetMinimumPackInterval(uint32_t ms);

 protected:
  // Milliseconds of a monotonic clock (GetTickCount); tests replace it.
  virtual uint32_t TickCount();
  // The last pack tick becomes now (construction uses the real clock, before a subclass exists).
  void RestartPackClock();
  // Creates the indexes of IndexedFields and SortIndexes on an open table.
  void EnsureIndexes(DBFRecord* cursor);
  // Probe of a table that opens a second table of its own with it: the table's result, else -1 with
  // the second one's reason when that one exists but cannot be opened.
  int ProbeWith(GenericDatabase& part);

  int m_stateFlag = 0;

 private:
  int CopyRecords(DBFRecord* from, DBFRecord* to);
  // Sets OpenFailure (and logs it): the table, its database file, what failed, the table kit's
  // reason and, with restore, that the file is restored from its backup (RestoreAdvice). When the
  // kit's error (kitCode) came from another program's lock or a place that cannot be written, the
  // file is not at fault and OpenFailure says that instead (DatabaseFileTrouble). -1.
  int OpenFailed(const std::string& what, const std::string& reason, bool restore, int kitCode = 0);
  // Sets OpenFailure to text and logs it: -1.
  int SetOpenFailure(std::string text);
  // Sets OpenFailure when the table's fields, once open, are not the program's: 0 when they are.
  int CheckOpenLayout();
  template <class Body>
  int32_t WithCursor(const char* filter, Body&& body);
  // One pool value, read under the pool lock.
  template <class T>
  T PoolValue(const T& field) const {
    m_poolLock.Lock();
    T v = field;
    m_poolLock.Unlock();
    return v;
  }

  std::string m_tableName;
  std::string m_tablePath;
  mutable MutexSync m_poolLock;
  int32_t m_openCursors = 0;
  int32_t m_deletions = 0;
  int32_t m_packThreshold = 90;
  uint32_t m_minPackInterval = 600000;
  uint32_t m_lastPackTick = 0;
  bool m_needsPack = false;
  int16_t m_fieldCount = 0;
  bool m_madeAtOpen = false;
  std::string m_openFailure;
};
