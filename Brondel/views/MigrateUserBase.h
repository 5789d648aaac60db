// MigrateUserBase: the user table of the server's 2.x generation (an xBase DBF file with an FPT memo
// file), read for the console's import of old mailboxes. The file is only read (DbfReader): never
// written, packed or locked. A table whose fields are not the eleven of that table is refused, and
// every failure says why (and which record).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// One live record of the old table, field by field in the table's order.
struct MigrateUserItem {
  std::string user;        // 0 USER, lower case
  int32_t isNtAccount = 0;  // 1 IS_NT_ACCO
  std::string password;    // 2 PASSWD
  std::string fullName;    // 3 FULLNAME (memo)
  int32_t forward = 0;     // 4 FORWARD: 1 forward without a local copy
  std::string fwdUser;     // 5 FWDUSER
  std::string fwdHost;     // 6 FWDHOST
  int32_t maxSize = 0;     // 7 MAX_SIZE
  int32_t maxDay = 0;      // 8 MAX_DAY
  int32_t userFlag = 0;    // 9 USER_FLAG
  int32_t maxVpop3 = 0;    // 10 MAX_VPOP3
  uint32_t recordNumber = 0;  // in the file, from 1

  // A blank forward user drops forwarding (FORWARD 0, no address); the name is lower-cased.
  void AfterRead();
};

class MigrateUserBase {
 public:
  struct FieldSpec {
    const char* name;
    char type;
  };
  static const FieldSpec kFields[11];

  explicit MigrateUserBase(std::string path) : m_path(std::move(path)) {}

  // Reads the table and checks its layout. 0, or -1 with Error().
  int Open();
  // Every live record in file order (deleted records are left out). 0, or -1 with Error() naming the
  // record and the list emptied.
  int LoadAll(std::vector<MigrateUserItem>& items);
  const std::string& Error() const { return m_error; }

 private:
  std::string m_path;
  std::string m_error;
  std::vector<std::vector<std::string>> m_rows;
  std::vector<uint32_t> m_numbers;
};
