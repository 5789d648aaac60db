// Mailbox aliases, the document library and auto-responders on a real server object: names and their
// normal form, aliases against accounts, the widening of an old alias table, replacing a document by
// its owner's mail (and by nobody else's), the mail-back with its header, and responders that answer
// once, never answer automatic mail and leave a message they cannot read to be tried again.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Clock.h"
#include "DatabaseContext.h"
#include "EMailAddr.h"
#include "MailEnvelope.h"
#include "MailServiceItems.h"
#include "MainMsgBase.h"
#include "SendToList.h"
#include "TextUtil.h"
#include "Ostrel/delivery/DeliveryStatus.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/AutoMailBack.h"
#include "Ostrel/services/DocBaseManager.h"
#include "Ostrel/services/MboxAliasService.h"
#include "Ostrel/shared/VirtualAgentParameters.h"
#include "support/FileText.h"
#include "platform/xbase/XbaseEngine.h"
#include "support/SqliteFile.h"
#include "support/TraceCapture.h"
#include "support/engine/EngineFixture.h"

namespace {

// Wraps the path string that FilePath returns in HeapText and hands back a copy of its text, so
// callers deal only with a std::string.
std::string PathOf(const MessageId& id) {
  HeapText path(id.FilePath());
  return path.get();
}

struct Job {
  std::string to, from;  // "local@host"
};

// The fixture holds a real engine and captures its trace lines; trace is declared before engine,
// so it is constructed first and destroyed last, around the engine's whole life.
class MailServicesTest : public ::testing::Test {
 protected:
  VirtualAgent& agent() { return engine.Agent(); }

  // A stored message with the given text, and a delivery job for it to `to` from `from` ("" = <>).
  SmartRef<MailSession> Message(const std::string& to, const std::string& from, const std::string& text,
                                const char* authUser = "") {
    // Stores a message through the engine, replaces its file with `text`, and builds a job whose
    // receiver and storedReceiver are the same parsed address; headerFields is set to a fixed mask
    // for every message of these tests.
    SmartRef<MailSession> job(new MailSession());
    job->id = engine.StoreMessage(1);
    // Truncating drops whatever StoreMessage wrote, so the file holds exactly `text`, with no
    // terminator added here.
    std::ofstream(PathOf(job->id), std::ios::binary | std::ios::trunc) << text;
    EMailAddr recipient;
    recipient.ParseAddress(to.c_str());
    job->receiver = recipient;
    job->storedReceiver = recipient;
    // An empty `from` leaves the sender unset, which is how the responder tests make a message
    // with the null sender.
    if (!from.empty()) job->sender.ParseAddress(from.c_str());
    job->saslUser = authUser;
    job->headerFields = 0x01 | 0x10 | 0x20 | 0x80;
    job->AddDestHost();
    return job;
  }

  // The pending jobs of the outbound queue.
  std::vector<Job> Jobs() {
    // Reads every row of the outbound queue, so counts taken from it include jobs queued earlier
    // in the same test; callers compare against a count taken before.
    GenericDatabaseItemArray list;
    agent().OutboundTable().LoadAll(list);
    std::vector<Job> jobs;
    for (GenericDatabaseItem* item : list) {
      auto* j = static_cast<SendListItem*>(item);
      jobs.push_back({EMailAddr(j->TOUSER, j->TOHOST).ToString(), EMailAddr(j->FROMUSER, j->FROMHOST).ToString()});
    }
    return jobs;
  }
  // The message files of the queued jobs, in queue order.
  std::vector<std::string> QueuedTexts() {
    // Each job's message file is found from the three MSGID parts of its row and read whole.
    GenericDatabaseItemArray list;
    agent().OutboundTable().LoadAll(list);
    std::vector<std::string> texts;
    for (GenericDatabaseItem* item : list) {
      auto* j = static_cast<SendListItem*>(item);
      texts.push_back(FileText(PathOf(MessageId(uint32_t(j->MSGID1), uint32_t(j->MSGID2), uint32_t(j->MSGID3)))));
    }
    return texts;
  }

  // An empty owner turns replacement by mail off: StoreDocument then refuses even the
  // authenticated owner.
  void SetOwner(const char* owner) {
    engine.ChangeSettings([&](VirtualAgentParameters& p) { ReplaceWithDup(&p.DocumentOwner, owner); });
  }

  // The result of FindDocument is ignored: when a document has no content the id stays default,
  // and IsNull reports that.
  MessageId Content(const char* name) {
    MessageId id;
    agent().Documents().FindDocument(name, id);
    return id;
  }

  TraceCapture trace;
  EngineFixture engine;
};

// ---- names ----

TEST(MailServiceNames, UsableNames) {
  // 64 letters is the longest usable name; 65 is refused.
  const std::string longest(64, 'a'), tooLong(65, 'a');
  const struct {
    const char* name;
    bool usable;
  } cases[] = {
      {"info", true},         {"o'brien", true},  {"say\"hi", true}, {"both'\"quotes", false},
      {"", false},            {"   ", false},     {nullptr, false},  {longest.c_str(), true},
  };
  // A null name is refused rather than read.
  for (const auto& c : cases) EXPECT_EQ(MailServiceNameUsable(c.name), c.usable) << (c.name ? c.name : "null");
  EXPECT_FALSE(MailServiceNameUsable(tooLong.c_str()));
}

// ---- aliases ----

TEST_F(MailServicesTest, AliasesExcludeAccountsAndResolveLowerCase) {
  ASSERT_EQ(0, engine.AddMailbox("alice", "pw"));
  MboxAliasService& aliases = agent().Aliases();
  auto alias = [](const char* user, const char* fwdUser, const char* fwdHost) {
    SmartRef<MboxAliasItem> item(new MboxAliasItem());
    item->USER = DupNonBlank(user);
    item->SetForward(fwdUser, fwdHost);
    return item;
  };
  // "Alice" collides with the account "alice", so names are compared without regard to case.
  EXPECT_EQ(1, aliases.AddAlias(alias("Alice", "bob", "example.org").Get()));  // an account's name
  EXPECT_EQ(0, aliases.AddAlias(alias("Sales", "Bob", "Example.ORG").Get()));
  EXPECT_EQ(1, aliases.AddAlias(alias("sales", "carol", "example.org").Get()));  // exists
  // An alias with an empty forward is accepted and resolves to an empty address with return code
  // 0.
  EXPECT_EQ(0, aliases.AddAlias(alias("nobody", "", "").Get()));
  // A forward with no host resolves to the user at "localhost".
  EXPECT_EQ(0, aliases.AddAlias(alias("local", "alice", "").Get()));
  EXPECT_EQ(1, aliases.AddAlias(alias("it's\"x", "alice", "").Get()));  // both quote kinds
  // The host is 60+1+60+1+60+4 = 186 characters, far beyond a 64-character field.
  const std::string longHost = std::string(60, 'h') + "." + std::string(60, 'i') + "." + std::string(60, 'j') + ".org";
  EXPECT_EQ(0, aliases.AddAlias(alias("far", "x", longHost.c_str()).Get()));

  const struct {
    const char* name;
    int rc;
    const char* target;
  } cases[] = {
      {"SALES", 0, "bob@example.org"}, {"sales", 0, "bob@example.org"}, {"nobody", 0, ""},
      {"local", 0, "alice@localhost"}, {"alice", 1, ""},                {"it's\"x", 1, ""},
      {"", 1, ""},
  };
  for (const auto& c : cases) {
    // The target starts out holding "stale@value", so each case also shows that ResolveAlias
    // overwrites it, with an empty address when the name does not resolve.
    EMailAddr target("stale", "value");
    EXPECT_EQ(c.rc, aliases.ResolveAlias(c.name, target)) << c.name;
    EXPECT_EQ(c.target, target.ToString()) << c.name;
  }
  EMailAddr far;
  ASSERT_EQ(0, aliases.ResolveAlias("far", far));
  EXPECT_EQ(longHost, far.Host());  // a whole domain name, not cut at 64
  // AliasExists returns 0 for a name that exists and 1 for one that does not, whatever its case.
  EXPECT_EQ(0, aliases.AliasExists("Sales"));
  EXPECT_EQ(1, aliases.AliasExists("alice"));
  // An account may not take an alias's name.
  EXPECT_NE(0, engine.AddMailbox("sales", "pw"));
}

// An alias table made with a 64-byte FWDHOST is widened when it is opened, keeping its records.
TEST_F(MailServicesTest, NarrowAliasTableIsWidenedOnOpen) {
  // A table with the old layout: FWDHOST, field index 3, is 64 wide, and Open calls
  // GenericDatabase::Open directly, so creating and opening it does no widening.
  class NarrowAliases : public MboxAliasBase {
   public:
    const DbFieldInfo* FieldList() override {
      static const DbFieldInfo fields[] = {
          {"USER", 'C', 64, 0, 0},    {"FULLNAME", 'M', 10, 0, 0}, {"FWDUSER", 'C', 64, 0, 0},
          {"FWDHOST", 'C', 64, 0, 0}, {nullptr, 0, 0, 0, 0},
      };
      return fields;
    }
    int Open() override { return GenericDatabase::Open(); }
  };
  NarrowAliases old;
  // Deleting the files first makes Create start from an empty table in the old layout.
  old.DeleteTableFiles();
  ASSERT_EQ(0, old.Create());
  {
    // The cursor lives only in this block, so the old table's handle is given back before the real
    // table opens the same files.
    BorrowedCursor cursor(&old, old.OpenHandle());
    ASSERT_TRUE(cursor);
    ASSERT_EQ(64, cursor->FieldWidth(3));
  }
  SmartRef<MboxAliasItem> item(new MboxAliasItem());
  item->USER = strdup("sales");
  item->FULLNAME = strdup("Sales Desk");
  item->SetForward("bob", "example.org");
  ASSERT_EQ(0, old.InsertUnlessPresent(item.Get()));

  // MboxAliasBase::Open finds the 64-wide FWDHOST and widens it to 255 while keeping the stored
  // row.
  MboxAliasBase table;
  ASSERT_EQ(0, table.Open());
  {
    BorrowedCursor cursor(&table, table.OpenHandle());
    ASSERT_TRUE(cursor);
    EXPECT_EQ(255, cursor->FieldWidth(3));
  }
  SmartRef<MboxAliasItem> read(new MboxAliasItem());
  read->USER = strdup("sales");
  ASSERT_EQ(0, table.ReadItem(read.Get()));
  EXPECT_STREQ("Sales Desk", read->FULLNAME);
  EXPECT_STREQ("example.org", read->FWDHOST);
  // Opening an already widened table must find nothing more to change and still return 0.
  ASSERT_EQ(0, table.Open());  // a second open changes nothing
}

// ---- documents ----

const char kOwnerMail[] =
    "Received: from client by test.example\r\n"
    "From: Owner <owner@test.example>\r\n"
    "To: price@test.example\r\n"
    "Cc: someone@example.org\r\n"
    "Message-ID: <1@client>\r\n"
    "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
    "Subject: Price list\r\n"
    "Reply-To: owner@test.example\r\n"
    "Return-Receipt-To: owner@test.example\r\n"
    "Return-Path: <owner@test.example>\r\n"
    "To-Do: kept\r\n"
    "Content-Type: text/plain;\r\n"
    "  charset=us-ascii\r\n"
    "\r\n"
    "Widgets: 3 EUR\r\n"
    "From: not a header line\r\n"
    ".\r\n";

// kOwnerMail as stored: From, To, Cc, Message-ID, Date, Reply-To, Return-Receipt-To and
// Return-Path are dropped, while To-Do shows that fields are matched by whole name, not prefix;
// Content-Type keeps its continuation line and the body is untouched.
const char kStoredContent[] =
    "Received: from client by test.example\r\n"
    "Subject: Price list\r\n"
    "To-Do: kept\r\n"
    "Content-Type: text/plain;\r\n"
    "  charset=us-ascii\r\n"
    "\r\n"
    "Widgets: 3 EUR\r\n"
    "From: not a header line\r\n"
    ".\r\n";

// Mail to an alias or to a document while its table cannot be read is tried again, not refused as
// mail to a name that does not exist.
TEST_F(MailServicesTest, MailWhileAnAliasOrDocumentTableCannotBeReadIsTriedAgain) {
  // An alias and a document that both exist, so a failure can come only from their tables being
  // unreadable.
  SmartRef<MboxAliasItem> alias(new MboxAliasItem());
  alias->USER = DupNonBlank("sales");
  alias->SetForward("bob", "example.org");
  ASSERT_EQ(0, agent().Aliases().AddAlias(alias.Get()));
  ASSERT_EQ(0, agent().Documents().AddDocument("price", "the price list"));
  SetOwner("owner");
  // The renames run against the database file that holds the outbound table; each case renames its
  // table there.
  const std::string database = XbaseEngine::DatabaseFileFor(agent().OutboundTable().TablePath());
  const struct {
    const char* table;
    const char* to;
    const char* auth;
  } cases[] = {
      {"M_MailBoxAliases", "sales@test.example", ""},
      {"M_Documents", "price@test.example", "owner"},
  };
  for (const auto& c : cases) {
    SmartRef<MailSession> job = Message(c.to, "owner@test.example", kOwnerMail, c.auth);
    // Renaming hides the table, so a lookup fails as a read error rather than finding no row.
    RunSql(database, std::string("ALTER TABLE ") + c.table + " RENAME TO hidden_table");
    EXPECT_EQ(Delivery::kTemporaryFailure, agent().DeliverLocally(*job)) << c.table;
    // The table gets its name back so the next case and the fixture's teardown see it.
    RunSql(database, std::string("ALTER TABLE hidden_table RENAME TO ") + c.table);
  }
}

// The document's name is compared without regard to case, both when adding and when checking
// existence.
TEST_F(MailServicesTest, DocumentIsReplacedOnlyByItsAuthenticatedOwner) {
  DocBaseManager& docs = agent().Documents();
  ASSERT_EQ(0, docs.AddDocument("Price", "the Price List"));
  // A second document whose name differs only in case is refused with 1.
  EXPECT_EQ(1, docs.AddDocument("price", nullptr));
  EXPECT_EQ(1, docs.AddDocument("a'b\"c", nullptr));
  EXPECT_EQ(0, docs.DocumentExists("PRICE"));

  // The owner is set as "Owner" while the accepted mail below authenticates as "OWNER", so the
  // owner check ignores case too.
  SetOwner("Owner");
  const struct {
    const char* to;
    const char* auth;
    int rc;
  } refused[] = {
      {"price@test.example", "", 1},         // no SMTP AUTH
      {"price@test.example", "mallory", 1},  // another user
      {"other@test.example", "owner", 1},    // no such document
  };
  // Each refused mail returns 1 and stores nothing, which the next check confirms.
  for (const auto& c : refused) {
    SmartRef<MailSession> job = Message(c.to, "owner@test.example", kOwnerMail, c.auth);
    EXPECT_EQ(c.rc, docs.StoreDocument(*job)) << c.to << " " << c.auth;
  }
  EXPECT_TRUE(Content("price").IsNull());

  // The recipient "Price@" is mixed-case as well; the document is still found.
  SmartRef<MailSession> first = Message("Price@test.example", "owner@test.example", kOwnerMail, "OWNER");
  ASSERT_EQ(0, docs.StoreDocument(*first));
  const MessageId firstContent = Content("price");
  ASSERT_FALSE(firstContent.IsNull());
  EXPECT_EQ(kStoredContent, FileText(PathOf(firstContent)));
  SmartRef<MainMsgItem> record(new MainMsgItem());
  record->SetId(firstContent);
  ASSERT_EQ(0, agent().ArchiveTable().ReadItem(record.Get()));
  // The stored content is held once by the document.
  EXPECT_EQ(1, record->REFCOUNTER);
  EXPECT_EQ(0x10 | 0x80, record->HDRFIELD);  // without Message-ID, Return-Receipt-To and To

  // A second replacement lets the first content go: record and file.
  SmartRef<MailSession> second = Message("price@test.example", "owner@test.example", "Subject: v2\r\n\r\nnew", "owner");
  // A short text with no terminator; the expected file below shows "\r\n.\r\n" appended on
  // storing.
  ASSERT_EQ(0, docs.StoreDocument(*second));
  EXPECT_EQ("Subject: v2\r\n\r\nnew\r\n.\r\n", FileText(PathOf(Content("price"))));
  // FileSize of 0 shows the first content's file is gone, and the failed ReadItem shows its record
  // is gone too.
  EXPECT_EQ(0u, firstContent.FileSize());
  record->SetId(firstContent);
  EXPECT_EQ(1, agent().ArchiveTable().ReadItem(record.Get()));

  // A blank owner setting disables replacement by mail.
  SetOwner("");
  // Refused with 1 because the owner setting is now blank, even though the mail is from the former
  // owner.
  SmartRef<MailSession> third = Message("price@test.example", "owner@test.example", kOwnerMail, "owner");
  EXPECT_EQ(1, docs.StoreDocument(*third));

  const MessageId last = Content("price");
  // Removal ignores case and lets the last content go; a second removal returns 1 since nothing is
  // left.
  EXPECT_EQ(0, docs.RemoveDocument("PRICE"));
  EXPECT_EQ(0u, last.FileSize());
  EXPECT_EQ(1, docs.RemoveDocument("price"));
  EXPECT_EQ(1, docs.DocumentExists("price"));
}

TEST_F(MailServicesTest, MailBackCarriesTheGeneratedHeaderTheMarkAndTheContent) {
  DocBaseManager& docs = agent().Documents();
  SetOwner("owner");
  ASSERT_EQ(0, docs.AddDocument("price", nullptr));
  SmartRef<MailSession> mail = Message("price@test.example", "owner@test.example", kOwnerMail, "owner");
  ASSERT_EQ(0, docs.StoreDocument(*mail));
  // Storing the document may itself queue mail, so the count before the mail-back is the baseline.
  const size_t before = Jobs().size();

  // Arguments are the document's name, the sender of the mail-back and its recipient; the name is
  // matched whatever its case.
  ASSERT_EQ(0, docs.SendDocument("Price", EMailAddr("info", "test.example"), EMailAddr("carol", "example.org")));
  std::vector<Job> jobs = Jobs();
  ASSERT_EQ(before + 1, jobs.size());
  EXPECT_EQ("carol@example.org", jobs.back().to);
  EXPECT_EQ("info@test.example", jobs.back().from);
  const std::string text = QueuedTexts().back();
  const size_t mark = text.find("Auto-Submitted: auto-replied\r\n");
  ASSERT_NE(std::string::npos, mark);
  EXPECT_NE(std::string::npos, text.find("From: <info@test.example>\r\n"));
  EXPECT_NE(std::string::npos, text.find("To: <carol@example.org>\r\n"));
  // The generated header, Message-ID included, comes before the Auto-Submitted mark.
  EXPECT_LT(text.find("Message-ID:"), mark);
  // Everything after the mark is exactly the stored content, with nothing inserted between them.
  EXPECT_EQ(kStoredContent, text.substr(mark + std::strlen("Auto-Submitted: auto-replied\r\n")));

  // An empty recipient: nothing to do.
  EXPECT_EQ(0, docs.SendDocument("price", EMailAddr("info", "test.example"), EMailAddr()));
  EXPECT_EQ(before + 1, Jobs().size());
}

TEST_F(MailServicesTest, MissingDocumentIsLoggedSentNowhereAndToldToThePostmasterWhenAsked) {
  DocBaseManager& docs = agent().Documents();
  // "empty" exists but has no content, while "missing" does not exist at all; both are logged the
  // same way.
  ASSERT_EQ(0, docs.AddDocument("empty", nullptr));
  // With PostMasterFlag 0 no notice is queued; with 2, one notice per name goes to the postmaster.
  for (int32_t flag : {0, 2}) {
    engine.ChangeSettings([&](VirtualAgentParameters& p) { p.PostMasterFlag = flag; });
    const size_t before = Jobs().size();
    for (const char* name : {"empty", "missing"}) {
      EXPECT_EQ(0, docs.SendDocument(name, EMailAddr("info", "test.example"), EMailAddr("carol", "example.org")));
      EXPECT_LE(1, trace.Count(std::string("No document of ") + name + " to send for <carol@example.org>"));
    }
    std::vector<Job> jobs = Jobs();
    // Two notices when the flag is set, one for each name, none otherwise.
    ASSERT_EQ(before + (flag ? 2 : 0), jobs.size()) << flag;
    if (flag) {
      // The last notice is for "missing", the second name of the loop.
      EXPECT_EQ("postmaster@test.example", jobs.back().to);
      EXPECT_NE(std::string::npos, QueuedTexts().back().find("Cannot find document 'missing' to send for <carol@example.org>"));
      EXPECT_NE(std::string::npos, QueuedTexts().back().find("Subject: Error: Document Missing"));
    }
  }
}

// ---- auto-responders ----

class ResponderTest : public MailServicesTest {
 protected:
  // Every responder test starts with the document "hours" filled with content and the entry "Info"
  // pointing at "HOURS"; Add stores both names lower-cased.
  void SetUp() override {
    SetOwner("owner");
    ASSERT_EQ(0, agent().Documents().AddDocument("hours", nullptr));
    SmartRef<MailSession> doc = Message("hours@test.example", "owner@test.example", "Subject: Hours\r\n\r\n9-5\r\n", "owner");
    ASSERT_EQ(0, agent().Documents().StoreDocument(*doc));
    ASSERT_EQ(0, Add("Info", "HOURS"));
  }
  // Add returns 0 when the entry is stored, 1 when the name already has an entry, and 2 when the
  // document is blank or does not exist.
  int Add(const char* user, const char* document) {
    SmartRef<AutoMailItem> item(new AutoMailItem());
    item->USER = DupNonBlank(user);
    item->DOCUNAME = DupNonBlank(document);
    return agent().AutoResponders().Add(item.Get());
  }
  // Replies queued for `to` so far.
  size_t RepliesTo(const std::string& to) {
    // Counts every queued job to `to`, so the count grows by one for each reply sent.
    size_t n = 0;
    for (const Job& j : Jobs()) n += j.to == to;
    return n;
  }
  // The clock is fixed, so the reply window moves only when a test calls Clock::Advance.
  Clock::ScopedFixedTime time{1800000000};
};

TEST_F(ResponderTest, EntriesAreLowerCaseAndNameExistingDocuments) {
  AutoMailBack& responders = agent().AutoResponders();
  EXPECT_EQ(1, Add("info", "hours"));    // the name has an entry
  EXPECT_EQ(2, Add("sales", "nothing"));  // no such document
  EXPECT_EQ(2, Add("sales", ""));
  EXPECT_EQ(1, Add("x'y\"z", "hours"));
  EXPECT_EQ(0, responders.Exists("INFO"));
  GenericDatabaseItemArray list;
  ASSERT_EQ(0, responders.Table().LoadAll(list));
  ASSERT_EQ(1u, list.Count());
  EXPECT_STREQ("info", static_cast<AutoMailItem*>(list.At(0))->USER);
  EXPECT_STREQ("hours", static_cast<AutoMailItem*>(list.At(0))->DOCUNAME);

  SmartRef<AutoMailItem> update(new AutoMailItem());
  update->USER = strdup("info");
  // Update refuses a blank or unknown document with 2 and an unknown name with 1, and Remove of a
  // name that has no entry still returns 0.
  EXPECT_EQ(2, responders.Update(update.Get()));  // blank document
  ReplaceWithDup(&update->DOCUNAME, "nothing");
  EXPECT_EQ(2, responders.Update(update.Get()));
  ASSERT_EQ(0, agent().Documents().AddDocument("prices", nullptr));
  ReplaceWithDup(&update->DOCUNAME, "Prices");
  EXPECT_EQ(0, responders.Update(update.Get()));
  ReplaceWithDup(&update->USER, "nobody");
  EXPECT_EQ(1, responders.Update(update.Get()));
  EXPECT_EQ(0, responders.Remove(update.Get()));  // nothing to delete is no error
}

TEST_F(ResponderTest, AnswersOncePerSenderWithinTheWindow) {
  AutoMailBack& responders = agent().AutoResponders();
  // Three requests from one sender within the window produce a single reply; "INFO" finds the
  // lower-cased entry.
  for (int i = 0; i < 3; ++i) {
    SmartRef<MailSession> job = Message("INFO@test.example", "carol@example.org", "Subject: hi\r\n\r\nhello\r\n");
    EXPECT_EQ(0, responders.Reply(*job));
  }
  EXPECT_EQ(1u, RepliesTo("carol@example.org"));
  // A different sender has a window of its own and is answered at once.
  SmartRef<MailSession> other = Message("info@test.example", "dave@example.org", "Subject: hi\r\n\r\nhello\r\n");
  EXPECT_EQ(0, responders.Reply(*other));
  EXPECT_EQ(1u, RepliesTo("dave@example.org"));
  const std::string reply = QueuedTexts().back();
  EXPECT_NE(std::string::npos, reply.find("From: <info@test.example>"));
  EXPECT_NE(std::string::npos, reply.find("Auto-Submitted: auto-replied"));
  EXPECT_NE(std::string::npos, reply.find("Subject: Hours"));

  // After a whole window the same sender is answered again.
  Clock::Advance(AutoMailBack::kReplyWindow);
  SmartRef<MailSession> later = Message("info@test.example", "carol@example.org", "Subject: hi\r\n\r\nagain\r\n");
  EXPECT_EQ(0, responders.Reply(*later));
  EXPECT_EQ(2u, RepliesTo("carol@example.org"));

  // A recipient with no responder entry returns 1.
  SmartRef<MailSession> none = Message("other@test.example", "carol@example.org", "Subject: hi\r\n\r\n");
  EXPECT_EQ(1, responders.Reply(*none));
}

TEST_F(ResponderTest, AutomaticMailIsNeverAnswered) {
  const struct {
    const char* what;
    const char* from;
    std::string text;
    bool listCopy;
  } cases[] = {
      {"null sender", "", "Subject: x\r\n\r\n", false},
      {"mailer-daemon", "MAILER-DAEMON@example.org", "Subject: failure\r\n\r\n", false},
      {"auto-replied", "a@example.org", "Auto-Submitted: auto-replied\r\n\r\n", false},
      {"auto-generated", "b@example.org", "Subject: x\r\nauto-submitted:   Auto-Generated (cron)\r\n\r\n", false},
      {"bulk", "c@example.org", "Precedence: bulk\r\n\r\n", false},
      {"list", "d@example.org", "Precedence: LIST\r\n\r\n", false},
      {"junk", "e@example.org", "Precedence: junk\r\n\r\n", false},
      {"list id", "f@example.org", "List-Id: <news.example.org>\r\n\r\n", false},
      {"list copy", "g@example.org", "Subject: posting\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SmartRef<MailSession> job = Message("info@test.example", c.from, c.text);
    // A non-null listTitle marks the job as a list copy, which is never answered.
    if (c.listCopy) job->listTitle = SmartRef<SmartBlock>(new SmartBlock());
    EXPECT_EQ(0, agent().AutoResponders().Reply(*job)) << c.what;
  }
  // None of the cases queued anything.
  EXPECT_EQ(0u, Jobs().size());
  // Auto-Submitted: no is an ordinary message.
  SmartRef<MailSession> manual = Message("info@test.example", "h@example.org", "Auto-Submitted: no\r\n\r\n");
  EXPECT_EQ(0, agent().AutoResponders().Reply(*manual));
  EXPECT_EQ(1u, RepliesTo("h@example.org"));
}

// A request answered with nothing (the document has no content yet) does not spend the sender's
// window: once the document is filled, the same sender's next request within the day is answered.
TEST_F(ResponderTest, RequestAnsweredWithNothingLeavesTheWindowOpen) {
  // "later" exists with no content yet, so the first request is answered with nothing.
  ASSERT_EQ(0, agent().Documents().AddDocument("later", nullptr));
  ASSERT_EQ(0, Add("news", "later"));
  SmartRef<MailSession> first = Message("news@test.example", "carol@example.org", "Subject: hi\r\n\r\n");
  EXPECT_EQ(0, agent().AutoResponders().Reply(*first));
  EXPECT_EQ(0u, RepliesTo("carol@example.org"));

  SmartRef<MailSession> doc =
      Message("later@test.example", "owner@test.example", "Subject: Later\r\n\r\nnow\r\n", "owner");
  ASSERT_EQ(0, agent().Documents().StoreDocument(*doc));
  // Five minutes is still within the window that a sent reply would have opened.
  Clock::Advance(std::chrono::minutes(5));
  SmartRef<MailSession> second = Message("news@test.example", "carol@example.org", "Subject: hi\r\n\r\n");
  EXPECT_EQ(0, agent().AutoResponders().Reply(*second));
  EXPECT_EQ(1u, RepliesTo("carol@example.org"));
  // The reply that went out spends the window.
  SmartRef<MailSession> third = Message("news@test.example", "carol@example.org", "Subject: hi\r\n\r\n");
  EXPECT_EQ(0, agent().AutoResponders().Reply(*third));
  EXPECT_EQ(1u, RepliesTo("carol@example.org"));
}

// A message whose header cannot be read is not known to be no automatic mail: it is not answered now,
// and its job is tried again (answered then, once it can be read).
TEST_F(ResponderTest, AMessageThatCannotBeReadIsNotAnsweredNow) {
  const std::string text = "Subject: hi\r\n\r\nhello\r\n";
  // Without a folder the file is simply gone; with one, the path opens as a directory but every
  // read fails.
  for (const bool folder : {false, true}) {
    SmartRef<MailSession> job = Message("info@test.example", "carol@example.org", text);
    const std::string path = PathOf(job->id);
    ASSERT_EQ(0, ::unlink(path.c_str()));
    if (folder) {
      ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));  // opens, but every read fails
    }
    // kNotReadable means the header could not be checked, and local delivery turns that into a
    // temporary failure rather than a refusal.
    EXPECT_EQ(AutoMailBack::kNotReadable, agent().AutoResponders().Reply(*job)) << folder;
    EXPECT_EQ(Delivery::kTemporaryFailure, agent().DeliverLocally(*job)) << folder;
    EXPECT_EQ(0u, RepliesTo("carol@example.org")) << folder;
    // The directory must go before the file can be written at the same path.
    if (folder) {
      ASSERT_EQ(0, ::rmdir(path.c_str()));
    }
    std::ofstream(path, std::ios::binary) << text;
    // Once readable, the same job is answered, so the failed attempt did not spend the window.
    EXPECT_EQ(0, agent().AutoResponders().Reply(*job)) << folder;
    EXPECT_EQ(1u, RepliesTo("carol@example.org")) << folder;
    // Moving past the window and clearing the queue lets the second iteration start with carol
    // unanswered and a count of zero.
    Clock::Advance(AutoMailBack::kReplyWindow);
    ASSERT_EQ(0, agent().OutboundTable().DeleteAll());
  }
}

// Mail to a responder while the responder table cannot be read is tried again, not refused as mail to
// a name that does not exist.
TEST_F(ResponderTest, MailWhileTheTableCannotBeReadIsTriedAgain) {
  SmartRef<MailSession> job = Message("info@test.example", "carol@example.org", "Subject: hi\r\n\r\n");
  const std::string database = XbaseEngine::DatabaseFileFor(agent().AutoResponders().Table().TablePath());
  // With the table renamed away the entry cannot be read, and delivery must not treat "info" as a
  // name that does not exist.
  RunSql(database, "ALTER TABLE M_AutoResponder RENAME TO hidden_responders");
  EXPECT_EQ(Delivery::kTemporaryFailure, agent().DeliverLocally(*job));
  RunSql(database, "ALTER TABLE hidden_responders RENAME TO M_AutoResponder");
  EXPECT_EQ(0u, RepliesTo("carol@example.org"));
  // Once restored, the same job is answered, so the failed delivery spent no window.
  EXPECT_EQ(0, agent().AutoResponders().Reply(*job));
  EXPECT_EQ(1u, RepliesTo("carol@example.org"));
}

// The entry still names "hours" after the document is removed; Reply counts the mail as delivered,
// queues nothing and logs that there is no document.
TEST_F(ResponderTest, EntryWhoseDocumentWentCountsAsDeliveredAndSendsNothing) {
  ASSERT_EQ(0, agent().Documents().RemoveDocument("hours"));
  SmartRef<MailSession> job = Message("info@test.example", "carol@example.org", "Subject: hi\r\n\r\n");
  EXPECT_EQ(0, agent().AutoResponders().Reply(*job));
  EXPECT_EQ(0u, Jobs().size());
  EXPECT_LE(1, trace.Count("No document of hours to send for <carol@example.org>"));
}

}  // namespace
