// 8-bit text helpers: tables of cases for each behaviour, with the edge cases that callers rely on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>

#include "Clock.h"
#include "FileSync.h"
#include "TextUtil.h"
#include "support/ScopedTempDir.h"

namespace {

// Lets failure messages print a missing text as a marker, since a null pointer cannot be passed to
// the std::string constructor.
std::string Str(const char* p) { return p ? std::string(p) : std::string("<null>"); }

}  // namespace

// Each case checks that IsBlank and DupNonBlank agree: a text is blank when it is null, empty or
// made only of whitespace and control bytes, and only a non-blank text is copied.
TEST(TextUtil, BlankTestsAndCopies) {
  const struct {
    const char* text;
    bool blank;
  } cases[] = {{nullptr, true}, {"", true}, {" \t\r\n\x01", true}, {"  x ", false},
               {"\x80", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsBlank(c.text), c.blank) << Str(c.text);
    HeapText copy(DupNonBlank(c.text));
    EXPECT_EQ(copy == nullptr, c.blank) << Str(c.text);
    if (copy) {
      // A copy that exists must hold the same characters as its source.
      EXPECT_STREQ(copy.get(), c.text);
    }
  }
  // The slot starts as a heap copy, so ReplaceWithDup has something to replace. A blank
  // replacement leaves the slot null and returns null.
  char* slot = DupNonBlank("old");
  EXPECT_EQ(ReplaceWithDup(&slot, "  "), nullptr);
  EXPECT_EQ(slot, nullptr);
  // A non-blank text is duplicated into the slot and that copy is returned, so the caller owns it
  // and releases it with std::free below.
  EXPECT_STREQ(ReplaceWithDup(&slot, "new"), "new");
  std::free(slot);
}

// Both comparisons accept null. A missing first text gives -1, a missing second -2 and two missing
// texts 0. The case-sensitive "abc" against "ABC" gives 1 because lower-case letters sort after
// upper-case ones.
TEST(TextUtil, ComparisonsTolerateMissingTexts) {
  const char* same = "Same";
  const struct {
    const char* a;
    const char* b;
    int icmp;
    int cmp;
  } cases[] = {{nullptr, nullptr, 0, 0}, {nullptr, "x", -1, -1}, {"x", nullptr, -2, -2},
               {same, same, 0, 0},       {"abc", "ABC", 0, 1},   {"abc", "abd", -1, -1},
               {"b", "a", 1, 1}};
  for (const auto& c : cases) {
    // The missing-text codes are exact; a comparison of two texts only by its sign.
    int icmp = SafeStrICmp(c.a, c.b);
    if (!c.a || !c.b) {
      EXPECT_EQ(icmp, c.icmp) << Str(c.a) << " / " << Str(c.b);
    } else {
      // Folds any positive result to 1 and any negative one to -1 (32 becomes 1), so the table
      // only needs to hold the sign.
      EXPECT_EQ((icmp > 0) - (icmp < 0), c.icmp) << Str(c.a) << " / " << Str(c.b);
    }
    // SafeStrCmp is checked exactly, so it must already return -1, 0 or 1 for two present texts
    // ("b" against "a" gives 1).
    EXPECT_EQ(SafeStrCmp(c.a, c.b), c.cmp) << Str(c.a) << " / " << Str(c.b);
  }
  // both starts true to show that a missing text clears it. The codes follow the comparisons
  // above, and two present texts give 0 whatever their content ("a" against "b").
  bool both = true;
  EXPECT_EQ(ComparePresence(nullptr, &both, "b"), -1);
  EXPECT_FALSE(both);
  EXPECT_EQ(ComparePresence("a", &both, nullptr), -2);
  EXPECT_EQ(ComparePresence("a", &both, "b"), 0);
  EXPECT_TRUE(both);
  // Null and all-blank texts count as the same empty value. Otherwise the match is case-sensitive,
  // and an empty text differs from a non-empty one.
  EXPECT_EQ(SameTextBlankAsEmpty(nullptr, "  "), 1);
  EXPECT_EQ(SameTextBlankAsEmpty("a", "a"), 1);
  EXPECT_EQ(SameTextBlankAsEmpty("a", "A"), 0);
  EXPECT_EQ(SameTextBlankAsEmpty("", "a"), 0);
}

TEST(TextUtil, TrimsCutsAndCase) {
  // The array gives the in-place helpers writable storage. TrimRight shortens it, so the later
  // calls see the trimmed text.
  char text[] = "  MiXeD Case\t\r\n";
  EXPECT_STREQ(TrimRight(text), "  MiXeD Case");
  // SkipBlanks returns a pointer into text past the leading blanks. The bytes are not moved, so
  // text itself still begins with the two spaces, as LowerCaseInPlace shows below.
  EXPECT_STREQ(SkipBlanks(text), "MiXeD Case");
  EXPECT_STREQ(SkipBlanks(" \t "), "");  // an all-white text is an empty one, never a missing one
  EXPECT_STREQ(SkipBlanks(""), "");
  // The cast selects the const char* form of SkipBlanks for the null argument.
  EXPECT_EQ(SkipBlanks(static_cast<const char*>(nullptr)), nullptr);
  EXPECT_STREQ(LowerCaseInPlace(text), "  mixed case");
  EXPECT_EQ(LowerCaseInPlace(nullptr), nullptr);
  // Only ASCII letters change case: the byte above 127 at the end stays as it was, here and in
  // Lower below.
  std::string upper = "quit\xe9";
  UpperCaseStdString(upper);
  EXPECT_EQ(upper, "QUIT\xe9");
  // The text ends at the first control character, so the carriage return drops both the line break
  // and "rest".
  char line[] = "value\r\nrest";
  EXPECT_STREQ(CutAtControlChar(line), "value");
  EXPECT_EQ(SafeStrLen(nullptr), 0u);
  EXPECT_EQ(SafeStrLen("abc"), 3u);
  EXPECT_EQ(Lower("MiXeD\xC9"), "mixed\xC9");
  // A missing text becomes an empty string rather than an error.
  EXPECT_EQ(Lower(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(Lower(std::string("ABC")), "abc");
}

TEST(TextUtil, FormatAnyLength) {
  // Short texts and texts longer than the first buffer come out whole.
  for (size_t length : {0u, 1u, 511u, 512u, 513u, 5000u}) {
    const std::string part(length, 'x');
    // The expected string is built by plain concatenation, so a cut text or an argument lost after
    // a long %s shows up as a mismatch naming the length.
    EXPECT_EQ(Format("<%s|%d>", part.c_str(), 42), "<" + part + "|42>") << length;
  }
}

TEST(TextUtil, CopiesAndPaths) {
  // The buffer starts non-empty, so the null case below proves that CopyOrEmpty writes an empty
  // string.
  char buffer[32] = "x";
  const char* source = "abc\0def";
  // The literal has an embedded terminator. Only "abc" is copied, and the return points just past
  // that terminator: source + 4.
  EXPECT_EQ(CopyOrEmpty(buffer, source), source + 4);
  EXPECT_STREQ(buffer, "abc");
  // A null source empties the destination and returns null.
  EXPECT_EQ(CopyOrEmpty(buffer, nullptr), nullptr);
  EXPECT_STREQ(buffer, "");
  // Appending to an empty buffer works, and a null on either side is ignored, so only "one"
  // remains.
  SafeStrCat(buffer, "one");
  SafeStrCat(buffer, nullptr);
  SafeStrCat(nullptr, "two");
  EXPECT_STREQ(buffer, "one");
  const struct {
    const char* in;
    const char* out;
  } paths[] = {{"", ""}, {"/var/spool", "/var/spool/"}, {"/var/spool/", "/var/spool/"}};
  for (const auto& c : paths) {
    char path[64];
    // A local copy is needed because EnsureTrailingBackslash appends in place. It adds '/' only to
    // a non-empty text that does not already end in one.
    std::strcpy(path, c.in);
    EXPECT_STREQ(EnsureTrailingBackslash(path), c.out);
  }
}

// With removeAll false, each run of spaces, tabs or line breaks becomes one space and both ends
// are trimmed. With removeAll true, every blank is dropped.
TEST(TextUtil, CollapseBlanks) {
  const struct {
    const char* in;
    bool removeAll;
    const char* out;
  } cases[] = {{"  a \t b\r\n c  ", false, "a b c"},
               {"  a \t b\r\n c  ", true, "abc"},
               {"   ", false, ""},
               {"word", false, "word"}};
  for (const auto& c : cases) {
    // A std::string copy gives CollapseBlanks writable storage; the literals are read-only.
    std::string text = c.in;
    EXPECT_STREQ(CollapseBlanks(text.data(), c.removeAll), c.out) << '"' << c.in << '"';
  }
}

// A text is left as it is unless it holds a comma, a quote or a line break. It is then wrapped in
// quotes, and each quote inside is doubled.
TEST(TextUtil, CsvQuoteQuotesEveryTextThatWouldBreakTheLine) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"plain", "plain"},
               {"", ""},
               {"a,b", "\"a,b\""},
               {"say \"hi\", bob", "\"say \"\"hi\"\", bob\""},
               {"say \"hi\"", "\"say \"\"hi\"\"\""},
               {"two\r\nlines", "\"two\r\nlines\""},
               {"line\nfeed", "\"line\nfeed\""}};
  for (const auto& c : cases) {
    // With a null buffer and size 0, a new heap text is returned. With a buffer, the result is
    // written there and the buffer is returned.
    HeapText heap(CsvQuote(c.in, nullptr, 0));
    EXPECT_STREQ(heap.get(), c.out) << c.in;
    char buffer[64];
    EXPECT_EQ(CsvQuote(c.in, buffer, sizeof buffer), buffer);
    EXPECT_STREQ(buffer, c.out);
  }
  // A missing text gives null.
  EXPECT_EQ(CsvQuote(nullptr, nullptr, 0), nullptr);
}

// When the quoted form does not fit, room is kept for the terminator and the closing quote, and a
// doubled quote is dropped whole. For "a,bcdef" in 6 bytes the result is quote, a, comma, b,
// quote, then the terminator.
TEST(TextUtil, CsvQuoteCutKeepsTheClosingQuoteAndWholePairs) {
  const struct {
    const char* in;
    size_t size;
    const char* out;
  } cases[] = {{"abcdef", 4, "abc"},
               {"a,bcdef", 6, "\"a,b\""},
               {"a\"bc,", 5, "\"a\""},  // the doubled quote does not fit whole
               {"a\"bc,", 6, "\"a\"\"\""},
               {"a,b", 2, ""},  // not even the two quotes fit
               {"a,b", 1, ""}};
  for (const auto& c : cases) {
    char buffer[16];
    // The '#' fill lets the check below see whether the byte at index size was touched.
    std::memset(buffer, '#', sizeof buffer);
    CsvQuote(c.in, buffer, c.size);
    EXPECT_STREQ(buffer, c.out) << c.in << " in " << c.size;
    EXPECT_EQ(buffer[c.size], '#') << "wrote past the buffer";
  }
}

TEST(TextUtil, QuotedTokensAndEscapes) {
  // '!' sorts between ' ' and ',', so the third check proves that a value lying between members is
  // not found.
  const uint8_t delimiters[] = {' ', ',', ';'};  // ascending
  EXPECT_TRUE(CharInSortedSet(',', 3, delimiters));
  EXPECT_FALSE(CharInSortedSet('a', 3, delimiters));
  EXPECT_FALSE(CharInSortedSet('!', 3, delimiters));
  const struct {
    const char* in;
    const char* token;
    size_t end;
  } cases[] = {{"first,second", "first", 5},
               {"\"a, b\";x", "a, b", 6},
               {"\"tab\\there \\\"q\\\"\" rest", "tab\there \"q\"", 17},
               {"x\\ty z", "x\\ty", 4},  // escapes only decode inside quotes
               {"\"open, to end", "open, to end", 13},
               {"", "", 0}};
  for (const auto& c : cases) {
    // end starts at a value no case expects, so each case proves ParseQuotedToken sets it.
    size_t end = 99;
    // A token ends at the first delimiter outside quotes, and end is that delimiter's index (5 for
    // "first"). A quoted token loses its quotes and decodes backslash escapes, and an unclosed
    // quote runs to the end of the text.
    HeapText token(ParseQuotedToken(c.in, &end, 3, delimiters));
    EXPECT_STREQ(token.get(), c.token) << c.in;
    EXPECT_EQ(end, c.end) << c.in;
  }
  size_t end = 0;
  // \n and \' are decoded, but a doubled backslash and a lone trailing one are kept as they are.
  // end is 11, the whole length of the input.
  HeapText plain(UnescapeText("a\\nb\\'c\\\\d\\", &end));
  EXPECT_STREQ(plain.get(), "a\nb'c\\\\d\\");
  EXPECT_EQ(end, 11u);
}

// '*' matches any run, including an empty one, and '?' exactly one character. Everything else,
// including the dot, must match literally and with the same case.
TEST(TextUtil, WildcardMatch) {
  const struct {
    const char* pattern;
    const char* text;
    int match;
  } cases[] = {{"*.exe", "setup.exe", 1}, {"*.exe", "setup.EXE", 0}, {"a?c", "abc", 1},
               {"a?c", "ac", 0},          {"*", "", 1},               {"", "", 1},
               {"", "a", 0},              {"a*b*c", "aXbYbZc", 1},    {"a*b*c", "aXbYbZ", 0},
               {"*a*", "bbb", 0},         {"**?", "x", 1},            {"?*?", "x", 0},
               {"*.*", "readme", 0}};
  for (const auto& c : cases)
    EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  // A missing pattern or text never matches, even against "*".
  EXPECT_EQ(WildcardMatch(nullptr, "a"), 0);
  EXPECT_EQ(WildcardMatch("*", nullptr), 0);
}

TEST(TextUtil, WildcardMatchDoesNotBacktrackExponentially) {
  // A naive recursive matcher takes 2^n steps here; this one is quadratic at worst.
  std::string pattern;
  for (int i = 0; i < 30; ++i) pattern += "*a";
  pattern += "b";
  std::string text(5000, 'a');
  // The text has no 'b', so every placement of the 30 stars must be ruled out before the result is
  // 0.
  EXPECT_EQ(WildcardMatch(pattern.c_str(), text.c_str()), 0);
  // Without the final 'b' the same pattern matches, so the 0 above comes from the missing 'b' and
  // not from the length.
  EXPECT_EQ(WildcardMatch((pattern.substr(0, pattern.size() - 1)).c_str(), text.c_str()), 1);
}

TEST(TextUtil, FindTextNoCase) {
  const char* text = "Subject: Hello World";
  // The result points into the searched text, and the search ignores case; "hello" is found at
  // offset 9, after "Subject: ".
  EXPECT_EQ(FindTextNoCase(text, "hello"), text + 9);
  EXPECT_EQ(FindTextNoCase(text, "SUBJECT"), text);
  EXPECT_EQ(FindTextNoCase(text, "worlds"), nullptr);
  // An empty needle matches at the start. A null on either side gives null.
  EXPECT_EQ(FindTextNoCase(text, ""), text);
  EXPECT_EQ(FindTextNoCase(nullptr, "a"), nullptr);
  EXPECT_EQ(FindTextNoCase(text, nullptr), nullptr);
}

// Leading blanks are skipped from *position. Success gives 0, with position after the last digit.
// A non-digit first gives -2 with position unchanged, and only blanks give -1 with position at the
// end. Overflow gives -3 with the value held at 4294967295 and position still past every digit.
TEST(TextUtil, ParseDecimal) {
  const struct {
    const char* text;
    size_t start;
    int result;
    uint32_t value;
    size_t position;
  } cases[] = {{"  42x", 0, 0, 42, 4},
               {"x", 0, -2, 0, 0},
               {"   ", 0, -1, 0, 3},
               {"a 7", 1, 0, 7, 3},
               {"4294967295", 0, 0, 4294967295u, 10},
               {"4294967296 ", 0, -3, 4294967295u, 10},
               {"99999999999999999999999", 0, -3, 4294967295u, 23}};
  for (const auto& c : cases) {
    size_t position = c.start;
    // value starts at 0, and the failing cases expect it to stay 0.
    uint32_t value = 0;
    EXPECT_EQ(ParseDecimal(c.text, &position, &value), c.result) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(position, c.position) << c.text;
  }
}

TEST(TextUtil, ScanWord) {
  const char* text = "  alpha  beta";
  size_t position = 0;
  // word has room for three characters and the terminator, so a longer word comes back in pieces.
  char word[4];
  EXPECT_EQ(ScanWord(text, &position, word, sizeof word), 0);
  EXPECT_STREQ(word, "alp");  // cut at size - 1; the rest is read next
  EXPECT_EQ(ScanWord(text, &position, word, sizeof word), 0);
  EXPECT_STREQ(word, "ha");
  EXPECT_EQ(ScanWord(text, &position, word, sizeof word), 0);
  EXPECT_STREQ(word, "bet");
  // Size 1 leaves no room for a character and returns -2 without moving position; the next call
  // still reads the remaining "a".
  EXPECT_EQ(ScanWord(text, &position, word, 1), -2);
  EXPECT_EQ(ScanWord(text, &position, word, sizeof word), 0);
  // Only the end of the text gives -1.
  EXPECT_EQ(ScanWord(text, &position, word, sizeof word), -1);
}

// Both parts are lower-cased. A blank or missing local part leaves both null with result 0. A
// missing or blank host becomes "localhost" with result 1, and a full pair gives 2.
TEST(TextUtil, NormalizeAddressParts) {
  const struct {
    const char* local;
    const char* host;
    int result;
    const char* outLocal;
    const char* outHost;
  } cases[] = {{" ", "Example.COM", 0, nullptr, nullptr},
               {nullptr, nullptr, 0, nullptr, nullptr},
               {"John.Doe", nullptr, 1, "john.doe", "localhost"},
               {"John", "  ", 1, "john", "localhost"},
               {"John", "Example.COM", 2, "john", "example.com"}};
  for (const auto& c : cases) {
    // Heap copies are needed because the results, including a replaced host, are released with
    // std::free below.
    char* local = c.local ? strdup(c.local) : nullptr;
    char* host = c.host ? strdup(c.host) : nullptr;
    EXPECT_EQ(NormalizeAddressParts(&local, &host), c.result);
    EXPECT_EQ(Str(local), Str(c.outLocal));
    EXPECT_EQ(Str(host), Str(c.outHost));
    std::free(local);
    std::free(host);
  }
}

TEST(FileSync, FilesAndFoldersSyncOrSayWhyNot) {
  ScopedTempDir dir;
  const std::string path = dir.file("file");
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(SyncFile(path), 0);
  EXPECT_EQ(SyncFolder(dir.path()), 0);
  EXPECT_EQ(SyncFolder(""), 0);  // the current folder
  // errno is cleared first, so the checks show that the failing calls set it themselves.
  errno = 0;
  EXPECT_EQ(SyncFile(dir.file("missing")), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(SyncFolder(path), -1);  // a file is no folder
  EXPECT_EQ(errno, ENOTDIR);
}

TEST(TextUtil, FileSizeByName) {
  // mkdtemp rewrites the trailing XXXXXX in place, so the array must be writable; afterwards it
  // names the new folder.
  char folder[] = "/tmp/qv_textutil_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string path = std::string(folder) + "/file";
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "12345", 5), 5);
  close(fd);
  EXPECT_EQ(FileSizeByName(path.c_str()), 5u);
  // A missing file and a null name both report 0, the same as an empty file.
  EXPECT_EQ(FileSizeByName((path + ".missing").c_str()), 0u);
  EXPECT_EQ(FileSizeByName(nullptr), 0u);
  unlink(path.c_str());
  rmdir(folder);
}

TEST(TextUtil, ApopTimestamp) {
  std::tm t{};
  t.tm_year = 80;
  t.tm_mday = 1;
  t.tm_sec = 5;
  // The count starts at 1980-01-01 00:00:00, so this date gives only its 5 seconds.
  EXPECT_EQ(ApopSecondsSince1980(t), 5u);
  t.tm_mon = 1;  // 1980-02-01: one month of 31 days later
  EXPECT_EQ(ApopSecondsSince1980(t), 31u * 86400 + 5);
  char stamp[128];
  // The return value is the length written. The stamp's second number must be a ten-digit field
  // followed by more digits.
  int n = MakeApopTimestamp(stamp, sizeof stamp, "mail.example.com");
  EXPECT_EQ(size_t(n), std::strlen(stamp));
  EXPECT_TRUE(std::regex_match(stamp, std::regex("<[0-9]+\\.[0-9]{10}[0-9]+@mail\\.example\\.com>")))
      << stamp;
  {
    // 1980-01-01 00:00:05 local time; the time zone is fixed to UTC for the test.
    std::string savedTz = getenv("TZ") ? getenv("TZ") : "";
    bool hadTz = getenv("TZ") != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
    Clock::ScopedFixedTime at(315532805);
    MakeApopTimestamp(stamp, sizeof stamp, "h");
    // The fixed clock gives 5 seconds since 1980, so the ten-digit field reads 0000000005.
    EXPECT_TRUE(std::regex_match(stamp, std::regex("<[0-9]+\\.0000000005[0-9]+@h>"))) << stamp;
    // TZ is put back so later tests run in the process's own zone.
    if (hadTz)
      setenv("TZ", savedTz.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  char small[8];
  // With 8 bytes the stamp is cut to 7 characters, yet the return value is larger than 7, so it
  // reports more than fits.
  n = MakeApopTimestamp(small, sizeof small, "mail.example.com");
  EXPECT_GT(n, 7);
  EXPECT_EQ(std::strlen(small), 7u);
}
