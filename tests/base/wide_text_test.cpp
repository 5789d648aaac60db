// UTF-16 helpers and the UTF-8 <-> UTF-16 conversions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "WideText.h"

TEST(WideText, BlanksTrimsAndCase) {
  EXPECT_TRUE(IsBlankW(nullptr));
  // U+3000 and U+00A0 count as blanks as well as space and tab, and a null pointer counts as
  // blank.
  EXPECT_TRUE(IsBlankW(u" \t\u3000\u00A0"));
  EXPECT_FALSE(IsBlankW(u" x"));
  // A blank source gives null instead of a copy; a non-blank copy is released with std::free
  // below.
  EXPECT_EQ(DupNonBlankW(u"  "), nullptr);
  char16_t* copy = DupNonBlankW(u"Zoë");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::u16string(copy), u"Zoë");
  EXPECT_EQ(std::u16string(LowerCaseInPlaceW(copy)), u"zoë");
  std::free(copy);
  std::u16string upper = u"ÀÉÎ ĀĞŁ ΣΩ ДЖЁ İ";
  // Lowering covers Latin-1, Latin Extended, Greek and Cyrillic capitals, and İ lowers to a plain
  // i.
  EXPECT_EQ(std::u16string(LowerCaseInPlaceW(upper.data())), u"àéî āğł σω джё i");
  EXPECT_EQ(std::u16string(SkipBlanksW(u"\u2003 word ")), u"word ");
  // U+2028 is skipped as a blank, so the result is the empty tail at the terminator.
  EXPECT_EQ(std::u16string(SkipBlanksW(u"\u2028")), u"");
  EXPECT_EQ(SkipBlanksW(nullptr), nullptr);
  std::u16string text = u"\t trailing \u3000";
  // Only the right end is trimmed, in place, so the leading tab and space stay.
  EXPECT_EQ(std::u16string(TrimRightW(text.data())), u"\t trailing");
  std::u16string both = u"\u00A0 both ends \r\n";
  TrimStdWString(both);
  EXPECT_EQ(both, u"both ends");
  std::u16string blank = u"   ";
  TrimStdWString(blank);
  EXPECT_EQ(blank, u"");
}

TEST(WideText, WildcardAndSearch) {
  EXPECT_EQ(WildcardMatchW(u"*.exe", u"установка.exe"), 1);
  // The match is case-sensitive, so ".EXE" fails against "*.exe".
  EXPECT_EQ(WildcardMatchW(u"*.exe", u"setup.EXE"), 0);
  // ? consumes one UTF-16 unit, which ж fills on its own.
  EXPECT_EQ(WildcardMatchW(u"a?c", u"aжc"), 1);
  const char16_t* text = u"Тема: ПРИВЕТ мир";
  // The result points into the searched text: "Тема: " is six units, so the match starts at text +
  // 6.
  EXPECT_EQ(FindTextNoCaseW(text, u"привет"), text + 6);
  EXPECT_EQ(FindTextNoCaseW(text, u"пока"), nullptr);
}

TEST(WideText, ConversionsRoundTrip) {
  const char* cases[] = {"", "plain ascii", "Grüße", "日本語", "emoji \xF0\x9F\x93\xA7 mail"};
  for (const char* c : cases) {
    std::u16string wide;
    AnsiToWideString(wide, c);
    std::string back;
    WideToAnsiString(back, wide.c_str());
    EXPECT_EQ(back, c);
  }
  std::u16string wide;
  AnsiToWideString(wide, "\xF0\x9F\x93\xA7");
  EXPECT_EQ(wide, u"\U0001F4E7");
  EXPECT_EQ(wide.size(), 2u) << "a supplementary character is a surrogate pair";
}

TEST(WideText, ConversionEdgeCases) {
  std::u16string wide = u"x";
  // A null source clears the output rather than leaving the old "x".
  AnsiToWideString(wide, nullptr);
  EXPECT_EQ(wide, u"");
  // Invalid, overlong, truncated and surrogate-encoding sequences become U+FFFD, one per bad lead.
  const struct {
    const char* in;
    std::u16string out;
  } bad[] = {{"a\xFFz", u"a\uFFFDz"},
             {"\xC0\xAF", u"\uFFFD\uFFFD"},
             {"\xE2\x82", u"\uFFFD\uFFFD"},
             {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
             {"\xE9t\xE9", u"\uFFFDt\uFFFD"}};
  for (const auto& c : bad) {
    AnsiToWideString(wide, c.in);
    EXPECT_EQ(wide, c.out) << c.in;
  }
  std::string narrow = "x";
  WideToAnsiString(narrow, nullptr);
  EXPECT_EQ(narrow, "");
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  WideToAnsiString(narrow, lone);
  // One unpaired surrogate empties the whole result, even the convertible 'a' before it.
  EXPECT_EQ(narrow, "") << "an unpaired surrogate is unconvertible";
  const char16_t trail[] = {0xDC00, 0};
  WideToAnsiString(narrow, trail);
  EXPECT_EQ(narrow, "");
}
