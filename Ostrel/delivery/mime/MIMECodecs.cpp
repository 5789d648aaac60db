// MIMECodecs: hexadecimal, quoted-printable, encoded-word payload codecs and header-text helpers.
#include "MIMECodecs.h"

#include "Base64.h"

// Gives the 4-bit value of one hex digit in either case. 255 is the out-of-range marker that
// callers test, as QuotedPrintableDecode does for both digits of "=XX".
uint8_t HexValue(int c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return 255;
}

int HexDigit(int value) {
  if (value < 0 || value > 15) return 255;
  // Indexes the digit string directly, so 10 gives 'A'. Output is upper case only, which
  // QuotedPrintableEncode relies on.
  return "0123456789ABCDEF"[value];
}

int QuotedPrintableDecode(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    char c = text[i];
    // A "=" needs two more bytes to form "=XX". When i + 2 >= n it is copied as it is, so "ab=4"
    // keeps its "=4".
    if (c != '=' || i + 2 >= n) {
      out.push_back(c);
      ++i;
      continue;
    }
    uint8_t hi = HexValue(static_cast<unsigned char>(text[i + 1]));
    uint8_t lo = HexValue(static_cast<unsigned char>(text[i + 2]));
    if (hi != 255 && lo != 255) {
      // "=4A" gives hi 4 and lo 10, which makes the byte 0x4A.
      out.push_back(static_cast<char>(hi << 4 | lo));
    } else {
      // An invalid escape such as "=G1" is copied whole and all three bytes are skipped, so "G1"
      // is not read again as text.
      out.append(text.substr(i, 3));
    }
    i += 3;
  }
  return static_cast<int>(out.size());
}

int QuotedPrintableEncode(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Only bytes 0x80 and above and "=" are escaped, so 0xE9 becomes "=E9". Line breaks, tabs and
    // other control bytes pass through unchanged.
    if (c >= 0x80 || c == '=') {
      out.push_back('=');
      out.push_back(static_cast<char>(HexDigit(c >> 4)));
      out.push_back(static_cast<char>(HexDigit(c & 15)));
    } else {
      out.push_back(ch);
    }
  }
  return static_cast<int>(out.size());
}

bool IsTokenChar(int c) {
  // Control bytes and space are not token characters. Every other value not listed below counts as
  // one, including 0x7F and bytes above it.
  if (c >= 0 && c <= 0x20) return false;
  switch (c) {
    case '(': case ')': case ',': case '.': case '/': case ':': case ';':
    case '<': case '=': case '>': case '?': case '@': case '[': case ']':
      return false;
    default:
      return true;
  }
}

int DecodeEncodedWordInPlace(std::string& text) {
  // "=?" charset "?" B|Q "?" payload "?="
  if (text.size() < 8 || text.compare(0, 2, "=?") != 0 ||
      text.compare(text.size() - 2, 2, "?=") != 0)
    return -1;
  size_t q1 = text.find('?', 2);
  if (q1 == std::string::npos || q1 == 2 || q1 + 3 > text.size() - 2) return -1;
  char enc = text[q1 + 1];
  if (text[q1 + 2] != '?') return -1;
  size_t payloadBegin = q1 + 3;
  size_t payloadEnd = text.size() - 2;
  if (payloadEnd < payloadBegin) return -1;
  // The charset between "=?" and q1 is never used; only the payload bytes are decoded.
  std::string_view payload(text.data() + payloadBegin, payloadEnd - payloadBegin);
  std::string out;
  int n;
  if (enc == 'B' || enc == 'b') {
    n = BASE64Codec().Decode(payload, out);
  } else if (enc == 'Q' || enc == 'q') {
    n = QuotedPrintableDecode(payload, out);
  } else {
    return -1;
  }
  // On failure text keeps its encoded form, because it is replaced only after a successful decode.
  if (n < 0) return -1;
  text = std::move(out);
  return static_cast<int>(text.size());
}

void TrimSpaces(std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  // A text made only of blanks leaves b == e and so becomes empty.
  text = text.substr(b, e - b);
}

void RemoveLineBreaks(std::string& text) {
  // w trails the read position, so CR and LF are dropped in place in one pass.
  size_t w = 0;
  for (char c : text)
    if (c != '\r' && c != '\n') text[w++] = c;
  text.resize(w);
}

void UnquoteString(std::string& text) {
  // The quotes are removed only when both ends have one. The escapes below are undone either way,
  // so \"x\" without outer quotes becomes "x".
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    text = text.substr(1, text.size() - 2);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
      // ++i skips the backslash and keeps the escaped byte, so a\"b becomes a"b. A backslash
      // before any other byte is kept as it is.
      out.push_back(text[++i]);
    } else {
      out.push_back(text[i]);
    }
  }
  text = std::move(out);
}

size_t BQCodedcBase::CountValid(std::string_view text) const {
  size_t n = 0;
  while (n < text.size() && IsValidChar(static_cast<unsigned char>(text[n]))) ++n;
  return n;
}

int BASE64Codec::Decode(std::string_view payload, std::string& out) const {
  std::string text(payload);  // the decoder reads a NUL-terminated text
  // Base64DecodedSize gives the room needed. The decoder's count then trims it, and a negative
  // count leaves out empty and is passed on as the error.
  out.assign(Base64DecodedSize(text.size()), '\0');
  int n = Base64Decode(text.c_str(), reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return n;
}

bool BASE64Codec::IsValidChar(int c) const { return c >= 0 && c < 256 && IsBase64Char(c); }

int QCodec::Decode(std::string_view payload, std::string& out) const {
  std::string spaced(payload);
  // Underscores become spaces before "=XX" is decoded, so "=5F" still yields a literal "_".
  for (char& c : spaced)
    if (c == '_') c = ' ';
  return QuotedPrintableDecode(spaced, out);
}

bool QCodec::IsValidChar(int c) const { return c >= 0x20 && c <= 0x7E && c != '?'; }

// Packs four 6-bit values into the low 24 bits of v, with the first character highest.
int MIMEPart_Base64::DecodeQuad(const char quad[4], uint8_t out[3]) const {
  uint32_t v = 0;
  int valid = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned char c = static_cast<unsigned char>(quad[i]);
    uint8_t d = Base64Value(c);
    // A character that has no Base64 value adds six zero bits instead of failing.
    if (d == 255) d = 0;
    if (c != '=') ++valid;
    v = v << 6 | d;
  }
  out[0] = static_cast<uint8_t>(v >> 16);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v);
  // Gives the number of bytes to keep: 4 non-"=" characters give 3, "QQ==" gives 2 * 3 / 4 = 1,
  // and a single character gives 0.
  return valid * 3 / 4;
}
