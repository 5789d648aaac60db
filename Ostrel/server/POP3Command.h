// POP3Command: the POP3 server's command table and the parsing of its command lines: the verb, the
// words of the argument, message numbers. Kept apart from the session so that parsing can be tested
// alone.
#pragma once
#include <cstddef>
#include <string>

enum POP3Verb : int {
  kPOP3User = 0,
  kPOP3Pass = 1,
  kPOP3Stat = 2,
  kPOP3List = 3,
  kPOP3Retr = 4,
  kPOP3Dele = 5,
  kPOP3Noop = 6,
  kPOP3Rset = 7,
  kPOP3Quit = 8,
  kPOP3Uidl = 9,
  kPOP3Top = 10,
  kPOP3Apop = 11,
  kPOP3XSender = 12,
  kPOP3Capa = 13,
  kPOP3Admz = 100,
  kPOP3Chpw = 101,
  kPOP3Chfw = 102,
  kPOP3Verz = 103,
  kPOP3Chcc = 104,
  kPOP3Remail = 105,
  kPOP3DelAll = 106,
  // Results of FindPOP3Command beyond the table's codes.
  kPOP3Unknown = -1,
  kPOP3Blank = -2,
};

struct POP3CommandEntry {
  const char* verb;
  int code;
};
constexpr size_t kPOP3CommandCount = 21;
extern const POP3CommandEntry POP3CommandTable[kPOP3CommandCount];

// The longest verb looked up; a longer first word is an unknown command.
constexpr size_t kPOP3MaxVerb = 49;

// The line's verb (its first word, compared without regard to case) looked up in the table: the
// verb's code, kPOP3Unknown for any other word, kPOP3Blank for a line of blanks only. args (when not
// null) receives the text after the verb and the blanks that follow it.
int FindPOP3Command(const char* line, const char** args);

// The next word of text (blanks before it skipped) into word, cut to at most max bytes; returns the
// text after the word (never null for a non-null text).
const char* NextPOP3Word(const char* text, std::string& word, size_t max);

// The text after leading blanks, cut to at most max bytes (a password may hold blanks).
std::string POP3RestOfLine(const char* text, size_t max);

// A message number or line count: decimal digits only. false for anything else (also an empty
// word); a value too large for the type counts as INT32 maximum.
bool ParsePOP3Number(const std::string& word, long* value);
