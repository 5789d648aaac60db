// Big5 full-width folding, blank removal around double-byte characters and the code form.
#include <gtest/gtest.h>

#include <string>

#include "DbcsText.h"

TEST(DbcsText, Big5FullWidthToAscii) {
  const struct {
    std::string in;
    std::string out;
    int remains;
  } cases[] = {
      {"\xA2\xAF\xA2\xB8", "09", 0},
      {"\xA2\xCF\xA2\xE8\xA2\xE9\xA2\xFE\xA3\x40\xA3\x43", "AZavwz", 0},
      {"\xA1\x49\xA2\x49\xA1\xA8\xA1\x40\xA2\x40\xA1\x55\xA1\xE3", "!@\" \\|~", 0},
      {"mail\xA2\xB1 \xA4\xA4", "mail2 \xA4\xA4", 1},  // 0xA4A4 is a CJK character: kept
      {"\xA1\x41\xA1\x44", ",.", 0},
      {"end\xA2", "end\xA2", 0},  // a lead byte at the very end is a single byte
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    EXPECT_EQ(Big5FullWidthToAscii(text.data()), c.remains) << c.in;
    EXPECT_EQ(std::string(text.c_str()), c.out) << c.in;
  }
}

TEST(DbcsText, RemoveDbcsBlanks) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"   abc", "abc"},
      {"a b  c ", "a b  c "},
      {"\xA4\xA4 \xA4\xE5", "\xA4\xA4\xA4\xE5"},
      {"ab \xA4\xA4 cd", "ab\xA4\xA4" "cd"},
      {"ab  \xA4\xA4", "ab \xA4\xA4"},
      {" ", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    RemoveDbcsBlanks(text.data());
    EXPECT_EQ(std::string(text.c_str()), c.out) << '"' << c.in << '"';
  }
}

TEST(DbcsText, CharCodesRoundTrip) {
  const uint16_t codes[] = {'a', 0xA4A4, 'b', 0xE5A4, 0};
  char bytes[16];
  ASSERT_EQ(CharCodesToDbcs(bytes, codes), 6u);
  EXPECT_EQ(std::string(bytes), std::string("a\xA4\xA4" "b\xA4\xE5"));
  uint16_t back[16];
  ASSERT_EQ(DbcsToCharCodes(back, bytes), 4u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(back[i], codes[i]) << i;
  EXPECT_EQ(DbcsToCharCodes(back, "x\xA4"), 2u);  // a lead byte without a second byte
  EXPECT_EQ(back[1], 0xA4);
  EXPECT_EQ(back[2], 0);
}
