// Big5 full-width folding and the double-byte code helpers.
#include "DbcsText.h"

#include <cstring>

namespace {

// A high-bit byte counts as a lead only when the following byte is not the terminator. This means
// a pair is never read past the end of the string.
inline bool StartsDouble(const uint8_t* p) { return (p[0] & 0x80) && p[1] != 0; }

// The ASCII character of a full-width Big5 form, 0 when it has none.
char FullWidthToAscii(uint8_t lead, uint8_t trail) {
  // The lead and trail form one code. For example, 0xA2B0 gives '0' + 1 = '1', and 0xA2E9..0xA2FE
  // gives 'a'..'v' (22 codes), so 'w'..'z' sit in the 0xA340 row.
  unsigned code = unsigned(lead) << 8 | trail;
  if (code >= 0xA2AF && code <= 0xA2B8) return char('0' + (code - 0xA2AF));
  if (code >= 0xA2CF && code <= 0xA2E8) return char('A' + (code - 0xA2CF));
  if (code >= 0xA2E9 && code <= 0xA2FE) return char('a' + (code - 0xA2E9));
  if (code >= 0xA340 && code <= 0xA343) return char('w' + (code - 0xA340));
  static const struct {
    uint16_t code;
    char ascii;
  } kPunctuation[] = {
      {0xA1E3, '~'}, {0xA149, '!'}, {0xA249, '@'}, {0xA1AD, '#'}, {0xA243, '$'}, {0xA248, '%'},
      {0xA173, '^'}, {0xA1AE, '&'}, {0xA1AF, '*'}, {0xA15D, '('}, {0xA15E, ')'}, {0xA1C4, '_'},
      {0xA1CF, '+'}, {0xA1A5, '`'}, {0xA1D0, '-'}, {0xA1D7, '='}, {0xA165, '['}, {0xA166, ']'},
      {0xA161, '{'}, {0xA162, '}'}, {0xA146, ';'}, {0xA1A6, '\''}, {0xA147, ':'}, {0xA1A8, '"'},
      {0xA141, ','}, {0xA144, '.'}, {0xA1FE, '/'}, {0xA1D5, '<'}, {0xA1D6, '>'}, {0xA148, '?'},
      {0xA140, ' '}, {0xA240, '\\'}, {0xA155, '|'}};
  for (const auto& p : kPunctuation)
    if (p.code == code) return p.ascii;
  return 0;
}

}  // namespace

// Conversion is done in place. Each step writes at most as many bytes as it reads, so out never
// overtakes in. The result is 1 when some double-byte character stayed unconverted, else 0. Only
// leads 0xA1 to 0xA3 are tried.
int Big5FullWidthToAscii(char* text) {
  if (!text) return 0;
  auto* in = reinterpret_cast<uint8_t*>(text);
  auto* out = in;
  int remains = 0;
  while (*in) {
    if (!StartsDouble(in)) {
      *out++ = *in++;
      continue;
    }
    char ascii = in[0] >= 0xA1 && in[0] <= 0xA3 ? FullWidthToAscii(in[0], in[1]) : 0;
    if (ascii) {
      *out++ = uint8_t(ascii);
    } else {
      *out++ = in[0];
      *out++ = in[1];
      remains = 1;
    }
    in += 2;
  }
  *out = 0;
  return remains;
}

// Blanks are dropped entirely after a double-byte character or at the start. After a single-byte
// character the run is kept, less one blank when a double-byte character follows. For example,
// "ab␠␠X" with X double-byte becomes "ab␠X", and "X␠␠ab" becomes "Xab". Trailing blanks after a
// single-byte character stay.
char* RemoveDbcsBlanks(char* text) {
  if (!text) return text;
  auto* in = reinterpret_cast<uint8_t*>(text);
  auto* out = in;
  bool lastWasDouble = true;  // at the start, as after a double-byte character: blanks go
  while (*in) {
    if (*in == ' ') {
      const uint8_t* next = in;
      while (*next == ' ') ++next;
      bool nextIsDouble = StartsDouble(next);
      if (!lastWasDouble) {
        // Blanks after a single-byte character: keep all but the one touching a double-byte one.
        size_t run = size_t(next - in);
        if (nextIsDouble) --run;
        // The source and destination overlap in the same buffer, so memmove is needed rather than
        // memcpy.
        std::memmove(out, in, run);
        out += run;
      }
      in = const_cast<uint8_t*>(next);
      continue;
    }
    if (StartsDouble(in)) {
      *out++ = *in++;
      *out++ = *in++;
      lastWasDouble = true;
    } else {
      *out++ = *in++;
      lastWasDouble = false;
    }
  }
  *out = 0;
  return text;
}

// A code of 256 or more is written low byte first, which is the order DbcsToCharCodes reads back
// as p[0] | p[1] << 8. out needs room for two bytes per code plus the terminator.
size_t CharCodesToDbcs(char* out, const uint16_t* codes) {
  size_t n = 0;
  for (; *codes; ++codes) {
    if (*codes < 256) {
      out[n++] = char(*codes);
    } else {
      out[n++] = char(*codes & 0xFF);
      out[n++] = char(*codes >> 8);
    }
  }
  out[n] = '\0';
  return n;
}

size_t DbcsToCharCodes(uint16_t* out, const char* bytes) {
  auto* p = reinterpret_cast<const uint8_t*>(bytes);
  size_t n = 0;
  while (*p) {
    // A code read here as a pair round-trips through CharCodesToDbcs only when its low byte has
    // the high bit set.
    if (StartsDouble(p)) {
      out[n++] = uint16_t(p[0] | p[1] << 8);
      p += 2;
    } else {
      out[n++] = *p++;
    }
  }
  out[n] = 0;
  return n;
}
