// DbfReader: reads an xBase table file (DBF) and its FoxPro memo file (FPT) without ever changing
// them: the files are opened read-only, never locked, and read whole into memory. It understands the
// 32-byte header, the 32-byte field descriptors up to their 0x0D terminator, the deleted flag of each
// record, and memo pointers of ten ASCII digits (width 10) or four little-endian bytes (width 4) into
// an FPT file of big-endian block headers named like the table with ".fpt" or ".FPT".
// Results: 0 success, -1 failure with Error() saying why in words.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class DbfReader {
 public:
  // The largest table or memo file the reader takes in.
  static constexpr uint64_t kMaxFileSize = 256u << 20;

  struct Field {
    std::string name;  // upper case as stored
    char type = 0;     // 'C', 'N', 'M', ...
    uint8_t length = 0;
    uint8_t decimals = 0;
    uint32_t offset = 0;  // within the record, after the deleted flag
  };

  struct Record {
    bool deleted = false;
    // One text per field: characters without trailing blanks, numbers trimmed, memo texts whole
    // (empty when the record has no memo).
    std::vector<std::string> values;
  };

  // Reads the table (and its memo file when a field is of type M). 0 or -1.
  int Open(const std::string& path);

  const std::vector<Field>& Fields() const { return m_fields; }
  uint32_t RecordCount() const { return m_recordCount; }
  // The index of the named field (case ignored), or -1.
  int FieldIndex(const std::string& name) const;
  // Record index (from 0). 0 or -1 (an index out of range or a memo that cannot be read).
  int ReadRecord(uint32_t index, Record& out);
  // Why the last call failed.
  const std::string& Error() const { return m_error; }
  // The memo file used ("" when the table has no memo field).
  const std::string& MemoPath() const { return m_memoPath; }

 private:
  int Fail(std::string why);
  int ReadMemo(uint32_t block, std::string& text);

  std::vector<uint8_t> m_table;
  std::vector<uint8_t> m_memo;
  std::vector<Field> m_fields;
  uint32_t m_recordCount = 0;
  uint16_t m_headerLength = 0;
  uint16_t m_recordLength = 0;
  uint32_t m_blockSize = 0;
  std::string m_memoPath;
  std::string m_error;
};
