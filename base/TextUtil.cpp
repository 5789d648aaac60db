// Text helpers for 8-bit texts (see TextUtil.h).
#include "TextUtil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "Clock.h"
#include "RandomNumber.h"
#include "TextMatch.inl"

namespace {

// Space and the five controls from tab through carriage return (9 to 13) count as blanks here.
// IsBlank below also treats every other byte up to 32 as blank.
inline bool IsSpace(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Case folding is ASCII-only, so bytes 128 and above pass through unchanged.
inline uint8_t ToLower(uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c + 32) : c; }
inline uint8_t ToUpper(uint8_t c) { return c >= 'a' && c <= 'z' ? uint8_t(c - 32) : c; }

// Returns a malloc'd, NUL-terminated copy that the caller frees with free, or nullptr when the
// allocation fails. An embedded NUL in the view is copied too, so C readers of the result see a
// shorter text.
char* HeapCopy(std::string_view text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// The escapes decoded by ParseQuotedToken and UnescapeText; 0 for any other character.
char DecodeEscape(char c) {
  // A result of 0 also means "not an escape". Callers then keep the backslash and the following
  // character as plain text, so \x stays two bytes. An escaped quote decodes to a quote character
  // and does not end a quoted part.
  switch (c) {
    case '"': return '"';
    case '\'': return '\'';
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    default: return 0;
  }
}

// A field is quoted only when it holds a comma, a double quote, CR or LF. Leading or trailing
// spaces alone do not cause quoting.
bool NeedsCsvQuotes(const char* text) { return std::strpbrk(text, ",\"\r\n") != nullptr; }

}  // namespace

// Null, empty and texts made only of bytes 1 to 32 are blank. Any byte above 32, including bytes
// 128 and up, makes the text non-blank.
bool IsBlank(const char* text) {
  if (!text) return true;
  for (auto* p = reinterpret_cast<const uint8_t*>(text); *p; ++p)
    if (*p > 32) return false;
  return true;
}

// An empty view fails. Only ASCII 0-9 pass, so signs, blanks and decimal points make it false.
bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// A null pointer gives an empty string, the same result as an empty text.
std::string Lower(const char* text) { return text ? Lower(std::string_view(text)) : std::string(); }

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(ToLower(static_cast<uint8_t>(c)));
  return out;
}

// Formats into a 512-byte stack buffer first. When vsnprintf reports n of 512 or more, it formats
// again into a string of exactly that size. A negative n yields an empty string.
std::string Format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  // The copy is needed because the first vsnprintf consumes args, and a consumed va_list cannot be
  // reused.
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  std::string out;
  if (n >= 0 && size_t(n) < sizeof buffer) {
    out.assign(buffer, size_t(n));
  } else if (n >= 0) {
    // For n = 600 the size becomes 601, which leaves room for vsnprintf's NUL. resize(600) then
    // drops the NUL and keeps exactly the formatted text.
    out.resize(size_t(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, again);
    out.resize(size_t(n));
  }
  va_end(again);
  return out;
}

// Blank input gives nullptr instead of an empty copy, so a stored value is either nullptr or holds
// a non-blank byte.
char* DupNonBlank(const char* text) { return IsBlank(text) ? nullptr : HeapCopy(text); }

// The old value is freed first, so *slot must be nullptr or a malloc'd pointer. text must not
// point into *slot, because it would be read after the free.
char* ReplaceWithDup(char** slot, const char* text) {
  std::free(*slot);
  *slot = DupNonBlank(text);
  return *slot;
}

char* LowerCaseInPlace(char* text) {
  if (text)
    for (char* p = text; *p; ++p) *p = char(ToLower(uint8_t(*p)));
  return text;
}

void UpperCaseStdString(std::string& text) {
  for (char& c : text) c = char(ToUpper(uint8_t(c)));
}

size_t SafeStrLen(const char* text) { return text ? std::strlen(text) : 0; }

// Identical pointers, both null included, give 0. A null a gives -1 and a null b gives -2.
// Otherwise the result is the raw difference of the first differing ASCII-lowered bytes, so only
// its sign carries the order.
int SafeStrICmp(const char* a, const char* b) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return -2;
  for (;; ++a, ++b) {
    int d = int(ToLower(uint8_t(*a))) - int(ToLower(uint8_t(*b)));
    // Stopping on *a == 0 is enough, because if b ended first, d is already nonzero.
    if (d != 0 || *a == 0) return d;
  }
}

// Non-null texts give exactly -1, 0 or 1. A null b gives -2, so callers must test the sign rather
// than equality with -1.
int SafeStrCmp(const char* a, const char* b) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return -2;
  int d = std::strcmp(a, b);
  return d < 0 ? -1 : d > 0 ? 1 : 0;
}

// Decides presence only. The same pointer twice, both null included, gives 0 with *bothPresent
// false. A null a gives -1 and a null b gives -2. Two different non-null pointers give 0 with
// *bothPresent true, and the caller then compares the texts.
int ComparePresence(const char* a, bool* bothPresent, const char* b) {
  *bothPresent = false;
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return -2;
  *bothPresent = true;
  return 0;
}

// Blank texts, null included, all compare as "". Non-blank texts must match exactly, including
// case and inner blanks. The result is 1 for equal, 0 otherwise.
int SameTextBlankAsEmpty(const char* a, const char* b) {
  const char* x = IsBlank(a) ? "" : a;
  const char* y = IsBlank(b) ? "" : b;
  return std::strcmp(x, y) == 0 ? 1 : 0;
}

// Returns the first non-blank byte, which is the terminator for an all-blank text. Null stays
// null.
const char* SkipBlanks(const char* text) {
  if (!text) return nullptr;
  while (IsSpace(uint8_t(*text))) ++text;
  return text;
}

char* SkipBlanks(char* text) { return const_cast<char*>(SkipBlanks(static_cast<const char*>(text))); }

// Truncates at the first byte below 32, so tab, CR and LF also end the text. Bytes 128 and above
// are kept.
char* CutAtControlChar(char* text) {
  if (text)
    for (char* p = text; *p; ++p)
      if (uint8_t(*p) < 32) {
        *p = '\0';
        break;
      }
  return text;
}

// Scans back from the end, so only the trailing run is cut. An all-blank text becomes empty.
char* TrimRight(char* text) {
  if (!text) return text;
  size_t n = std::strlen(text);
  while (n > 0 && IsSpace(uint8_t(text[n - 1]))) --n;
  text[n] = '\0';
  return text;
}

// out needs room for strlen(text)+1 bytes. The result points just past text's terminator, which
// lets a caller step through texts stored back to back. A null text empties out and returns
// nullptr.
const char* CopyOrEmpty(char* out, const char* text) {
  if (!text) {
    out[0] = '\0';
    return nullptr;
  }
  size_t n = std::strlen(text);
  std::memcpy(out, text, n + 1);
  return text + n + 1;
}

// buffer must already hold a NUL-terminated text and have room for the appended text. If either
// pointer is null, nothing happens.
void SafeStrCat(char* buffer, const char* text) {
  if (buffer && text) std::strcat(buffer, text);
}

// path needs room for one byte beyond its terminator. An empty text, or one already ending in '/',
// is left unchanged.
char* EnsureTrailingBackslash(char* path) {
  if (!path) return path;
  size_t n = std::strlen(path);
  if (n > 0 && path[n - 1] != '/') {
    path[n] = '/';
    path[n + 1] = '\0';
  }
  return path;
}

// Compacts the text in place, writing through out, which never passes the read pointer p. Leading
// blanks and the trailing run are dropped, and each inner run becomes one space, or nothing with
// removeAll. For example, "  a \t b  " gives "a b", or "ab" with removeAll.
char* CollapseBlanks(char* text, bool removeAll) {
  if (!text) return text;
  char* out = text;
  bool pendingBlank = false;
  for (const char* p = text; *p; ++p) {
    if (IsSpace(uint8_t(*p))) {
      if (out != text) pendingBlank = true;  // leading blanks are dropped
      continue;
    }
    if (pendingBlank && !removeAll) *out++ = ' ';
    pendingBlank = false;
    *out++ = *p;
  }
  *out = '\0';  // a trailing run is never written
  return text;
}

// With a buffer, the result is cut to size-1 characters. With a null buffer, the result is
// malloc'd and has no limit. A null text, or a buffer with size 0, gives nullptr.
char* CsvQuote(const char* text, char* buffer, size_t size) {
  if (!text || (buffer && size == 0)) return nullptr;
  std::string result;
  if (!NeedsCsvQuotes(text)) {
    result = text;
    if (buffer && result.size() > size - 1) result.resize(size - 1);
  } else {
    // Units (a byte or a doubled quote) are added while they and the closing quote still fit.
    size_t limit = buffer ? size - 1 : SIZE_MAX;
    // With fewer than two characters of room, not even the two quotes fit, so the result is the
    // empty text.
    if (limit >= 2) {
      result.push_back('"');
      for (const char* p = text; *p; ++p) {
        size_t unit = *p == '"' ? 2 : 1;
        // For size 6 and the text a"b, the limit is 5. 'a' fits (3 <= 5) and the doubled quote
        // fits exactly (5 <= 5), but 'b' would need 6, so the output is "a""" (five characters).
        if (result.size() + unit + 1 > limit) break;
        result.append(unit, *p);
      }
      result.push_back('"');
    }
  }
  // The caller frees the heap copy with free. It is nullptr when the allocation fails.
  if (!buffer) return HeapCopy(result);
  std::memcpy(buffer, result.c_str(), result.size() + 1);
  return buffer;
}

// The set must be sorted ascending, because the scan stops at the first entry above c. A count of
// 0 matches nothing.
bool CharInSortedSet(uint8_t c, size_t count, const uint8_t* sorted) {
  for (size_t i = 0; i < count && sorted[i] <= c; ++i)
    if (sorted[i] == c) return true;
  return false;
}

// Reads up to the first delimiter outside double quotes and removes the quote marks, which may
// open and close mid-token. For example, ab"c,d",e with delimiter ',' gives abc,d and sets *end to
// 7. *end is the index of the stopping delimiter or of the terminator, and the token is malloc'd.
char* ParseQuotedToken(const char* text, size_t* end, size_t count, const uint8_t* delimiters) {
  if (end) *end = 0;
  if (!text) return nullptr;
  std::string out;
  bool quoted = false;
  size_t i = 0;
  for (; text[i]; ++i) {
    char c = text[i];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && CharInSortedSet(uint8_t(c), count, delimiters)) break;
    // Escapes are decoded only inside quotes. The text[i+1] test keeps a trailing backslash from
    // reading past the terminator.
    if (quoted && c == '\\' && text[i + 1]) {
      if (char decoded = DecodeEscape(text[i + 1])) {
        out.push_back(decoded);
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  if (end) *end = i;
  return HeapCopy(out);
}

// Uses the same escapes as ParseQuotedToken, but everywhere and with no delimiters, so *end always
// ends at the input's length. Unknown escapes keep their backslash.
char* UnescapeText(const char* text, size_t* end) {
  if (end) *end = 0;
  if (!text) return nullptr;
  std::string out;
  size_t i = 0;
  for (; text[i]; ++i) {
    if (text[i] == '\\' && text[i + 1]) {
      if (char decoded = DecodeEscape(text[i + 1])) {
        out.push_back(decoded);
        ++i;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  if (end) *end = i;
  return HeapCopy(out);
}

int WildcardMatch(const char* pattern, const char* text) {
  return WildcardMatchImpl(pattern, text) ? 1 : 0;
}

// The fold function passed in is the ASCII-only ToLower above.
const char* FindTextNoCase(const char* text, const char* part) {
  return FindFoldedImpl(text, part, [](char c) { return ToLower(uint8_t(c)); });
}

// Skips leading blanks and leaves *position on the first non-blank byte on both errors: -1 for end
// of text, -2 for a non-digit. On success *position is past the last digit. An overflow returns -3
// with all digits consumed and *value at UINT32_MAX. For example, " 4294967296x" gives -3, value
// 4294967295 and position 11.
int ParseDecimal(const char* text, size_t* position, uint32_t* value) {
  size_t i = *position;
  while (IsSpace(uint8_t(text[i]))) ++i;
  *position = i;
  if (!text[i]) return -1;
  if (text[i] < '0' || text[i] > '9') return -2;
  uint64_t v = 0;
  bool overflow = false;
  for (; text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + uint64_t(text[i] - '0');
    if (v > UINT32_MAX) {
      overflow = true;
      v = UINT32_MAX;  // keeps v bounded while the remaining digits are skipped
    }
  }
  *position = i;
  *value = uint32_t(v);
  return overflow ? -3 : 0;
}

// Copies one word of at most size-1 bytes. A longer word is split and *position stops inside it,
// so the next call reads the rest. -1 means only blanks remained. -2 comes from size 0, or from
// size 1, which leaves out empty without moving past the word.
int ScanWord(const char* text, size_t* position, char* out, size_t size) {
  size_t i = *position;
  while (IsSpace(uint8_t(text[i]))) ++i;
  *position = i;
  if (!text[i]) return -1;
  if (size == 0) return -2;
  size_t n = 0;
  while (text[i] && !IsSpace(uint8_t(text[i])) && n + 1 < size) out[n++] = text[i++];
  out[n] = '\0';
  *position = i;
  return n > 0 ? 0 : -2;
}

// Both parts are malloc'd and may be replaced. A blank local part frees both parts, sets them to
// null and returns 0. A blank host becomes "localhost" and the result is 1; otherwise the result
// is 2. Non-blank parts are lowered in place.
int NormalizeAddressParts(char** localPart, char** host) {
  if (IsBlank(*localPart)) {
    std::free(*localPart);
    std::free(*host);
    *localPart = *host = nullptr;
    return 0;
  }
  LowerCaseInPlace(*localPart);
  if (IsBlank(*host)) {
    std::free(*host);
    *host = HeapCopy("localhost");
    return 1;
  }
  LowerCaseInPlace(*host);
  return 2;
}

// Returns 0 both when stat fails and when the file is empty.
uint64_t FileSizeByName(const char* path) {
  struct stat st {};
  if (!path || stat(path, &st) != 0) return 0;
  return uint64_t(st.st_size);
}

// Every month is counted as 31 days, so this is not an exact seconds count, though it grows with
// time. For example, 1980-02-01 00:00:00 gives 31 * 86400 = 2678400. All arithmetic is in
// uint32_t.
uint32_t ApopSecondsSince1980(const std::tm& local) {
  uint32_t months = uint32_t(local.tm_year + 1900 - 1980) * 12 + uint32_t(local.tm_mon);
  uint32_t days = months * 31 + uint32_t(local.tm_mday - 1);
  return ((days * 24 + uint32_t(local.tm_hour)) * 60 + uint32_t(local.tm_min)) * 60 +
         uint32_t(local.tm_sec);
}

// Builds a <...@host> token from the thread id, the 1980-based seconds padded to ten digits, the
// current milliseconds and a random number. The last three fields have no separators between them.
// Returns snprintf's count, which exceeds size-1 when out was too small.
int MakeApopTimestamp(char* out, size_t size, const char* hostName) {
  timespec now = Clock::NowSpec();
  std::tm local {};
  time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  return std::snprintf(out, size, "<%u.%010u%u%u@%s>", unsigned(gettid()),
                       unsigned(ApopSecondsSince1980(local)), unsigned(now.tv_nsec / 1000000),
                       unsigned(MessageIdRandom.Next()), hostName ? hostName : "");
}

// Checks exactly n bytes and rejects any NUL among them. Lead bytes C0, C1 and F5-FF fail at once.
// After decoding, overlong forms, values above 10FFFF and the surrogates D800-DFFF fail. For
// example, E0 80 80 decodes to 0, which is below 0x800, so it fails.
bool IsUtf8Text(const char* text, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t more = 0;
    uint32_t code = 0, least = 0;
    if (c >= 0xC2 && c <= 0xDF) more = 1, code = c & 0x1F, least = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) more = 2, code = c & 0x0F, least = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) more = 3, code = c & 0x07, least = 0x10000;
    else return false;
    // n - i counts the lead byte too and must exceed more, so a sequence cut short at n fails
    // instead of reading past it.
    if (n - i <= more) return false;
    for (size_t k = 1; k <= more; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      code = code << 6 | (p[i + k] & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}
