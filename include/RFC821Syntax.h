// RFC821SYNTAX: the RFC 821 character classes used by the address parsers.
#pragma once
#include <cstdint>

class RFC821SYNTAX {
 public:
  // 0 to 31, 127, the double quote and ( ) , . : ; < > @ [ \ ].
  static bool IsSpecial(uint8_t c);
  // Neither special nor white space (bytes 128 to 255 are allowed).
  static bool IsPathChar(uint8_t c);
  static bool IsLocalChar(uint8_t c);
  // 1 to 127 except CR, LF, the double quote and the backslash.
  static bool IsQChar(uint8_t c);
  // At a backslash: takes the next byte into *out and moves the cursor past both (0), or moves past
  // the backslash when the text ends there (2). Not at a backslash: 1, cursor unchanged.
  static int ParseQuotedPair(const char** cursor, char* out);
  static bool IsAlpha(uint8_t c);
  static bool IsDigit(uint8_t c);
};
