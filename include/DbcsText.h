// Double-byte (Big5) text helpers: full-width forms to ASCII, blank removal around double-byte
// characters, and the 16-bit character-code form. A byte with the high bit set starts a double-byte
// character (unless the text ends right after it).
#pragma once
#include <cstddef>
#include <cstdint>

// In place: full-width digits, letters and the 33 punctuation forms (lead bytes 0xA1 to 0xA3)
// become ASCII. Returns 1 when any double-byte character remains, else 0.
int Big5FullWidthToAscii(char* text);
// In place: drops blanks at the start and blanks next to a double-byte character. Returns the text.
char* RemoveDbcsBlanks(char* text);
// Codes below 256 as one byte, others as two (low byte first), up to the terminating 0 code; out gets
// a NUL after the bytes (2 x codes + 1 bytes suffice). Returns the byte count without the NUL.
size_t CharCodesToDbcs(char* out, const uint16_t* codes);
// A byte with the high bit set and the byte after it give one code, first | second << 8; other bytes
// one code each; out is 0-terminated (strlen + 1 codes suffice). Returns the code count.
size_t DbcsToCharCodes(uint16_t* out, const char* bytes);
