// MigrateUserBase: the 2.x user table for the import (see the header).
#include "Brondel/views/MigrateUserBase.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/xbase/DbfReader.h"

// Open accepts only a table whose fields match this list exactly in count, name, type and order.
// LoadAll reads the values by these positions.
const MigrateUserBase::FieldSpec MigrateUserBase::kFields[11] = {
    {"USER", 'C'},     {"IS_NT_ACCO", 'N'}, {"PASSWD", 'C'},   {"FULLNAME", 'M'},
    {"FORWARD", 'N'},  {"FWDUSER", 'C'},    {"FWDHOST", 'C'},  {"MAX_SIZE", 'N'},
    {"MAX_DAY", 'N'},  {"USER_FLAG", 'N'},  {"MAX_VPOP3", 'N'},
};

namespace {

// True for empty text or text made only of spaces and control bytes.
bool Blank(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) > ' ') return false;
  }
  return true;
}

// A numeric field: blank is 0; anything but an optionally signed integer (a fraction of zeros is
// allowed) fails.
bool Number(const std::string& text, int32_t& out) {
  // Examples: "" gives 0, "42" gives 42, "7.00" gives 7. "7.5" fails, as do "3000000000" (out of
  // range) and "12 " (a trailing space).
  out = 0;
  if (Blank(text)) return true;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || errno != 0 || value < INT32_MIN || value > INT32_MAX) return false;
  if (*end == '.') {
    ++end;
    while (*end == '0') ++end;
  }
  if (*end != '\0') return false;
  out = int32_t(value);
  return true;
}

}  // namespace

void MigrateUserItem::AfterRead() {
  // A blank forward user clears all forwarding: forward becomes 0 and both the user and the host
  // are emptied.
  if (Blank(fwdUser)) {
    forward = 0;
    fwdUser.clear();
    fwdHost.clear();
  }
  // The user name is lowercased byte by byte.
  for (char& c : user) c = char(std::tolower(static_cast<unsigned char>(c)));
}

int MigrateUserBase::Open() {
  // Both vectors are cleared at the start and again on a read error, so a failure leaves no
  // partial rows.
  m_rows.clear();
  m_numbers.clear();
  DbfReader reader;
  if (reader.Open(m_path) < 0) {
    m_error = reader.Error();
    return -1;
  }
  const auto& fields = reader.Fields();
  bool layout = fields.size() == 11;
  for (size_t i = 0; layout && i < 11; ++i)
    layout = fields[i].name == kFields[i].name && fields[i].type == kFields[i].type;
  if (!layout) {
    m_error = "not a user table of Quorvex 2.x: it must have the fields USER, IS_NT_ACCO, PASSWD, FULLNAME, "
              "FORWARD, FWDUSER, FWDHOST, MAX_SIZE, MAX_DAY, USER_FLAG and MAX_VPOP3 in this order";
    return -1;
  }
  DbfReader::Record record;
  for (uint32_t i = 0; i < reader.RecordCount(); ++i) {
    if (reader.ReadRecord(i, record) < 0) {
      m_error = reader.Error();
      m_rows.clear();
      m_numbers.clear();
      return -1;
    }
    // Deleted records are skipped, but the numbers keep each row's 1-based position in the file,
    // which is what error texts show.
    if (record.deleted) continue;
    m_rows.push_back(std::move(record.values));
    m_numbers.push_back(i + 1);
  }
  return 0;
}

// Expects Open to have succeeded; with no rows the result is empty and 0. The first bad number
// empties the items and names its record and field.
int MigrateUserBase::LoadAll(std::vector<MigrateUserItem>& items) {
  items.clear();
  for (size_t r = 0; r < m_rows.size(); ++r) {
    const std::vector<std::string>& v = m_rows[r];
    MigrateUserItem item;
    item.recordNumber = m_numbers[r];
    item.user = v[0];
    item.password = v[2];
    item.fullName = v[3];
    item.fwdUser = v[5];
    item.fwdHost = v[6];
    int32_t* numbers[] = {&item.isNtAccount, &item.forward, &item.maxSize, &item.maxDay, &item.userFlag,
                          &item.maxVpop3};
    const int columns[] = {1, 4, 7, 8, 9, 10};
    for (int n = 0; n < 6; ++n) {
      if (!Number(v[size_t(columns[n])], *numbers[n])) {
        m_error = "record " + std::to_string(item.recordNumber) + ": " + kFields[columns[n]].name +
                  " is not a number (\"" + v[size_t(columns[n])] + "\")";
        items.clear();
        return -1;
      }
    }
    item.AfterRead();
    items.push_back(std::move(item));
  }
  return 0;
}
