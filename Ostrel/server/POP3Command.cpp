// The POP3 command table and command-line parsing.
#include "Ostrel/server/POP3Command.h"

#include <cstdint>
#include <strings.h>

#include <algorithm>
#include <cstring>

// FindPOP3Command scans this table in order and compares each verb by length first, then without
// regard to case, so "top" finds kPOP3Top but "TOPS" matches nothing.
const POP3CommandEntry POP3CommandTable[kPOP3CommandCount] = {
    {"USER", kPOP3User},     {"PASS", kPOP3Pass},     {"STAT", kPOP3Stat},       {"LIST", kPOP3List},
    {"RETR", kPOP3Retr},     {"DELE", kPOP3Dele},     {"NOOP", kPOP3Noop},       {"RSET", kPOP3Rset},
    {"QUIT", kPOP3Quit},     {"UIDL", kPOP3Uidl},     {"TOP", kPOP3Top},         {"APOP", kPOP3Apop},
    {"XSENDER", kPOP3XSender}, {"CAPA", kPOP3Capa},   {"ADMZ", kPOP3Admz},       {"CHPW", kPOP3Chpw},
    {"CHFW", kPOP3Chfw},     {"VERZ", kPOP3Verz},     {"CHCC", kPOP3Chcc},       {"REMAIL", kPOP3Remail},
    {"DELALL", kPOP3DelAll},
};

namespace {
bool IsBlankChar(char c) { return c == ' ' || c == '\t'; }
const char* SkipBlanks(const char* p) {
  while (IsBlankChar(*p)) ++p;
  return p;
}
}  // namespace

int FindPOP3Command(const char* line, const char** args) {
  if (args) *args = "";
  if (!line) return kPOP3Blank;
  const char* p = SkipBlanks(line);
  const char* begin = p;
  while (*p && !IsBlankChar(*p)) ++p;
  const size_t length = size_t(p - begin);
  if (length == 0) return kPOP3Blank;
  // args is set before the length check, so a line whose first word is too long to be a verb still
  // hands back its arguments; for "  retr  3" it points at "3" and the result is kPOP3Retr.
  if (args) *args = SkipBlanks(p);
  if (length > kPOP3MaxVerb) return kPOP3Unknown;
  for (const POP3CommandEntry& entry : POP3CommandTable) {
    if (strlen(entry.verb) == length && strncasecmp(entry.verb, begin, length) == 0) return entry.code;
  }
  return kPOP3Unknown;
}

const char* NextPOP3Word(const char* text, std::string& word, size_t max) {
  word.clear();
  if (!text) return text;
  const char* p = SkipBlanks(text);
  const char* begin = p;
  while (*p && !IsBlankChar(*p)) ++p;
  // The word is cut to max bytes, but the returned pointer lies past the whole word, so the rest
  // of an overlong word is dropped rather than read as the next word: with max 3, "abcdef g" gives
  // "abc" and returns " g".
  word.assign(begin, std::min(size_t(p - begin), max));
  return p;
}

std::string POP3RestOfLine(const char* text, size_t max) {
  if (!text) return std::string();
  std::string rest(SkipBlanks(text));
  if (rest.size() > max) rest.resize(max);
  return rest;
}

bool ParsePOP3Number(const std::string& word, long* value) {
  if (word.empty()) return false;
  long n = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    // Once n reaches INT32_MAX it stops growing while later characters are still checked as
    // digits, so "99999999999" yields INT32_MAX and "999x" yields false.
    if (n < INT32_MAX) n = n * 10 + (c - '0');
  }
  *value = n < INT32_MAX ? n : INT32_MAX;
  return true;
}
