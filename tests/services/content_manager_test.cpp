// The content filter: header rules over decoded header texts (and the UTF-16 expression helper under
// them), attachment removal on MIME fixtures, and the antivirus scan of attachments through a real
// plug-in with fake scanner programs: reply codes, generated work-file names, nothing left behind.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "Base64.h"
#include "MIMEPart.h"
#include "Ostrel/delivery/VirusScannerPlugin.h"
#include "Ostrel/services/ContentManager.h"
#include "WideRegex.h"
#include "support/FileText.h"
#include "support/ScopedTempDir.h"
#include "support/TraceCapture.h"

namespace {

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

std::string Fixture(const std::string& name) { return std::string(QV_SOURCE_DIR) + "/tests/services/fixtures/" + name; }

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string CopyFixture(const ScopedTempDir& dir, const std::string& name) {
  const std::string path = dir.file(name);
  WriteFile(path, FileText(Fixture(name)));
  return path;
}

// ---- the UTF-16 expression helper ----

TEST(WideRegexTest, PositionsAreInUtf16Units) {
  struct Case {
    std::u16string pattern;
    unsigned options;
    std::u16string text;
    bool found;
    size_t position, length;
  } cases[] = {
      {u"abc", WideRegex::kCaseSensitive, u"xxabcxx", true, 2, 3},
      {u"abc", WideRegex::kCaseSensitive, u"\U0001F600abc", true, 2, 3},  // after a surrogate pair
      {u".b", WideRegex::kCaseSensitive, u"\U0001F600b", true, 0, 3},     // one code point, two units
      {u"Gr\u00FC\u00DFe", WideRegex::kCaseSensitive, u"Viele Gr\u00FC\u00DFe", true, 6, 5},
      {u"ABC", WideRegex::kCaseSensitive, u"abc", false, 0, 0},
      {u"ABC", WideRegex::kIgnoreCase, u"xabc", true, 1, 3},
      {u"^line$", WideRegex::kCaseSensitive, u"first\nline\nlast", true, 6, 4},
  };
  for (const Case& c : cases) {
    WideRegex re(c.pattern, c.options);
    ASSERT_TRUE(re.IsValid());
    size_t position = 99, length = 99;
    EXPECT_EQ(c.found, re.Search(c.text, &position, &length));
    if (c.found) {
      EXPECT_EQ(c.position, position);
      EXPECT_EQ(c.length, length);
    }
  }
}

TEST(WideRegexTest, BadPatternsAndRunawaySearchesNeverMatchOrThrow) {
  for (const char16_t* bad : {u"([", u"a{2,1}", u"*x", u"(?<", u"\\"}) {
    WideRegex re(bad);
    EXPECT_FALSE(re.IsValid());
    EXPECT_FALSE(re.Search(u"anything ([ *x"));
  }
  WideRegex runaway(u"(a|aa)+(b|bb)+c\\1\\2");
  ASSERT_TRUE(runaway.IsValid());
  EXPECT_FALSE(runaway.Search(std::u16string(4000, u'a') + std::u16string(4000, u'b')));
  // Copies share the compiled expression and keep working after the original is gone.
  WideRegex copy;
  {
    WideRegex original(u"keep");
    copy = original;
  }
  EXPECT_TRUE(copy.Search(u"we keep it"));
}

// A search the engine gives up on is undecided, not "no match".
TEST(WideRegexTest, ASearchOverTheLimitIsUndecided) {
  using Outcome = WideRegex::Outcome;
  const std::u16string crafted = std::u16string(30, u'a') + u"b";
  const struct {
    const char16_t* pattern;
    std::u16string text;
    Outcome outcome;
  } cases[] = {
      {u"(a*)*$", u"normal", Outcome::kMatch},
      {u"(a*)*$", crafted, Outcome::kUndecided},
      {u"(a|aa)+(b|bb)+c\\1\\2", std::u16string(4000, u'a') + std::u16string(4000, u'b'), Outcome::kUndecided},
      {u"a+b$", crafted, Outcome::kMatch},
      {u"c", crafted, Outcome::kNoMatch},
      {u"([", crafted, Outcome::kNoMatch},  // does not compile: never matches
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.outcome, WideRegex(c.pattern).Find(c.text))
        << std::string(c.pattern, c.pattern + std::char_traits<char16_t>::length(c.pattern));
    EXPECT_EQ(c.outcome == Outcome::kMatch, WideRegex(c.pattern).Search(c.text));
  }
}

// ---- header rules ----

TEST(HeaderRulesTest, RulesOverDecodedHeaders) {
  MIMEStandardHeaders headers;
  headers.From = u"J\u00F6rg Spammer <joerg@spam.test>";
  headers.To = u"victim@d.test, other@d.test";
  headers.CC = u"copy@d.test";
  headers.Subject = u"Gr\u00FC\u00DFe vom VIAGRA shop";
  headers.ReplyTo = u"reply@r.test";
  struct Case {
    int32_t selector;
    std::u16string pattern;
    int code;
  } cases[] = {
      {3, u"VIAGRA", 521},
      {3, u"viagra", 200},  // case-sensitive: small letters do not find capitals
      {3, u"Gr\u00FC\u00DFe", 521},
      {3, u"shop$", 521},
      {0, u"J.rg", 521},  // one character for the decoded umlaut
      {0, u"spam\\.test", 521},
      {0, u"victim", 200},
      {1, u"other@d", 521},
      {2, u"^copy@", 521},
      {2, u"victim", 200},
      {4, u".*", 200},  // "ALL" is listed but tested against no field
      {7, u".", 200},
      {-1, u".", 200},
      {3, u"([", 200},  // does not compile: never matches
      {1, u"reply@r", 200},  // Reply-To is not a rule field
  };
  for (const Case& c : cases) {
    MailHeaderRules rules;
    ASSERT_EQ(0, rules.AddRule(c.selector, c.pattern));
    EXPECT_EQ(c.code, rules.Match(headers)) << c.selector << " " << std::string(c.pattern.begin(), c.pattern.end());
  }
  // Rules are tried in order; a broken rule does not stop the ones behind it.
  MailHeaderRules rules;
  rules.AddRule(3, u"([");
  rules.AddRule(4, u".");
  rules.AddRule(0, u"spam");
  EXPECT_EQ(521, rules.Match(headers));
  EXPECT_EQ(3u, rules.Count());
  EXPECT_EQ((HeaderRule{3, u"(["}), rules.Rules()[0]);
  rules.Clear();
  EXPECT_EQ(200, rules.Match(headers));
}

// A rule that cannot be decided for a header does not let the message through as if it had not matched:
// 451 (try again later), the rule named in the trace; it ends the check, so a later rule is not tried.
TEST(HeaderRulesTest, ARuleThatCannotBeDecidedRefusesForNow) {
  TraceCapture trace;
  MIMEStandardHeaders crafted;
  crafted.Subject = std::u16string(30, u'a') + u"b";
  crafted.From = u"someone@spam.test";
  MIMEStandardHeaders normal;
  normal.Subject = u"normal";
  const struct {
    std::vector<HeaderRule> rules;
    const MIMEStandardHeaders& headers;
    int code;
    const char* traced;  // the trace line, or null
  } cases[] = {
      {{{3, u"(a*)*$"}}, normal, 521, nullptr},
      {{{3, u"(a*)*$"}}, crafted, 451,
       "Header rule 1 (3:(a*)*$) cannot be decided for this message; refused for now "
       "(the check's work budget is spent)"},
      {{{0, u"nobody"}, {3, u"(a*)*$"}, {3, u"^z"}}, crafted, 451,
       "Header rule 2 (3:(a*)*$) cannot be decided for this message; refused for now "
       "(the check's work budget is spent)"},
      {{{3, u"(a*)*$"}, {0, u"spam"}}, crafted, 451,
       "Header rule 1 (3:(a*)*$) cannot be decided for this message; refused for now "
       "(the check's work budget is spent)"},
      {{{0, u"spam"}, {3, u"(a*)*$"}}, crafted, 521, nullptr},
      {{{3, u"(a*)*$"}}, MIMEStandardHeaders{}, 521, nullptr},  // an empty Subject matches at its end
  };
  for (const auto& c : cases) {
    MailHeaderRules rules;
    for (const HeaderRule& r : c.rules) ASSERT_EQ(0, rules.AddRule(r.selector, r.pattern));
    const size_t before = trace.Texts().size();
    EXPECT_EQ(c.code, rules.Match(c.headers)) << c.rules.size();
    const std::vector<std::string> lines = trace.Texts();
    EXPECT_EQ(std::vector<std::string>(c.traced ? 1 : 0, c.traced ? c.traced : ""),
              std::vector<std::string>(lines.begin() + std::ptrdiff_t(before), lines.end()));
  }
}

TEST(HeaderRulesTest, MessageFileHeadersAreDecodedBeforeMatching) {
  struct Case {
    int32_t selector;
    std::u16string pattern;
    int code;
  } cases[] = {
      {3, u"VIAGRA", 521},  // inside a Base64 encoded word
      {3, u"viagra", 200},
      {3, u"Gr\u00FC\u00DFe vom", 521},
      {3, u"R3LD", 200},  // the encoded form is not what is matched
      {0, u"J\u00F6rg", 521},  // Q-encoded ISO-8859-1
      {1, u"other@d\\.test", 521},  // folded field
      {2, u"copy", 521},
      {4, u"VIAGRA", 200},
  };
  ContentManager content;
  for (const Case& c : cases) {
    content.HeaderRules().Clear();
    content.HeaderRules().AddRule(c.selector, c.pattern);
    EXPECT_EQ(c.code, content.CheckHeaderRulesFile(Fixture("encoded_subject.eml").c_str()))
        << std::string(c.pattern.begin(), c.pattern.end());
  }
  EXPECT_EQ(451, content.CheckHeaderRulesFile("/nonexistent/message.eml"));
}

// Each rule meets every copy of its field: a match in any copy refuses for good; a rule left undecided
// before it ends the check for now; a field written once is searched once.
TEST(HeaderRulesTest, EveryCopyOfARepeatedFieldIsMatchedAndAMatchRefusesForGood) {
  ScopedTempDir dir;
  const std::string path = dir.path() + "/repeated.eml";
  WriteFile(path, "From: x@ok.test\r\nFrom: spam@bad.test\r\nSubject: " + std::string(30, 'a') +
                      "b\r\n\r\nbody\r\n");
  const struct {
    std::vector<HeaderRule> rules;
    int code;
  } cases[] = {
      {{{0, u"bad"}, {3, u"(a*)*$"}}, 521},
      {{{3, u"(a*)*$"}, {0, u"bad"}}, 451},
      {{{3, u"(a*)*$"}, {0, u"nobody"}}, 451},
      {{{0, u"bad"}}, 521},
      {{{0, u"^x@"}}, 521},
      {{{0, u"nobody"}, {1, u"."}}, 200},  // no To: an absent field is one empty copy
      {{{1, u"^$"}}, 521},
  };
  for (const auto& c : cases) {
    MailHeaderRules rules;
    for (const HeaderRule& r : c.rules) ASSERT_EQ(0, rules.AddRule(r.selector, r.pattern));
    EXPECT_EQ(c.code, rules.CheckMessageFile(path.c_str()))
        << c.rules.size() << " " << c.rules.back().selector;
  }
}

// ---- attachment removal ----

TEST(AttachmentRemovalTest, MatchingPartsLeaveExactlyTheirBytes) {
  ScopedTempDir dir;
  const std::string path = CopyFixture(dir, "removal.eml");
  ContentManager content;
  content.SetRemovePatterns("*.exe;*.pif;*.bat;*.dll;*.cmd;*.scr");
  EXPECT_EQ((std::vector<std::string>{"*.EXE", "*.PIF", "*.BAT", "*.DLL", "*.CMD", "*.SCR"}), content.RemovePatterns());
  ASSERT_EQ(200, content.RemoveAttachments(path.c_str()));
  // tool.exe (name=), the nested SETUP.EXE and the part named only by filename= are gone with their
  // delimiter lines; the text parts and the multipart frames stay.
  EXPECT_EQ(FileText(Fixture("removal_expected.eml")), FileText(path));
  // Nothing more matches: a second pass changes nothing.
  ASSERT_EQ(200, content.RemoveAttachments(path.c_str()));
  EXPECT_EQ(FileText(Fixture("removal_expected.eml")), FileText(path));
}

TEST(AttachmentRemovalTest, PatternsAndNames) {
  const std::vector<std::string> patterns = MailAttachments::SplitPatternList(";*.exe;;a?c.txt;");
  EXPECT_EQ((std::vector<std::string>{"*.EXE", "A?C.TXT"}), patterns);
  struct Case {
    const char* name;
    bool matches;
  } cases[] = {{"x.exe", true},   {"X.EXE", true},     {"dir/x.Exe", true}, {"c:\\dir\\abc.txt", true},
               {"x.exe.txt", false}, {"exe", false}, {"abbc.txt", false}, {"x.exe/", false}};
  for (const Case& c : cases) EXPECT_EQ(c.matches, MailAttachments::NameMatches(c.name, patterns)) << c.name;
}

// A message nested depth levels deep with one matching part at the bottom.
std::string Nested(int depth) {
  std::string head = "Subject: deep\r\nContent-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n";
  std::string tail;
  for (int i = 1; i <= depth; ++i) {
    head += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=\"b" + std::to_string(i) +
            "\"\r\n\r\n";
    tail = "--b" + std::to_string(i - 1) + "--\r\n" + tail;
  }
  head += "--b" + std::to_string(depth) + "\r\nContent-Type: application/octet-stream; name=\"x.exe\"\r\n\r\nAAAA\r\n--b" +
          std::to_string(depth) + "--\r\n";
  return head + tail;
}

TEST(AttachmentRemovalTest, NestingIsFollowedOnlyToTheLimit) {
  TraceCapture trace;
  // Trace lines naming what lies beyond the limit, so far.
  auto beyond = [&](int limit) {
    const std::string prefix = "Parts nested deeper than " + std::to_string(limit) + " levels are not looked at: x.eml <";
    const auto texts = trace.Texts();
    return std::count_if(texts.begin(), texts.end(),
                         [&](const std::string& t) { return t.compare(0, prefix.size(), prefix) == 0; });
  };
  for (int depth : {0, 3, 40}) {
    const std::string text = Nested(depth);
    for (int limit : {2, kMaxMIMEDepth}) {
      std::vector<CollectedPart> parts;
      const auto traced = beyond(limit);
      EXPECT_EQ(depth > limit ? MailAttachments::kNotWalkedWhole : 0,
                MailAttachments::CollectParts(0, limit, text.data(), text.data(), text.data() + text.size(),
                                              {"*.EXE"}, parts, "x.eml"));
      EXPECT_EQ(depth <= limit ? 1u : 0u, parts.size()) << depth << " " << limit;
      if (!parts.empty()) {
        EXPECT_EQ("x.exe", parts[0].localName);
        EXPECT_EQ(0, text.compare(parts[0].offset, 5 + std::to_string(depth).size(), "--b" + std::to_string(depth) + "\r\n"));
      }
      // What lies beyond the limit is named in the trace, not passed over in silence.
      EXPECT_EQ(depth > limit ? 1 : 0, beyond(limit) - traced) << depth << " " << limit;
    }
  }
}

// What the walk cannot reach is never let through: a message with parts one level deeper than the
// walk goes is refused by the removal (the file left as it is) and by the scan (nothing scanned), and
// one at the limit is handled as usual.
TEST(AttachmentRemovalTest, PartsDeeperThanTheWalkGoesRefuseTheMessage) {
  ScopedTempDir dir;
  ContentManager content;
  content.SetRemovePatterns("*.txt");  // the x.exe at the bottom does not match: only the depth counts
  const struct {
    int depth;
    int code;
  } cases[] = {{kMaxMIMEDepth, 200}, {kMaxMIMEDepth + 1, 521}, {kMaxMIMEDepth + 40, 521}};
  for (const auto& c : cases) {
    const std::string path = dir.file("deep" + std::to_string(c.depth) + ".eml");
    WriteFile(path, Nested(c.depth));
    EXPECT_EQ(c.code, content.RemoveAttachments(path.c_str())) << c.depth;
    EXPECT_EQ(Nested(c.depth), FileText(path)) << c.depth;
  }
  content.SetRemovePatterns("*.exe");
  const std::string path = dir.file("deep.eml");
  WriteFile(path, Nested(kMaxMIMEDepth + 1));
  EXPECT_EQ(521, content.RemoveAttachments(path.c_str()));
  EXPECT_EQ(Nested(kMaxMIMEDepth + 1), FileText(path)) << "nothing removed from a message that is refused";
  WriteFile(path, Nested(kMaxMIMEDepth));
  EXPECT_EQ(200, content.RemoveAttachments(path.c_str()));
  EXPECT_EQ(std::string::npos, FileText(path).find("x.exe"));
}

// The end-of-data line of a stored file belongs to no part: removing a last part that runs to the end
// of the file (its multipart's closing delimiter missing) keeps it, and the text before it.
TEST(AttachmentRemovalTest, TheEndOfDataLineIsKeptWhateverIsRemoved) {
  const std::string head = "Subject: s\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                           "--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n";
  const std::string exe = "--b\r\nContent-Type: application/octet-stream; name=\"x.exe\"\r\n\r\nAAAA\r\n";
  const std::string nested = "--b\r\nContent-Type: multipart/mixed; boundary=\"c\"\r\n\r\n--c\r\n"
                             "Content-Type: application/octet-stream; name=\"y.exe\"\r\n\r\nBBBB\r\n";
  const struct {
    const char* what;
    std::string stored, expected;
  } cases[] = {
      {"no closing delimiter", head + exe + ".\r\n", head + ".\r\n"},
      {"closing delimiter", head + exe + "--b--\r\n.\r\n", head + "--b--\r\n.\r\n"},
      {"nested, neither closed", head + nested + ".\r\n", head + "--b\r\nContent-Type: multipart/mixed; "
                                                               "boundary=\"c\"\r\n\r\n.\r\n"},
      {"bare line feeds", "Subject: s\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n" + exe + ".\n",
       "Subject: s\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n.\n"},
  };
  ScopedTempDir dir;
  ContentManager content;
  content.SetRemovePatterns("*.exe");
  for (const auto& c : cases) {
    const std::string path = dir.file("end.eml");
    WriteFile(path, c.stored);
    EXPECT_EQ(200, content.RemoveAttachments(path.c_str())) << c.what;
    EXPECT_EQ(c.expected, FileText(path)) << c.what;
  }
}

// Bytes this process has handed to write calls so far (/proc/self/io).
uint64_t WrittenBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

// 100 000 tiny attachments in one message: every one is removed, all in one rewrite of the file, not
// one rewrite per part.
TEST(AttachmentRemovalTest, ManyPartsAreAllRemovedInOneRewrite) {
  ScopedTempDir dir;
  const std::string path = dir.file("many.eml");
  const std::string head = "Subject: many\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
  const std::string body = "--b\r\nContent-Type: text/plain\r\n\r\nkept\r\n";
  std::string text = head + body;
  for (int i = 0; i < 100000; ++i)
    text += "--b\r\nContent-Type: application/octet-stream; name=\"p" + std::to_string(i) + ".exe\"\r\n\r\nA\r\n";
  text += "--b--\r\n";
  WriteFile(path, text);

  ContentManager content;
  content.SetRemovePatterns("*.exe");
  const uint64_t before = WrittenBytes();
  ASSERT_EQ(200, content.RemoveAttachments(path.c_str()));
  const uint64_t written = WrittenBytes() - before;
  EXPECT_LT(written, text.size() + text.size() / 2);
  EXPECT_EQ(head + body + "--b--\r\n", FileText(path));
}

// A multipart/mixed entity of `count` parts named "p<i>.txt"; the part numbered i (from 1) is replaced
// by at[i] (its header block and body) where given.
std::string Multipart(const std::string& boundary, int count, const std::map<int, std::string>& at) {
  std::string text = "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  for (int i = 1; i <= count; ++i) {
    const auto it = at.find(i);
    text += "--" + boundary + "\r\n";
    text += it != at.end() ? it->second
                           : "Content-Type: text/plain; name=\"p" + std::to_string(i) + ".txt\"\r\n\r\npart " +
                                 std::to_string(i) + "\r\n";
  }
  return text + "--" + boundary + "--\r\n";
}

const std::string kEvil = "Content-Type: application/octet-stream; name=\"evil.exe\"\r\n\r\nTVqQAAMAAAAEAAAA\r\n";

ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// However many parts come before it and however deep it sits (within the nesting limit), a matching
// attachment is removed, exactly its bytes, and every other byte stays.
TEST(AttachmentRemovalTest, EveryPartIsLookedAtWhereverItSits) {
  const std::string inner = Multipart("in", 5000, {{4700, kEvil}});
  struct Case {
    const char* what;
    std::string message;
    std::string removed;  // the one part that goes, from its delimiter line to the next; empty: none
  } cases[] = {
      {"first part", Multipart("b", 10, {{1, kEvil}}), "--b\r\n" + kEvil},
      {"part 4097", Multipart("b", 5000, {{4097, kEvil}}), "--b\r\n" + kEvil},
      {"part 5000 of 9000", Multipart("b", 9000, {{5000, kEvil}}), "--b\r\n" + kEvil},
      {"last of 100 000", Multipart("b", 100000, {{100000, kEvil}}), "--b\r\n" + kEvil},
      {"part 4700 of a multipart at part 4500", Multipart("b", 5000, {{4500, inner}}), "--in\r\n" + kEvil},
      {"a named part with a boundary and no parts",
       Multipart("b", 5000, {{4800, "Content-Type: application/octet-stream; name=\"evil.exe\"; boundary=\"zz\"\r\n\r\n"
                                    "TVqQAAMAAAAEAAAA\r\n"}}),
       "--b\r\nContent-Type: application/octet-stream; name=\"evil.exe\"; boundary=\"zz\"\r\n\r\nTVqQAAMAAAAEAAAA\r\n"},
      {"behind a delimiter line with transport padding",
       "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\none\r\n"
       "--b \t\r\n" + kEvil + "--b--\r\n",
       "--b \t\r\n" + kEvil},
      {"nothing matches", Multipart("b", 5000, {{4999, Multipart("in", 10, {})}}), ""},
  };
  ScopedTempDir dir;
  ContentManager content;
  content.SetRemovePatterns("*.exe;*.pif;*.bat;*.dll;*.cmd;*.scr");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = "Subject: where\r\n" + c.message;
    const std::string path = dir.file("where.eml");
    WriteFile(path, text);
    const ino_t inode = Inode(path);
    ASSERT_EQ(200, content.RemoveAttachments(path.c_str()));
    std::string expected = text;
    if (!c.removed.empty()) {
      const size_t at = text.find(c.removed);
      ASSERT_NE(std::string::npos, at);
      ASSERT_EQ(std::string::npos, text.find(c.removed, at + 1));
      expected.erase(at, c.removed.size());
    } else {
      EXPECT_EQ(inode, Inode(path)) << "the file was rewritten";
    }
    EXPECT_TRUE(expected == FileText(path)) << "the file differs from the message without the part";
  }
}

TEST(AttachmentRemovalTest, UnreadableFileIsATemporaryFailure) {
  ContentManager content;
  content.SetRemovePatterns("*.exe");
  EXPECT_EQ(451, content.RemoveAttachments("/nonexistent/message.eml"));
}

// ---- antivirus scan ----

std::string Base64Of(const std::string& bytes) {
  std::string out(Base64EncodedSize(bytes.size()), '\0');
  out.resize(Base64Encode(bytes.data(), bytes.size(), out.data()));
  return out;
}

struct Attachment {
  std::string headers;  // Content-Type ... lines
  std::string body;
};

std::string Message(const std::vector<Attachment>& parts) {
  std::string m = "From: a@b.test\r\nSubject: scan\r\nContent-Type: multipart/mixed; boundary=\"zz\"\r\n\r\n";
  m += "--zz\r\nContent-Type: text/plain\r\n\r\nhello\r\n";
  for (const Attachment& a : parts) m += "--zz\r\n" + a.headers + "\r\n" + a.body + "\r\n";
  return m + "--zz--\r\n";
}

Attachment Base64Part(const std::string& nameParams, const std::string& content) {
  return {"Content-Type: application/octet-stream; " + nameParams + "\r\nContent-Transfer-Encoding: base64\r\n",
          Base64Of(content)};
}

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"QV_FAKE_ARGS", "QV_FAKE_MODE", "QUORVEX_SCANNER_TIMEOUT_MS"}) unsetenv(name);
    const char* bin = std::getenv("QV_BINARY_DIR");
    VirusScannerPlugin::SetSearchFolders({bin ? bin : QV_BINARY_DIR});
    content.SetScanPatterns("*.exe;*.pif;*.bat;*.dll;*.cmd;*.zip;*.rar;*.scr");
    content.SetWorkFolder(dir.path() + "/PREPROC");
  }
  void TearDown() override {
    VirusScannerPlugin::Unload();
    VirusScannerPlugin::SetSearchFolders({});
    for (const char* name : {"QV_FAKE_ARGS", "QV_FAKE_MODE", "QUORVEX_SCANNER_TIMEOUT_MS"}) unsetenv(name);
  }
  // Loads a plug-in type with its fake scanner.
  void LoadPlugin(int type, const std::string& fake) {
    ASSERT_EQ(0, VirusScannerPlugin::Load(type, (std::string(QV_SOURCE_DIR) + "/tests/virusscanners/fakes/" + fake).c_str()));
    ASSERT_TRUE(VirusScannerPlugin::IsLoaded());
  }
  int Scan(const std::string& message, std::string& report) {
    const std::string path = dir.file("msg" + std::to_string(++count) + ".eml");
    WriteFile(path, message);
    return content.ScanAttachments(path.c_str(), report);
  }
  size_t WorkFiles() {
    size_t n = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir.path() + "/PREPROC"))
      if (!e.is_directory()) ++n;
    return n;
  }

  ScopedTempDir dir;
  ContentManager content;
  int count = 0;
};

TEST_F(ScanTest, AttachmentsAreScannedByThePatternsAndTheEncoding) {
  LoadPlugin(2, "avg.sh");
  EXPECT_EQ("AVG 6 Antivirus Plugin", VirusScannerPlugin::Name());
  struct Case {
    const char* what;
    std::vector<Attachment> parts;
    int code;
  } cases[] = {
      {"infected exe", {Base64Part("name=\"virus.exe\"", kEicar)}, 521},
      {"clean exe", {Base64Part("name=\"fine.exe\"", "MZ clean")}, 200},
      {"infected, name not in the list", {Base64Part("name=\"virus.txt\"", kEicar)}, 200},
      {"infected, only a filename=",
       {{"Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"v.exe\"\r\n"
         "Content-Transfer-Encoding: base64\r\n",
         Base64Of(kEicar)}},
       521},
      {"infected, quoted-printable",
       {{"Content-Type: application/octet-stream; name=\"v.exe\"\r\nContent-Transfer-Encoding: quoted-printable\r\n",
         kEicar}},
       200},
      {"infected, no transfer encoding read as base64",
       {{"Content-Type: application/octet-stream; name=\"v.exe\"\r\n", Base64Of(kEicar)}}, 521},
      {"second part infected",
       {Base64Part("name=\"a.exe\"", "clean"), Base64Part("name=\"b.ZIP\"", std::string("zip ") + kEicar)},
       521},
      {"infected exe after 5000 parts", [] {
         std::vector<Attachment> parts(5000, Base64Part("name=\"p.txt\"", "text"));
         parts.push_back(Base64Part("name=\"virus.exe\"", kEicar));
         return parts;
       }(), 521},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string report = "stale";
    EXPECT_EQ(c.code, Scan(Message(c.parts), report));
    if (c.code == 521)
      EXPECT_NE(std::string::npos, report.find("EICAR_Test")) << report;
    else
      EXPECT_EQ("", report);
    EXPECT_EQ(0u, WorkFiles());
  }
}

// Each part scanned is a run of the scanner: a message with more parts to scan than the bound is
// refused before the first run, and one at the bound is scanned whole (parts not to scan do not count).
TEST_F(ScanTest, AMessageWithMorePartsToScanThanTheBoundIsRefusedUnscanned) {
  LoadPlugin(4, "fprot.sh");
  const std::string args = dir.file("args");
  setenv("QV_FAKE_ARGS", args.c_str(), 1);
  const size_t bound = MailAttachments::kMaxScannedParts;
  std::vector<Attachment> over(bound + 1, Base64Part("name=\"p.exe\"", "MZ clean"));
  std::string report;
  EXPECT_EQ(521, Scan(Message(over), report));
  EXPECT_EQ("More than " + std::to_string(bound) + " attachments to scan", report);
  EXPECT_FALSE(std::filesystem::exists(args));  // the scanner never ran

  // At the bound, beside parts that are not scanned (other names, quoted-printable), the message is
  // scanned: the first part's finding (the scan stops there) is reported.
  std::vector<Attachment> at{Base64Part("name=\"virus.exe\"", kEicar)};
  at.insert(at.end(), bound - 1, Base64Part("name=\"p.exe\"", "MZ clean"));
  at.insert(at.end(), 10, Base64Part("name=\"p.txt\"", "text"));
  at.insert(at.end(), 10,
            {"Content-Type: application/octet-stream; name=\"q.exe\"\r\nContent-Transfer-Encoding: quoted-printable\r\n",
             "MZ"});
  EXPECT_EQ(521, Scan(Message(at), report));
  EXPECT_NE(std::string::npos, report.find("EICAR_Test")) << report;
  EXPECT_TRUE(std::filesystem::exists(args));
  EXPECT_EQ(0u, WorkFiles());
  unsetenv("QV_FAKE_ARGS");
}

// Parts nested deeper than the walk goes cannot be scanned: the message is refused unscanned, as one
// with too many parts to scan is, whatever the names that can be seen.
TEST_F(ScanTest, PartsDeeperThanTheWalkGoesAreRefusedUnscanned) {
  LoadPlugin(4, "fprot.sh");
  const std::string args = dir.file("args");
  ::setenv("QV_FAKE_ARGS", args.c_str(), 1);
  for (const auto& [depth, code] : std::vector<std::pair<int, int>>{{kMaxMIMEDepth, 200}, {kMaxMIMEDepth + 1, 521}}) {
    std::remove(args.c_str());
    std::string report = "stale";
    std::string text = Nested(depth);
    const std::string plain = "Content-Type: application/octet-stream; name=\"x.exe\"\r\n\r\nAAAA";
    text.replace(text.find(plain), plain.size(),
                 "Content-Type: application/octet-stream; name=\"x.exe\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                     Base64Of("MZ clean"));
    EXPECT_EQ(code, Scan(text, report)) << depth;
    EXPECT_EQ(code == 200, std::filesystem::exists(args)) << depth << ": the scanner ran only at the limit";
    if (code == 521) {
      EXPECT_EQ("Attachments nested deeper than " + std::to_string(kMaxMIMEDepth) + " levels cannot be scanned",
                report);
    }
  }
  ::unsetenv("QV_FAKE_ARGS");
}

TEST_F(ScanTest, HostileNamesNeverReachTheDiskOrTheCommandLine) {
  LoadPlugin(4, "fprot.sh");  // names the file to scan on its command line
  const std::string args = dir.file("args");
  setenv("QV_FAKE_ARGS", args.c_str(), 1);
  for (const char* name : {"../../../escape.exe", "-rf.exe", "a b\\\" ; touch PWNED ;.exe", "..\\\\..\\\\win.exe",
                           "x.e$(touch PWNED2)"}) {
    SCOPED_TRACE(name);
    std::string report;
    std::filesystem::remove(args);
    const std::string message = Message({Base64Part(std::string("name=\"") + name + "\"", kEicar)});
    const int code = Scan(message, report);
    if (std::string(name).find(".exe") == std::string::npos) {
      EXPECT_EQ(200, code);  // not in the patterns: not scanned
      continue;
    }
    EXPECT_EQ(521, code);
    std::ifstream in(args, std::ios::binary);
    std::string first;
    std::getline(in, first, '\0');
    EXPECT_TRUE(std::regex_match(first, std::regex(dir.path() + "/PREPROC/VIR[0-7]/A[0-9a-f]{16}\\.exe"))) << first;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/escape.exe"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/../escape.exe"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("PWNED")));
  EXPECT_FALSE(std::filesystem::exists("PWNED"));
  EXPECT_EQ(0u, WorkFiles());
}

TEST_F(ScanTest, AScanThatCannotBeMadeIsATemporaryFailure) {
  const std::string infected = Message({Base64Part("name=\"virus.exe\"", kEicar)});
  std::string report;
  struct Case {
    const char* what;
    const char* fake;
    const char* mode;
  } cases[] = {{"missing scanner", "no-such-scanner.sh", "normal"},
               {"hanging scanner", "sophos.sh", "hang"},
               {"crashing scanner", "mcafee.sh", "crash"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setenv("QV_FAKE_MODE", c.mode, 1);
    setenv("QUORVEX_SCANNER_TIMEOUT_MS", std::string(c.mode) == "hang" ? "300" : "60000", 1);
    LoadPlugin(3, c.fake);
    EXPECT_EQ(451, Scan(infected, report));
    EXPECT_EQ(0u, WorkFiles());
  }
  unsetenv("QV_FAKE_MODE");
  // No work folder to write the part into.
  LoadPlugin(3, "sophos.sh");
  std::filesystem::remove_all(dir.path() + "/PREPROC");
  EXPECT_EQ(451, Scan(infected, report));
  // An unreadable message.
  EXPECT_EQ(451, content.ScanAttachments("/nonexistent/message.eml", report));
}

TEST_F(ScanTest, WithoutAPluginNothingIsScanned) {
  const std::string infected = Message({Base64Part("name=\"virus.exe\"", kEicar)});
  std::string report;
  EXPECT_EQ(200, Scan(infected, report));
  int used = -1;
  EXPECT_EQ(0, VirusScannerPlugin::Load(7, "/bin/true", &used));
  EXPECT_EQ(0, used);
  EXPECT_FALSE(VirusScannerPlugin::IsLoaded());
  EXPECT_EQ(200, Scan(infected, report));
  // A library that cannot be found leaves scanning off.
  VirusScannerPlugin::SetSearchFolders({dir.path(), "relative/folder"});
  EXPECT_EQ(-1, VirusScannerPlugin::Load(1, "/bin/true"));
  EXPECT_FALSE(VirusScannerPlugin::IsLoaded());
  EXPECT_EQ(200, Scan(infected, report));
  EXPECT_EQ("libTolvenn.so", VirusScannerPlugin::LibraryName(1));
  EXPECT_EQ("libVarnholt.so", VirusScannerPlugin::LibraryName(2));
  EXPECT_EQ("libQuessal.so", VirusScannerPlugin::LibraryName(3));
  EXPECT_EQ("libDrumlev.so", VirusScannerPlugin::LibraryName(4));
}

// A plug-in library missing for a while (an upgrade under way): mail is not scanned while it is gone,
// and is scanned again once it is back, without another load.
TEST_F(ScanTest, APluginMissingForAWhileScansOnceItIsBack) {
  const std::string infected = Message({Base64Part("name=\"virus.exe\"", kEicar)});
  std::string report;
  VirusScannerPlugin::SetSearchFolders({dir.path()});
  EXPECT_EQ(-1, VirusScannerPlugin::Load(3, (std::string(QV_SOURCE_DIR) + "/tests/virusscanners/fakes/sophos.sh").c_str()));
  EXPECT_FALSE(VirusScannerPlugin::IsLoaded());
  EXPECT_EQ(200, Scan(infected, report));
  const char* bin = std::getenv("QV_BINARY_DIR");
  VirusScannerPlugin::SetSearchFolders({bin ? bin : QV_BINARY_DIR});
  EXPECT_NE(200, Scan(infected, report));
  EXPECT_TRUE(VirusScannerPlugin::IsLoaded());
}

TEST_F(ScanTest, MoreScansThanWorkFoldersAllFinish) {
  LoadPlugin(1, "mcafee.sh");
  std::vector<std::string> files;
  for (int i = 0; i < 12; ++i) {
    files.push_back(dir.file("c" + std::to_string(i) + ".eml"));
    WriteFile(files.back(), Message({Base64Part("name=\"x.exe\"", i % 3 ? "clean" : kEicar)}));
  }
  std::vector<int> codes(files.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < files.size(); ++i)
    threads.emplace_back([&, i] {
      std::string report;
      codes[i] = content.ScanAttachments(files[i].c_str(), report);
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(i % 3 ? 200 : 521, codes[i]) << i;
  EXPECT_EQ(0u, WorkFiles());
}

TEST_F(ScanTest, WorkFoldersAreMadeAndEmptiedAtStart) {
  const std::string leftover = dir.path() + "/PREPROC/VIR3/old.tmp";
  WriteFile(leftover, "x");
  content.SetWorkFolder(dir.path() + "/PREPROC/");
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/PREPROC/VIR" + std::to_string(i)));
  EXPECT_FALSE(std::filesystem::exists(leftover));
  MailAttachments& a = content.Attachments();
  std::vector<int> taken;
  for (int i = 0; i < 8; ++i) taken.push_back(a.AcquireWorkFolder());
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}), taken);
  std::atomic<int> ninth{-1};
  std::thread waiter([&] { ninth = a.AcquireWorkFolder(); });
  a.ReleaseWorkFolder(5);
  waiter.join();
  EXPECT_EQ(5, ninth.load());
  for (int i = 0; i < 8; ++i) a.ReleaseWorkFolder(i);
}

}  // namespace
