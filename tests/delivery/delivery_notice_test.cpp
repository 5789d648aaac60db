// Delivery notices: the failure notice and the retry warning compared byte for byte with golden files
// (fixed clock and host names; the message id and the boundary replaced by placeholders), the returned
// message whole or as its header block, a missing original, and plain-text notices. Every notice must
// hold exactly one end-of-data line, at its end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "Clock.h"
#include "MIMEComposer.h"
#include "NameResolve.h"
#include "Ostrel/delivery/DaemonMessage.h"
#include "StoreTime.h"
#include "support/FileText.h"
#include "support/MimeTestUtil.h"
#include "support/ScopedTimeZone.h"
#include "support/TempSite.h"

namespace {

// Replaces every occurrence from left to right. The search resumes just past the inserted text, so
// a replacement that contains `from` is not scanned again and the loop ends. An empty `from` would
// match at the same place forever, hence the early return.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The golden file's text; with QV_UPDATE_GOLDEN set, the file is rewritten from actual first.
std::string Golden(const char* name, const std::string& actual) {
  // Any value of QV_UPDATE_GOLDEN rewrites the fixture with actual and then reads it back. The
  // comparison then passes and the file becomes the new expectation; without the variable the
  // fixture is only read.
  if (std::getenv("QV_UPDATE_GOLDEN")) std::ofstream(MimeFixturePath(name), std::ios::binary) << actual;
  return ReadMimeFixture(name);
}

// Lines that consist of a lone dot (CR LF or bare LF endings).
int EndOfDataLines(const std::string& text) {
  // Counts the pieces between LFs, so a last line with no LF still counts: "a\r\n." gives 1. Only
  // one trailing CR is dropped, so ".\r" counts while "..", " ." or ".\r\r" do not.
  int n = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    std::string line = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == ".") ++n;
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return n;
}

class DeliveryNotice : public ::testing::Test {
 protected:
  // The composer's host and domain callbacks and the local host name are set through global
  // setters. They are fixed here so the goldens match, and TearDown puts them back to localhost
  // for the tests that follow.
  void SetUp() override {
    MIMEComposerSite site;
    site.localHostName = [] { return std::string("mail.local.test"); };
    site.firstLocalDomain = [] { return std::string("local.test"); };
    SetMIMEComposerSite(site);
    SetLocalHostName("mail.local.test");

    job_ = SmartRef<MailSession>(new MailSession());
    job_->sender.Set("alice", "local.test");
    job_->storedReceiver.Set("bob", "example.net");
    job_->receiver.Set("bob", "example.net");
    // The fixed id fixes the path TempSite::FileOf(job_->id), which WriteOriginal fills and the
    // notice reads.
    job_->id = MessageId(0x11, 0x22, 0x33);
    SYSTEMTIME received{};
    // Received at 13:04:05 on 3 Dec 2006 and tried an hour later. The fixture's CST-8 zone member
    // is already in force when these local times are converted.
    received.wYear = 2006, received.wMonth = 12, received.wDay = 3, received.wHour = 13, received.wMinute = 4;
    received.wSecond = 5;
    job_->receiveTime = SystemTimeToStoreTime(received);
    SYSTEMTIME tried = received;
    tried.wHour = 14;
    job_->destDomain = "example.net";
    // The list ends as the domain's entry, then mx1 and mx2. currentHost 2 points at mx2 before
    // its two entries are added, and mx1 keeps no history.
    job_->AddDestHost();
    job_->destHosts.back().attemptTime = tried;
    job_->AddHostHistory(421, "DNS server error. Cannot download valid MX information.");
    job_->destHosts.emplace_back("mx1.example.net");  // no history: left out
    job_->destHosts.emplace_back("mx2.example.net");
    job_->currentHost = 2;
    job_->destHosts.back().attemptTime = tried;
    job_->AddHostHistory(451, "greylisted, come back later");
    // The reply text holds a CR LF and a second 550 line, so the goldens pin down how a multi-line
    // reply is laid out in the notice.
    job_->AddHostHistory(550, "no such user\r\n550 really");

    // The original ends with its own "." line; the count of exactly one end-of-data line checks
    // that this line is not carried into the notice.
    WriteOriginal("Received: from peer\r\nSubject: original\r\n\r\nbody line\r\n..dot line\r\n.\r\n");
  }
  void TearDown() override {
    SetLocalHostName("localhost");
    SetMIMEComposerSite(MIMEComposerSite{[] { return std::string("localhost"); },
                                         [] { return std::string("localhost"); }});
  }
  void WriteOriginal(const std::string& data) {
    std::ofstream(TempSite::FileOf(job_->id), std::ios::binary) << data;
  }
  // The notice's stored bytes with its id and boundary replaced by placeholders.
  static std::string Normalised(const DaemonMessage& notice) {
    // The id is formatted into a 32-byte buffer and replaced before the boundary, so the goldens
    // hold placeholders rather than this notice's own values.
    std::string text = FileText(TempSite::FileOf(notice.Id()));
    char id[32];
    notice.Id().Format(id);
    ReplaceAll(text, id, "<MSGID>");
    ReplaceAll(text, notice.Boundary(), "<BOUNDARY>");
    return text;
  }

  ScopedTimeZone zone_{"CST-8"};
  Clock::ScopedFixedTime time_{1165125909};  // Sun, 3 Dec 2006 14:05:09 +0800
  TempSite site_;
  SmartRef<MailSession> job_;
};

}  // namespace

// Threshold 0xFFFFFFFF returns the original whole and 0 returns only its header block. 0x7F000001
// shows up in the id: its upper half, 0x7F00, is the top 16 bits of MSGID2.
TEST_F(DeliveryNotice, FailureNoticeMatchesGoldenFiles) {
  struct Case {
    uint32_t threshold;
    const char* golden;
  };
  for (const Case& c : {Case{0xFFFFFFFFu, "golden_bounce_whole.eml"}, Case{0, "golden_bounce_header.eml"}}) {
    SCOPED_TRACE(c.golden);
    FailedMessage notice(*job_, c.threshold, 0x7F000001);
    ASSERT_EQ(notice.ComposeForJob(), 0);
    const std::string text = Normalised(notice);
    EXPECT_EQ(text, Golden(c.golden, text));
    EXPECT_EQ(EndOfDataLines(text), 1);
    // With the count of 1, the last five bytes CR LF . CR LF make the final line the only
    // end-of-data line.
    EXPECT_EQ(text.substr(text.size() - 5), "\r\n.\r\n");
    // Addressed to the sender, from nobody, with the flags the store keeps.
    EXPECT_TRUE(notice.Envelope().sender.IsEmpty());
    ASSERT_EQ(notice.Envelope().RecipientCount(), 1u);
    EXPECT_EQ(notice.Envelope().recipients.Head()->element->ToString(), "alice@local.test");
    EXPECT_EQ(notice.HeaderFlags(), 0x30u);
    EXPECT_EQ(notice.Id().MSGID2 >> 16, 0x7F00u);
  }
}

TEST_F(DeliveryNotice, WarningCarriesOnlyItsOwnHistoryEntry) {
  job_->ClearHostHistories();
  job_->AddHostHistory(400, "Warning. Unsuccessful delivery. Will retry later.");
  FailedMessage notice(*job_, 0xFFFFFFFFu);
  ASSERT_EQ(notice.ComposeForJob(), 0);
  const std::string text = Normalised(notice);
  EXPECT_EQ(text, Golden("golden_warning.eml", text));
}

TEST_F(DeliveryNotice, ReturnedMessageEdgeCases) {
  struct Case {
    const char* name;
    std::string original;  // empty: no file
    uint32_t threshold;
    std::string part;      // what follows the message/rfc822 part header
  };
  const std::string closing = "\r\n--<BOUNDARY>--\r\n\r\n.\r\n";
  // "S: x\r\n\r\nab\r\n.\r\n" is 6 + 2 + 4 + 3 = 15 bytes. Threshold 15 returns it whole minus its
  // end-of-data line, and 14 returns only the header. LF-only header lines come back as CR LF, and
  // a file without an end line or without a body is returned as it stands.
  const std::vector<Case> cases = {
      {"missing file", "", 0, "Subject: Not Found\r\n\r\n ---- Original Message File Not Found ----\r\n"},
      {"size equal to the threshold is whole", "S: x\r\n\r\nab\r\n.\r\n", 15, "S: x\r\n\r\nab\r\n"},
      {"one byte more is the header", "S: x\r\n\r\nab\r\n.\r\n", 14, "S: x\r\n\r\n"},
      {"header of LF-only text", "S: x\nT: y\n\n.\nbody\n", 0, "S: x\r\nT: y\r\n\r\n"},
      {"whole file without end line", "S: x\r\n\r\nlast", 100, "S: x\r\n\r\nlast"},
      {"header without body", "S: x\r\n", 0, "S: x\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed before each case, so an empty original means no file at all and the part
    // holds the not-found text.
    std::remove(TempSite::FileOf(job_->id).c_str());
    if (!c.original.empty()) WriteOriginal(c.original);
    FailedMessage notice(*job_, c.threshold);
    ASSERT_EQ(notice.ComposeForJob(), 0);
    const std::string text = Normalised(notice);
    const std::string marker = "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    const size_t at = text.find(marker);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(text.substr(at + marker.size()), c.part + closing);
    EXPECT_EQ(EndOfDataLines(text), 1);
  }
}

TEST_F(DeliveryNotice, NullSenderGetsNothingAndFailuresLeaveNoFile) {
  // With no sender there is nobody to notify: ComposeForJob still reports 0, but the notice's id
  // stays null.
  job_->sender.Clear();
  FailedMessage none(*job_, 0);
  EXPECT_EQ(none.ComposeForJob(), 0);
  EXPECT_TRUE(none.Id().IsNull());

  // No usable recipient: nothing is composed and no file is left behind.
  PlainTextMessage refused;
  refused.SetText("text");
  // The blank user name "  " with no domain leaves no usable recipient. Compose returns -1, and no
  // file is left under the notice's id.
  EXPECT_EQ(refused.Compose(nullptr, nullptr, "  ", nullptr, "subject"), -1);
  EXPECT_FALSE(TempSite::HasFile(refused.Id()));
}

TEST_F(DeliveryNotice, PlainTextNoticeKeepsDotLinesApart) {
  struct Case {
    std::string text;
    std::string body;  // after EscapeDotLines and the notice's own start-of-text rule
  };
  // EscapeDotLines leaves a dot at the very start alone, and the notice then doubles one there
  // itself. "..two" becomes "...two" by the notice alone, while "...three" after an LF gets its
  // extra dot from EscapeDotLines, giving "....three".
  const std::vector<Case> cases = {
      {".\r\nmiddle\r\n.\r\nend\r\n", "..\r\nmiddle\r\n..\r\nend\r\n"},
      {"bare\n.\nLF lines\n", "bare\n..\nLF lines\n"},
      {"..two\r\n...three\n", "...two\r\n....three\n"},
      {"no dots at all", "no dots at all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    EscapeDotLines(text);
    PlainTextMessage notice(0x7F000001);
    notice.SetText(text);
    ASSERT_EQ(notice.Compose(nullptr, nullptr, "postmaster", "local.test", "Rejected message"), 0);
    const std::string stored = Normalised(notice);
    const std::string head = "Content-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    const size_t at = stored.find(head);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(stored.substr(at + head.size()), c.body + "\r\n--<BOUNDARY>--\r\n\r\n.\r\n");
    EXPECT_EQ(EndOfDataLines(stored), 1);
    EXPECT_EQ(notice.Envelope().recipients.Head()->element->ToString(), "postmaster@local.test");
  }
}

TEST(EscapeDotLinesText, DoublesEveryLineStartingDotOnce) {
  struct Case {
    std::string in, out;
  };
  // A dot starts a line only at the text's start or after LF. A bare CR starts none, so "x.y\r.z"
  // is unchanged, and the first character is never doubled, so ".first stays" stays.
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {".first stays", ".first stays"},
                                         {"a\r\n.b\r\n..c", "a\r\n..b\r\n...c"},
                                         {"a\n.\n.\n", "a\n..\n..\n"},
                                         {"\r\n.", "\r\n.."},
                                         {"x.y\r.z", "x.y\r.z"}}) {
    std::string text = c.in;
    EscapeDotLines(text);
    EXPECT_EQ(text, c.out) << c.in;
  }
}
