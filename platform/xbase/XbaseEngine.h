// XbaseEngine: the table kit under the data tier, written over SQLite.
//
// A table path is "<folder>/<table name>"; every table of one folder lives in one database file,
// "<folder>/Quorvex.db" (WAL, synchronous=FULL). A context belongs to one thread and holds that
// thread's connections (one per database file), its open tables, its error code and its nested
// transaction. Tables keep their fields (types C, N, M, W with widths) in a catalog and their records
// in append order under a record-number column. Filters and sorts are dBASE-style expressions parsed
// into a syntax tree (platform/xbase/XbaseExpression.h) and run as SQL with bound parameters only.
//
// Results: 0 success, XB_EOF at the end of a walk, a negative code on failure (also left in the
// context's error code where the call names a context or table).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace XbaseEngine {

constexpr int kVersion = 6502;      // interface version a context is initialised with
constexpr int kContextSize = 1611;  // structure size a context is initialised with

constexpr int XB_OK = 0;
constexpr int XB_EOF = 3;

// Error codes (negative). SQLite failures are reported as XB_ERR_SQLITE - primary result code.
constexpr int XB_ERR_CONTEXT = -10;    // context not initialised, wrong version or size
constexpr int XB_ERR_OPEN = -60;       // table or database cannot be opened
constexpr int XB_ERR_CREATE = -61;     // table cannot be created
constexpr int XB_ERR_NOTABLE = -62;    // table does not exist
constexpr int XB_ERR_NAME = -63;       // invalid table, field or tag name
constexpr int XB_ERR_CATALOG = -64;    // the table's catalog entry is missing or differs from its columns
constexpr int XB_ERR_EXISTS = -65;     // a create names a table that exists
constexpr int XB_ERR_EXPR = -80;       // malformed filter, sort or key expression
constexpr int XB_ERR_FIELD = -210;     // field number or type out of range
constexpr int XB_ERR_NORECORD = -220;  // no current record
constexpr int XB_ERR_TRANSACTION = -300;
constexpr int XB_ERR_SQLITE = -1000;

struct Context;
struct Table;
struct Field;
struct Relation;

// One field of a table description (the list given to CreateTable ends at a null name).
struct FieldInfo {
  const char* name;
  char type;  // 'C', 'N', 'M', 'W'
  uint16_t width;
  uint16_t decimals;
  uint16_t nulls;
};

// One index tag (the list ends at a null name). The key expression is a field or fields joined by +.
struct TagInfo {
  const char* name;
  const char* expression;
  const char* filter;
  int16_t unique;
  int16_t descending;
};

// How a table is opened: by a cursor, by the site's maintenance open, or right after a create.
enum class OpenMode { Cursor, Maintenance, Create };

// Context options (set once per new context; the data tier chooses the values).
enum class Option {
  BusyTimeoutMs,   // how long a writer waits for another connection's write lock
  CreateDatabase,  // 1: a missing database file is created on first use (default 1); with 0 a
                   // missing file fails with XB_ERR_OPEN. Either way a connection whose file was
                   // removed or replaced after it opened fails from then on (XB_ERR_OPEN).
  WriteAheadLog,   // 1: a new connection puts its database into write-ahead-log mode (default 1);
                   // with 0 it leaves the database's journal mode as it is (UseWriteAheadLog later).
  ReadOnly,        // 1: the context only reads (default 0). Its connections change nothing in the
                   // database file or beside it: a missing file fails (XB_ERR_OPEN), the journal mode
                   // is left as it is, no catalog is made, every statement that would write fails,
                   // and a write-ahead log that was there before the connection opened is not folded
                   // into the file when it closes (one the connection made goes with it, as always).
                   // Set before the context's first table call.
  SyncCommits,     // 1: every commit of the context's connections is synced before it returns
                   // (default). 0: a commit in write-ahead-log mode returns once written, and is
                   // durable with the next synced commit; for changes a crash may undo without harm.
                   // A context whose connections do not put their database into write-ahead-log mode
                   // keeps every commit synced. Set between transactions; it applies to the
                   // connections open and to new ones.
};

// Contexts.
Context* NewContext();
void DeleteContext(Context* ctx);
int ContextInit(Context* ctx, int version, int size);
int ContextRelease(Context* ctx);  // rolls back an open transaction, closes tables and connections
int& ErrorCode(Context* ctx);
int SetOption(Context* ctx, Option option, int value);
int FlushAll(Context* ctx);
int CloseAll(Context* ctx);
int TransactionDepth(Context* ctx);
const char* LastMessage(Context* ctx);  // the reason of the last failure, for diagnostics

// Transactions over every table of the context: the outermost begins IMMEDIATE, inner levels are
// savepoints. Commit and roll-back act on the innermost level; both return 0 or a negative code
// (a failed commit rolls that level back).
int TransactionBegin(Context* ctx);
int TransactionCommit(Context* ctx);
int TransactionRollback(Context* ctx);

// Tables. A database file gets the kit's catalog (xbase_fields, xbase_tags) while it holds no table
// of its own; in a file whose tables are there but whose catalog is not, every open, create, drop and
// rename fails with XB_ERR_CATALOG (its tables are never given an empty catalog, which would open
// them without their fields). A table opens only when its catalog entry names its columns exactly.
// Create never replaces a table: one that exists fails with XB_ERR_EXISTS.
Table* CreateTable(Context* ctx, const char* path, const FieldInfo* fields, const TagInfo* tags);
Table* OpenTable(Context* ctx, const char* path, OpenMode mode);
int CloseTable(Table* table);
int DropTable(Context* ctx, const char* path);                // missing table: 0
int RenameTable(Context* ctx, const char* from, const char* to);  // missing source: XB_ERR_NOTABLE
// 1 the table is in the database, whether or not it opens; 0 it is not (nor is the database file,
// which asking never makes); negative when that cannot be read.
int TableExists(Context* ctx, const char* path);
int EnsureIndex(Table* table, const char* fieldName);         // an index of the engine's own; "A+B" one over both
// An index over a field and a sort expression ("PRIORITY+NEXTSENDTI"): a walk that filters on that
// field's value and sorts by that expression reads its records in index order instead of sorting every
// match. 0, XB_ERR_FIELD or XB_ERR_EXPR for names or an expression the index cannot hold.
int EnsureSortIndex(Table* table, const char* fieldName, const char* sortExpression);
int FlushTable(Table* table);
int PackTable(Table* table);
int CompressMemo(Table* table);
Context* TableContext(Table* table);
const std::string& TablePath(Table* table);
int RecordCount(Table* table);  // live records, negative on error

// Fields.
int FieldCount(Table* table);
Field* FieldByNumber(Table* table, int number);  // 1-based; null when out of range
const FieldInfo& FieldDescription(Field* field);
int FieldAssignLong(Field* field, int32_t value);
int FieldAssignText(Field* field, const char* text);  // null: blank
int FieldAssignWide(Field* field, const char16_t* text);  // null: blank
int32_t FieldLong(Field* field);
// The field's stored bytes (C blank-padded to its width, N as right-aligned digits).
std::string FieldBytes(Field* field);

// Record-order walk and changes of the current record.
int Top(Table* table);
int Skip(Table* table, int count);  // count must be 1
int IsEof(Table* table);           // 1 at the end, 0 on a record, negative on error
int IsDeleted(Table* table);       // 1 when the current record is gone
int64_t RecordNumber(Table* table);
int AppendStart(Table* table);
int Blank(Table* table);
int Append(Table* table);
int WriteRecord(Table* table);
int MarkDeleted(Table* table);
int LockAll(Table* table);
int Unlock(Table* table);

// Relations: a filter and an optional sort over one table.
Relation* RelationCreate(Table* table);
int RelationSetQuery(Relation* relation, const char* filter, const char* sort = nullptr);
int RelationTop(Relation* relation);
int RelationSkip(Relation* relation, int count);  // count must be 1
int RelationFree(Relation* relation);
const char* RelationError(Relation* relation);  // why the last RelationSetQuery failed
// The number of records that pass the relation's filter and, when sumField names a numeric field,
// the sum of that field over them, in one query (no record is loaded): 0 or a negative error.
int RelationCount(Relation* relation, int64_t* count, const char* sumField = nullptr, int64_t* sum = nullptr);
// Reads the numeric fields of every record that passes, in the relation's order, in one query (the
// record buffer is not touched): row gets the values in the order of fields. 0 or a negative error.
int RelationReadNumbers(Relation* relation, const std::vector<std::string>& fields,
                        const std::function<void(const int64_t* values)>& row);

// Counters of the maintenance hooks (whole process), for operators and tests.
struct Counters {
  uint64_t packs;
  uint64_t memoCompressions;
  uint64_t flushes;
};
Counters GetCounters();

// Fault injection for tests: while set to a SQLite result code (SQLITE_FULL for a full disk), every
// record append, rewrite and deletion and every outermost commit fails with it, in every context of
// the process, as the disk would; the transaction is rolled back. 0 ends the fault.
void SetWriteFault(int sqliteResult);
// Fault injection for tests, one layer lower: while set to a SQLite result code (SQLITE_FULL for a
// full disk, SQLITE_IOERR_WRITE for a read-only one), every write, truncation and sync of a database
// file, its journal or its log fails with it, in every connection of the process, and SQLite answers
// as it would to the disk. 0 ends the fault.
void SetDiskFault(int sqliteResult);

// The database file that holds a table path's table.
std::string DatabaseFileFor(const std::string& tablePath);
// Whether the database of a table path's folder passes SQLite's quick check (PRAGMA quick_check),
// read as its connections see it (through a write-ahead log beside it): 0 it passes, 1 it does not
// (problem gets the first finding), negative when it cannot be read (the context's error).
int QuickCheck(Context* ctx, const char* tablePath, std::string& problem);
// Puts the database of a table path's folder into write-ahead-log mode (the kit's own mode; see
// Option::WriteAheadLog), outside any transaction: 0 or a negative code.
int UseWriteAheadLog(Context* ctx, const char* tablePath);
// Folds the write-ahead log of the database of a table path's folder into the file and empties it
// (a checkpoint), outside any transaction: 0, or a negative code (SQLITE_BUSY's when a reader or writer
// of another connection kept part of it from the file).
int Checkpoint(Context* ctx, const char* tablePath);
// The SQLite result code behind a negative kit code (XB_ERR_SQLITE - code), or 0 for the kit's own.
int SqliteResultOf(int code);

}  // namespace XbaseEngine
