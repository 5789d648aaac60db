// Text helpers for NUL-terminated 8-bit texts: blank tests, copies that drop blank texts, trims,
// case folding, comparisons that tolerate missing texts, wildcard matching, CSV quoting, escape
// decoding, decimal and word scanners, mailbox-part normalisation and the APOP time stamp.
// A "heap text" is allocated with malloc and freed by its receiver with free(); HeapText owns one.
// Case folding and white space follow the C locale (ASCII): bytes 128 and above are left as they are.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

struct HeapFree {
  void operator()(void* p) const { std::free(p); }
};
using HeapText = std::unique_ptr<char, HeapFree>;

// True when the text is missing or every byte is 32 or below.
bool IsBlank(const char* text);
// True when the text is not empty and holds only the digits 0-9.
bool AllDigits(std::string_view text);
// Heap copy of the text; null when it is blank.
char* DupNonBlank(const char* text);
// Frees *slot, stores DupNonBlank(text) in it and returns it.
char* ReplaceWithDup(char** slot, const char* text);
// Lower-cases in place (nothing for a missing text); returns the text.
char* LowerCaseInPlace(char* text);
// A lower-cased copy; empty for a missing text.
std::string Lower(const char* text);
std::string Lower(std::string_view text);
// printf into a new string of any length; empty when the format cannot be applied.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
void UpperCaseStdString(std::string& text);
size_t SafeStrLen(const char* text);
// 0 for the same pointer (also both missing), -1 when a is missing, -2 when b is missing, else the
// case-insensitive comparison.
int SafeStrICmp(const char* a, const char* b);
// As SafeStrICmp with a bytewise comparison giving -1, 0 or 1.
int SafeStrCmp(const char* a, const char* b);
// 0 for the same pointer, -1 a missing, -2 b missing; *bothPresent is set only when both are present
// and distinct (the caller then compares them), cleared otherwise. Returns 0 in that case.
int ComparePresence(const char* a, bool* bothPresent, const char* b);
// 1 when equal byte for byte, a missing or blank text counting as empty; else 0.
int SameTextBlankAsEmpty(const char* a, const char* b);
// The first character that is not white space: the text's end (an empty text) for an all-white
// text; null only for a missing text.
const char* SkipBlanks(const char* text);
char* SkipBlanks(char* text);
// Ends the text at its first byte below 32; returns it.
char* CutAtControlChar(char* text);
// Removes trailing white space in place; returns the text.
char* TrimRight(char* text);
// Copies the text (an empty text for a missing one); returns the position after the source's NUL,
// null for a missing text.
const char* CopyOrEmpty(char* out, const char* text);
// Appends text to buffer; nothing when either is missing. The caller sizes the buffer.
void SafeStrCat(char* buffer, const char* text);
// Appends the path separator '/' when the path is not empty and does not end with one.
char* EnsureTrailingBackslash(char* path);
// White space becomes blanks and leading blanks are dropped; without removeAll each run becomes one
// blank and a trailing blank is dropped; with removeAll every blank is dropped. Returns the text.
char* CollapseBlanks(char* text, bool removeAll);
// A text holding a comma, a double quote, CR or LF is enclosed in double quotes with every inner
// double quote doubled; any other text is copied. With a buffer the result is cut to size - 1 bytes
// (the closing quote and whole doubled quotes kept) and the buffer returned; without one (null) it
// is a new heap text. Null for a missing text or a zero size.
char* CsvQuote(const char* text, char* buffer, size_t size);
// True when c is among the count bytes (ascending order); the search stops at the first larger one.
bool CharInSortedSet(uint8_t c, size_t count, const uint8_t* sorted);
// Heap copy of text up to the first delimiter (count bytes, ascending) outside double quotes. A
// double quote switches quoting and is dropped; inside quotes \" \' \a \b \f \n \r \t \v are decoded.
// *end receives the index of the delimiter (or of the NUL). Null for a missing text.
char* ParseQuotedToken(const char* text, size_t* end, size_t count, const uint8_t* delimiters);
// Heap copy with the same backslash escapes decoded everywhere; *end receives the text's length.
char* UnescapeText(const char* text, size_t* end);
// 1 when the whole text matches the pattern ('*' any run of bytes, also none; '?' any one byte;
// bytes compared exactly), else 0. Linear in memory, O(pattern x text) time at worst.
int WildcardMatch(const char* pattern, const char* text);
// The position of the first occurrence of part in text, ignoring case; null when not found or
// either is missing.
const char* FindTextNoCase(const char* text, const char* part);
// Whether the n bytes are well-formed UTF-8 (shortest forms, no surrogates, nothing past U+10FFFF)
// without a NUL.
bool IsUtf8Text(const char* text, size_t n);

// Skips white space, then reads decimal digits into *value, stopping at the first non-digit:
// 0 when at least one digit was read, -1 when the text ends before any digit, -2 when a non-digit
// comes first, -3 when the number does not fit 32 bits (*value = UINT32_MAX, position after the
// digits). *position is the index into text, read and advanced.
int ParseDecimal(const char* text, size_t* position, uint32_t* value);
// Skips white space; -1 when the text ends there; copies the next word (up to white space) into out,
// at most size - 1 bytes: 0 when something was copied, -2 otherwise.
int ScanWord(const char* text, size_t* position, char* out, size_t size);
// A blank local part: both parts are freed (null) and the result is 0; otherwise the local part is
// lower-cased and a blank host replaced by "localhost" (1) or lower-cased (2).
int NormalizeAddressParts(char** localPart, char** host);
// The file's size; 0 when it cannot be examined.
uint64_t FileSizeByName(const char* path);

// Seconds of a local time counted from January 1980 with every month taken as 31 days.
uint32_t ApopSecondsSince1980(const std::tm& local);
// "<thread id.seconds since 1980 (10 digits)milliseconds random@host>" into out (size bytes, cut
// if needed, always terminated); returns the length of the full stamp.
int MakeApopTimestamp(char* out, size_t size, const char* hostName);
