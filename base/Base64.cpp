// Base64 codec: encoder, decoder and their size rules.
#include "Base64.h"

#include <cstring>

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// '=' counts as a Base64 character here too, so a padded string passes this check.
bool IsBase64Char(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// Padding maps to 0 so it adds no bits to a group; 255 marks any other byte, which Base64Decode
// rejects with -1.
uint8_t Base64Value(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return uint8_t(c - 'A');
  if (c >= 'a' && c <= 'z') return uint8_t(c - 'a' + 26);
  if (c >= '0' && c <= '9') return uint8_t(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return 0;
  return 255;
}

// Any value of 64 or more comes out as the padding character.
char Base64Char(uint8_t value) { return value < 64 ? kAlphabet[value] : '='; }

// Both sizes include one byte for the terminating NUL: 4 input bytes give (6/3)*4+1 = 9, and 8
// text characters give (11/4)*3+1 = 7.
size_t Base64EncodedSize(size_t n) { return (n + 2) / 3 * 4 + 1; }
size_t Base64DecodedSize(size_t n) { return (n + 3) / 4 * 3 + 1; }
size_t Base64DecodedSizeOf(const char* text) {
  return Base64DecodedSize(text ? std::strlen(text) : 0);
}

size_t Base64Encode(const void* data, size_t n, char* out) {
  const auto* in = static_cast<const uint8_t*>(data);
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  // A leftover byte fills two characters and two '='; two leftover bytes fill three and one '='.
  if (n - i == 1) {
    uint32_t v = uint32_t(in[i]) << 16;
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = '=';
    out[o++] = '=';
  } else if (n - i == 2) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8;
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = '=';
  }
  out[o] = '\0';
  return o;
}

int Base64Decode(const char* text, uint8_t* out) {
  if (!text) {
    out[0] = 0;
    return 0;
  }
  const auto* in = reinterpret_cast<const uint8_t*>(text);
  size_t o = 0;
  for (;;) {
    uint8_t group[4];
    int got = 0;
    int dataChars = 4;  // characters before the first '=' of the group
    bool cut = false;
    while (got < 4) {
      uint8_t c = *in;
      // A NUL or '?' ends the text even mid-group; the partial group is still decoded, so "QQ"
      // yields one byte just as "QQ==" does.
      if (c == 0 || c == '?') {
        cut = true;
        break;
      }
      ++in;
      uint8_t v = Base64Value(c);
      if (v == 255) return -1;
      // The position of the first '=' decides how many bytes the group holds; data after it inside
      // the group is read but not written.
      if (c == '=' && dataChars == 4) dataChars = got;
      group[got++] = v;
    }
    if (got == 0) break;
    if (got < 4 && dataChars == 4) dataChars = got;  // completed with '='
    for (int k = got; k < 4; ++k) group[k] = 0;
    // Read the whole group before writing: in-place decoding never overwrites unread input.
    uint32_t v = uint32_t(group[0]) << 18 | uint32_t(group[1]) << 12 | uint32_t(group[2]) << 6 |
                 group[3];
    // Four data characters give 3 bytes, three give 2, two give 1, and one or none give 0.
    int bytes = dataChars <= 1 ? 0 : dataChars - 1;
    if (bytes > 0) out[o++] = uint8_t(v >> 16);
    if (bytes > 1) out[o++] = uint8_t(v >> 8);
    if (bytes > 2) out[o++] = uint8_t(v);
    // Decoding stops after a cut or padded group, so text after the padding is never read.
    if (cut || dataChars < 4) break;
  }
  out[o] = 0;
  return int(o);
}
