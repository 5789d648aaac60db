// Every reader of a message's header fields on a real server object, over every form a field may
// take: written plainly, empty, blank, folded (also from an empty first line, and over blank lines),
// and repeated. A folded field is read unfolded; an empty or blank one as a field with no value; a
// repeated one as each of its copies where a copy may defeat a protection (the marks of automatic mail
// and of a list's own copies, the header rules, the attachment names), and as its first copy where it
// asks for an action (a list command). No form crashes a reader, and the fields a copy leaves out
// (documents) or carries on (notices) go whole.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "EMailAddr.h"
#include "MailEnvelope.h"
#include "MailingListTables.h"
#include "NameResolve.h"
#include "Ostrel/delivery/DaemonMessage.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/AutoMailBack.h"
#include "Ostrel/services/ContentManager.h"
#include "Ostrel/services/DocBaseManager.h"
#include "Ostrel/services/MailingListManager.h"
#include "Ostrel/shared/VirtualAgentParameters.h"
#include "SendToList.h"
#include "TextUtil.h"
#include "support/FileText.h"
#include "support/MessageText.h"
#include "support/engine/EngineFixture.h"

namespace {

// A field that stands between two copies of a repeated field (one that a document leaves out).
const std::string kBetween = "Message-ID: <between@else.test>\r\n";

// How a field is written: its header lines for the field name, the value that matters to the reader
// and another, harmless value.
struct Form {
  const char* name;
  std::string (*lines)(const std::string& field, const std::string& value, const std::string& other);
  bool carries;    // the value is in the field
  bool repeated;   // ... in a later copy of it
  bool emptyCopy;  // a copy of the field has no value
};

const Form kForms[] = {
    {"plain",
     [](const std::string& f, const std::string& v, const std::string&) { return f + ": " + v + "\r\n"; },
     true, false, false},
    {"empty", [](const std::string& f, const std::string&, const std::string&) { return f + ":\r\n"; }, false,
     false, true},
    {"blank", [](const std::string& f, const std::string&, const std::string&) { return f + ": \t \r\n"; },
     false, false, true},
    {"folded from an empty first line",
     [](const std::string& f, const std::string& v, const std::string&) { return f + ":\r\n " + v + "\r\n"; },
     true, false, false},
    {"folded over blank lines",
     [](const std::string& f, const std::string& v, const std::string&) {
       return f + ": \r\n \r\n\t" + v + "\r\n";
     },
     true, false, false},
    {"folded blank",
     [](const std::string& f, const std::string&, const std::string&) { return f + ":\r\n \r\n\t\r\n"; },
     false, false, true},
    {"repeated",
     [](const std::string& f, const std::string& v, const std::string& o) {
       return f + ": " + o + "\r\n" + kBetween + f + ": " + v + "\r\n";
     },
     true, true, false},
    {"repeated after an empty copy",
     [](const std::string& f, const std::string& v, const std::string&) {
       return f + ":\r\n" + f + ": " + v + "\r\n";
     },
     true, true, true},
};

// The text without every copy of line.
std::string Without(std::string text, const std::string& line) {
  for (size_t at; (at = text.find(line)) != std::string::npos;) text.erase(at, line.size());
  return text;
}

class HeaderFieldFormsTest : public ::testing::Test {
 protected:
  VirtualAgent& agent() { return engine.Agent(); }

  // A stored message with the given header block (and a short body), and a job for it to `to` from
  // `from`.
  SmartRef<MailSession> Message(const std::string& to, const std::string& from, const std::string& header,
                                const char* authUser = "") {
    SmartRef<MailSession> job(new MailSession());
    job->id = engine.StoreMessage(1);
    HeapText path(job->id.FilePath());
    std::ofstream(path.get(), std::ios::binary | std::ios::trunc) << header << "\r\nbody line\r\n.\r\n";
    job->receiver.ParseAddress(to.c_str());
    job->storedReceiver = job->receiver;
    job->sender.ParseAddress(from.c_str());
    job->saslUser = authUser;
    job->headerFields = header.find("Subject:") != std::string::npos ? 0x10 : 0;
    job->AddDestHost();
    return job;
  }
  int32_t JobsTo(const std::string& user) {
    return agent().OutboundTable().CountMatching(("TOUSER='" + user + "'").c_str());
  }

  EngineFixture engine;
};

class FormsResponderTest : public HeaderFieldFormsTest {
 protected:
  void SetUp() override {
    engine.ChangeSettings([](VirtualAgentParameters& p) { ReplaceWithDup(&p.DocumentOwner, "owner"); });
    ASSERT_EQ(0, agent().Documents().AddDocument("hours", nullptr));
    ASSERT_EQ(0, agent().Documents().StoreDocument(
                     *Message("hours@test.example", "owner@test.example", "Subject: Hours\r\n", "owner")));
    SmartRef<AutoMailItem> item(new AutoMailItem());
    item->USER = strdup("info");
    item->DOCUNAME = strdup("hours");
    ASSERT_EQ(0, agent().AutoResponders().Add(item.Get()));
  }
  // Whether the responder answered a message of this header from a sender of its own.
  bool Answered(const std::string& header) {
    const std::string sender = "s" + std::to_string(++senders);
    EXPECT_EQ(0,
              agent().AutoResponders().Reply(*Message("info@test.example", sender + "@example.org", header)));
    return JobsTo(sender) == 1;
  }
  int senders = 0;
};

// Precedence bulk in any form that carries it stops the reply; an empty or blank Precedence is an
// ordinary message.
TEST_F(FormsResponderTest, PrecedenceInEveryForm) {
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    EXPECT_EQ(!form.carries, Answered("Subject: hi\r\n" + form.lines("Precedence", "bulk", "normal")));
  }
}

// Auto-Submitted in any form but "no" stops the reply: an empty or blank one names no person who sent
// the message either. Only a message whose every copy says "no" is answered. A List-Id in any form
// stops it too.
TEST_F(FormsResponderTest, AutoSubmittedAndListIdInEveryForm) {
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    EXPECT_FALSE(Answered(form.lines("Auto-Submitted", "auto-generated", "no")));
    EXPECT_FALSE(Answered(form.lines("List-Id", "<news.else.test>", "<other.else.test>")));
    EXPECT_EQ(!form.emptyCopy, Answered(form.lines("Auto-Submitted", "No", "no")));
  }
}

class FormsListTest : public HeaderFieldFormsTest {
 protected:
  void SetUp() override {
    SmartRef<MailingListItem> item(new MailingListItem());
    item->SetTitle("news");
    item->TITLE_FLAG = kListOpen | kListSubscribeByMail;
    ASSERT_EQ(0, agent().MailingLists().AddList(item.Get()));
    token = item->TITLE_TOKE;
    ASSERT_EQ(0, agent().MailingLists().AddMember(token, EMailAddr("alice", "test.example")));
  }
  int32_t token = 0;
};

// A copy of the list that comes back is known by its X-Loop mark in any form and dropped; a posting
// without the mark goes to the members.
TEST_F(FormsListTest, LoopMarkInEveryForm) {
  const std::string mark = "news@" + LocalHostName();
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    const int32_t before = JobsTo("alice");
    SmartRef<MailSession> job = Message("news@test.example", "poster@else.test",
                                        "Subject: hi\r\n" + form.lines("X-Loop", mark, "digest@else.test"));
    EXPECT_EQ(0, agent().MailingLists().HandleListMail(*job));
    EXPECT_EQ(form.carries ? 0 : 1, JobsTo("alice") - before);
  }
}

// A command is the message's Subject, its first copy: a later copy asks for nothing.
TEST_F(FormsListTest, CommandSubjectInEveryForm) {
  int n = 0;
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    const std::string sender = "c" + std::to_string(++n);
    SmartRef<MailSession> job =
        Message("news@test.example", sender + "@else.test", form.lines("Subject", "subscribe", "hello"));
    job->headerFields = 0x10;
    EXPECT_EQ(0, agent().MailingLists().HandleListMail(*job));
    EXPECT_EQ(form.carries && !form.repeated,
              agent().MailingLists().Subscribers().IsMember(token, EMailAddr(sender.c_str(), "else.test")));
  }
}

// A document's content leaves out the address fields in every form, continuation lines and every copy
// included, and keeps the others as they were written.
TEST_F(HeaderFieldFormsTest, DocumentContentInEveryForm) {
  engine.ChangeSettings([](VirtualAgentParameters& p) { ReplaceWithDup(&p.DocumentOwner, "owner"); });
  ASSERT_EQ(0, agent().Documents().AddDocument("price", nullptr));
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    const std::string kept = form.lines("Subject", "Price list", "Prices");
    const std::string header = form.lines("To", "bob@else.test", "carol@else.test") + kept +
                               form.lines("Cc", "dave@else.test", "erin@else.test");
    ASSERT_EQ(0, agent().Documents().StoreDocument(
                     *Message("price@test.example", "owner@test.example", header, "owner")));
    MessageId content;
    ASSERT_EQ(0, agent().Documents().FindDocument("price", content));
    EXPECT_EQ(Without(kept, kBetween) + "\r\nbody line\r\n.\r\n", MessageText(content));
  }
}

// A header rule sees its field in every form that carries the pattern, in any copy of it.
TEST_F(HeaderFieldFormsTest, HeaderRulesInEveryForm) {
  const struct {
    int32_t selector;
    const char* field;
  } fields[] = {{0, "From"}, {1, "To"}, {2, "CC"}, {3, "Subject"}};
  ContentManager& content = agent().Content();
  for (const auto& f : fields) {
    content.HeaderRules().Clear();
    ASSERT_EQ(0, content.HeaderRules().AddRule(f.selector, u"pills"));
    for (const Form& form : kForms) {
      SCOPED_TRACE(std::string(f.field) + ", " + form.name);
      SmartRef<MailSession> job =
          Message("x@test.example", "y@else.test", form.lines(f.field, "buy pills", "hello"));
      HeapText path(job->id.FilePath());
      EXPECT_EQ(form.carries ? 521 : 200, content.CheckHeaderRulesFile(path.get()));
    }
  }
}

// An attachment is named by its Content-Type in any form, in any copy of the field.
TEST_F(HeaderFieldFormsTest, AttachmentNamesInEveryForm) {
  ContentManager& content = agent().Content();
  content.SetRemovePatterns("*.exe");
  const std::string text = "--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n";
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    const std::string attachment =
        "--b\r\n" + form.lines("Content-Type", "application/octet-stream; name=\"tool.exe\"", "text/plain") +
        "\r\nTVqQAAMAAAAEAAAA\r\n";
    const std::string header = "Subject: files\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n";
    const std::string body = text + attachment + "--b--\r\n";
    SmartRef<MailSession> job = Message("x@test.example", "y@else.test", header);
    HeapText path(job->id.FilePath());
    std::ofstream(path.get(), std::ios::binary | std::ios::trunc) << header << "\r\n" << body;
    EXPECT_EQ(200, content.RemoveAttachments(path.get()));
    EXPECT_EQ(header + "\r\n" + (form.carries ? text + "--b--\r\n" : body), FileText(path.get()));
  }
}

// A notice returns the message's header block as it was written, whatever the form of its fields.
TEST_F(HeaderFieldFormsTest, NoticesCarryEveryForm) {
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    const std::string header =
        form.lines("Subject", "returned", "first") + form.lines("Precedence", "bulk", "list");
    SmartRef<MailSession> job = Message("bob@else.test", "alice@test.example", header);
    job->AddHostHistory(550, "no such user");
    for (uint32_t threshold : {0u, 0xFFFFFFFFu}) {
      FailedMessage notice(*job, threshold);
      ASSERT_EQ(0, notice.ComposeForJob());
      const std::string text = MessageText(notice.Id());
      const std::string part = "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
                               header + (threshold ? "\r\nbody line\r\n" : "\r\n");
      EXPECT_NE(std::string::npos, text.find(part + "\r\n--" + notice.Boundary() + "--\r\n\r\n.\r\n"));
      EXPECT_EQ(text.size() - 5, text.find("\r\n.\r\n"));
    }
  }
}

}  // namespace
