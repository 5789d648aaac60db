// The DATA receiver: stored text, end of data, smuggling sequences, NULs, header fields and limits.
// Every case is fed whole and in fragments of 1, 2, 5, 10 and 100 bytes and must come out the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Ostrel/server/SMTPDataReceiver.h"

namespace {

// A literal with its NUL bytes.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  // N counts the literal's closing NUL, so N - 1 keeps every byte typed, embedded NULs included:
  // Bytes("a\0b") has N = 4 and yields the 3 bytes 'a', NUL, 'b'.
  return std::string(text, N - 1);
}

// Collects in one string what the receiver writes; setting `fail` makes every write return -1,
// which Finish is expected to report as kWriteError.
class StringSink : public SMTPDataSink {
 public:
  int Write(const char* data, size_t n) override {
    if (fail) return -1;
    // Reads the byte just past the n written, relying on the receiver's promise; a write without
    // the NUL counts as a failed write, so the case would not come out accepted.
    if (data[n] != 0) return -1;  // the receiver promises a NUL after the bytes
    text.append(data, n);
    return 0;
  }
  // Counts the prefix Receive puts into `text` too, so bytes already in the file before the data
  // count towards the receiver's size checks.
  uint64_t Written() const override { return text.size(); }
  std::string text;
  bool fail = false;
};

// Everything a run produces, compared as a whole between the single feed and each fragmented feed.
struct Outcome {
  std::string stored;
  size_t consumed = 0;
  bool ended = false;
  // Stays 99 when the data never ended, since Finish is called only once the receiver has ended.
  int result = 99;
  uint32_t found = 0;
  uint64_t headerEnd = 0;
  int received = 0;
  bool clientIdKept = false;
  bool operator==(const Outcome&) const = default;
};

// Feeds the data in pieces of at most `piece` bytes and stops at the data's end, at the receiver's
// end, or when Feed takes fewer bytes than offered; `consumed` is then the offset of the first
// byte left for the next command.
Outcome Receive(const std::string& data, size_t piece, const SMTPDataReceiver::Limits& limits = {},
                const std::string& prefix = "", const std::string& sender = "a@b.example",
                const std::string& serverId = "") {
  StringSink sink;
  sink.text = prefix;
  // The date callback always returns "DATE", so an inserted Date field is known in advance: "Date:
  // DATE\r\n".
  SMTPDataReceiver receiver(sink, limits, sender, [] { return std::string("DATE"); });
  receiver.SetServerMessageId(serverId);
  Outcome out;
  size_t pos = 0;
  while (pos < data.size() && !receiver.Ended()) {
    const size_t n = std::min(piece, data.size() - pos);
    const size_t used = receiver.Feed(reinterpret_cast<const uint8_t*>(data.data()) + pos, n);
    pos += used;
    // Fewer bytes taken than offered means the end line was met inside this piece; the rest
    // belongs to the next command and must not be fed.
    if (used < n) break;
  }
  out.consumed = pos;
  out.ended = receiver.Ended();
  if (out.ended) out.result = receiver.Finish();
  out.stored = sink.text;
  out.found = receiver.FoundMask();
  out.headerEnd = receiver.HeaderEnd();
  out.received = receiver.ReceivedCount();
  out.clientIdKept = receiver.ClientMessageIdKept();
  return out;
}

// Fed whole and in small pieces: the outcome must not depend on how the bytes arrive.
Outcome ReceiveAllWays(const std::string& data, const SMTPDataReceiver::Limits& limits = {},
                       const std::string& prefix = "", const std::string& sender = "a@b.example",
                       const std::string& serverId = "") {
  // One piece larger than the data, so every byte goes in a single Feed.
  Outcome whole = Receive(data, data.size() + 1, limits, prefix, sender, serverId);
  for (size_t piece : {1, 2, 5, 10, 100}) {
    Outcome split = Receive(data, piece, limits, prefix, sender, serverId);
    EXPECT_EQ(split.stored, whole.stored) << "piece " << piece;
    // Stored text is compared on its own first so that a mismatch prints both texts, not only the
    // failed equality.
    EXPECT_TRUE(split == whole) << "piece " << piece;
  }
  return whole;
}

// The lines of a stored text as its most lenient reader splits them: at CR LF, CR or LF.
std::vector<std::string> LooseLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      // CR LF is one break, a lone CR or LF is one each: "a\r\nb" gives "a", "b", while "a\r\rb"
      // gives "a", "", "b".
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  // Text after the last break is a line too; a trailing break adds no empty line.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Counts lines that are exactly "." under the loose split; every accepted stored text must have
// one, its real end line.
int DotLines(const std::string& text) {
  int n = 0;
  for (const std::string& line : LooseLines(text)) n += line == ".";
  return n;
}

// Each case gives the client's data and the exact bytes stored; the default sender is used for any
// From inserted, and an empty sender stands for the null sender.
TEST(SMTPDataReceiver, StoredTextTable) {
  struct Case {
    const char* name;
    std::string data;
    std::string stored;
    std::string sender = "a@b.example";
  };
  const std::vector<Case> cases = {
      {"date and from inserted before the empty line", "Subject: hi\r\n\r\nbody\r\n.\r\n",
       "Subject: hi\r\nDate: DATE\r\nFrom: a@b.example\r\n\r\nbody\r\n.\r\n"},
      {"the client's own date and from stay as sent", "date: Mon\r\nFROM: x@y\r\n\r\nb\r\n.\r\n",
       "date: Mon\r\nFROM: x@y\r\n\r\nb\r\n.\r\n"},
      {"no from for the null sender", "Date: d\r\n\r\nb\r\n.\r\n", "Date: d\r\n\r\nb\r\n.\r\n", ""},
      {"message-id and x-uidl left out with their continuation lines",
       "Message-ID: <1@x>\r\n\t<more>\r\nDate: d\r\nx-uidl: 77\r\nFrom: f\r\n\r\nb\r\n.\r\n",
       "Date: d\r\nFrom: f\r\n\r\nb\r\n.\r\n"},
      {"a message-id in the body stays", "Date: d\r\nFrom: f\r\n\r\nMessage-ID: <1@x>\r\n.\r\n",
       "Date: d\r\nFrom: f\r\n\r\nMessage-ID: <1@x>\r\n.\r\n"},
      {"doubled dots are stored as received", "Date: d\r\nFrom: f\r\n\r\n..\r\n..x\r\n.y\r\n.\r\n",
       "Date: d\r\nFrom: f\r\n\r\n..\r\n..x\r\n.y\r\n.\r\n"},
      {"no empty line: one is added before the end line", "Subject: x\r\n.\r\n", "Subject: x\r\n\r\n.\r\n"},
      {"empty data", ".\r\n", "\r\n.\r\n"},
      {"data that starts with the empty line", "\r\nbody\r\n.\r\n",
       "Date: DATE\r\nFrom: a@b.example\r\n\r\nbody\r\n.\r\n"},
      {"a bare LF empty line ends the header", "Subject: s\n\nbody\r\n.\r\n",
       "Subject: s\nDate: DATE\r\nFrom: a@b.example\r\n\nbody\r\n.\r\n"},
      {"NUL bytes are never stored", Bytes("Subject: a\0b\r\n\r\nx\0y\r\n.\r\n"),
       "Subject: ab\r\nDate: DATE\r\nFrom: a@b.example\r\n\r\nxy\r\n.\r\n"},
      {"a dot line left by a dropped NUL is no end", Bytes("Date: d\r\nFrom: f\r\n\r\n.\0\r\nmore\r\n.\r\n"),
       "Date: d\r\nFrom: f\r\n\r\n..\r\nmore\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = ReceiveAllWays(c.data, {}, "", c.sender);
    EXPECT_TRUE(out.ended);
    EXPECT_EQ(out.consumed, c.data.size());
    EXPECT_EQ(out.result, SMTPDataReceiver::kAccepted);
    EXPECT_EQ(out.stored, c.stored);
    // Even the case where a dropped NUL leaves ".\r\n" in the body must store only one "." line,
    // so that dot is doubled when stored.
    EXPECT_EQ(DotLines(out.stored), 1);
  }
}

// The client's Message-ID is kept when it sent exactly one, well formed; otherwise the server's
// id names the message. Either way the stored header has exactly one, before the inserted fields.
TEST(SMTPDataReceiver, MessageIdTable) {
  struct Case {
    const char* name;
    std::string header;  // the client's header lines, before "Date: d" and "From: f"
    std::string kept;    // the client's msg-id expected in the stored header; empty: the server's
  };
  // 255 characters in all: 250 letters, the angle brackets and "@x".
  const std::string longId = "<" + std::string(250, 'a') + "@x>";
  const std::vector<Case> cases = {
      {"none: the server's", "", ""},
      {"well formed: kept", "Message-ID: <1.2@x.example>\r\n", "<1.2@x.example>"},
      {"name in any case, blanks around the value", "message-id :  <a@b>  \r\n", "<a@b>"},
      {"folded onto a continuation line", "Message-ID:\r\n\t<f@x.example>\r\n", "<f@x.example>"},
      {"an address literal on the right", "Message-ID: <a@[10.0.0.1]>\r\n", "<a@[10.0.0.1]>"},
      {"no angle brackets", "Message-ID: 1@x.example\r\n", ""},
      {"two at signs", "Message-ID: <a@b@c>\r\n", ""},
      {"a blank inside", "Message-ID: <a b@c>\r\n", ""},
      {"empty left part", "Message-ID: <@c>\r\n", ""},
      {"empty right part", "Message-ID: <a@>\r\n", ""},
      {"two ids folded together", "Message-ID: <1@x>\r\n\t<more@x>\r\n", ""},
      {"two fields", "Message-ID: <1@x>\r\nMessage-ID: <2@x>\r\n", ""},
      {"too long", "Message-ID: " + longId + "\r\n", ""},
      {"an empty value", "Message-ID:\r\n", ""},
      {"another field's name ends in message-id", "X-Message-ID: <1@x>\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A Message-ID in the body follows every case's header, so the checks below show that body
    // lines are neither removed nor counted as header fields.
    const std::string data = c.header + "Date: d\r\nFrom: f\r\n\r\nMessage-ID: <body@x>\r\n.\r\n";
    const Outcome out = ReceiveAllWays(data, {}, "", "a@b.example", "<S@srv.example>");
    EXPECT_EQ(out.result, SMTPDataReceiver::kAccepted);
    EXPECT_EQ(out.clientIdKept, !c.kept.empty());
    const std::string id = c.kept.empty() ? "<S@srv.example>" : c.kept;
    // The header up to and with the CR LF of its last field, leaving out the empty line.
    const std::string header = out.stored.substr(0, out.stored.find("\r\n\r\n") + 2);
    // The id line must end the header, after the client's Date and From, so even a kept client id
    // leaves its place at the top.
    EXPECT_TRUE(header.ends_with("Date: d\r\nFrom: f\r\nMessage-ID: " + id + "\r\n")) << header;
    // Exactly one Message-ID field in the header; the body's line is data.
    const size_t first = header.find("\nMessage-ID:");
    // A second match after the first would be a duplicate Message-ID field.
    EXPECT_EQ(header.find("\nMessage-ID:", first + 1), std::string::npos) << header;
    // rfind from 0 only tests whether the header begins with "Message-ID:", the one place a field
    // has no "\n" before it.
    EXPECT_EQ(header.rfind("Message-ID:", 0), std::string::npos) << header;
    EXPECT_TRUE(out.stored.ends_with("\r\n\r\nMessage-ID: <body@x>\r\n.\r\n")) << out.stored;
    // The header end is the offset of the empty line, just past the header measured above.
    EXPECT_EQ(out.headerEnd, header.size());
  }
  // Without an empty line the header still gets its id, before the empty line that is added.
  EXPECT_EQ(ReceiveAllWays("Subject: x\r\n.\r\n", {}, "", "a@b.example", "<S@srv>").stored,
            "Subject: x\r\nMessage-ID: <S@srv>\r\n\r\n.\r\n");
  // Here the client's single well-formed id is kept where it is; no id is added, and without an
  // empty line no Date or From is inserted either.
  EXPECT_EQ(ReceiveAllWays("Message-ID: <c@x>\r\n.\r\n", {}, "", "a@b.example", "<S@srv>").stored,
            "Message-ID: <c@x>\r\n\r\n.\r\n");
}

// Only CR LF "." CR LF ends the data. Any other "." line stays data and is stored so that no
// reader of the file (which may split lines at a bare CR or LF) takes it for the end.
TEST(SMTPDataReceiver, SmugglingSequencesNeverEndTheData) {
  // Each sequence puts a dot alone between bare CRs or LFs, or a mix of them with CR LF, so that a
  // lenient line splitter could read an end line there.
  const std::vector<std::string> sequences = {
      "\n.\n",   "\r.\r",     "\r\n.\n",   "\n.\r\n", "\r.\r\n",   "\n.\r",    "\r\n.\r",
      "\r.\n",   "\n.\r\r\n", "\r\r\n.\n", "\n\n.\n\n", "\r\n.\r\r\n", "\r\n.\n\r\n",
  };
  // SMTP commands right after the sequence: if the data ended at the sequence, these would be read
  // as a new transaction.
  const std::string smuggled = "MAIL FROM:<evil@x.example>\r\nRCPT TO:<v@y.example>\r\nDATA\r\n";
  for (const bool inHeader : {false, true}) {
    for (const std::string& seq : sequences) {
      SCOPED_TRACE(::testing::PrintToString(seq) + (inHeader ? " in the header" : " in the body"));
      const std::string data = (inHeader ? "Subject: s" : "Subject: s\r\n\r\nbody") + seq + smuggled +
                               "tail\r\n.\r\nQUIT\r\n";
      const Outcome out = ReceiveAllWays(data);
      EXPECT_TRUE(out.ended);
      // Six is the length of "QUIT\r\n", the only bytes left unread.
      EXPECT_EQ(out.consumed, data.size() - 6) << "the data ends at the real end line only";
      EXPECT_EQ(out.result, SMTPDataReceiver::kAccepted);
      // The commands are kept as message text, intact up to the tail.
      EXPECT_NE(out.stored.find(smuggled + "tail\r\n"), std::string::npos);
      EXPECT_EQ(DotLines(out.stored), 1) << ::testing::PrintToString(out.stored);
      // The last five stored bytes are the real end line.
      EXPECT_EQ(out.stored.substr(out.stored.size() - 5), "\r\n.\r\n");
    }
  }
}

TEST(SMTPDataReceiver, StopsAtTheEndLineAndLeavesTheNextCommand) {
  const std::string data = "Date: d\r\nFrom: f\r\n\r\nx\r\n.\r\nQUIT\r\n";
  const Outcome out = ReceiveAllWays(data);
  // Consumption stops exactly after the end line, leaving the next command for the command reader.
  EXPECT_EQ(data.substr(out.consumed), "QUIT\r\n");
}

TEST(SMTPDataReceiver, FoundFieldsAndHeaderEnd) {
  const std::string data =
      "Return-Path: <r@x>\r\nReply-To: r@x\r\nReturn-Receipt-To: r@x\r\nSubject: s\r\nTo: t@x\r\n"
      "X-Priority: 1\r\nMessage-ID: <m@x>\r\n\r\nBody-Only: yes\r\n.\r\n";
  // The prefix stands for trace lines already in the file; the header end below is measured from
  // the start of the sink text, prefix included.
  const Outcome out = ReceiveAllWays(data, {}, "TRACE\r\n");
  using R = SMTPDataReceiver;
  EXPECT_EQ(out.found, R::kReturnPath | R::kReplyTo | R::kReturnReceiptTo | R::kSubject | R::kTo | R::kXPriority |
                           R::kMessageId);
  // The header end is the offset of the empty line, after the inserted fields.
  const size_t empty = out.stored.find("\r\n\r\n") + 2;
  EXPECT_EQ(out.headerEnd, empty);
  EXPECT_EQ(out.stored.substr(empty - 31, 31), "Date: DATE\r\nFrom: a@b.example\r\n");
}

TEST(SMTPDataReceiver, ReceivedFieldsLoopLimit) {
  // 20 and 21 straddle the hop limit: 20 Received fields are accepted, 21 are refused as too many
  // hops.
  for (const int hops : {20, 21}) {
    std::string data;
    for (int i = 0; i < hops; ++i) data += "Received: from hop" + std::to_string(i) + "\r\n";
    data += "\r\nbody\r\n.\r\n";
    const Outcome out = ReceiveAllWays(data);
    EXPECT_EQ(out.received, hops);
    EXPECT_EQ(out.result, hops > 20 ? SMTPDataReceiver::kTooManyHops : SMTPDataReceiver::kAccepted);
    // A refused message is still read to its end line, so the next command is parsed from the
    // right place.
    EXPECT_EQ(out.consumed, data.size()) << "the data is read to its end";
  }
}

TEST(SMTPDataReceiver, LimitsTable) {
  // The data brings its own Date and From, so nothing is inserted and the stored size equals the
  // data's size.
  const std::string data = "Date: d\r\nFrom: f\r\n\r\n0123456789\r\n.\r\n";  // stored as sent
  const size_t stored = data.size();
  struct Case {
    const char* name;
    uint32_t maxMessage, maxSession, space;
    uint64_t sessionBefore;
    int result;
  };
  // Session case worked through: 10 bytes before plus the stored size is one over stored + 9 and
  // exactly at stored + 10.
  const Case cases[] = {
      {"message size at the limit", uint32_t(stored), 0, 0x7FFFFFFF, 0, SMTPDataReceiver::kAccepted},
      {"message one byte over", uint32_t(stored - 1), 0, 0x7FFFFFFF, 0, SMTPDataReceiver::kTooLarge},
      {"limits 0 and all ones mean none", 0, 0xFFFFFFFF, 0x7FFFFFFF, 0, SMTPDataReceiver::kAccepted},
      {"session bytes over", 0, uint32_t(stored + 9), 0x7FFFFFFF, 10, SMTPDataReceiver::kTooLarge},
      {"session bytes at the limit", 0, uint32_t(stored + 10), 0x7FFFFFFF, 10, SMTPDataReceiver::kAccepted},
      {"mailbox space at the size", 0, 0, uint32_t(stored), 0, SMTPDataReceiver::kAccepted},
      {"mailbox space one short", 0, 0, uint32_t(stored - 1), 0, SMTPDataReceiver::kOverQuota},
      {"quota wins over size at the same byte", uint32_t(stored - 1), 0, uint32_t(stored - 1), 0,
       SMTPDataReceiver::kOverQuota},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SMTPDataReceiver::Limits limits;
    limits.maxMessageSize = c.maxMessage;
    limits.maxSessionBytes = c.maxSession;
    limits.mailboxSpace = c.space;
    limits.sessionBytes = c.sessionBefore;
    const Outcome out = ReceiveAllWays(data, limits);
    EXPECT_EQ(out.result, c.result);
    EXPECT_TRUE(out.ended);
    EXPECT_EQ(out.consumed, data.size()) << "a refused message is still read to its end";
    if (c.result != SMTPDataReceiver::kAccepted) {
      // A refused message is never stored whole: at most one byte short of the full text.
      EXPECT_LE(out.stored.size(), stored - 1);
    }
  }
}

// A header field longer than the scanner's limit refuses the message, whatever its form (one long line,
// a name followed by blanks without end, many continuation lines); nothing of it is kept, the data is
// still read to its end, and a field at the limit passes. The body's lines have no such limit.
TEST(SMTPDataReceiver, AHeaderFieldOverTheLimitIsRefused) {
  constexpr size_t kLimit = MailTextScanner::kMaxHeaderField;
  std::string folded = "To: a@b.test";
  while (folded.size() <= kLimit) folded += "\r\n c@d.test";
  const struct {
    const char* name;
    std::string data;
    int result;
  } cases[] = {
      {"one long line", "Subject: " + std::string(kLimit, 'x') + "\r\n\r\nbody\r\n.\r\n",
       SMTPDataReceiver::kFieldTooLong},
      {"a name and blanks", "From" + std::string(kLimit + 1, ' ') + ": f\r\n\r\nbody\r\n.\r\n",
       SMTPDataReceiver::kFieldTooLong},
      {"continuation lines", folded + "\r\n\r\nbody\r\n.\r\n", SMTPDataReceiver::kFieldTooLong},
      {"a field at the limit", "Subject: " + std::string(kLimit - 11, 'x') + "\r\n\r\nbody\r\n.\r\n",
       SMTPDataReceiver::kAccepted},
      {"a long body line", "Subject: s\r\n\r\n" + std::string(2 * kLimit, 'b') + "\r\n.\r\n",
       SMTPDataReceiver::kAccepted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t piece : {c.data.size(), size_t(1000), size_t(7)}) {
      const Outcome out = Receive(c.data, piece);
      EXPECT_TRUE(out.ended);
      EXPECT_EQ(out.consumed, c.data.size());
      EXPECT_EQ(out.result, c.result) << piece;
      if (c.result != SMTPDataReceiver::kAccepted) {
        // Writing stops once a field passes the limit, so the stored text stays within about one
        // field's length.
        EXPECT_LE(out.stored.size(), kLimit + 16) << "nothing written after the field passed the limit";
      }
    }
  }
}

// The limit is the data's size plus 5: a 5-byte prefix lands exactly on it and is accepted, a
// 6-byte prefix is one over and refused.
TEST(SMTPDataReceiver, TraceLinesCountTowardsTheMessageSize) {
  const std::string data = "Date: d\r\nFrom: f\r\n\r\nx\r\n.\r\n";
  SMTPDataReceiver::Limits limits;
  limits.maxMessageSize = uint32_t(data.size() + 5);
  EXPECT_EQ(ReceiveAllWays(data, limits, "12345").result, SMTPDataReceiver::kAccepted);
  EXPECT_EQ(ReceiveAllWays(data, limits, "123456").result, SMTPDataReceiver::kTooLarge);
}

// Every write fails; the receiver still reads to the end line and Finish then reports the write
// error.
TEST(SMTPDataReceiver, WriteFailureIsReported) {
  StringSink sink;
  sink.fail = true;
  SMTPDataReceiver receiver(sink, {}, "", [] { return std::string("D"); });
  const std::string data = "Subject: s\r\n\r\nbody\r\n.\r\n";
  receiver.Feed(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  ASSERT_TRUE(receiver.Ended());
  EXPECT_EQ(receiver.Finish(), SMTPDataReceiver::kWriteError);
}

// Roughly 100 KB of body, stored byte for byte whether fed at once or in 7-byte pieces.
TEST(SMTPDataReceiver, LargeBodyPassesThroughTheBuffer) {
  std::string body;
  for (int i = 0; i < 3000; ++i) body += "line " + std::to_string(i) + " of a long message body\r\n";
  const std::string data = "Date: d\r\nFrom: f\r\n\r\n" + body + ".\r\n";
  const Outcome whole = Receive(data, data.size());
  EXPECT_EQ(whole.result, SMTPDataReceiver::kAccepted);
  EXPECT_EQ(whole.stored, data);
  EXPECT_EQ(Receive(data, 7).stored, data);
}

}  // namespace
