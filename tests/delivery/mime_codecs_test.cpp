// Codecs of the mail code: quoted-printable, hexadecimal, encoded words to UTF-16, header-text helpers.
#include <gtest/gtest.h>

#include "MIMECodecs.h"
#include "RFC1522Codec.h"
#include "support/MimeTestUtil.h"

// HexValue accepts digits of either case and gives 0 to 15, or 255 for any other byte ('g').
// HexDigit goes the other way with uppercase letters and returns 255 for values outside 0 to 15,
// so both 16 and -1 are rejected.
TEST(MimeCodecs, HexValueAndDigit) {
  EXPECT_EQ(HexValue('0'), 0);
  EXPECT_EQ(HexValue('a'), 10);
  EXPECT_EQ(HexValue('F'), 15);
  EXPECT_EQ(HexValue('g'), 255);
  EXPECT_EQ(HexDigit(11), 'B');
  EXPECT_EQ(HexDigit(16), 255);
  EXPECT_EQ(HexDigit(-1), 255);
}

TEST(MimeCodecs, QuotedPrintableTables) {
  struct Case {
    const char* in;
    const char* decoded;
  } cases[] = {
      {"Caf=E9", "Caf\xE9"},
      {"a=3Db", "a=b"},
      {"=ZZx", "=ZZx"},          // not hexadecimal: stays with the two bytes after it
      {"end=4", "end=4"},        // "=" among the last two bytes stays
      {"end=", "end="},
      {"=3d=3D", "=="},
      {"", ""},
  };
  // For every case the return value must equal the decoded length, so malformed escapes that pass
  // through unchanged still count as output bytes.
  for (const auto& c : cases) {
    std::string out;
    int n = QuotedPrintableDecode(c.in, out);
    EXPECT_EQ(out, c.decoded) << c.in;
    EXPECT_EQ(n, static_cast<int>(out.size()));
  }
  std::string enc;
  // Only "=" and the 8-bit byte are escaped; letters and the space stay literal. The result is 3 +
  // 3 ("=3D") + 3 ("=E9") + 2 (" x") = 11, which is the output length.
  EXPECT_EQ(QuotedPrintableEncode("Abc=\xE9 x", enc), 11);
  EXPECT_EQ(enc, "Abc=3D=E9 x");
}

TEST(MimeCodecs, TokenChars) {
  // A character is a token character unless it is a special from this list, a space or a control
  // byte such as NUL. Bytes above 0x7F, such as 0xE9, are accepted.
  for (char c : std::string("(),./:;<=>?@[]")) EXPECT_FALSE(IsTokenChar(static_cast<unsigned char>(c))) << c;
  EXPECT_FALSE(IsTokenChar(' '));
  EXPECT_FALSE(IsTokenChar(0));
  EXPECT_TRUE(IsTokenChar('-'));
  EXPECT_TRUE(IsTokenChar('a'));
  EXPECT_TRUE(IsTokenChar(0xE9));
}

TEST(MimeCodecs, DecodeEncodedWordInPlace) {
  // The result is the decoded length, 0 for an empty payload, or -1 when the text is not one
  // complete word. That covers a missing "=?" prefix, an encoding letter other than B or Q, a
  // missing "?=", or a byte outside the Base64 alphabet. On -1 the string is left exactly as
  // given. The encoding letter is matched without regard to case ("q").
  struct Case {
    const char* in;
    int result;
    const char* out;
  } cases[] = {
      {"=?utf-8?B?aGVsbG8=?=", 5, "hello"},
      {"=?iso-8859-1?q?Caf=E9?=", 4, "Caf\xE9"},
      {"=?x?Q?" "?=", 0, ""},
      {"plain text", -1, "plain text"},
      {"=?utf-8?X?abc?=", -1, "=?utf-8?X?abc?="},
      {"=?utf-8?B?aGVsbG8=", -1, "=?utf-8?B?aGVsbG8="},
      {"=?utf-8?B?aGV*bG8=?=", -1, "=?utf-8?B?aGV*bG8=?="},
  };
  for (const auto& c : cases) {
    // The decode rewrites its argument, so each case works on its own copy.
    std::string text = c.in;
    EXPECT_EQ(DecodeEncodedWordInPlace(text), c.result) << c.in;
    EXPECT_EQ(text, c.out) << c.in;
  }
}

TEST(MimeCodecs, TrimRemoveUnquote) {
  // TrimSpaces drops leading control bytes as well as blanks, and it drops the trailing CR LF.
  std::string s = " \t\x01value \r\n";
  TrimSpaces(s);
  EXPECT_EQ(s, "value");
  // Only CR and LF bytes are deleted. The space after a fold survives, giving "a b", while a lone
  // CR or LF between letters just joins them.
  s = "a\r\n b\rc\n";
  RemoveLineBreaks(s);
  EXPECT_EQ(s, "a bc");
  s = "\"a \\\"quoted\\\" \\\\ text\"";
  UnquoteString(s);
  EXPECT_EQ(s, "a \"quoted\" \\ text");
  // Without a closing quote nothing is unquoted, not even the leading quote.
  s = "\"unbalanced";
  UnquoteString(s);
  EXPECT_EQ(s, "\"unbalanced");
}

TEST(MimeCodecs, PayloadCodecs) {
  QCodec q;
  std::string out;
  // '_' becomes a space and "=41" becomes 'A', giving 4 bytes. In CountValid, "ab c=" is a run of
  // 5 valid characters and the '?' ends the run.
  EXPECT_EQ(q.Decode("a_b=41", out), 4);
  EXPECT_EQ(out, "a bA");
  EXPECT_EQ(q.CountValid("ab c=?x"), 5u);
  EXPECT_FALSE(q.IsValidChar('?'));
  EXPECT_FALSE(q.IsValidChar(0x7F));
  BASE64Codec b;
  // The padding "==" counts among the 6 valid bytes, and "?=" ends the run. Decode reports -1 as
  // soon as a byte such as '*' is not in the alphabet.
  EXPECT_EQ(b.CountValid("QUJD==?="), 6u);
  EXPECT_EQ(b.Decode("QUJD", out), 3);
  EXPECT_EQ(out, "ABC");
  EXPECT_EQ(b.Decode("QU*D", out), -1);
}

TEST(MimeCodecs, PartBase64SkipsLineBreaksAndPadsTheLastGroup) {
  // DecodeToStream hands decoded bytes to the callback and returns their total. A short final
  // group decodes as if padded: 7 characters give 5 bytes ("Hello"), and 2 characters give 1 byte
  // ("H").
  MIMEPart_Base64 codec;
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"SGVs\r\nbG8g\r\nd29y\r\nbGQ=\r\n", "Hello world"},
      {"SGVsbG8", "Hello"},    // incomplete last group padded with "="
      {"SG", "H"},
      {"", ""},
      {"S\x01G\tV-s", "Hel"},  // bytes outside the alphabet are skipped
  };
  for (const auto& c : cases) {
    std::string out;
    long long n = codec.DecodeToStream(c.in, [&](const char* p, size_t len) {
      out.append(p, len);
      return true;
    });
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(n, static_cast<long long>(out.size()));
  }
  // A callback that returns false stops the decode, and the whole call then reports -1.
  EXPECT_EQ(codec.DecodeToStream("SGVsbG8=", [](const char*, size_t) { return false; }), -1);
}

// Header values to UTF-16: encoded words in several charsets, plain runs, and bytes no charset declares.
TEST(MimeCodecs, RFC1522DecodeTable) {
  // Each case uses a fresh codec because a decoded word's charset carries over to later calls, as
  // the next test shows. The flag is true where an encoded word was decoded (an unknown charset or
  // a word emptied by NUL still counts) and false for plain or undeclared 8-bit text. A word with
  // no closing "?=" stays as literal text.
  struct Case {
    const char* value;
    const char* utf8;
    bool result;
  } cases[] = {
      {"=?iso-8859-1?Q?Caf=E9_cr=E8me?=", "Café crème", true},
      {"=?utf-8?B?5pel5pys6Kqe?=", "日本語", true},
      {"=?koi8-r?B?8NLJ18XU?=", "Привет", true},
      {"=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=", "a b", true},  // the blank between words is kept
      {"=?windows-1252?Q?=80?= tail", "€ tail", true},
      {"=?utf-8?B?8J+YgA==?=", "\xF0\x9F\x98\x80", true},        // outside the BMP: a surrogate pair
      {"=?x-no-such-charset?Q?abc=41?=", "abcA", true},           // unknown charset: default
      {"=?utf-8*en?Q?lang?=", "lang", true},                      // RFC 2231 language suffix
      {"plain ascii", "plain ascii", false},
      {"\xC3\xA9 viagra", "é viagra", false},                      // undeclared UTF-8
      {"\xE9t\xE9", "été", false},                                 // undeclared Latin-1
      {"=?utf-8?Q?=00?= after", " after", true},                  // a word ends at its NUL
      {"=?broken?Q?no end", "=?broken?Q?no end", false},
  };
  for (const auto& c : cases) {
    RFC1522Codec codec;
    std::u16string out;
    EXPECT_EQ(codec.DecodeText(c.value, out), c.result) << c.value;
    EXPECT_EQ(Utf8(out), c.utf8) << c.value;
  }
}

TEST(MimeCodecs, RFC1522CurrentCharsetFollowsTheLastWord) {
  RFC1522Codec codec;
  std::string cs;
  // Before any word has been decoded there is no current charset.
  EXPECT_FALSE(codec.GetCharset(cs));
  std::u16string out;
  // A plain run after a word is converted from the word's charset, and counts as declared.
  EXPECT_TRUE(codec.DecodeText("=?iso-8859-1?Q?x?=", out));
  EXPECT_TRUE(codec.GetCharset(cs));
  EXPECT_EQ(cs, "iso-8859-1");
  // DecodeText replaces the output rather than appending to it. The undeclared 0xE9 here is read
  // in the charset kept from the previous word.
  EXPECT_TRUE(codec.DecodeText(" caf\xE9", out));
  EXPECT_EQ(Utf8(out), " café");

  RFC1522Codec dflt;
  dflt.SetDefaultCharset("iso-8859-7");
  // ToWide with a charset name it does not know uses the charset set through SetDefaultCharset.
  // The output is cleared first by assigning an empty string.
  dflt.ToWide("no-such-charset", "\xE1", out = u"");
  EXPECT_EQ(Utf8(out), "α");
}

TEST(MimeCodecs, FindEncodedWord) {
  size_t b = 0, e = 0;
  // The leading "=?a?b=?=" does not have the charset?letter?text?= shape, so the first match
  // starts at the us-ascii word.
  std::string text = "x =?a?b=?=?us-ascii?Q?ok?= =?u?B?QQ==?=";
  ASSERT_TRUE(RFC1522Codec::FindEncodedWord(text, 0, b, e));
  EXPECT_EQ(text.substr(b, e - b), "=?us-ascii?Q?ok?=");
  // Passing the previous end as the new start walks from one word to the next. The call fails once
  // no word is left, and for a bare "=?" or an empty charset.
  ASSERT_TRUE(RFC1522Codec::FindEncodedWord(text, e, b, e));
  EXPECT_EQ(text.substr(b, e - b), "=?u?B?QQ==?=");
  EXPECT_FALSE(RFC1522Codec::FindEncodedWord(text, e, b, e));
  EXPECT_FALSE(RFC1522Codec::FindEncodedWord("=?", 0, b, e));
  EXPECT_FALSE(RFC1522Codec::FindEncodedWord("=?" "?Q?x?=", 0, b, e));
}
