// Envelope paths and addresses: the recogniser's cases, the normal form and its limits (64-character
// local parts, hosts up to 253 characters), envelopes, message files and outbound jobs in memory.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

#include "EMailAddr.h"
#include "MailEnvelope.h"
#include "SiteFolders.h"
#include "support/ScopedTempDir.h"

namespace {

const std::string k64(64, 'a');
const std::string k65(65, 'a');
// A valid domain name of 253 characters: labels of 63 and a last one of 61.
const std::string kLongHost = std::string(63, 'h') + "." + std::string(63, 'i') + "." +
                              std::string(63, 'j') + "." + std::string(61, 'k');

struct PathCase {
  std::string text;
  int result;
  const char* local;  // expected parts when the result is 0
  std::string host;
};

TEST(ParsePath, Cases) {
  const PathCase cases[] = {
      {"<John.Smith@Example.COM>", 0, "john.smith", "example.com"},
      {" <a@b.c>", 0, "a", "b.c"},                  // one blank before "<"
      {"   <a@b.c>", 0, "a", "b.c"},                // blanks only
      {"\t<a@b.c>", 1, nullptr, ""},                // a tab before "<" is not accepted
      {"<\ta@b.c>", 0, "a", "b.c"},                 // white space inside is
      {"<>", 3, nullptr, ""},                       // null path
      {"<>  SIZE=10", 3, nullptr, ""},
      {"<@relay.net:a@b.c>", 2, nullptr, ""},       // source route
      {"<a@b.c", 1, nullptr, ""},                   // no closing bracket
      {"<a b@c.d>", 1, nullptr, ""},                // blank inside the local part
      {"<a @c.d>", 0, "a", "c.d"},                  // blanks after the local part
      {"<a@ c.d >", 0, "a", "c.d"},
      {"<Postmaster>", 0, "postmaster", "localhost"},
      {"<postmaster@>", 0, "postmaster", "localhost"},
      {"<postmaster@  >", 0, "postmaster", "localhost"},
      {"<a@[192.168.1.10]>", 0, "a", "[192.168.1.10]"},  // literal keeps its brackets
      {"<a@[1.2.3]>", 0, "a", "[1.2.3]"},           // the number of groups is not checked
      {"<a@[1234.1.1.1]>", 1, nullptr, ""},         // four digits in a group
      {"<a@[1.2.x.4]>", 1, nullptr, ""},
      {"<a@b.c> SIZE=10", 0, "a", "b.c"},           // text after ">" is not looked at
      {"<a@b.c>garbage<>", 0, "a", "b.c"},
      {"<a@b_c.d>", 1, nullptr, ""},                // "_" is not a domain character
      {"<a@-b.c>", 1, nullptr, ""},                 // a domain starts with a letter or digit
      {"<a@b.c x>", 1, nullptr, ""},
      {"<a,b@c.d>", 1, nullptr, ""},                // a special character in the local part
      {"<.a@b.c>", 1, nullptr, ""},                 // "." does not start a local part
      {"<a.b.@c.d>", 0, "a.b.", "c.d"},
      {"a@b.c", 1, nullptr, ""},                    // no brackets
      {"", 1, nullptr, ""},
      {"<" + k64 + "@b.c>", 0, k64.c_str(), "b.c"},
      {"<" + k65 + "@b.c>", 1, nullptr, ""},
      {"<a@" + kLongHost + ">", 0, "a", kLongHost},  // a host over 64 characters is kept whole
      {"<a@" + kLongHost + "x>", 1, nullptr, ""},    // 254 characters
  };
  for (const PathCase& c : cases) {
    EMailAddr address("old", "value");
    EXPECT_EQ(address.ParsePath(c.text.c_str()), c.result) << c.text;
    if (c.result == 0) {
      ASSERT_NE(address.LocalPart(), nullptr) << c.text;
      EXPECT_STREQ(address.LocalPart(), c.local) << c.text;
      EXPECT_EQ(std::string(address.Host()), c.host) << c.text;
    } else {
      EXPECT_EQ(address.LocalPart(), nullptr) << c.text;  // cleared, never half-set
      EXPECT_EQ(address.Host(), nullptr) << c.text;
    }
  }
}

TEST(ParseAddress, Cases) {
  const PathCase cases[] = {
      {"John@Example.Com", 0, "john", "example.com"},
      {"a@[10.0.0.1]", 0, "a", "[10.0.0.1]"},
      {"a@b.c  ", 0, "a", "b.c"},
      {"postmaster", 1, nullptr, ""},   // no at-sign
      {"postmaster@", 1, nullptr, ""},  // no host
      {"@b.c", 2, nullptr, ""},
      {"", 1, nullptr, ""},
      {"<a@b.c>", 1, nullptr, ""},
      {"a@b.c>", 1, nullptr, ""},
      {"a b@c.d", 1, nullptr, ""},
      {k64 + "@b.c", 0, k64.c_str(), "b.c"},
      {k65 + "@b.c", 1, nullptr, ""},
      {"a@" + kLongHost, 0, "a", kLongHost},
  };
  for (const PathCase& c : cases) {
    EMailAddr address;
    EXPECT_EQ(address.ParseAddress(c.text.c_str()), c.result) << c.text;
    if (c.result == 0) {
      EXPECT_STREQ(address.LocalPart(), c.local) << c.text;
      EXPECT_EQ(std::string(address.Host()), c.host) << c.text;
    } else {
      EXPECT_TRUE(address.IsEmpty()) << c.text;
    }
  }
}

// The check of an address given in two parts by an administrator: what ParseAddress takes whole when
// the parts are joined with "@". A blank host is "localhost" in the normal form.
TEST(WellFormedAddress, PartsAsTheConsoleTakesThem) {
  const struct {
    const char* local;
    std::string host;
    bool wellFormed;
  } cases[] = {
      {"Bob", "Example.ORG", true},
      {"a.b", "c.d", true},
      {"a+tag", "b.c", true},
      {"o'brien", "b.c", true},
      {"a", "[10.0.0.1]", true},
      {"a", "b", true},
      {"bob", "", true},  // localhost
      {k64.c_str(), "b.c", true},
      {"a", kLongHost, true},
      {"a@", "b", false},  // a@@b
      {"a@b", "c", false},  // a@b@c
      {"a", "b@c", false},
      {"", "b.c", false},
      {".a", "b.c", false},
      {"a b", "c.d", false},
      {"a,b", "c.d", false},
      {"a(b", "c.d", false},
      {"\"a\"", "b.c", false},
      {"a<b", "c.d", false},
      {"a", "-b.c", false},
      {"a", "b_c.d", false},
      {"a", "b.c>", false},
      {"a", "[1.2.x.4]", false},
      {k65.c_str(), "b.c", false},
      {"a", kLongHost + "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EMailAddr(c.local, c.host.c_str()).IsWellFormed(), c.wellFormed) << c.local << " @ " << c.host;
  }
  EXPECT_FALSE(EMailAddr().IsWellFormed());
}

// Every prefix of a valid path walks through the table without reaching an error state.
TEST(PathState, TableWalk) {
  const std::string text = " <  User.Name  @  [1.22.333 ]  >";
  int state = 1;
  for (char c : text) {
    state = EMailAddr::PathState(state, uint8_t(c));
    ASSERT_LT(state, 100) << c;
  }
  EXPECT_EQ(state, 10);
  EXPECT_EQ(EMailAddr::PathState(3, 'x'), EMailAddr::StateSourceRoute);
  EXPECT_EQ(EMailAddr::PathState(10, ' '), EMailAddr::StateSyntaxError);
  EXPECT_EQ(EMailAddr::PathState(13, '4'), EMailAddr::StateSyntaxError);
  EXPECT_EQ(EMailAddr::PathState(1, '\t'), EMailAddr::StateSyntaxError);
}

TEST(EMailAddrForm, NormalFormAndLimits) {
  struct {
    const char* local;
    std::string host;
    const char* wantLocal;  // null: the address is cleared
    std::string wantHost;
  } cases[] = {
      {"Bob", "Example.ORG", "bob", "example.org"},
      {"bob", "", "bob", "localhost"},
      {"bob", " \t", "bob", "localhost"},
      {"  ", "x.org", nullptr, ""},
      {nullptr, "x.org", nullptr, ""},
      {"b b", "x.org", nullptr, ""},
      {"bob", "x .org", nullptr, ""},
      {k64.c_str(), "x.org", k64.c_str(), "x.org"},
      {k65.c_str(), "x.org", nullptr, ""},
      {"bob", kLongHost, "bob", kLongHost},
      {"bob", kLongHost + "x", nullptr, ""},
  };
  for (const auto& c : cases) {
    EMailAddr a;
    a.Set(c.local, c.host.c_str());
    if (c.wantLocal) {
      EXPECT_STREQ(a.LocalPart(), c.wantLocal);
      EXPECT_EQ(std::string(a.Host()), c.wantHost);
    } else {
      EXPECT_EQ(a.LocalPart(), nullptr) << (c.local ? c.local : "(null)") << "@" << c.host;
      EXPECT_EQ(a.Host(), nullptr);
    }
  }
}

TEST(EMailAddrForm, CopiesMovesAndEquality) {
  EMailAddr a("Alice", "Example.com"), b("ALICE", "example.COM");
  EXPECT_TRUE(a.Equals(b));  // normalised to lower case
  EMailAddr empty1, empty2;
  EXPECT_TRUE(empty1.Equals(empty2));
  EXPECT_FALSE(a.Equals(empty1));
  EMailAddr c;
  c = a;
  EXPECT_EQ(c.ToString(), "alice@example.com");
  EXPECT_EQ(c.ToWide(), u"alice@example.com");
  EMailAddr d("x", "y");
  c.MoveTo(d);
  EXPECT_TRUE(c.IsEmpty());
  EXPECT_EQ(c.Host(), nullptr);
  EXPECT_EQ(d.ToString(), "alice@example.com");
  EXPECT_TRUE(empty1.ToWide().empty());
  EMailAddr e;
  e.Attach(strdup("Zed"), nullptr);
  EXPECT_EQ(e.ToString(), "zed@localhost");
  EMailAddr f(e);
  EXPECT_TRUE(f.Equals(e));
}

TEST(MailSenderTest, ConstructionAndGuardedAttach) {
  EXPECT_THROW(MailSender(strdup(" "), strdup("x.org")), int);
  MailSender s(strdup("Me"), strdup("Here.org"));
  EXPECT_EQ(s.ToString(), "me@here.org");
  EXPECT_EQ(s.AttachGuarded(strdup(k65.c_str()), strdup("h")), -1);
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_EQ(s.AttachGuarded(strdup("u"), strdup("h")), 0);
  EXPECT_EQ(s.SetPath("<bad"), 1);
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_EQ(s.SetFrom(EMailAddr("q", "r")), 0);
  EXPECT_EQ(s.ToString(), "q@r");
}

class EnvelopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSiteFolders(dir.path().c_str());
    ASSERT_TRUE(CreateServerFolders());
  }
  void TearDown() override { SetSiteFolders(""); }
  ScopedTempDir dir;
};

TEST_F(EnvelopeTest, RecipientsInOrder) {
  MailEnvelope env;
  MailReciver* r = nullptr;
  EXPECT_EQ(env.AddRecipientPath("<B@x.org> NOTIFY=NEVER", &r), 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ToString(), "b@x.org");
  EXPECT_EQ(env.AddRecipientPath("<@a:b@c>", &r), 2);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(env.AddRecipientPath("<>", &r), 3);
  EXPECT_EQ(env.AddRecipient("a", "y.org"), 0);
  EXPECT_EQ(env.AddRecipient(k65.c_str(), "y.org"), -2);
  EXPECT_EQ(env.AddRecipient("", "y.org"), -2);
  ASSERT_EQ(env.RecipientCount(), 2u);
  EXPECT_EQ(env.recipients.Head()->element->ToString(), "b@x.org");
  EXPECT_EQ(env.recipients.Tail()->element->ToString(), "a@y.org");
  EXPECT_EQ(env.priority, 4);
  env.Reset();
  EXPECT_EQ(env.RecipientCount(), 0u);
}

TEST_F(EnvelopeTest, MessageFileWritesAndCloses) {
  MailEnvelope env;
  const MessageId id(0x1, 0xA, 0xFF);
  EXPECT_EQ(env.CreateMessageFile(id), -1);  // no recipient yet
  ASSERT_EQ(env.AddRecipient("a", "b"), 0);
  ASSERT_EQ(env.CreateMessageFile(id), 0);
  MessageFile* file = env.File();
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(file->IsOpen());  // opened on the first write
  EXPECT_EQ(file->RelativeName(), dir.path() + "/SPOOL/B000000010000000A000000FF.EML");
  EXPECT_EQ(file->WriteText("Subject: hi", true), 0);
  file->SetHeaderEnd(uint32_t(file->Tell()));
  EXPECT_EQ(file->PutChar('x'), 0);
  EXPECT_EQ(file->WriteText("", true), 0);
  EXPECT_EQ(file->Tell(), 16u);
  EXPECT_EQ(file->HeaderEnd(), 13u);
  EXPECT_EQ(env.CloseMessageFile(), 0);
  EXPECT_FALSE(file->IsOpen());
  std::ifstream in(file->RelativeName(), std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  EXPECT_EQ(body.str(), "Subject: hi\r\nx\r\n");
  EXPECT_EQ(id.FileSize(), 16u);
  // Written and closed, the file is the message's: it is not made (or emptied) a second time.
  EXPECT_EQ(file->Create(), -1);
  EXPECT_EQ(file->WriteText("more", false), -2);
  EXPECT_EQ(id.FileSize(), 16u);
}

TEST_F(EnvelopeTest, MessageFileReportsFailures) {
  SetSiteFolders((dir.path() + "/missing").c_str());
  MessageFile file(MessageId(1, 2, 3));
  EXPECT_EQ(file.Create(), -1);
  EXPECT_EQ(file.PutChar('x'), -1);
  EXPECT_EQ(file.WriteText("x", true), -2);
}

// A disk that fills up while the message is written must not pass for a stored message.
// A write the disk does not take (here: beyond the process's file size limit, EFBIG, as a full disk
// gives ENOSPC) fails the close: the message is not safely stored.
TEST_F(EnvelopeTest, AWriteTheDiskDoesNotTakeFailsTheClose) {
  const MessageId id(4, 5, 6);
  MessageFile file(id);
  ASSERT_EQ(file.WriteText("Subject: lost", true), 0);  // made, the text still in the buffer
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
  const int closed = file.Close();
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(closed, -1);
}

TEST(DestHosts, WorstCodeAndHistories) {
  DestSMTPHostInfo host("mx.example");
  for (uint16_t code : {250, 451, 550, 421}) host.AddHistory(code, "text");
  EXPECT_EQ(host.worstCode, 550);
  EXPECT_EQ(host.history.size(), 4u);
  host.ClearHistory();
  EXPECT_EQ(host.worstCode, 200);
  EXPECT_TRUE(host.history.empty());
  host.address = 5;
  host.kind = DestSMTPHostInfo::FromMx;
  host.Reset();
  EXPECT_EQ(host.address, 0u);
  EXPECT_EQ(host.kind, 0u);

  SmartRef<MailSession> job(new MailSession);
  job->AddHostHistory(550, "ignored");  // no current host yet
  EXPECT_TRUE(job->destHosts.empty());
  job->destDomain = "example.org";
  job->AddDestHost();
  job->AddHostHistory(451, "try later");
  job->AddDestHost();
  job->AddHostHistory(250, "ok");
  ASSERT_EQ(job->currentHost, 1);
  EXPECT_EQ(job->destHosts[0].hostName, "example.org");
  EXPECT_EQ(job->destHosts[0].worstCode, 451);
  EXPECT_EQ(job->destHosts[1].history.size(), 1u);
  job->ClearHostHistories();
  EXPECT_TRUE(job->destHosts[0].history.empty());
  job->sender.Set("a", "b");
  job->listTitle.Reset(new SmartBlock);
  job->saslUser = "u";
  job->Reset();
  EXPECT_EQ(job->currentHost, -1);
  EXPECT_TRUE(job->destHosts.empty());
  EXPECT_TRUE(job->sender.IsEmpty());
  EXPECT_FALSE(job->listTitle);
  EXPECT_TRUE(job->saslUser.empty());
}

}  // namespace
