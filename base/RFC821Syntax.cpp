// RFC821SYNTAX: character classes of RFC 821 paths and local parts.
#include "RFC821Syntax.h"

#include <cctype>
#include <cstring>

bool RFC821SYNTAX::IsSpecial(uint8_t c) {
  // Control bytes and DEL count as special alongside the listed punctuation. The c != 0 test keeps
  // strchr from matching the string's terminator.
  return c < 32 || c == 127 || (c != 0 && std::strchr("\"(),.:;<>@[\\]", c) != nullptr);
}

bool RFC821SYNTAX::IsPathChar(uint8_t c) { return !IsSpecial(c) && !std::isspace(c); }

bool RFC821SYNTAX::IsLocalChar(uint8_t c) { return IsPathChar(c); }

bool RFC821SYNTAX::IsQChar(uint8_t c) {
  return c >= 1 && c <= 127 && c != '\r' && c != '\n' && c != '"' && c != '\\';
}

// Returns 0 with the escaped character in out and the cursor past both bytes. Returns 1 without
// moving when the cursor is not on a backslash, and 2 when the backslash ends the string, leaving
// the cursor on the terminator.
int RFC821SYNTAX::ParseQuotedPair(const char** cursor, char* out) {
  const char* p = *cursor;
  if (*p != '\\') return 1;
  if (p[1] == '\0') {
    *cursor = p + 1;
    return 2;
  }
  *out = p[1];
  *cursor = p + 2;
  return 0;
}

bool RFC821SYNTAX::IsAlpha(uint8_t c) { return std::isalpha(c) != 0; }
bool RFC821SYNTAX::IsDigit(uint8_t c) { return std::isdigit(c) != 0; }
