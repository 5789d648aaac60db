// DbfReader: read-only DBF and FPT reading (see the header).
#include "platform/xbase/DbfReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <cerrno>
#include <cstring>

namespace {

// Little-endian: the bytes 0x41, 0x01 give 0x0141, that is 321.
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
// Big-endian, used only for the FPT block length: 0x00, 0x00, 0x01, 0x00 gives 256.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Reads a whole file opened read-only (no lock is taken). 0, -1 with errno-based text in why; 1 when
// the file does not exist.
int ReadWhole(const std::string& path, std::vector<uint8_t>& out, std::string& why) {
  // Cleared first, so a missing or unreadable file never leaves the previous contents, such as an
  // earlier table's memo, behind.
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is told apart (1) so that Open can try the other memo extension or report "no
    // such file" in its own words.
    if (errno == ENOENT) return 1;
    why = path + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st {};
  int rc = 0;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = path + ": not a regular file";
    rc = -1;
  } else if (uint64_t(st.st_size) > DbfReader::kMaxFileSize) {
    why = path + ": file too large";
    rc = -1;
  } else {
    out.resize(size_t(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t r = ::read(fd, out.data() + done, out.size() - done);
      if (r < 0 && errno == EINTR) continue;
      // End of file or an error ends the loop; the resize below then keeps only the bytes actually
      // read, and the size checks in Open judge that shorter buffer.
      if (r <= 0) break;
      done += size_t(r);
    }
    out.resize(done);
  }
  ::close(fd);
  return rc;
}

// Drops trailing blanks and NUL bytes, since padding may be either.
std::string TrimRight(const uint8_t* p, size_t n) {
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == 0)) --n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Strips leading blanks only; a leading NUL stays.
std::string Trim(const uint8_t* p, size_t n) {
  size_t start = 0;
  while (start < n && p[start] == ' ') ++start;
  return TrimRight(p + start, n - start);
}

}  // namespace

int DbfReader::Fail(std::string why) {
  m_error = std::move(why);
  return -1;
}

int DbfReader::FieldIndex(const std::string& name) const {
  for (size_t i = 0; i < m_fields.size(); ++i) {
    if (strcasecmp(m_fields[i].name.c_str(), name.c_str()) == 0) return int(i);
  }
  return -1;
}

int DbfReader::Open(const std::string& path) {
  // Every call starts from an empty state, so a failed Open leaves no fields, records or memo from
  // an earlier table.
  m_fields.clear();
  m_memo.clear();
  m_memoPath.clear();
  m_recordCount = 0;
  m_error.clear();
  std::string why;
  const int read = ReadWhole(path, m_table, why);
  if (read == 1) return Fail(path + ": no such file");
  if (read < 0) return Fail(why);

  // Header: version, date, record count, header length, record length.
  if (m_table.size() < 32 + 1) return Fail("damaged table header: the file is shorter than a header");
  const uint8_t version = m_table[0];
  m_recordCount = Le32(&m_table[4]);
  m_headerLength = Le16(&m_table[8]);
  m_recordLength = Le16(&m_table[10]);
  // dBASE III (with or without memo), FoxBASE, FoxPro 2 with memo, Visual FoxPro.
  static const uint8_t kVersions[] = {0x02, 0x03, 0x83, 0xF5, 0xFB, 0x30, 0x31, 0x32};
  if (std::find(std::begin(kVersions), std::end(kVersions), version) == std::end(kVersions))
    return Fail("not an xBase table (version byte " + std::to_string(version) + ")");
  if (m_headerLength < 32 + 1 || m_headerLength > m_table.size())
    return Fail("damaged table header: header length " + std::to_string(m_headerLength));

  // Field descriptors up to the terminator, all inside the header.
  uint32_t offset = 1;
  size_t at = 32;
  for (;; at += 32) {
    // The terminator is checked before a full descriptor is required, so it may be the header's
    // last byte.
    if (at >= m_headerLength) return Fail("damaged table header: no end of the field descriptors");
    if (m_table[at] == 0x0D) break;
    if (at + 32 > m_headerLength) return Fail("damaged table header: a field descriptor is cut short");
    Field f;
    const uint8_t* d = &m_table[at];
    size_t n = 0;
    while (n < 11 && d[n] != 0) ++n;
    f.name.assign(reinterpret_cast<const char*>(d), n);
    f.type = char(std::toupper(d[11]));
    f.length = d[16];
    f.decimals = d[17];
    f.offset = offset;
    if (f.name.empty() || f.length == 0)
      return Fail("damaged table header: field " + std::to_string(m_fields.size() + 1) + " has no name or width");
    offset += f.length;
    m_fields.push_back(std::move(f));
  }
  if (m_fields.empty()) return Fail("damaged table header: no fields");
  // Because each field has a width of at least 1 and the offset starts at 1, a table that gets
  // past this check has a record length of at least 2. The division below therefore never divides
  // by zero.
  if (offset != m_recordLength)
    return Fail("damaged table header: record length " + std::to_string(m_recordLength) +
                " does not match the fields (" + std::to_string(offset) + ")");
  // Computed in 64 bits, because up to 2^32 records of up to 65535 bytes would overflow 32 bits.
  const uint64_t need = uint64_t(m_headerLength) + uint64_t(m_recordCount) * m_recordLength;
  if (need > m_table.size())
    return Fail("damaged table: " + std::to_string(m_recordCount) + " records announced, the file holds " +
                std::to_string((m_table.size() - m_headerLength) / m_recordLength));

  bool hasMemo = false;
  for (const Field& f : m_fields) {
    if (f.type != 'M') continue;
    if (f.length != 10 && f.length != 4)
      return Fail("memo field " + f.name + " has width " + std::to_string(f.length) + " (10 or 4 expected)");
    hasMemo = true;
  }
  if (!hasMemo) return 0;

  // The memo file beside the table: the table's name with .fpt or .FPT.
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // A dot that comes only before the last slash is not an extension: "/data/a.b/table" gives
  // "/data/a.b/table.fpt".
  const std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? path.substr(0, dot) : path;
  for (const char* ext : {".fpt", ".FPT"}) {
    const int r = ReadWhole(stem + ext, m_memo, why);
    // A read error stops the search at once; only a missing file goes on to try ".FPT".
    if (r < 0) return Fail(why);
    if (r == 0) {
      m_memoPath = stem + ext;
      break;
    }
  }
  if (m_memoPath.empty()) return Fail("the memo file " + stem + ".fpt is missing");
  if (m_memo.size() < 512) return Fail("damaged memo file " + m_memoPath + ": shorter than its header");
  // The block size is stored big-endian at bytes 6 and 7: 0x00, 0x40 gives 64.
  m_blockSize = uint32_t(m_memo[6]) << 8 | m_memo[7];
  if (m_blockSize == 0) return Fail("damaged memo file " + m_memoPath + ": block size 0");
  return 0;
}

int DbfReader::ReadMemo(uint32_t block, std::string& text) {
  text.clear();
  // Block 0 means the record has no memo, so the text stays empty.
  if (block == 0) return 0;
  // With 64-byte blocks, block 3 starts at 192. Its length is at bytes 196 to 199 and its text
  // starts at byte 200.
  const uint64_t start = uint64_t(block) * m_blockSize;
  if (start + 8 > m_memo.size()) return Fail("memo block " + std::to_string(block) + " lies beyond the memo file");
  const uint32_t length = Be32(&m_memo[start + 4]);
  if (start + 8 + length > m_memo.size())
    return Fail("memo block " + std::to_string(block) + " runs beyond the memo file");
  text.assign(reinterpret_cast<const char*>(&m_memo[start + 8]), length);
  return 0;
}

int DbfReader::ReadRecord(uint32_t index, Record& out) {
  out.values.clear();
  if (index >= m_recordCount) return Fail("record " + std::to_string(index + 1) + " does not exist");
  // This is in bounds because Open checked that the file holds every announced record.
  const uint8_t* r = &m_table[m_headerLength + size_t(index) * m_recordLength];
  out.deleted = r[0] == '*';
  for (const Field& f : m_fields) {
    const uint8_t* p = r + f.offset;
    if (f.type == 'M') {
      uint32_t block = 0;
      if (f.length == 4) {
        block = Le32(p);
      } else {
        // The ten ASCII digits are blank-padded, so "        12" points to block 12, and an
        // all-blank pointer gives block 0 (no memo).
        const std::string digits = Trim(p, f.length);
        for (char c : digits) {
          if (c < '0' || c > '9')
            return Fail("record " + std::to_string(index + 1) + ": memo pointer of " + f.name + " is not a number");
          block = block * 10 + uint32_t(c - '0');
        }
      }
      std::string text;
      // ReadMemo's reason is read before Fail stores the new text, so the record number is put in
      // front of it.
      if (ReadMemo(block, text) < 0) return Fail("record " + std::to_string(index + 1) + ": " + m_error);
      out.values.push_back(std::move(text));
    } else if (f.type == 'C') {
      // Character fields keep leading blanks; only numbers and the other types are trimmed on both
      // sides.
      out.values.push_back(TrimRight(p, f.length));
    } else {
      out.values.push_back(Trim(p, f.length));
    }
  }
  return 0;
}
