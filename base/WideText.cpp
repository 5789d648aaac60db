// UTF-16 text helpers and the UTF-8 <-> UTF-16 conversions.
#include "WideText.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "TextMatch.inl"

namespace {

// Counts char16_t units up to the terminating zero, so a surrogate pair counts as two; text must
// not be null.
size_t WideLength(const char16_t* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

}  // namespace

bool IsWideSpace(char16_t c) {
  // Treats as blank the controls tab through carriage return, space, NEL, no-break space, the
  // Unicode space separators, and the line and paragraph separators; each one is a single UTF-16
  // unit.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Simple case mapping for the scripts mail names use: ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic capitals.
char16_t WideToLower(char16_t c) {
  if (c >= u'A' && c <= u'Z') return char16_t(c + 32);
  if (c < 0xC0) return c;
  // Latin-1 capitals move 32 up, e.g. 0xC9 becomes 0xE9; 0xD7 is skipped because it is not a
  // letter.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return char16_t(c + 32);
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130) return u'i';
    if (c == 0x178) return 0xFF;
    // In Latin Extended-A, capitals and small letters alternate. In the first runs the capital has
    // the even code and in the second the odd code, so 0x100 becomes 0x101 and 0x139 becomes
    // 0x13A. Small letters and unpaired codes fall through unchanged.
    bool evenPairs = (c <= 0x137) || (c >= 0x14A && c <= 0x177);
    bool oddPairs = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (evenPairs && c % 2 == 0) return char16_t(c + 1);
    if (oddPairs && c % 2 == 1) return char16_t(c + 1);
    return c;
  }
  // Greek capitals move 32 up (0x391 to 0x3B1), skipping the empty code 0x3A2. Cyrillic
  // 0x410..0x42F also move 32 up, while 0x400..0x40F move 80 up, e.g. 0x401 to 0x451.
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return char16_t(c + 32);
  if (c >= 0x410 && c <= 0x42F) return char16_t(c + 32);
  if (c >= 0x400 && c <= 0x40F) return char16_t(c + 80);
  return c;
}

bool IsBlankW(const char16_t* text) {
  // A null pointer counts as blank, and so does an empty string.
  if (!text) return true;
  for (; *text; ++text)
    if (!IsWideSpace(*text)) return false;
  return true;
}

char16_t* DupNonBlankW(const char16_t* text) {
  // Null, empty or all-blank input gives null. Otherwise the result is a malloc'd copy including
  // its terminator, which the caller releases with free; it is also null if the allocation fails.
  if (IsBlankW(text)) return nullptr;
  size_t bytes = (WideLength(text) + 1) * sizeof(char16_t);
  auto* out = static_cast<char16_t*>(std::malloc(bytes));
  if (out) std::memcpy(out, text, bytes);
  return out;
}

char16_t* LowerCaseInPlaceW(char16_t* text) {
  if (text)
    for (char16_t* p = text; *p; ++p) *p = WideToLower(*p);
  return text;
}

const char16_t* SkipBlanksW(const char16_t* text) {
  if (!text) return nullptr;
  while (IsWideSpace(*text)) ++text;
  return text;
}

char16_t* TrimRightW(char16_t* text) {
  if (!text) return text;
  size_t n = WideLength(text);
  while (n > 0 && IsWideSpace(text[n - 1])) --n;
  // Writes the terminator over the first trailing blank; with no trailing blanks it rewrites the
  // existing zero.
  text[n] = 0;
  return text;
}

void TrimStdWString(std::u16string& text) {
  size_t end = text.size();
  while (end > 0 && IsWideSpace(text[end - 1])) --end;
  size_t begin = 0;
  while (begin < end && IsWideSpace(text[begin])) ++begin;
  // Trailing blanks are dropped first so the leading scan stops at end; an all-blank string
  // becomes empty.
  text = text.substr(begin, end - begin);
}

int WildcardMatchW(const char16_t* pattern, const char16_t* text) {
  // Reduces the helper's result to exactly 1 or 0.
  return WildcardMatchImpl(pattern, text) ? 1 : 0;
}

const char16_t* FindTextNoCaseW(const char16_t* text, const char16_t* part) {
  // Both sides are folded with WideToLower, so only the letters that function maps match across
  // case.
  return FindFoldedImpl(text, part, WideToLower);
}

void WideToAnsiString(std::string& out, const char16_t* text) {
  out.clear();
  if (!text) return;
  for (const char16_t* p = text; *p; ++p) {
    uint32_t c = *p;
    // A high surrogate must be followed by a low one, and the two combine into one code point. For
    // example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and p steps over both
    // units. Any unpaired surrogate empties out and returns, including a high surrogate just
    // before the terminator.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (p[1] < 0xDC00 || p[1] > 0xDFFF) {
        out.clear();
        return;
      }
      c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(p[1]) - 0xDC00);
      ++p;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      out.clear();
      return;
    }
    // Encodes as 1 to 4 UTF-8 bytes by range: 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(char(0xE0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (c >> 18)));
      out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
}

void AnsiToWideString(std::u16string& out, const char* text) {
  out.clear();
  if (!text) return;
  auto* p = reinterpret_cast<const uint8_t*>(text);
  while (*p) {
    uint8_t b = *p;
    uint32_t c;
    int extra;
    uint32_t min;
    // The lead byte sets the sequence length and the smallest code point that length may carry.
    // The bytes C0, C1 and F5..FF, and stray continuation bytes 80..BF, each become one U+FFFD.
    if (b < 0x80) {
      out.push_back(char16_t(b));
      ++p;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      c = b & 0x1F, extra = 1, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      c = b & 0x0F, extra = 2, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      c = b & 0x07, extra = 3, min = 0x10000;
    } else {
      out.push_back(0xFFFD);
      ++p;
      continue;
    }
    int k = 1;
    for (; k <= extra; ++k) {
      if ((p[k] & 0xC0) != 0x80) break;
      c = (c << 6) | (p[k] & 0x3F);
    }
    // Rejects truncated sequences, overlong forms (E0 80 80 decodes to 0, below 0x800), values
    // above 0x10FFFF and encoded surrogates. The terminating zero fails the continuation test, so
    // decoding never reads past it.
    if (k <= extra || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out.push_back(0xFFFD);  // only the lead byte is consumed; the rest is read again
      ++p;
      continue;
    }
    p += extra + 1;
    // Code points above the BMP become a surrogate pair: 0x1F600 - 0x10000 = 0xF600 gives D800 +
    // 0x3D = D83D and DC00 + 0x200 = DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(char16_t(0xD800 + (c >> 10)));
      out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(char16_t(c));
    }
  }
}
