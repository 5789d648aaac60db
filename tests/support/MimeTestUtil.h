// Helpers of the MIME tests: fixture files and UTF-16 literals.
#pragma once
#include <fstream>
#include <sstream>
#include <string>

inline std::string MimeFixturePath(const std::string& name) {
  return std::string(QV_SOURCE_DIR) + "/tests/delivery/fixtures/" + name;
}

// An unreadable fixture yields an empty string.
inline std::string ReadMimeFixture(const std::string& name) {
  std::ifstream in(MimeFixturePath(name), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// UTF-16 to UTF-8, for readable test failures.
inline std::string Utf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    // A high surrogate followed by another unit is combined: 0xD83D 0xDE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size()) c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    // One to four bytes by code point range: below 0x80, 0x800, 0x10000, and above.
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | c >> 6), out += char(0x80 | (c & 63));
    } else if (c < 0x10000) {
      out += char(0xE0 | c >> 12), out += char(0x80 | (c >> 6 & 63)), out += char(0x80 | (c & 63));
    } else {
      out += char(0xF0 | c >> 18), out += char(0x80 | (c >> 12 & 63)), out += char(0x80 | (c >> 6 & 63)),
          out += char(0x80 | (c & 63));
    }
  }
  return out;
}
