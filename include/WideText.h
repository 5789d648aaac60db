// UTF-16 (char16_t) text helpers and the conversions between the system's 8-bit code page and
// UTF-16. On this platform the 8-bit code page is UTF-8, the encoding of file names, settings and
// the local RPC texts.
#pragma once
#include <cstddef>
#include <string>

// True for the Unicode white-space characters (tab to CR, blank, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsWideSpace(char16_t c);
char16_t WideToLower(char16_t c);

// True when missing or every character is white space.
bool IsBlankW(const char16_t* text);
// Heap (malloc) copy; null when blank.
char16_t* DupNonBlankW(const char16_t* text);
char16_t* LowerCaseInPlaceW(char16_t* text);
// The first character that is not white space: the text's end (an empty text) for an all-white
// text; null only for a missing text.
const char16_t* SkipBlanksW(const char16_t* text);
char16_t* TrimRightW(char16_t* text);
// Removes leading and trailing white space.
void TrimStdWString(std::u16string& text);
int WildcardMatchW(const char16_t* pattern, const char16_t* text);
const char16_t* FindTextNoCaseW(const char16_t* text, const char16_t* part);

// UTF-16 to the 8-bit code page; a missing text or one holding an unpaired surrogate gives an
// empty string.
void WideToAnsiString(std::string& out, const char16_t* text);
// The 8-bit code page to UTF-16; a byte that does not start a valid sequence becomes U+FFFD. A
// missing text gives an empty string.
void AnsiToWideString(std::u16string& out, const char* text);
