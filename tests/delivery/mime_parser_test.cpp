// The MIME parser over fixture messages with exact CRLF line ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "MIMEMail.h"
#include "support/MimeTestUtil.h"

namespace {

using Part = MIMEPart<const char*>;
using Mail = MIMEMail<const char*>;

// Copies a parsed iterator range so it can be compared as a string.
std::string Range(const char* b, const char* e) { return std::string(b, e); }

// Every leaf of a message: its media type, decoded file or part name, and body.
struct Leaf {
  // body is the raw text from the end of the part's header to the end of its range, with no
  // transfer decoding applied.
  std::string type, encoding, name, fileName, body;
  int depth;
};

std::vector<Leaf> Leaves(const std::string& message) {
  std::vector<Leaf> out;
  // ForEachMIMELeaf calls back once per non-multipart part, with its nesting depth, descending
  // into nested multiparts.
  ForEachMIMELeaf(message.data(), message.data() + message.size(), [&](const Part& p, int depth) {
    out.push_back({p.info().mediaType, p.info().transferEncoding, Utf8(p.info().nameW),
                   Utf8(p.info().fileNameW), Range(p.bodyBegin(), p.end()), depth});
  });
  return out;
}

}  // namespace

TEST(MimeParser, ExpressionsCompileAndAnchorAtLineStarts) {
  MIMEHeaderRegexes::Init();
  // Expression ids run from 1 to Count, and Init must come before Get. A status of 0 means the
  // expression compiled.
  for (int n = 1; n <= MIMEHeaderRegexes::Count; ++n) EXPECT_EQ(MIMEHeaderRegexes::Get(n).status(), 0) << n;
  std::string text = "X-A: 1\r\nsubject: hi\r\nX-Subject: no\r\n";
  boost::smatch m;
  ASSERT_TRUE(boost::regex_search(text, m, MIMEHeaderRegexes::Get(MIMEHeaderRegexes::Subject)));
  // "X-A: 1\r\n" is 8 bytes, so the match sits at the lowercase "subject" line. "X-Subject" is
  // skipped because the expression is anchored at a line start.
  EXPECT_EQ(m.position(size_t(0)), 8);
  // The phrase expression is the one compiled with regard to case; the others ignore it.
  EXPECT_TRUE(boost::regex_search(std::string("FROM: x"), MIMEHeaderRegexes::Get(MIMEHeaderRegexes::From)));
  EXPECT_TRUE(boost::regex_search(std::string("=?UTF-8?b?QQ==?="), MIMEHeaderRegexes::Get(MIMEHeaderRegexes::EncodedWord)));
  EXPECT_TRUE(boost::regex_match(std::string("a@b.example"), MIMEHeaderRegexes::Get(MIMEHeaderRegexes::Address)));
}

TEST(MimeParser, NoHeaderEndSearchesTheWholeText) {
  std::string msg = ReadMimeFixture("no_header_end.eml");
  Mail mail(msg.data(), msg.data() + msg.size());
  // With no blank line, FindHeaderEnd fails and the body begins at the end, so the whole text is
  // searched as header.
  EXPECT_FALSE(mail.FindHeaderEnd());
  EXPECT_EQ(mail.bodyBegin(), mail.end());
  mail.ExtractHeaders();
  EXPECT_EQ(Utf8(mail.headers().Subject), "only a header");
  EXPECT_EQ(Utf8(mail.headers().From), "someone@example.com");
  // Offsets point at the colon after the field name, so "Subject" at the start of the text gives
  // 7. A field that is absent gives -1.
  EXPECT_EQ(mail.headers().SubjectOffset, 7);
  EXPECT_EQ(mail.headers().ToOffset, -1);
}

TEST(MimeParser, StandardHeadersInSeveralCharsets) {
  std::string msg = ReadMimeFixture("encoded_words.eml");
  Mail mail(msg.data(), msg.data() + msg.size());
  ASSERT_TRUE(mail.FindHeaderEnd());
  mail.ExtractHeaders();
  const auto& h = mail.headers();
  EXPECT_EQ(Utf8(h.From), "André <andre@example.fr>");
  // A To folded over three lines: one value, line breaks removed before decoding.
  EXPECT_EQ(Utf8(h.To), "日本語 <nihongo@example.jp>, \"Plain Name\" <plain@example.com>,\tПривет <privet@example.ru>");
  EXPECT_EQ(Utf8(h.CC), "abcA <u@example.com>");
  EXPECT_EQ(Utf8(h.ReplyTo), "a b <ab@example.com>");
  EXPECT_EQ(Utf8(h.Subject), "Price € 5 and \xF0\x9F\x98\x80 smile");
  // These lines check the same colon rule in a real message: each offset indexes the colon, with
  // the field name just before it.
  EXPECT_EQ(msg.substr(h.FromOffset, 1), ":");
  EXPECT_EQ(msg.substr(h.FromOffset - 4, 4), "From");
  EXPECT_EQ(msg.substr(h.SubjectOffset - 7, 7), "Subject");
}

TEST(MimeParser, UndeclaredEightBitHeadersKeepTheirText) {
  std::string msg = ReadMimeFixture("undeclared_8bit.eml");
  Mail mail(msg.data(), msg.data() + msg.size());
  // Raw 8-bit bytes in headers are converted as in the RFC 1522 table, as UTF-8 or Latin-1, rather
  // than dropped.
  mail.FindHeaderEnd();
  mail.ExtractHeaders();
  EXPECT_EQ(Utf8(mail.headers().Subject), "é viagra");
  EXPECT_EQ(Utf8(mail.headers().To), "été <y@example.com>");
}

TEST(MimeParser, FindHeaderKeepsContinuationLinesAndStopsAtTheBody) {
  // The folded To value keeps its raw CR LF pairs and the leading blanks of its continuation
  // lines. Its offset, 2, is the colon after "To". A failed search clears the value.
  std::string msg = "To: a,\r\n b,\r\n\tc\r\nX: y\r\n\r\nTo: body\r\n";
  Part part(msg.data(), msg.data() + msg.size());
  part.FindHeaderEnd();
  std::string value;
  long offset;
  ASSERT_TRUE(part.FindHeader(MIMEHeaderRegexes::Get(MIMEHeaderRegexes::To), value, offset));
  EXPECT_EQ(value, "a,\r\n b,\r\n\tc");
  EXPECT_EQ(offset, 2);
  EXPECT_FALSE(part.FindHeader(MIMEHeaderRegexes::Get(MIMEHeaderRegexes::Subject), value, offset));
  EXPECT_EQ(value, "");
  // A field only in the body is not found.
  std::string msg2 = "X: y\r\n\r\nSubject: body\r\n";
  Part p2(msg2.data(), msg2.data() + msg2.size());
  p2.FindHeaderEnd();
  EXPECT_FALSE(p2.FindHeader(MIMEHeaderRegexes::Get(MIMEHeaderRegexes::Subject), value, offset));
}

TEST(MimeParser, GetHeaderTextReportsEmptyMismatch) {
  // ExtractSubject succeeds on an empty value. ExtractFrom fails because a non-empty value decodes
  // to nothing: the word ends at its NUL.
  std::string msg = "Subject: \r\nFrom: =?utf-8?Q?=00?=\r\n\r\n";
  Mail mail(msg.data(), msg.data() + msg.size());
  mail.FindHeaderEnd();
  EXPECT_TRUE(mail.ExtractSubject());   // empty value, empty text
  EXPECT_FALSE(mail.ExtractFrom());     // a value that decodes to nothing
}

TEST(MimeParser, FirstPartWithoutPreambleIsKept) {
  std::string msg = ReadMimeFixture("no_preamble.eml");
  Part part(msg.data(), msg.data() + msg.size());
  ASSERT_TRUE(part.FindHeaderEnd());
  part.ParseContentHeaders();
  EXPECT_EQ(part.info().mediaType, "multipart/mixed");
  EXPECT_EQ(part.info().boundary, "XYZ");
  ASSERT_EQ(part.SplitParts(), 2);
  const char *b, *e;
  ASSERT_TRUE(part.GetPartRange(0, b, e));
  // A part's range starts at its own delimiter line and runs up to the next one. An index at or
  // past the part count fails.
  EXPECT_EQ(Range(b, e), "--XYZ\r\nContent-Type: text/plain\r\n\r\nfirst part\r\n");
  ASSERT_TRUE(part.GetPartRange(1, b, e));
  EXPECT_EQ(Range(b, b + 7), "--XYZ\r\n");
  EXPECT_FALSE(part.GetPartRange(2, b, e));
  auto leaves = Leaves(msg);
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_EQ(leaves[1].name, "evil.exe");
  EXPECT_EQ(leaves[1].encoding, "base64");
  bool closing = true;
  // Delimiters are numbered from 1 in order of appearance. The range starts after the leading "--"
  // and includes the line end. In this two-part message, number 3 is the closing line and there is
  // no number 4.
  ASSERT_TRUE(part.FindBoundary(1, closing, b, e));
  EXPECT_FALSE(closing);
  EXPECT_EQ(Range(b, e), "XYZ\r\n");
  ASSERT_TRUE(part.FindBoundary(3, closing, b, e));
  EXPECT_TRUE(closing);
  EXPECT_EQ(Range(b, e), "XYZ--\r\n");
  EXPECT_FALSE(part.FindBoundary(4, closing, b, e));
}

// A delimiter line may end in blanks (transport padding): a reader that honours them sees a part
// there, so the split does too; a line that goes on with other text is no delimiter.
TEST(MimeParser, DelimiterLinesWithTransportPadding) {
  // When a line is not a delimiter, as with "--bb" or "--b x", it stays inside the first part, and
  // only one part is found.
  struct Case {
    const char* what;
    std::string first, second, closing;
    std::vector<std::string> bodies;  // each part's range after its delimiter line
  } cases[] = {
      {"plain", "--b", "--b", "--b--", {"\r\n\r\none\r\n", "\r\n\r\ntwo\r\n"}},
      {"padded", "--b  ", "--b \t", "--b-- \t", {"\r\n\r\none\r\n", "\r\n\r\ntwo\r\n"}},
      {"longer boundary is text", "--b", "--bb", "--b--", {"\r\n\r\none\r\n--bb\r\n\r\ntwo\r\n"}},
      {"text after blanks is text", "--b", "--b x", "--b--", {"\r\n\r\none\r\n--b x\r\n\r\ntwo\r\n"}},
      {"padded closing at the very end", "--b", "--b", "--b--  ", {"\r\n\r\none\r\n", "\r\n\r\ntwo\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string msg = "Content-Type: multipart/mixed; boundary=b\r\n\r\n" + c.first + "\r\n\r\none\r\n" + c.second +
                      "\r\n\r\ntwo\r\n" + c.closing;
    // The last case ends the buffer on the padded closing line with no CR LF, so no epilogue is
    // added there.
    if (std::string(c.what) != "padded closing at the very end") msg += "\r\nepilogue\r\n";
    Part part(msg.data(), msg.data() + msg.size());
    ASSERT_TRUE(part.FindHeaderEnd());
    part.ParseContentHeaders();
    ASSERT_EQ(part.SplitParts(), int(c.bodies.size()));
    for (size_t i = 0; i < c.bodies.size(); ++i) {
      const char *b, *e;
      ASSERT_TRUE(part.GetPartRange(int(i), b, e));
      const std::string range = Range(b, e);
      const std::string line = i == 0 ? c.first : c.second;
      ASSERT_EQ(range.substr(0, line.size()), line);
      EXPECT_EQ(range.substr(line.size()), c.bodies[i]);
    }
    bool closing = false;
    const char *b, *e;
    // The closing delimiter is number count + 1: 3 for two parts, or 2 when a non-delimiter line
    // leaves a single part.
    ASSERT_TRUE(part.FindBoundary(int(c.bodies.size()) + 1, closing, b, e));
    EXPECT_TRUE(closing);
  }
}

TEST(MimeParser, LastPartWithoutClosingDelimiterIsKept) {
  // Without a closing delimiter, the last part runs to the end of the message and is still
  // reported as a leaf.
  std::string msg = ReadMimeFixture("no_closing.eml");
  auto leaves = Leaves(msg);
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_EQ(leaves[0].body, "one\r\n");
  EXPECT_EQ(leaves[1].fileName, "tail.bin");
  EXPECT_EQ(leaves[1].body, "last part without a closing delimiter\r\n");
}

TEST(MimeParser, NestedMultipartsQuotedBoundariesNamesAndFileNames) {
  std::string msg = ReadMimeFixture("nested.eml");
  // The outer boundary is quoted and sits on a folded line. The two text leaves are one level
  // deeper than the image, inside an inner multipart.
  Part top(msg.data(), msg.data() + msg.size());
  top.FindHeaderEnd();
  top.ParseContentHeaders();
  EXPECT_EQ(top.info().boundary, "outer boundary");  // quoted, on a folded line
  auto leaves = Leaves(msg);
  ASSERT_EQ(leaves.size(), 3u);
  EXPECT_EQ(leaves[0].type, "text/plain");
  EXPECT_EQ(leaves[0].depth, 2);
  EXPECT_EQ(leaves[0].encoding, "quoted-printable");
  std::string qp;
  // Leaves hold undecoded bodies, so the quoted-printable text is decoded here to check its
  // content.
  QuotedPrintableDecode(leaves[0].body, qp);
  EXPECT_EQ(qp, "Caf\xE9 cr\xE8me\r\n");
  EXPECT_EQ(leaves[1].type, "text/html");
  EXPECT_EQ(leaves[2].type, "image/png");
  EXPECT_EQ(leaves[2].depth, 1);
  EXPECT_EQ(leaves[2].name, "фото.png");      // name= decoded from an encoded word
  EXPECT_EQ(leaves[2].fileName, "photo.png");  // filename= of the disposition
  EXPECT_EQ(leaves[2].body, "iVBORw0KGgo=\r\n");
}

TEST(MimeParser, ContentTypeAndDispositionParameters) {
  // ParseContentHeaders reports success and marks the content parsed even for a malformed
  // Content-Type. The media type keeps the case and spaces it was written with. Parameter names
  // match without regard to case, and quoted values lose their backslash escapes. Fields that are
  // missing come back empty.
  struct Case {
    const char* header;
    const char* type;
    const char* boundary;
    const char* charset;
    const char* name;
    const char* disposition;
    const char* fileName;
  } cases[] = {
      {"Content-Type: text/plain; charset=\"ISO-8859-1\"\r\n", "text/plain", "", "ISO-8859-1", "", "", ""},
      {"Content-Type: multipart/mixed;\r\n\tboundary=\"a \\\"q\\\" b\"\r\n", "multipart/mixed", "a \"q\" b", "", "", "", ""},
      {"Content-Type: Application / Octet-Stream ; NAME = x.bin\r\n", "Application / Octet-Stream", "", "", "x.bin", "", ""},
      {"Content-Disposition: attachment; FileName=\"r\xE9sum\xE9.doc\"\r\n", "", "", "", "", "attachment", "résumé.doc"},
      {"Content-Disposition: inline\r\n", "", "", "", "", "inline", ""},
      {"Content-Type: ;broken\r\n", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    std::string msg = std::string(c.header) + "\r\nbody";
    Part part(msg.data(), msg.data() + msg.size());
    part.FindHeaderEnd();
    EXPECT_TRUE(part.ParseContentHeaders());
    EXPECT_TRUE(part.contentParsed());
    EXPECT_EQ(part.info().mediaType, c.type) << c.header;
    EXPECT_EQ(part.info().boundary, c.boundary) << c.header;
    EXPECT_EQ(part.info().charset, c.charset) << c.header;
    EXPECT_EQ(part.info().name, c.name) << c.header;
    EXPECT_EQ(part.info().disposition, c.disposition) << c.header;
    EXPECT_EQ(Utf8(part.info().fileNameW), c.fileName) << c.header;
  }
}

TEST(MimeParser, CharsetOfTheLastEncodedWordBecomesThePartsCharset) {
  // ExtractSubject makes the charset of the last encoded word the part's charset. ExtractFrom then
  // converts the undeclared 0xB1 byte with that charset.
  std::string msg = "Subject: =?iso-8859-2?Q?x?=\r\nFrom: caf\xB1\r\n\r\n";
  Mail mail(msg.data(), msg.data() + msg.size());
  mail.FindHeaderEnd();
  mail.ExtractSubject();
  EXPECT_EQ(mail.charset(), "iso-8859-2");
  mail.ExtractFrom();
  EXPECT_EQ(Utf8(mail.headers().From), "caf\xC4\x85");  // 0xB1 in ISO-8859-2 is U+0105
}

TEST(MimeParser, StringIteratorsGiveTheSameResult) {
  std::string msg = ReadMimeFixture("nested.eml");
  // The parser is a template over its iterator type. Over std::string iterators it must find the
  // same parts and decoded names as over char pointers.
  MIMEPart<std::string::const_iterator> part(msg.cbegin(), msg.cend());
  part.FindHeaderEnd();
  part.ParseContentHeaders();
  ASSERT_EQ(part.SplitParts(), 2);
  std::string::const_iterator b, e;
  ASSERT_TRUE(part.GetPartRange(1, b, e));
  MIMEPart<std::string::const_iterator> image(b, e);
  image.FindHeaderEnd();
  image.ParseContentHeaders();
  EXPECT_EQ(Utf8(image.info().nameW), "фото.png");
}

TEST(MimeParser, NestingDepthAndPartCountAreBounded) {
  // 200 levels of nesting: the walk stops descending at the bound and still visits the content.
  std::string msg, tail;
  for (int i = 0; i < 200; ++i) {
    // Each level opens its own boundary. The tail collects the closing delimiters in reverse
    // order, so the innermost boundary closes first.
    msg += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" + std::to_string(i) + "\r\n";
    tail = "\r\n--b" + std::to_string(i) + "--\r\n" + tail;
  }
  msg += "Content-Type: text/plain\r\n\r\ndeep" + tail;
  auto leaves = Leaves(msg);
  ASSERT_EQ(leaves.size(), 1u);
  // The single leaf is reported at kMaxMIMEDepth, and the unparsed deeper levels are kept inside
  // its body.
  EXPECT_EQ(leaves[0].depth, kMaxMIMEDepth);
  EXPECT_NE(leaves[0].body.find("deep"), std::string::npos);

  std::string many = "Content-Type: multipart/mixed; boundary=x\r\n\r\n";
  // This builds 50 parts past the bound. SplitParts stops at kMaxMIMEParts, and the last returned
  // part takes in all the remaining text, up to the last part's number.
  for (int i = 0; i < kMaxMIMEParts + 50; ++i) many += "--x\r\n\r\n" + std::to_string(i) + "\r\n";
  many += "--x--\r\n";
  Part part(many.data(), many.data() + many.size());
  part.FindHeaderEnd();
  part.ParseContentHeaders();
  EXPECT_EQ(part.SplitParts(), kMaxMIMEParts);
  const char *b, *e;
  ASSERT_TRUE(part.GetPartRange(kMaxMIMEParts - 1, b, e));
  EXPECT_NE(Range(b, e).find(std::to_string(kMaxMIMEParts + 49)), std::string::npos);  // the rest stays inside
}

// ForEachPart gives every part of a multipart, in windows of the per-split bound, each part exactly
// as one split without a bound would: from its delimiter line to the next, the last to the closing line.
TEST(MimeParser, ForEachPartGivesEveryPartPastTheBound) {
  // The counts lie around one and several multiples of the bound, plus one message with no closing
  // line. ForEachPart returns how many parts it visited, and the preamble and epilogue are never
  // given.
  struct Case {
    int count;
    bool closed;
  } cases[] = {{1, true},
               {kMaxMIMEParts, true},
               {kMaxMIMEParts + 1, true},
               {2 * kMaxMIMEParts, true},
               {3 * kMaxMIMEParts + 5, true},
               {kMaxMIMEParts + 7, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + (c.closed ? " closed" : " not closed"));
    std::string many = "Content-Type: multipart/mixed; boundary=x\r\n\r\npreamble\r\n";
    for (int i = 0; i < c.count; ++i) many += "--x\r\n\r\n" + std::to_string(i) + "\r\n";
    if (c.closed) many += "--x--\r\nepilogue\r\n";
    Part part(many.data(), many.data() + many.size());
    part.FindHeaderEnd();
    part.ParseContentHeaders();
    int next = 0;
    bool exact = true;
    // next numbers the calls, and exact stays true only while every range equals its expected
    // delimiter line and body.
    EXPECT_EQ(part.ForEachPart([&](const char* b, const char* e) {
      const std::string expected = "--x\r\n\r\n" + std::to_string(next++) + "\r\n";
      exact = exact && Range(b, e) == expected;
    }), c.count);
    EXPECT_EQ(next, c.count);
    EXPECT_TRUE(exact);

    // The leaves of the message are the same parts; SplitParts itself keeps its bound.
    const auto leaves = Leaves(many);
    ASSERT_EQ(leaves.size(), size_t(c.count));
    EXPECT_EQ(leaves.back().body, std::to_string(c.count - 1) + "\r\n");
    EXPECT_EQ(part.SplitParts(), std::min(c.count, kMaxMIMEParts));
  }
}

TEST(MimeParser, ReadSubjectAndFrom) {
  MIMEStandardHeaders h;
  // ReadSubjectAndFrom fills only Subject and From from a file path. To stays empty with offset
  // -1.
  ASSERT_EQ(ReadSubjectAndFrom(MimeFixturePath("encoded_words.eml").c_str(), h), 0);
  EXPECT_EQ(Utf8(h.Subject), "Price € 5 and \xF0\x9F\x98\x80 smile");
  EXPECT_EQ(Utf8(h.From), "André <andre@example.fr>");
  EXPECT_TRUE(h.To.empty());
  EXPECT_EQ(h.ToOffset, -1);
  EXPECT_GT(h.SubjectOffset, 0);
  // On a missing file the call returns -1 and clears the previously filled Subject, even though h
  // is reused.
  EXPECT_EQ(ReadSubjectAndFrom("/nonexistent/file.eml", h), -1);
  EXPECT_TRUE(h.Subject.empty());
  // mkdtemp makes a unique folder for the empty file, and both are removed at the end.
  char dir[] = "/tmp/qvmimeXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string empty = std::string(dir) + "/empty.eml";
  FILE* f = fopen(empty.c_str(), "wb");
  fclose(f);
  ReadSubjectAndFrom(empty.c_str(), h);  // an empty file: nothing to read, nothing decoded
  EXPECT_TRUE(h.Subject.empty());
  EXPECT_EQ(h.SubjectOffset, -1);
  unlink(empty.c_str());
  rmdir(dir);
}
