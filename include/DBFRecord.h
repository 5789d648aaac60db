// DBFRecord: the cursor through which one table operation reads and writes one open table on the
// calling thread's context: field objects by position, record-order and filtered walks, appends,
// rewrites and deletes, and the counters the table framework reads when the cursor is given back.
#pragma once
#include <cstdint>
#include <string>

#include "DatabaseContext.h"
#include "SystemTime.h"
#include "platform/xbase/XbaseEngine.h"

class DBFRecord {
 public:
  explicit DBFRecord(const char* tablePath);
  virtual ~DBFRecord();
  DBFRecord(const DBFRecord&) = delete;
  DBFRecord& operator=(const DBFRecord&) = delete;

  // 0 or -1: opens the table at the path on the context and binds the fields.
  virtual int Open(DatabaseContext* context, XbaseEngine::OpenMode mode = XbaseEngine::OpenMode::Cursor);
  // 0, or 254 when a field has no handle.
  virtual int BindFields();
  virtual void DeleteCurrent();
  // 0 on a live record, XB_EOF (3) when there is none, negative on error.
  virtual int First(XbaseEngine::Relation* relation);
  virtual int Next(XbaseEngine::Relation* relation);
  virtual bool IsEof();
  virtual int AppendStart();
  virtual int Append();
  // 0 or the kit's failure (logged as "Write record error (%d)"); the cursor counts as written.
  virtual int Write();
  virtual int LockForUpdate();
  virtual void EndScan() {}
  virtual void Close();

  virtual void SetDate(int i, const SYSTEMTIME& time);
  virtual void SetStdString(int i, const std::string& text);
  virtual void SetWide(int i, const char16_t* text);
  virtual void SetText(int i, const char* text);
  virtual void SetLong(int i, int32_t value);
  // New heap texts (malloc) without trailing bytes or units of value 0x20 and below; null when blank.
  virtual char16_t* GetWide(int i);
  virtual void GetStdString(int i, std::string& out);
  virtual int32_t GetInteger(int i) { return GetNumber(i); }
  virtual int32_t GetLong(int i) { return GetNumber(i); }
  virtual void GetDate(int i, SYSTEMTIME& out);
  virtual char* GetText(int i);
  virtual int32_t GetNumber(int i);

  virtual void DeleteRecord() { DeleteCurrent(); }
  virtual int32_t CountMatching(XbaseEngine::Relation* relation);
  // The sum of the numeric field over the records that pass (their number into *count), in one query.
  int64_t SumMatching(XbaseEngine::Relation* relation, const char* field, int32_t* count);
  virtual int32_t DeleteMatching(XbaseEngine::Relation* relation);
  virtual int32_t DeleteAll();
  virtual int FieldCount() const { return m_fieldCount; }
  virtual bool WasWritten() const { return m_written != 0; }

  // The type letter of field i ('C', 'N', 'M', 'W'); 0 out of range.
  char FieldType(int i) const;
  // The name of field i as the table stores it; empty out of range.
  std::string FieldName(int i) const;
  int FieldWidth(int i) const;
  int32_t DeleteCounter() const { return m_deleteCounter; }
  XbaseEngine::Table* Handle() const { return m_table; }
  const std::string& Path() const { return m_path; }

 protected:
  XbaseEngine::Field* FieldAt(int i);
  // After a kit call: throws when the thread's context holds a negative error code.
  void Check();

  XbaseEngine::Table* m_table = nullptr;
  XbaseEngine::Field** m_fields = nullptr;
  int16_t m_fieldCount = 0;
  std::string m_path;
  int32_t m_deleteCounter = 0;
  uint8_t m_written = 0;
};
