// Base64 codec (standard alphabet "A-Za-z0-9+/", '=' padding, no line breaks): the byte-level
// encoder and decoder that the stored-data cipher and the MIME code share.
#pragma once
#include <cstddef>
#include <cstdint>

// True for '+', '/', digits, '=' and ASCII letters.
bool IsBase64Char(uint8_t c);
// 0..63 for an alphabet character, 0 for '=', 255 for anything else.
uint8_t Base64Value(uint8_t c);
// The character of a 6-bit value; 255 (and any other value above 63) gives '='.
char Base64Char(uint8_t value);

// Buffer sizes including the terminating NUL.
size_t Base64EncodedSize(size_t n);   // (n + 2) / 3 * 4 + 1
size_t Base64DecodedSize(size_t n);   // (n + 3) / 4 * 3 + 1
size_t Base64DecodedSizeOf(const char* text);  // the same for strlen(text); 1 for a null text

// Encodes n bytes into out (at least Base64EncodedSize(n) bytes), NUL-terminated. Returns the number
// of characters written, without the NUL.
size_t Base64Encode(const void* data, size_t n, char* out);

// Decodes text into out (at least Base64DecodedSizeOf(text) bytes) and NUL-terminates the result.
// Decoding stops at the end of the text, at a '?' (the end of an encoded word's payload) or after a
// group that carries padding; a group cut short by the end or by '?' counts as padded with '='.
// Returns the byte count, or -1 when a character outside the alphabet occurs. In-place decoding
// (out == text) is allowed.
int Base64Decode(const char* text, uint8_t* out);
