// The mailing-list manager on a server object: who may post (open, members only, closed with its
// owner), commands by mail (recognised words, flags that allow them, a command that changes nothing is
// a posting, one whose reply cannot be stored is tried again, one request an hour per address, no
// answer to a stranger's "unsubscribe"), confirmations, copies stored in batches with the list's job
// marks and synced whole, dropped notices, lists that loop back to themselves, a message that cannot
// be read, members never left under a number a new list gets, and the filtered copy of a message file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Clock.h"
#include "EMailAddr.h"
#include "FileSync.h"
#include "MailEnvelope.h"
#include "MainMsgBase.h"
#include "MailingListTables.h"
#include "SendToList.h"
#include "SiteFolders.h"
#include "TextUtil.h"
#include "sqlQueryClass.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/delivery/DeliveryStatus.h"
#include "Ostrel/services/DocBaseManager.h"
#include "Ostrel/services/ListMailCopy.h"
#include "Ostrel/services/MailingListManager.h"
#include "Ostrel/shared/VirtualAgentParameters.h"
#include "platform/xbase/XbaseEngine.h"
#include "support/SqliteFile.h"
#include "support/MessageText.h"
#include "support/TraceCapture.h"
#include "support/engine/EngineFixture.h"

namespace {

class MailingListManagerTest : public ::testing::Test {
 protected:
  MailingListManager& lists() { return m_engine->MailingLists(); }

  int32_t AddList(const char* title, int32_t flags, const char* owner = nullptr) {
    SmartRef<MailingListItem> item(new MailingListItem());
    item->SetTitle(title);
    item->SetOwner(owner);
    item->TITLE_FLAG = flags;
    EXPECT_EQ(0, lists().AddList(item.Get()));
    return item->TITLE_TOKE;
  }
  void Member(int32_t token, const char* user, const char* host = "test.example") {
    ASSERT_EQ(0, lists().AddMember(token, EMailAddr(user, host)));
  }
  // A posted message to `list` from `sender` with the given header lines, stored like received mail.
  SmartRef<MailSession> Posting(const char* list, const char* sender, const std::string& header,
                                const char* authUser = "") {
    MessageId id;
    id.Generate(7);
    char* path = id.FilePath();
    FILE* f = std::fopen(path, "wb");
    std::free(path);
    const std::string text = header + "\r\nbody line\r\n.\r\n";
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    SmartRef<MainMsgItem> record(new MainMsgItem());
    record->SetId(id);
    record->REFCOUNTER = 1;
    EXPECT_EQ(0, m_engine->ArchiveTable().AddMessage(record.Get()));
    SmartRef<MailSession> job(new MailSession());
    job->id = id;
    job->sender.ParseAddress(sender);
    job->receiver.Set(list, "test.example");
    job->saslUser = authUser;
    job->headerFields = header.find("Subject:") != std::string::npos ? 0x10 : 0;
    m_posted.push_back(id);
    return job;
  }
  int32_t Jobs(const char* filter = "SENDSTATUS>=0") { return m_engine->OutboundTable().CountMatching(filter); }
  int32_t JobsTo(const char* user) {
    sqlQueryClass q;
    return Jobs(q.Format("TOUSER=%p", user, 64));
  }
  struct Stored {
    MessageId id;
    int32_t sysflag;
    std::string from;
  };
  // The stored copies and confirmations: the messages the queued jobs carry.
  std::vector<Stored> Copies() {
    GenericDatabaseItemArray jobs;
    m_engine->OutboundTable().LoadAll(jobs);
    std::vector<Stored> out;
    for (GenericDatabaseItem* item : jobs) {
      auto* j = static_cast<SendListItem*>(item);
      const MessageId id(uint32_t(j->MSGID1), uint32_t(j->MSGID2), uint32_t(j->MSGID3));
      bool seen = false;
      for (const Stored& s : out) seen |= s.id == id;
      if (seen) continue;
      SmartRef<MainMsgItem> m(new MainMsgItem());
      m->SetId(id);
      EXPECT_EQ(0, m_engine->ArchiveTable().ReadItem(m.Get()));
      out.push_back({id, m->SYSFLAG, m->FROMNAME ? m->FROMNAME : ""});
    }
    return out;
  }

  // Requests from one address are answered once an hour: the tests move this clock on.
  Clock::ScopedFixedTime m_time{Clock::Now()};
  EngineFixture m_engine;
  std::vector<MessageId> m_posted;
};

TEST_F(MailingListManagerTest, WhoMayPost) {
  const int32_t open = AddList("open", kListOpen);
  const int32_t members = AddList("members", 0);
  const int32_t closed = AddList("closed", 0, "Boss");
  for (int32_t t : {open, members, closed}) Member(t, "alice");
  struct Case {
    const char* list;
    const char* sender;
    const char* authUser;
    int result;
    int copies;
  } cases[] = {
      {"nolist", "x@y.test", "", 1, 0},
      {"open", "stranger@else.test", "", 0, 1},
      {"members", "stranger@else.test", "", 2, 0},
      {"members", "ALICE@test.example", "", 0, 1},
      {"closed", "alice@test.example", "", 2, 0},
      {"closed", "boss@test.example", "boss", 0, 1},
      {"closed", "anyone@test.example", "BOSS", 0, 1},  // the authenticated owner, whatever the sender
      {"open", "", "", 0, 0},                            // a notice to a list is dropped
  };
  for (const Case& c : cases) {
    const size_t before = Copies().size();
    SmartRef<MailSession> job = Posting(c.list, c.sender, "Subject: hello\r\n", c.authUser);
    if (!*c.sender) job->sender.Clear();
    EXPECT_EQ(c.result, lists().HandleListMail(*job)) << c.list << " " << c.sender;
    EXPECT_EQ(before + c.copies, Copies().size()) << c.list << " " << c.sender;
  }
}

TEST_F(MailingListManagerTest, CommandsByMail) {
  const int32_t t = AddList("news", kListOpen | kListSubscribeByMail | kListUnsubscribeByMail);
  Member(t, "alice");
  struct Case {
    const char* subject;
    const char* sender;
    bool memberAfter;
    int toCarol;  // jobs to carol: a confirmation or a copy
    int jobs;     // every job stored
  } cases[] = {
      {" SUB ", "carol@test.example", true, 1, 1},
      {"subscribe", "carol@test.example", true, 1, 2},     // a member already: no reply, a posting
      {"subscribe me", "dave@test.example", true, 1, 2},   // no command: a posting to alice and carol
      {"Unsubscribe", "carol@test.example", false, 1, 1},
      {"unsub", "carol@test.example", false, 0, 0},        // not a member: taken, not answered
  };
  for (const Case& c : cases) {
    Clock::Advance(MailingListManager::kRequestWindow);
    const int32_t before = Jobs();
    const int32_t beforeCarol = JobsTo("carol");
    SmartRef<MailSession> job = Posting("news", c.sender, std::string("Subject: ") + c.subject + "\r\n");
    EXPECT_EQ(0, lists().HandleListMail(*job)) << c.subject;
    EXPECT_EQ(c.memberAfter, lists().Subscribers().IsMember(t, EMailAddr("carol", "test.example"))) << c.subject;
    EXPECT_EQ(c.toCarol, JobsTo("carol") - beforeCarol) << c.subject;
    EXPECT_EQ(c.jobs, Jobs() - before) << c.subject;
  }
  // The confirmation: from the list to the sender, with the fixed texts.
  bool found = false;
  for (auto& m : Copies()) {
    const std::string text = MessageText(m.id);
    if (text.find("Subject: subscription\r\n") == std::string::npos) continue;
    found = true;
    EXPECT_NE(std::string::npos, text.find("\r\n\r\nWe have received your subscription request.\r\n.\r\n"));
    EXPECT_EQ("news", m.from);
    EXPECT_EQ(2, m.sysflag);
  }
  EXPECT_TRUE(found);

  // A list that does not allow commands by mail: the same words are an ordinary posting.
  const int32_t plain = AddList("plain", kListOpen);
  Member(plain, "alice");
  SmartRef<MailSession> job = Posting("plain", "carol@test.example", "Subject: subscribe\r\n");
  EXPECT_EQ(0, lists().HandleListMail(*job));
  EXPECT_FALSE(lists().Subscribers().IsMember(plain, EMailAddr("carol", "test.example")));
  EXPECT_EQ(-10000, lists().Subscribe("plain", EMailAddr("carol", "test.example"), true));
  EXPECT_EQ(0, lists().Subscribe("plain", EMailAddr("carol", "test.example"), false));
}

// A reply that cannot be stored (its file cannot be made, as on a full disk): the command mail is not
// taken, the member table stays as it was, and the command tried again is made then, with its reply.
TEST_F(MailingListManagerTest, ACommandWhoseReplyCannotBeStoredIsTriedAgain) {
  struct FailingDocuments : DocBaseManager {
    using DocBaseManager::DocBaseManager;
    // The reply documents fail, and so does every message file made after them while `broken`.
    int SendDocument(const char*, const EMailAddr&, const EMailAddr&, bool*, const std::function<int()>&) override {
      if (broken) SpoolFolder = "/nonexistent-spool/";
      return -1;
    }
    bool broken = true;
  };
  auto documents = std::make_unique<FailingDocuments>(m_engine.Agent());
  FailingDocuments& docs = *documents;
  m_engine->ReplaceDocuments(std::move(documents));
  SmartRef<MailingListItem> item(new MailingListItem());
  item->SetTitle("news");
  item->TITLE_FLAG = kListOpen | kListSubscribeByMail | kListUnsubscribeByMail;
  item->SetDocuments("welcome", "farewell");
  ASSERT_EQ(0, lists().AddList(item.Get()));
  const std::string spool = SpoolFolder;
  const EMailAddr carol("carol", "test.example");
  TraceCapture trace;
  for (const char* command : {"subscribe", "unsubscribe"}) {
    Clock::Advance(MailingListManager::kRequestWindow);
    const bool memberBefore = lists().Subscribers().IsMember(item->TITLE_TOKE, carol);
    const int32_t jobsBefore = JobsTo("carol");
    SmartRef<MailSession> job = Posting("news", "carol@test.example", std::string("Subject: ") + command + "\r\n");
    docs.broken = true;
    EXPECT_EQ(-1, lists().HandleListMail(*job)) << command;
    SpoolFolder = spool;
    EXPECT_EQ(memberBefore, lists().Subscribers().IsMember(item->TITLE_TOKE, carol)) << command;
    EXPECT_EQ(jobsBefore, JobsTo("carol")) << command;
    EXPECT_EQ(1, trace.Count(std::string("Cannot store the ") + (*command == 's' ? "subscription" : "un-subscription") +
                             " reply of mailing list <news> to <carol@test.example>"))
        << command;
    // Tried again with space back: the change and the plain confirmation.
    docs.broken = false;
    EXPECT_EQ(0, lists().HandleListMail(*job)) << command;
    EXPECT_EQ(!memberBefore, lists().Subscribers().IsMember(item->TITLE_TOKE, carol)) << command;
    EXPECT_EQ(jobsBefore + 1, JobsTo("carol")) << command;
  }
}

TEST_F(MailingListManagerTest, HandledCommandIsDistributedWhenTheListAsks) {
  const int32_t t = AddList("news", kListOpen | kListSubscribeByMail | kListDistributeCommands);
  Member(t, "alice");
  SmartRef<MailSession> job = Posting("news", "carol@test.example", "Subject: subscribe\r\n");
  EXPECT_EQ(0, lists().HandleListMail(*job));
  EXPECT_EQ(1, JobsTo("alice"));
  EXPECT_EQ(2, JobsTo("carol"));  // the confirmation and the copy (a member now)
  // A "subscribe" from a member changes nothing: no reply, and the mail is a posting.
  SmartRef<MailSession> again = Posting("news", "carol@test.example", "Subject: subscribe\r\n");
  EXPECT_EQ(0, lists().HandleListMail(*again));
  EXPECT_EQ(2, JobsTo("alice"));
  EXPECT_EQ(3, JobsTo("carol"));
}

TEST_F(MailingListManagerTest, CopiesAreStoredInBatchesWithTheListsJobMarks) {
  const int32_t t = AddList("news", kListOpen | kListDropFailedMembers | kListNoFailureNotices | kListPersonalTo);
  for (const char* u : {"m1", "m2", "m3", "m4", "m5"}) Member(t, u, "remote.test");
  lists().SetBatchSize(2);
  SmartRef<MailSession> job = Posting("news", "poster@else.test", "Subject: hi\r\nTo: news@test.example\r\n");
  EXPECT_EQ(0, lists().HandleListMail(*job));
  const auto copies = Copies();
  ASSERT_EQ(3u, copies.size());
  std::string messageId;
  for (auto& m : copies) {
    EXPECT_EQ(0, m.sysflag);
    const std::string text = MessageText(m.id);
    const std::string first = text.substr(0, text.find("\r\n"));
    if (messageId.empty()) messageId = first;
    EXPECT_EQ(messageId, first);  // one Message-ID for every copy of the posting
    EXPECT_EQ(std::string::npos, text.find("To: news"));
  }
  EXPECT_EQ(5, Jobs("PRIORITY=6"));
  EXPECT_EQ(5, Jobs("SNDFLAGS=6"));
  sqlQueryClass q;
  EXPECT_EQ(5, Jobs(q.Format("LISTTITLE=%p", "news", 64)));

  // A member whose copy failed for good leaves the list by its title.
  EXPECT_EQ(0, lists().Unsubscribe("news", EMailAddr("m3", "remote.test"), false));
  EXPECT_EQ(4, lists().Subscribers().CountMembers(t));
  // No member: nothing stored.
  const int32_t empty = AddList("empty", kListOpen);
  (void)empty;
  SmartRef<MailSession> none = Posting("empty", "poster@else.test", "Subject: hi\r\n");
  EXPECT_EQ(0, lists().HandleListMail(*none));
  EXPECT_EQ(3u, Copies().size());
}

TEST_F(MailingListManagerTest, ListsThatReachThemselvesDoNotLoop) {
  // news has itself as a member; a and b have each other.
  const int32_t news = AddList("news", kListOpen | kListSenderIsList);
  Member(news, "alice");
  Member(news, "news");
  const int32_t a = AddList("a", kListOpen), b = AddList("b", kListOpen);
  Member(a, "b");
  Member(b, "a");
  // Hands the job to the list and returns the copies it stored.
  auto deliver = [&](MailSession& job) {
    const auto before = Copies();
    EXPECT_EQ(0, lists().HandleListMail(job));
    std::vector<MessageId> made;
    for (const Stored& s : Copies()) {
      bool old = false;
      for (const Stored& o : before) old |= o.id == s.id;
      if (!old) made.push_back(s.id);
    }
    return made;
  };
  auto copyTo = [](const MessageId& id, const char* list) {
    SmartRef<MailSession> job(new MailSession());
    job->id = id;
    job->sender.Set("poster", "else.test");
    job->receiver.Set(list, "test.example");
    job->headerFields = 0x10;
    return job;
  };

  std::vector<MessageId> made = deliver(*Posting("news", "poster@else.test", "Subject: hi\r\n"));
  ASSERT_EQ(1u, made.size());
  EXPECT_TRUE(deliver(*copyTo(made[0], "news")).empty());  // its own copy came back: dropped

  made = deliver(*Posting("a", "poster@else.test", "Subject: round\r\n"));
  ASSERT_EQ(1u, made.size());
  made = deliver(*copyTo(made[0], "b"));  // b passes a's copy on once
  ASSERT_EQ(1u, made.size());
  EXPECT_TRUE(deliver(*copyTo(made[0], "a")).empty());  // a has seen it: dropped
}

// A subscription whose list goes meanwhile, and member rows left by an older version's deletion cut
// short: no member row stays under the old number, so the next list, which gets that number, starts
// without members.
TEST_F(MailingListManagerTest, NoNewListInheritsTheMembersOfADeletedOne) {
  const EMailAddr carol("carol", "test.example");
  struct Case {
    const char* what;
    std::function<void(MailingListItem& readBefore, int32_t oldToken)> afterDeletion;
  } cases[] = {
      {"a subscription by mail whose list was read before the deletion",
       [&](MailingListItem& list, int32_t) {
         SmartRef<MailSession> job = Posting("news", "carol@test.example", "Subject: subscribe\r\n");
         EXPECT_NE(1, lists().HandleCommandMail(list, *job));
       }},
      {"an administration add under the old number",
       [&](MailingListItem&, int32_t token) { EXPECT_EQ(1, lists().AddMember(token, carol)); }},
      {"an add by the list's title", [&](MailingListItem&, int32_t) { EXPECT_EQ(1, lists().Subscribe("news", carol, false)); }},
      {"rows left under the number", [&](MailingListItem&, int32_t token) {
         ASSERT_EQ(0, lists().Subscribers().AddMember(token, carol));
       }},
  };
  for (const Case& c : cases) {
    Clock::Advance(MailingListManager::kRequestWindow);
    const int32_t token = AddList("news", kListOpen | kListSubscribeByMail);
    Member(token, "alice");
    SmartRef<MailingListItem> before(new MailingListItem());
    ASSERT_EQ(0, lists().Titles().ReadByTitle("news", before.Get()));
    ASSERT_EQ(0, lists().DeleteList(token));
    EXPECT_EQ(0, lists().Subscribers().CountMembers(token)) << c.what;
    c.afterDeletion(*before, token);
    const int32_t fresh = AddList("fresh", kListOpen);
    EXPECT_EQ(0, lists().Subscribers().CountMembers(fresh)) << c.what;
    ASSERT_EQ(0, lists().DeleteList(fresh));
    lists().Subscribers().RemoveAllMembers(token);
  }
}

// A deletion that cannot delete the members (their table cannot be written) deletes nothing: the
// list keeps its number and its members.
TEST_F(MailingListManagerTest, ListAndMembersAreDeletedTogetherOrNotAtAll) {
  const int32_t token = AddList("news", kListOpen);
  Member(token, "alice");
  const std::string database = XbaseEngine::DatabaseFileFor(lists().Subscribers().TablePath());
  RunSql(database, "ALTER TABLE M_Subscribers RENAME TO hidden_members");
  EXPECT_EQ(-1, lists().DeleteList(token));
  RunSql(database, "ALTER TABLE hidden_members RENAME TO M_Subscribers");
  EXPECT_EQ(0, lists().Titles().TitleExists(token));
  EXPECT_EQ(1, lists().Subscribers().CountMembers(token));
  EXPECT_EQ(0, lists().DeleteList(token));
  EXPECT_EQ(1, lists().Titles().TitleExists(token));
  EXPECT_EQ(0, lists().Subscribers().CountMembers(token));
}

// Mail to a list while the list table cannot be read is tried again, not refused as mail to a name
// that does not exist.
TEST_F(MailingListManagerTest, MailToAListWhoseTableCannotBeReadIsTriedAgain) {
  AddList("news", kListOpen);
  SmartRef<MailSession> job = Posting("news", "alice@test.example", "Subject: hello\r\n");
  const std::string database = XbaseEngine::DatabaseFileFor(lists().Titles().TablePath());
  RunSql(database, "ALTER TABLE M_MailingLists RENAME TO hidden_lists");
  const int32_t jobsBefore = Jobs();
  EXPECT_EQ(Delivery::kTemporaryFailure, m_engine->DeliverLocally(*job));
  EXPECT_EQ(jobsBefore, Jobs());
  RunSql(database, "ALTER TABLE hidden_lists RENAME TO M_MailingLists");
}

// The start removes member rows that no list has (an older version killed between deleting a list and
// its members), says so, and keeps every list's own members.
TEST_F(MailingListManagerTest, TheStartRemovesMemberRowsWithoutAList) {
  const int32_t news = AddList("news", kListOpen);
  Member(news, "alice");
  ASSERT_EQ(0, lists().Subscribers().AddMember(7, EMailAddr("bob", "test.example")));
  ASSERT_EQ(0, lists().Subscribers().AddMember(7, EMailAddr("carol", "test.example")));
  TraceCapture trace;
  ASSERT_EQ(0, m_engine->Start());
  m_engine->Stop();
  EXPECT_EQ(0, lists().Subscribers().CountMembers(7));
  EXPECT_EQ(1, lists().Subscribers().CountMembers(news));
  EXPECT_EQ(1, trace.Count("Removed 2 member row(s) of mailing list number 7, which no list has"));
}

// Each stored copy is on the disk whole (the list lines and the posting) before its batch is
// committed: a copy synced with only its list lines would reach the members cut after a power loss.
TEST_F(MailingListManagerTest, EachCopyIsSyncedWholeBeforeItsJobsAreCommitted) {
  const int32_t t = AddList("news", kListOpen);
  for (const char* u : {"m1", "m2", "m3"}) Member(t, u, "remote.test");
  lists().SetBatchSize(1);
  std::vector<std::pair<std::string, off_t>> events;  // a synced path and its size then, or a batch
  std::mutex eventLock;
  ScopedFileSyncHook syncs([&](const std::string& path) {
    struct stat st{};
    std::lock_guard<std::mutex> hold(eventLock);
    events.emplace_back(path, ::stat(path.c_str(), &st) == 0 ? st.st_size : -1);
  });
  lists().SetBatchHook([&](size_t stored) {
    std::lock_guard<std::mutex> hold(eventLock);
    events.emplace_back("batch " + std::to_string(stored), 0);
    return 0;
  });
  SmartRef<MailSession> job = Posting("news", "poster@else.test", "Subject: hi\r\n\r\nthe posting's text\r\n");
  EXPECT_EQ(0, lists().HandleListMail(*job));
  lists().SetBatchHook(nullptr);
  const auto copies = Copies();
  ASSERT_EQ(3u, copies.size());
  for (const Stored& copy : copies) {
    char* raw = copy.id.FilePath();
    const std::string path = raw;
    std::free(raw);
    const off_t size = off_t(MessageText(copy.id).size());
    ASSERT_NE(std::string::npos, MessageText(copy.id).find("the posting's text"));
    // The whole copy was synced, between the batch hook before its batch and the one after it.
    size_t at = 0;
    while (at < events.size() && !(events[at].first == path && events[at].second == size)) ++at;
    ASSERT_LT(at, events.size()) << path << " never synced whole";
    size_t batchesBefore = 0;
    for (size_t i = 0; i < at; ++i) batchesBefore += events[i].first.rfind("batch ", 0) == 0;
    size_t batchesAfter = 0;
    for (size_t i = at; i < events.size(); ++i) batchesAfter += events[i].first.rfind("batch ", 0) == 0;
    EXPECT_GE(batchesBefore, 1u);
    EXPECT_GE(batchesAfter, 1u);
  }
}

// A message whose header cannot be read (its file gone, or unreadable) is neither taken, refused nor
// distributed: whether it is a command or a copy come back is not known, so its job is tried again.
TEST_F(MailingListManagerTest, AMessageThatCannotBeReadIsTriedAgain) {
  const int32_t open = AddList("open", kListOpen | kListSubscribeByMail);
  (void)open;
  const int32_t members = AddList("members", kListSubscribeByMail);
  Member(members, "alice");
  struct Case {
    const char* list;
    const char* sender;
    const char* subject;
  } cases[] = {
      {"open", "stranger@else.test", "subscribe"},     // a list without members
      {"open", "stranger@else.test", "hello"},
      {"members", "stranger@else.test", "hello"},      // refused were it read
      {"members", "alice@test.example", "unsubscribe"},
  };
  // The file gone; a folder in its place (it opens, but every read fails); a file left empty (its
  // header lines read as none, but its Subject cannot be read).
  enum Form { kGone, kFolder, kEmpty };
  for (const Form form : {kGone, kFolder, kEmpty}) {
    for (const Case& c : cases) {
      const std::string what = std::string(c.list) + " " + c.subject + " form " + std::to_string(int(form));
      SmartRef<MailSession> job = Posting(c.list, c.sender, std::string("Subject: ") + c.subject + "\r\n");
      char* raw = job->id.FilePath();
      const std::string path = raw;
      std::free(raw);
      ASSERT_EQ(0, form == kEmpty ? ::truncate(path.c_str(), 0) : ::unlink(path.c_str()));
      if (form == kFolder) {
        ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));
      }
      const int32_t jobsBefore = Jobs();
      EXPECT_EQ(Delivery::kTemporaryFailure, m_engine->DeliverLocally(*job)) << what;
      EXPECT_EQ(jobsBefore, Jobs()) << what;
      EXPECT_EQ(1, lists().Subscribers().CountMembers(members)) << what;
      if (form == kFolder) ::rmdir(path.c_str());
    }
  }
}

// Requests by mail: an "unsubscribe" from an address that is no member (perhaps forged) is taken and
// answered with nothing, and one address's requests to a list are answered at most once an hour.
TEST_F(MailingListManagerTest, RequestsAreAnsweredOnceAnHourAndNeverToAStranger) {
  m_engine.ChangeSettings([](VirtualAgentParameters& p) { ReplaceWithDup(&p.DocumentOwner, "owner"); });
  ASSERT_EQ(0, m_engine->Documents().AddDocument("bye", nullptr));
  {
    SmartRef<MailSession> content = Posting("bye", "owner@test.example", "Subject: Bye\r\n", "owner");
    ASSERT_EQ(0, m_engine->Documents().StoreDocument(*content));
  }
  SmartRef<MailingListItem> item(new MailingListItem());
  item->SetTitle("news");
  item->TITLE_FLAG = kListOpen | kListSubscribeByMail | kListUnsubscribeByMail;
  item->SetDocuments(nullptr, "bye");
  ASSERT_EQ(0, lists().AddList(item.Get()));
  const int32_t t = item->TITLE_TOKE;
  Member(t, "alice");
  const EMailAddr carol("carol", "test.example");
  struct Step {
    const char* sender;
    const char* subject;
    std::chrono::minutes later;  // after the step before
    bool carolMember;            // after the step
    int toSender;                // replies (and copies) to the sender
  } steps[] = {
      {"victim@else.test", "unsubscribe", std::chrono::minutes(0), false, 0},   // no member: no bye
      {"victim@else.test", "unsubscribe", std::chrono::minutes(1), false, 0},
      {"victim@else.test", "unsub", std::chrono::minutes(120), false, 0},
      {"carol@test.example", "subscribe", std::chrono::minutes(0), true, 1},    // confirmed
      {"carol@test.example", "unsubscribe", std::chrono::minutes(10), true, 0},  // too soon: dropped
      {"carol@test.example", "unsub", std::chrono::minutes(49), true, 0},       // still within the hour
      {"carol@test.example", "unsub", std::chrono::minutes(1), false, 1},       // the bye document
      {"carol@test.example", "sub", std::chrono::minutes(1), false, 0},         // too soon again
  };
  TraceCapture trace;
  for (const Step& s : steps) {
    Clock::Advance(s.later);
    EMailAddr sender;
    sender.ParseAddress(s.sender);
    const std::string local = sender.LocalPart();
    const int32_t before = JobsTo(local.c_str());
    SmartRef<MailSession> job = Posting("news", s.sender, std::string("Subject: ") + s.subject + "\r\n");
    EXPECT_EQ(0, lists().HandleListMail(*job)) << s.sender << " " << s.subject;
    EXPECT_EQ(s.carolMember, lists().Subscribers().IsMember(t, carol)) << s.sender << " " << s.subject;
    EXPECT_EQ(s.toSender, JobsTo(local.c_str()) - before) << s.sender << " " << s.subject;
  }
  EXPECT_EQ(0, JobsTo("alice"));  // no request was distributed
  EXPECT_EQ(3, trace.Count("Request of <carol@test.example> to mailing list <news> within the hour of its last one: dropped"));
}

TEST(ListMailCopy, FilteredCopyDropsWholeFieldsAndEndsWithTheEndOfDataLine) {
  struct Case {
    const char* input;
    uint8_t mask;
    const char* output;
  } cases[] = {
      {"To: a\r\nCc: b,\r\n c\r\nSubject: s\r\n\r\nTo: body\r\n.\r\n", kDropTo | kDropCc,
       "Subject: s\r\n\r\nTo: body\r\n.\r\n"},
      {"TO : a\r\nSubject: s\r\n\r\nx\r\n.\r\n", kDropTo, "Subject: s\r\n\r\nx\r\n.\r\n"},
      {"Tox: a\r\nFrom: f\r\n\r\nx\r\n.\r\n", kDropTo, "Tox: a\r\nFrom: f\r\n\r\nx\r\n.\r\n"},
      {"From: f\r\n\r\nno end line\r\n", kDropFrom, "\r\nno end line\r\n\r\n.\r\n"},
      {"Subject: s\r\n\r\nx\r\n.\r\ntrailing\r\n", 0, "Subject: s\r\n\r\nx\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    FILE* in = std::tmpfile();
    FILE* out = std::tmpfile();
    std::fputs(c.input, in);
    std::rewind(in);
    EXPECT_EQ(0, CopyMessageFiltered(out, in, c.mask)) << c.input;
    std::rewind(out);
    std::string got;
    int ch;
    while ((ch = std::fgetc(out)) != EOF) got.push_back(static_cast<char>(ch));
    EXPECT_EQ(c.output, got) << c.input;
    std::fclose(in);
    std::fclose(out);
  }
}

}  // namespace
