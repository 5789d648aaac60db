// The record cursor: one open table on the calling thread's context, used by one table operation.
#include "DBFRecord.h"

#include <cstdlib>
#include <cstring>

#include "StoreTime.h"
#include "TraceLog.h"

namespace xb = XbaseEngine;

// A null path is stored as an empty string.
DBFRecord::DBFRecord(const char* tablePath) : m_path(tablePath ? tablePath : "") {}

// m_fields comes from new[] in BindFields.
DBFRecord::~DBFRecord() {
  Close();
  delete[] m_fields;
}

// Throws when the calling thread's context holds a negative error code. That context must be the
// one the table was opened on.
void DBFRecord::Check() { CheckDatabaseError(); }

// The error code is cleared first, so a stale error from an earlier call cannot read as a failure
// here. A table handed back with an error is closed again.
int DBFRecord::Open(DatabaseContext* context, xb::OpenMode mode) {
  if (!context || !context->kit) return -1;
  xb::ErrorCode(context->kit) = 0;
  m_table = xb::OpenTable(context->kit, m_path.c_str(), mode);
  if (xb::ErrorCode(context->kit) != 0 || !m_table) {
    if (m_table) xb::CloseTable(m_table);
    m_table = nullptr;
    return -1;
  }
  return BindFields();
}

// The kit numbers fields from 1 and the array counts from 0, so m_fields[i] is field i + 1. A
// table with no fields gives 0 and no array. If any field is missing, the result is 254 with a
// count of 0, so every accessor refuses every index.
int DBFRecord::BindFields() {
  delete[] m_fields;
  m_fields = nullptr;
  m_fieldCount = 0;
  int n = m_table ? xb::FieldCount(m_table) : 0;
  if (n <= 0) return 0;
  m_fields = new xb::Field*[static_cast<size_t>(n)];
  for (int i = 0; i < n; ++i) {
    m_fields[i] = xb::FieldByNumber(m_table, i + 1);
    if (!m_fields[i]) {
      delete[] m_fields;
      m_fields = nullptr;
      return 254;
    }
  }
  m_fieldCount = static_cast<int16_t>(n);
  return 0;
}

void DBFRecord::Close() {
  if (m_table) xb::CloseTable(m_table);
  m_table = nullptr;
}

// Throws on a bad index, where the const accessors below answer 0 or an empty string.
xb::Field* DBFRecord::FieldAt(int i) {
  if (!m_fields || i < 0 || i >= m_fieldCount) throw GDatabaseException(-1);
  return m_fields[i];
}

char DBFRecord::FieldType(int i) const {
  if (!m_fields || i < 0 || i >= m_fieldCount) return 0;
  return xb::FieldDescription(m_fields[i]).type;
}

std::string DBFRecord::FieldName(int i) const {
  if (!m_fields || i < 0 || i >= m_fieldCount) return std::string();
  const char* name = xb::FieldDescription(m_fields[i]).name;
  return name ? name : "";
}

int DBFRecord::FieldWidth(int i) const {
  if (!m_fields || i < 0 || i >= m_fieldCount) return 0;
  return xb::FieldDescription(m_fields[i]).width;
}

// Moves through the relation when one is given, otherwise in table order. It passes over records
// marked deleted and returns the first nonzero code, either the end or an error.
int DBFRecord::First(xb::Relation* relation) {
  if (!m_table) return -1;
  int rc = relation ? xb::RelationTop(relation) : xb::Top(m_table);
  while (rc == 0 && xb::IsDeleted(m_table)) rc = relation ? xb::RelationSkip(relation, 1) : xb::Skip(m_table, 1);
  return rc;
}

// The do-while moves at least one record before it tests for deletion.
int DBFRecord::Next(xb::Relation* relation) {
  if (!m_table) return -1;
  int rc;
  do {
    rc = relation ? xb::RelationSkip(relation, 1) : xb::Skip(m_table, 1);
  } while (rc == 0 && xb::IsDeleted(m_table));
  return rc;
}

// Having no table counts as the end. A negative kit answer throws with the current context's code.
bool DBFRecord::IsEof() {
  int r = m_table ? xb::IsEof(m_table) : 1;
  if (r < 0) throw GDatabaseException(xb::ErrorCode(CurrentDatabaseContext()->kit));
  return r != 0;
}

int DBFRecord::AppendStart() {
  if (!m_table) return -1;
  int r = xb::AppendStart(m_table);
  if (r == 0) r = xb::Blank(m_table);
  return r;
}

// Unlock runs even when Append failed, so the lock is not kept. Append's error is returned first,
// and m_written is set only on full success.
int DBFRecord::Append() {
  if (!m_table) return -1;
  int r = xb::Append(m_table);
  int u = xb::Unlock(m_table);
  if (r == 0) r = u;
  if (r == 0) m_written = 1;
  return r;
}

// m_written is set whether or not the write succeeded.
int DBFRecord::Write() {
  if (!m_table) return -1;
  int r = xb::WriteRecord(m_table);
  if (r != 0) TraceLog(255, 255, "Write record error (%d)", r);
  int u = xb::Unlock(m_table);  // commits the locked rewrite; a failed commit is a failed write
  m_written = 1;
  return r != 0 ? r : u;
}

int DBFRecord::LockForUpdate() { return m_table ? xb::LockAll(m_table) : -1; }

// The counter goes up before the table check, so a call that throws still counts.
void DBFRecord::DeleteCurrent() {
  ++m_deleteCounter;
  if (!m_table) throw GDatabaseException(-1);
  xb::LockAll(m_table);
  Check();
  xb::MarkDeleted(m_table);
  Check();
  if (int u = xb::Unlock(m_table)) throw GDatabaseException(u);
}

int32_t DBFRecord::DeleteMatching(xb::Relation* relation) {
  if (!m_table) throw GDatabaseException(-1);
  // Every record marked in one locked pass: committed together when the table is unlocked.
  xb::LockAll(m_table);
  Check();
  int32_t marked = 0;
  int rc;
  // The loop ends at the first nonzero code. Only a negative code throws; a positive one is the
  // end of the records.
  for (rc = First(relation); rc == 0; rc = Next(relation)) {
    xb::MarkDeleted(m_table);
    Check();
    ++marked;
  }
  if (rc < 0) {
    Check();
    throw GDatabaseException(rc);
  }
  if (int u = xb::Unlock(m_table)) throw GDatabaseException(u);
  // The counter goes up once per call, not per record. Marking 3 records adds 1 and returns 3.
  if (marked > 0) ++m_deleteCounter;
  return marked;
}

int32_t DBFRecord::DeleteAll() { return DeleteMatching(nullptr); }

int32_t DBFRecord::CountMatching(xb::Relation* relation) {
  // One count query; no record is loaded. Without a relation every record counts.
  int64_t n = 0;
  int rc = 0;
  if (relation) {
    rc = xb::RelationCount(relation, &n);
  } else {
    // A negative RecordCount is an error code, not a count.
    rc = m_table ? xb::RecordCount(m_table) : xb::XB_ERR_OPEN;
    if (rc >= 0) n = rc;
  }
  if (rc < 0) {
    // Check runs first, so the context's own error code is thrown when one is set.
    Check();
    throw GDatabaseException(rc);
  }
  return static_cast<int32_t>(n);
}

int64_t DBFRecord::SumMatching(xb::Relation* relation, const char* field, int32_t* count) {
  int64_t n = 0, sum = 0;
  const int rc = xb::RelationCount(relation, &n, field, &sum);
  if (rc < 0) {
    Check();
    throw GDatabaseException(rc);
  }
  if (count) *count = static_cast<int32_t>(n);
  return sum;
}

void DBFRecord::SetLong(int i, int32_t value) {
  xb::FieldAssignLong(FieldAt(i), value);
  Check();
}

void DBFRecord::SetText(int i, const char* text) {
  // Null text is stored as an empty string.
  xb::FieldAssignText(FieldAt(i), text ? text : "");
  Check();
}

void DBFRecord::SetStdString(int i, const std::string& text) { SetText(i, text.c_str()); }

void DBFRecord::SetWide(int i, const char16_t* text) {
  static const char16_t empty[1] = {0};
  xb::FieldAssignWide(FieldAt(i), text ? text : empty);
  Check();
}

// The date is stored as a number through StoreTime.
void DBFRecord::SetDate(int i, const SYSTEMTIME& time) {
  SetLong(i, static_cast<int32_t>(SystemTimeToStoreTime(time)));
}

int32_t DBFRecord::GetNumber(int i) {
  int32_t v = xb::FieldLong(FieldAt(i));
  Check();
  return v;
}

namespace {

// Bytes are compared unsigned, so bytes from 0x80 up are kept while spaces and control bytes are
// trimmed.
size_t TrimmedLength(const std::string& bytes) {
  size_t n = bytes.size();
  while (n > 0 && static_cast<unsigned char>(bytes[n - 1]) <= 0x20) --n;
  return n;
}

}  // namespace

// Trailing blanks go, so "ABC   " gives "ABC". An all-blank field gives nullptr rather than "".
// The caller frees the result with free.
char* DBFRecord::GetText(int i) {
  std::string bytes = xb::FieldBytes(FieldAt(i));
  Check();
  size_t n = TrimmedLength(bytes);
  if (n == 0) return nullptr;
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (!out) return nullptr;
  std::memcpy(out, bytes.data(), n);
  out[n] = 0;
  return out;
}

// The std::string form gives an empty string where GetText gives nullptr.
void DBFRecord::GetStdString(int i, std::string& out) {
  std::string bytes = xb::FieldBytes(FieldAt(i));
  Check();
  bytes.resize(TrimmedLength(bytes));
  out = std::move(bytes);
}

// Bytes pair into little-endian units, and an odd last byte is dropped. Bytes 41 00 20 00 give
// units 0x41 and 0x20, trimmed to "A". An all-blank field gives "", not null.
char16_t* DBFRecord::GetWide(int i) {
  std::string bytes = xb::FieldBytes(FieldAt(i));
  Check();
  size_t units = bytes.size() / 2;
  auto unit = [&](size_t k) {
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * k]) |
                                 (static_cast<unsigned char>(bytes[2 * k + 1]) << 8));
  };
  while (units > 0 && unit(units - 1) <= 0x20) --units;
  auto* out = static_cast<char16_t*>(std::malloc((units + 1) * sizeof(char16_t)));
  if (!out) return nullptr;
  for (size_t k = 0; k < units; ++k) out[k] = unit(k);
  out[units] = 0;
  return out;
}

void DBFRecord::GetDate(int i, SYSTEMTIME& out) {
  // Zeroing first leaves every member the conversion does not set at 0.
  std::memset(&out, 0, sizeof out);
  StoreTimeToSystemTime(&out, static_cast<StoreTime>(GetNumber(i)));
}
