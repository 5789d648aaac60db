// FormatFilter and sqlQueryClass: quoting of text values, numbers, the odd conversions, and the
// growing buffer.
#include <gtest/gtest.h>

#include <string>

#include "sqlQueryClass.h"

namespace {

TEST(FormatFilter, QuotesTextsAndFormatsNumbers) {
  char buf[128];
  struct Case {
    int result;
    std::string text;
  };
  // Braced initializers run left to right, so each Case copies buf before the next call overwrites
  // it.
  auto run = [&](int r) { return Case{r, buf}; };
  const Case got[] = {
      run(FormatFilter(buf, sizeof buf, "OWNER=%s", "it's")),
      run(FormatFilter(buf, sizeof buf, "OWNER=%s", "abc")),
      run(FormatFilter(buf, sizeof buf, "OWNER=%s", "say \"hi\"")),
      run(FormatFilter(buf, sizeof buf, "MSGID1=%ld .AND. MSGID2=%ld", -5, 2147483647)),
      run(FormatFilter(buf, sizeof buf, "A=%d B=%D C=%LD", 7, -8, 9)),
      run(FormatFilter(buf, sizeof buf, "100%% %lx")),
      run(FormatFilter(buf, sizeof buf, "X=%q%d", 1)),  // %q: nothing written, no value taken
      run(FormatFilter(buf, sizeof buf, "N=%s", nullptr)),
  };
  // A text goes in single quotes unless it holds one; then it goes in double quotes, as "it's"
  // shows.
  const char* expected[] = {"OWNER=\"it's\"",  "OWNER='abc'", "OWNER='say \"hi\"'",
                            "MSGID1=-5 .AND. MSGID2=2147483647", "A=7 B=-8 C=9", "100% %lx", "X=1", "N="};
  for (size_t i = 0; i < sizeof expected / sizeof *expected; ++i) {
    EXPECT_EQ(expected[i], got[i].text) << i;
    // The result is the length written; for example "X=1" gives 3.
    EXPECT_EQ(static_cast<int>(std::string(expected[i]).size()), got[i].result) << i;
  }
  // Both quote kinds: -1, the buffer still filled.
  EXPECT_EQ(-1, FormatFilter(buf, sizeof buf, "OWNER=%s", "a'b\"c"));
  // A text holding both quote kinds returns -1, yet buf still holds the single-quoted form.
  EXPECT_EQ("OWNER='a'b\"c'", std::string(buf));
  // A result that does not fit is refused and cut short, never written past the buffer.
  char small[8];
  // "USERID=123456" needs 13 characters plus its terminator; the 8-byte buffer keeps the 7
  // characters "USERID=" and its end.
  EXPECT_EQ(-1, FormatFilter(small, sizeof small, "USERID=%ld", 123456));
  EXPECT_EQ("USERID=", std::string(small));
  // A null buffer or a null format writes nothing and returns 0.
  EXPECT_EQ(0, FormatFilter(nullptr, 10, "x"));
  EXPECT_EQ(0, FormatFilter(buf, sizeof buf, nullptr));
}

// A text holding both quote kinds is split into pieces joined by '+', each piece in the quote kind
// it lacks: "a'b\"c" becomes "a'b" in double quotes plus '"c' in single quotes.
TEST(SqlQueryClass, JoinsQuotesAndPads) {
  struct Case {
    const char* format;
    const char* text;
    int width;
    const char* expect;
  } cases[] = {
      {"USER=%s", "abc", 0, "USER='abc'"},
      {"USER=%s", "it's", 0, "USER=\"it's\""},
      {"USER=%s", "a'b\"c", 0, "USER=\"a'b\"+'\"c'"},
      {"USER=%s", "say \"hi\"", 0, "USER='say \"hi\"'"},
      {"USER=%s", "'\"'\"", 0, "USER=\"'\"+'\"'+\"'\"+'\"'"},
      {"USER=%p", "ab", 5, "USER='ab   '"},
      {"USER=%p", "abcdef", 5, "USER='abcdef'"},
      {"USER=%p", "a'b", 5, "USER=\"a'b  \""},
      {"USER=%p", "a'b\"c", 7, "USER=\"a'b\"+'\"c  '"},
      {"USER=%p .AND. X=%ld", nullptr, 5, "USER= .AND. X=42"},
  };
  for (const auto& c : cases) {
    sqlQueryClass q;
    // A width is passed only for %p formats, and 42 is added when the format also has %ld.
    const char* out = c.width || std::string(c.format).find("%p") != std::string::npos
                          ? (std::string(c.format).find("%ld") != std::string::npos
                                 ? q.Format(c.format, c.text, c.width, 42)
                                 : q.Format(c.format, c.text, c.width))
                          : q.Format(c.format, c.text);
    EXPECT_STREQ(c.expect, out) << c.format << " " << (c.text ? c.text : "(null)");
  }
}

TEST(SqlQueryClass, GrowsPastItsBuffer) {
  sqlQueryClass q(16);
  std::string name(200, 'x');
  // %p takes a text and a width; the 200 characters exceed 64, so no padding is added.
  const char* out = q.Format("HOSTTOKEN=%ld .AND. USERNAME=%p", -3, name, 64);
  EXPECT_EQ("HOSTTOKEN=-3 .AND. USERNAME='" + name + "'", std::string(out));
  EXPECT_GE(q.Capacity(), std::string(out).size() + 1);
  sqlQueryClass zero(0);
  // A capacity of 0 falls back to 1024.
  EXPECT_EQ(1024u, zero.Capacity());
  std::string padded = zero.Format("USER=%p", "z", 2000);
  // The 2000 padded characters plus "USER='" (6) and the closing quote (1) give 2007.
  EXPECT_EQ(2000u + 7u, padded.size());
  EXPECT_EQ("USER='z", padded.substr(0, 7));
}

}  // namespace
