// The mail text scanners: input -> output tables, each fed whole and in pieces of 1, 2, 5, 10 and 100
// bytes (a scanner must give the same output and stop at the same byte under any segmentation).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "MailTextScanner.h"
#include "support/MimeTestUtil.h"

namespace {

struct Outcome {
  std::string out;
  bool ended = false;   // the scanner reported its end
  size_t consumed = 0;  // input bytes used
  bool operator==(const Outcome& o) const {
    return out == o.out && ended == o.ended && consumed == o.consumed;
  }
};

using Step = std::function<int(MailTextScanner&, int)>;

// Feeds the input in pieces of the given size (0: whole), then -1 at the end when not ended.
Outcome Feed(const std::string& in, const Step& step, size_t piece) {
  MailTextScanner s;
  Outcome r;
  if (piece == 0) piece = in.size() ? in.size() : 1;
  for (size_t at = 0; at < in.size() && !r.ended; at += piece) {
    size_t n = std::min(piece, in.size() - at), used = 0;
    int res = ScanBuffer(s, in.data() + at, n, r.out, [&](int c) { return step(s, c); }, &used);
    r.consumed += used;
    r.ended = res < 0;
  }
  if (!r.ended) {
    r.ended = step(s, -1) < 0;
    s.TakeAll(r.out);
  }
  return r;
}

struct Case {
  std::string in, out;
  bool ended;
};

void CheckTable(const std::vector<Case>& cases, const Step& step) {
  for (const auto& c : cases) {
    Outcome whole = Feed(c.in, step, 0);
    EXPECT_EQ(whole.out, c.out) << "input: " << c.in;
    EXPECT_EQ(whole.ended, c.ended) << "input: " << c.in;
    for (size_t piece : {size_t(1), size_t(2), size_t(5), size_t(10), size_t(100)}) EXPECT_EQ(Feed(c.in, step, piece), whole) << "piece " << piece << ": " << c.in;
  }
}

// The SMTP session's table shape: sorted upper-case names of a fixed width.
constexpr int kWidth = 16;
const char kNames[][kWidth] = {"MESSAGE-ID", "RECEIVED", "X-UIDL"};
const uint8_t kActions[] = {1, 2, 1};

}  // namespace

TEST(MailTextScanner, HeaderNameChars) {
  for (int c : std::initializer_list<int>{'A', 'z', '-', '_', '!', 0x80, 0xFF}) EXPECT_TRUE(IsHeaderNameChar(c)) << c;
  for (int c : std::initializer_list<int>{' ', '\t', '\r', '\n', '.', ':', ';', 0, 0x20}) EXPECT_FALSE(IsHeaderNameChar(c)) << c;
}

TEST(MailTextScanner, ScanHeaderFieldsDropsCountsAndPasses) {
  int found = 0;
  uint64_t mask = 0;
  Step step = [&](MailTextScanner& s, int c) {
    int r = s.ScanHeaderFields(c, 3, kWidth, &kNames[0][0], kActions, found);
    mask = s.FoundMask();
    return r;
  };
  std::vector<Case> cases = {
      // Message-ID dropped with its continuation line; Received kept (and counted).
      {"Received: a\r\nMessage-ID: <x>\r\n  <cont>\r\nSubject: s\r\n\r\nbody\r\n.\r\n",
       "Received: a\r\nSubject: s\r\n\r\nbody\r\n.\r\n", true},
      // The field before the empty line dropped: one empty line stays between header and body.
      {"Subject: s\r\nx-uidl : 123\r\n\r\nMessage-ID: body line\r\n.\r\n",
       "Subject: s\r\n\r\nMessage-ID: body line\r\n.\r\n", true},
      // Bare LF line ends pass unchanged.
      {"message-id:<a>\nTo: b\n\n.\n", "To: b\n\n.\n", true},
      // A name longer than the table's width is no match and passes whole.
      {"Message-ID-With-A-Long-Tail: v\r\n\r\n.\r\n", "Message-ID-With-A-Long-Tail: v\r\n\r\n.\r\n", true},
      // "Message" without a colon is no field.
      {"Message id\r\n\r\n.\r\n", "Message id\r\n\r\n.\r\n", true},
      // The end-of-data line inside the header ends the data too.
      {"Subject: s\r\n.\r\nafter", "Subject: s\r\n.\r\n", true},
      // Body dots: ".." and ".x" lines are no end.
      {"A: b\r\n\r\n..\r\n.x\r\n.\r\n", "A: b\r\n\r\n..\r\n.x\r\n.\r\n", true},
      // Input ending in a held name releases it.
      {"Rec", "Rec", false},
  };
  CheckTable(cases, step);
  found = 0;
  Feed("Received: 1\r\nReceived: 2\r\nMessage-ID: x\r\n\r\n.\r\n", step, 3);
  EXPECT_EQ(found, 2);
  EXPECT_EQ(mask, 3u);
}

// A field name followed by blanks without end is never held whole: the scanner holds at most
// kMaxHeaderField bytes of it whatever the input, passes the rest on, and says the field is too long.
TEST(MailTextScanner, HeldBytesStayWithinTheFieldLimit) {
  constexpr size_t kBlanks = 10 * 1024 * 1024 + 17;
  const size_t pieces[] = {1, 4096, 65536};
  for (size_t piece : pieces) {
    MailTextScanner s;
    int found = 0;
    std::string out;
    size_t most = 0, fed = 0;
    const std::string start = "From";
    const std::string blanks(piece, ' ');
    ScanBuffer(s, start.data(), start.size(), out,
               [&](int c) { return s.ScanHeaderFields(c, 3, kWidth, &kNames[0][0], kActions, found); });
    while (fed < kBlanks) {
      const size_t n = std::min(piece, kBlanks - fed);
      ScanBuffer(s, blanks.data(), n, out,
                 [&](int c) { return s.ScanHeaderFields(c, 3, kWidth, &kNames[0][0], kActions, found); });
      fed += n;
      most = std::max(most, s.HeldBytes());
    }
    EXPECT_LE(most, MailTextScanner::kMaxHeaderField) << piece;
    EXPECT_GE(out.size(), start.size() + kBlanks - MailTextScanner::kMaxHeaderField) << piece;
    EXPECT_TRUE(s.FieldTooLong()) << piece;
  }
  // Fields up to the limit each, folded or not, are no reason to refuse.
  constexpr size_t kLimit = MailTextScanner::kMaxHeaderField;
  const std::string fields[] = {"Subject: " + std::string(kLimit - 11, 'x') + "\r\n",
                                "To: a\r\n" + std::string(kLimit - 9, ' ') + "\r\n",
                                "Received" + std::string(kLimit - 13, ' ') + ": x\r\n"};
  MailTextScanner s;
  int found = 0;
  std::string out, text;
  for (const std::string& field : fields) {
    EXPECT_EQ(field.size(), kLimit);
    text += field;
  }
  text += "\r\nbody\r\n";
  ScanBuffer(s, text.data(), text.size(), out,
             [&](int c) { return s.ScanHeaderFields(c, 3, kWidth, &kNames[0][0], kActions, found); });
  EXPECT_FALSE(s.FieldTooLong());
  EXPECT_EQ(text, out);
  EXPECT_EQ(1, found);
}

TEST(MailTextScanner, ScanHeaderEnd) {
  CheckTable({{"A: b\r\n c\r\n\r\nbody", "A: b\r\n c\r\n\r\n", true},
              {"A: b\n\nbody", "A: b\n\n", true},
              {"\r\nbody", "\r\n", true},
              {"A: b\r\n.\r\nrest", "A: b\r\n.\r\n", true},
              {"A: b", "A: b", false}},
             [](MailTextScanner& s, int c) { return s.ScanHeaderEnd(c); });
}

TEST(MailTextScanner, ScanForSendNormalisesAndCutsAfterLines) {
  auto send = [](int lines) {
    auto counter = std::make_shared<int>(-1);
    return Step([lines, counter](MailTextScanner& s, int c) { return s.ScanForSend(c, lines, *counter); });
  };
  const std::string msg = "A: 1\r\nB: 2\r\n\r\nl1\r\nl2\r\nl3\r\n.\r\n";
  // Fresh counters per run: the table runner builds new steps through these factories.
  struct SendCase {
    int lines;
    std::string in, out;
  } cases[] = {
      {0, msg, "A: 1\r\nB: 2\r\n\r\n.\r\n"},                    // TOP 0: header block only
      {1, msg, "A: 1\r\nB: 2\r\n\r\nl1\r\n.\r\n"},
      {2, msg, "A: 1\r\nB: 2\r\n\r\nl1\r\nl2\r\n.\r\n"},
      {100, msg, msg},                                           // RETR: up to the stored end line
      {100, "A: 1\nB: 2\r\rx\r\n.\r\n", "A: 1\r\nB: 2\r\n\r\nx\r\n.\r\n"},  // bare LF and CR
      {0, "A: 1\r\n.\r\nB: 2\r\n\r\n", "A: 1\r\n.\r\n"},        // a "." line in the header ends the copy
      {100, "A: 1\r\n\r\n..\r\n.x\r\n.\r\n", "A: 1\r\n\r\n..\r\n.x\r\n.\r\n"},
      {1, "A: 1\r\n\r\nbody", "A: 1\r\n\r\nbody"},              // no end line: everything, then the input ends
  };
  for (const auto& c : cases) {
    Outcome whole = Feed(c.in, send(c.lines), 0);
    EXPECT_EQ(whole.out, c.out) << c.lines << ": " << c.in;
    for (size_t piece : {size_t(1), size_t(2), size_t(5), size_t(10), size_t(100)}) EXPECT_EQ(Feed(c.in, send(c.lines), piece), whole) << piece;
  }
}

TEST(MailTextScanner, EndMarkers) {
  std::vector<Case> toEnd = {
      {"a\r\n.\r\nrest", "a\r\n", true},
      {"a\n.\nrest", "a\n", true},
      {"a\r\n.\r\rrest", "a\r\n", true},
      {"a\r\n.\rX", "a\r\n.\rX", false},  // a dot and a CR followed by another byte: every byte passes
      {"a\r\n..\r\n.x\r\n", "a\r\n..\r\n.x\r\n", false},
      {"a\r\n.", "a\r\n.", false},
      {".\r\n", "", true},
  };
  CheckTable(toEnd, [](MailTextScanner& s, int c) { return s.ScanToEndMarker(c); });
  std::vector<Case> step = {
      {"a\r\n.\r\nrest", "a\r\n.\r\n", true},
      {"a\n.\nrest", "a\n.\n", true},
      {"a\r\n.\rX\r\n", "a\r\n.\rX\r\n", false},
      {"a\r\n..\r\n", "a\r\n..\r\n", false},
  };
  CheckTable(step, [](MailTextScanner& s, int c) { return s.StepEndMarker(c); });
}

TEST(MailTextScanner, ScanDotStuff) {
  CheckTable({{"a\r\n.\r\nb", "a\r\n..\r\nb", false},
              {"a\r\n...\r\n", "a\r\n....\r\n", false},
              {".\r\nb", ".\r\nb", false},          // the first line is never changed
              {"a\n.\n.x\n", "a\n..\n.x\n", false},
              {"a\r.\rb", "a\r..\rb", false},       // after a bare CR the next byte starts a line
              {"a\r\n.", "a\r\n.", false}},          // a last line without a line end stays
             [](MailTextScanner& s, int c) { return s.ScanDotStuff(c); });
}

TEST(MailTextScanner, DotStuffThenEndMarkerRoundTrip) {
  std::string body = ReadMimeFixture("dot_lines.eml");
  Outcome stuffed = Feed(body, [](MailTextScanner& s, int c) { return s.ScanDotStuff(c); }, 7);
  EXPECT_NE(stuffed.out.find("\r\n...\r\n....\r\n"), std::string::npos);
  Outcome copied = Feed(stuffed.out + ".\r\ntrailing", [](MailTextScanner& s, int c) { return s.ScanToEndMarker(c); }, 3);
  EXPECT_TRUE(copied.ended);
  EXPECT_EQ(copied.out, stuffed.out);
}
