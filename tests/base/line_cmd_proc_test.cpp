// Command words, keyword lookup and the RFC 821 character classes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "LineCmdProc.h"
#include "RFC821Syntax.h"

// Each case lists the line, the buffer size, the expected word and the expected offset of the
// returned pointer. The pointer lands just past the word, after any leading spaces or tab: "  RETR
// 1" gives 2 + 4 = 6. The size includes the terminator, so size 3 keeps "MA", and size 1 has room
// for nothing and returns null. The buffer is prefilled with "garbage", so the cases that expect
// "" show the word is cleared even when null comes back.
TEST(LineCmdProc, GetToken) {
  const struct {
    const char* line;
    size_t size;
    const char* word;
    long after;  // offset of the returned position, -1 for none
  } cases[] = {{"  RETR 1", 50, "RETR", 6},
               {"    ", 50, "", -1},
               {"", 50, "", -1},
               {"QUIT", 50, "QUIT", 4},
               {"MAIL FROM:<a@b>", 3, "MA", 2},
               {"NOOP", 1, "", -1},
               {"\xe9t\xe9", 50, "", -1},  // bytes 128 and above stop the word
               {"ab\xe9", 50, "ab", 2},
               {"\tHELO\r\n", 50, "HELO", 5}};
  for (const auto& c : cases) {
    char word[64];
    std::strcpy(word, "garbage");
    const char* after = LineCmdProc::GetToken(c.line, word, c.size);
    EXPECT_STREQ(word, c.word) << c.line;
    // A null result is mapped to -1 so it compares with the table's marker for "no position".
    EXPECT_EQ(after ? long(after - c.line) : -1L, c.after) << c.line;
  }
}

TEST(LineCmdProc, FindCommand) {
  // "QUIT" and "quit" carry different codes. A case-insensitive "quit" gets 8, so the first
  // matching entry in table order wins. A case-sensitive "quit" gets past it to 99.
  const LineCmdEntry table[] = {{"USER", 0}, {"PASS", 1}, {"QUIT", 8}, {"quit", 99}};
  const struct {
    const char* word;
    int caseSensitive;
    int code;
  } cases[] = {{"quit", 0, 8},  {"quit", 1, 99}, {"QUIT", 1, 8}, {"Quit", 1, -1},
               {"pass", 0, 1},  {"APOP", 0, -1}, {"  ", 0, -1},  {nullptr, 0, -1},
               {"USERX", 0, -1}};
  for (const auto& c : cases)
    EXPECT_EQ(LineCmdProc::FindCommand(4, table, c.word, c.caseSensitive), c.code)
        << (c.word ? c.word : "<null>") << " flag " << c.caseSensitive;
  // The count argument bounds the search, so a one-entry table works the same way.
  const LineCmdEntry smtp[] = {{"QUIT", 8}};
  EXPECT_EQ(LineCmdProc::FindCommand(1, smtp, "quit", 0), 8);
  EXPECT_EQ(LineCmdProc::FindCommand(1, smtp, "quit", 1), -1);
}

TEST(RFC821Syntax, CharacterClasses) {
  const std::string specials = "\"(),.:;<>@[\\]";
  for (int c = 0; c < 256; ++c) {
    // Control bytes 0 to 31 and 127 are special, as are the listed punctuation marks. IsPathChar
    // additionally rejects only the space, and bytes above 127 count as path characters.
    bool special = c < 32 || c == 127 || (c && specials.find(char(c)) != std::string::npos);
    EXPECT_EQ(RFC821SYNTAX::IsSpecial(uint8_t(c)), special) << c;
    EXPECT_EQ(RFC821SYNTAX::IsPathChar(uint8_t(c)), !special && c != ' ') << c;
    EXPECT_EQ(RFC821SYNTAX::IsLocalChar(uint8_t(c)), RFC821SYNTAX::IsPathChar(uint8_t(c))) << c;
    // A quoted character is any byte from 1 to 127 except CR, LF, the double quote and the
    // backslash.
    bool qchar = c >= 1 && c <= 127 && c != '\r' && c != '\n' && c != '"' && c != '\\';
    EXPECT_EQ(RFC821SYNTAX::IsQChar(uint8_t(c)), qchar) << c;
  }
  EXPECT_TRUE(RFC821SYNTAX::IsPathChar(0xE9));
  EXPECT_TRUE(RFC821SYNTAX::IsAlpha('q'));
  EXPECT_TRUE(RFC821SYNTAX::IsDigit('7'));
  EXPECT_FALSE(RFC821SYNTAX::IsDigit('x'));
}

TEST(RFC821Syntax, ParseQuotedPair) {
  // The text is a backslash, a quote and 'x'. The first call returns 0, yields '"' and moves the
  // cursor 2 bytes. At 'x' there is no backslash: the call returns 1 and leaves the cursor in
  // place. A lone backslash at the end returns 2.
  const char* text = "\\\"x";
  const char* cursor = text;
  char out = 0;
  EXPECT_EQ(RFC821SYNTAX::ParseQuotedPair(&cursor, &out), 0);
  EXPECT_EQ(out, '"');
  EXPECT_EQ(cursor, text + 2);
  EXPECT_EQ(RFC821SYNTAX::ParseQuotedPair(&cursor, &out), 1);
  EXPECT_EQ(cursor, text + 2);
  const char* end = "\\";
  cursor = end;
  EXPECT_EQ(RFC821SYNTAX::ParseQuotedPair(&cursor, &out), 2);
}
