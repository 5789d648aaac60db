// The message store over a temporary site: the counts of a stored message (jobs, references, the
// secret copy), the header flags it checks, held mail, failures injected at every step leaving
// nothing stored, a process killed in the middle of a store leaving all or nothing, the job
// operations keeping the reference count in step, generated and re-queued messages, list messages
// and the header readers.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "GroupCommit.h"
#include "MainMsgBase.h"
#include "MainMsgService.h"
#include "MailEnvelope.h"
#include "POP3MsgList.h"
#include "POBox.h"
#include "SendToList.h"
#include "StoreTime.h"
#include "StoredCipher.h"
#include "sqlQueryClass.h"
#include "support/SpinWait.h"
#include "support/TempSite.h"
#include "TraceLog.h"
#include "support/TraceCapture.h"

namespace {

// The first group's leader waits until all `changes` have been handed in (its group's and the next
// one's), so that every change after the first meets in one group; groups records each group's size.
void HoldFirstGroup(std::vector<size_t>& groups, int changes) {
  GroupCommit::SetGroupHook([&groups, changes](size_t n) {
    groups.push_back(n);
    if (groups.size() == 1) SpinUntil([&] { return GroupCommit::Waiting() + n == size_t(changes); });
  });
}

// Counts the syncs of the write-ahead logs opened while it is installed: it stands in as SQLite's
// default file system, opens files through the one it replaced, and counts a log's xSync before
// passing it on. Connections opened before it keep their own (the test closes the group commit's).
class WalSyncCounter {
 public:
  WalSyncCounter() {
    std::lock_guard<std::mutex> hold(Lock());
    if (!base) {
      base = sqlite3_vfs_find(nullptr);
      shim = *base;
      shim.zName = "wal-sync-counter";
      shim.xOpen = Open;
    }
    sqlite3_vfs_register(&shim, 1);
    count = 0;
  }
  ~WalSyncCounter() { sqlite3_vfs_register(base, 1); }
  WalSyncCounter(const WalSyncCounter&) = delete;
  WalSyncCounter& operator=(const WalSyncCounter&) = delete;
  int Syncs() const { return count.load(); }

 private:
  static constexpr int kKinds = 4;  // the kinds of file methods the base hands out
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    const int rc = base->xOpen(base, name, file, flags, outFlags);
    if (rc != SQLITE_OK || !(flags & SQLITE_OPEN_WAL) || !file->pMethods) return rc;
    std::lock_guard<std::mutex> hold(Lock());
    for (int i = 0; i < kKinds; ++i) {
      if (!originals[i]) {
        originals[i] = file->pMethods;
        counting[i] = *file->pMethods;
        counting[i].xSync = Sync;
      }
      if (originals[i] == file->pMethods) {
        file->pMethods = &counting[i];
        return rc;
      }
    }
    ADD_FAILURE() << "more kinds of file methods than the counter knows";
    return rc;
  }
  static int Sync(sqlite3_file* file, int flags) {
    for (int i = 0; i < kKinds; ++i)
      if (file->pMethods == &counting[i]) {
        ++count;
        return originals[i]->xSync(file, flags);
      }
    return SQLITE_IOERR_FSYNC;
  }
  static inline sqlite3_vfs* base = nullptr;
  static inline sqlite3_vfs shim{};
  static inline const sqlite3_io_methods* originals[kKinds] = {};
  static inline sqlite3_io_methods counting[kKinds] = {};
  static inline std::atomic<int> count{0};
};

// A job table whose AddJob can fail (or call a hook) at a chosen call.
class FaultyJobs : public SendToList {
 public:
  int AddJob(const MessageId& id, int32_t sendStatus, const char* fromUser, const char* fromHost, const char* toUser,
             const char* toHost, StoreTime nextSendTime, int32_t sndFlags, const char* listTitle, int32_t priority,
             int32_t* jobId = nullptr) override {
    const int call = ++calls;
    if (call == failAt) return -1;
    // A write the table kit refuses (as on a full disk) at the chosen call.
    if (call == faultAt) XbaseEngine::SetWriteFault(SQLITE_FULL);
    const int rc = SendToList::AddJob(id, sendStatus, fromUser, fromHost, toUser, toHost, nextSendTime, sndFlags,
                                      listTitle, priority, jobId);
    if (call == faultAt) XbaseEngine::SetWriteFault(0);
    if (calls == hookAt && hook) hook();
    return rc;
  }
  using SendToList::AddJob;
  std::atomic<int> calls{0};
  int failAt = 0;
  int faultAt = 0;
  int hookAt = 0;
  std::function<void()> hook;
};

// An archive whose steps can fail or call a hook.
class FaultyArchive : public MainMsgBase {
 public:
  int AddMessage(MainMsgItem* item) override {
    const int rc = MainMsgBase::AddMessage(item);
    if (afterAdd) afterAdd();
    return failAdd ? -1 : rc;
  }
  int Release(const MessageId& id, uint32_t n) override {
    if (failRelease) return -1;
    return MainMsgBase::Release(id, n);
  }
  int AddRef(const MessageId& id) override { return failAddRef ? -1 : MainMsgBase::AddRef(id); }
  int LoadSessionInfo(MailSession& session) override {
    if (++loads == failLoadAt) return -1;
    return failLoad ? -1 : MainMsgBase::LoadSessionInfo(session);
  }
  bool failAdd = false, failRelease = false, failAddRef = false, failLoad = false;
  int loads = 0, failLoadAt = 0;  // the load that fails (counted from 1; 0 none)
  std::function<void()> afterAdd;
};

void InitKeys() {
  uint8_t keys[StoredCipher::ContextCount][StoredCipher::KeySize];
  for (int k = 0; k < StoredCipher::ContextCount; ++k)
    for (size_t i = 0; i < StoredCipher::KeySize; ++i) keys[k][i] = uint8_t(3 * k + i);
  StoredCipher::Init(keys);
}

template <class T>
void OpenOrCreate(T& table) {
  if (table.Open() != 0) {
    ASSERT_EQ(0, table.Create());
    ASSERT_EQ(0, table.Open());
  }
}

// The tables and services of one store, as the server object joins them.
struct Store {
  Store() {
    OpenOrCreate(archive);
    OpenOrCreate(jobs);
    EXPECT_EQ(0, po.Open());
    po.SetArchive(&archive);
    svc.SetPostOffice(&po);
    MainMsgServiceLinks links;
    links.systemFlags = [this] { return systemFlags; };
    links.secretCCMailbox = [this] { return secretBox; };
    links.enqueueForScan = [this](const MessageId& id, char check) {
      scanned.push_back({id, check});
      if (afterScanQueue) afterScanQueue();
    };
    links.wakeSender = [this] { ++wakes; };
    links.primaryLocalAddress = [] { return 0x7F000001u; };
    links.localHostName = [] { return std::string("mail.example.org"); };
    svc.SetLinks(links);
  }

  int AddAccount(const char* name, int32_t maxSize = -1) {
    SmartRef<UserItem> item(new UserItem());
    item->user = strdup(name);
    item->password = strdup("pw");
    item->maxSize = maxSize;
    return po.AddAccount(item.Get());
  }

  int32_t Refs(const MessageId& id) {
    SmartRef<MainMsgItem> item(new MainMsgItem());
    item->SetId(id);
    return archive.ReadItem(item.Get()) == 0 ? item->REFCOUNTER : -1;
  }
  SmartRef<MainMsgItem> Record(const MessageId& id) {
    SmartRef<MainMsgItem> item(new MainMsgItem());
    item->SetId(id);
    EXPECT_EQ(0, archive.ReadItem(item.Get()));
    return item;
  }
  static std::string IdFilter(const MessageId& id) {
    sqlQueryClass q;
    return q.Format("MSGID1=%ld .AND. MSGID2=%ld .AND. MSGID3=%ld", int32_t(id.MSGID1), int32_t(id.MSGID2),
                    int32_t(id.MSGID3));
  }
  int32_t Jobs(const MessageId& id, const char* extra = nullptr) {
    std::string f = IdFilter(id);
    if (extra) f += std::string(" .AND. ") + extra;
    return jobs.CountMatching(f.c_str());
  }
  int32_t Entries(const MessageId& id) { return po.Entries().CountMatching(IdFilter(id).c_str()); }

  FaultyArchive archive;
  FaultyJobs jobs;
  POBox po;
  MainMsgService svc{archive, jobs};
  uint32_t systemFlags = 0;
  std::string secretBox;
  std::vector<std::pair<MessageId, char>> scanned;
  std::function<void()> afterScanQueue;
  int wakes = 0;
};

// Writes a message file with the given header lines (CRLF) and a short body.
MessageId WriteMessage(const std::vector<std::string>& header, uint32_t seed = 0x0A000001) {
  MessageId id;
  id.Generate(seed);
  std::ofstream out(TempSite::FileOf(id), std::ios::binary);
  for (const auto& line : header) out << line << "\r\n";
  out << "\r\nbody line\r\nX-Priority: 1\r\n";
  return id;
}

// An envelope from alice@example.org to the given local parts at example.net, over a written file.
void Fill(MailEnvelope& env, const MessageId& id, const std::vector<std::string>& to) {
  env.sender.Set("alice", "example.org");
  for (const auto& name : to) env.AddRecipient(name.c_str(), "example.net");
  env.CreateMessageFile(id);
}

// Stores the message for the given names and takes its job with its destination host, as the sender
// hands a job to a delivery session; null when either step failed.
SmartRef<MailSession> StoreAndTake(Store& s, const MessageId& id, const std::vector<std::string>& to) {
  MailEnvelope env;
  Fill(env, id, to);
  SmartRef<MailSession> job(new MailSession());
  if (s.svc.StoreReceivedMessage(0, 0, env, 'A') != 0 || s.svc.TakeNextDueJob(*job) != 0) return {};
  job->AddDestHost();
  return job;
}

class MessageStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { InitKeys(); }
  void TearDown() override { StoredCipher::Clear(); }
  TempSite site;
};

TEST_F(MessageStoreTest, StoredCountsWithAndWithoutSecretCopy) {
  struct Case {
    const char* name;
    bool secretFlag;
    const char* secretBox;
    int32_t refs;
    int32_t entries;
  } cases[] = {
      {"no copy", false, "archive", 3, 0},
      {"copy", true, "archive", 4, 1},
      {"copy to no mailbox", true, "nobody", 3, 0},
      {"copy to a full mailbox", true, "tiny", 3, 0},
  };
  Store s;
  ASSERT_EQ(0, s.AddAccount("archive"));
  ASSERT_EQ(0, s.AddAccount("tiny", 10));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.systemFlags = c.secretFlag ? kSysFlagSecretCopy : 0;
    s.secretBox = c.secretBox;
    const MessageId id = WriteMessage({"Subject: hi"});
    MailEnvelope env;
    Fill(env, id, {"bob", "carol", "dave"});
    env.authUser = "alice";
    ASSERT_EQ(0, s.svc.StoreReceivedMessage(0x31, 0x20000001, env, 'A'));
    EXPECT_EQ(c.refs, s.Refs(id));
    EXPECT_EQ(3, s.Jobs(id, "SENDSTATUS=0"));
    EXPECT_EQ(c.entries, s.Entries(id));
    auto rec = s.Record(id);
    EXPECT_STREQ("alice", rec->FROMNAME);
    EXPECT_STREQ("example.org", rec->FROMHOST);
    EXPECT_STREQ("alice", rec->SASLUSER);
    EXPECT_EQ(0x20000001, rec->SYSFLAG);
    EXPECT_EQ(0x31, rec->HDRFIELD);
  }
  EXPECT_TRUE(s.scanned.empty());
}

TEST_F(MessageStoreTest, NothingToStore) {
  Store s;
  MailEnvelope none;
  none.sender.Set("alice", "example.org");
  const MessageId id = WriteMessage({"Subject: hi"});
  none.CreateMessageFile(id);
  EXPECT_EQ(1, s.svc.StoreReceivedMessage(0, 0, none, 'A'));  // no recipient
  EXPECT_EQ(0, s.archive.CountMatching(nullptr));

  MessageId missing;
  missing.Generate(1);
  MailEnvelope env;
  Fill(env, missing, {"bob"});
  EXPECT_EQ(MainMsgService::kNoMessageFile, s.svc.StoreReceivedMessage(0, 0, env, 'A'));
  EXPECT_EQ(0, s.jobs.CountMatching(nullptr));
}

TEST_F(MessageStoreTest, SecondStoreOfOneIdIsToldApartAndKeepsTheFile) {
  Store s;
  const MessageId id = WriteMessage({"Subject: hi"});
  MailEnvelope a, b;
  Fill(a, id, {"bob"});
  Fill(b, id, {"carol", "dave"});
  ASSERT_EQ(0, s.svc.StoreReceivedMessage(0, 0, a, 'A'));
  EXPECT_EQ(MainMsgService::kAlreadyStored, s.svc.StoreReceivedMessage(0, 0, b, 'A'));
  EXPECT_EQ(1, s.Refs(id));
  EXPECT_EQ(1, s.Jobs(id));
  EXPECT_TRUE(TempSite::HasFile(id));
}

TEST_F(MessageStoreTest, PriorityAndReceiptHeaders) {
  struct Case {
    std::vector<std::string> header;
    uint32_t flagsIn;
    uint32_t flagsOut;
    int32_t priority;
  } cases[] = {
      {{"X-Priority: 1 (Highest)"}, 0x40, 0x40, 0},
      {{"x-priority:   3"}, 0x40, 0x40, 4},
      {{"X-Priority: 5"}, 0x40, 0x40, 8},
      {{"X-Priority: 9"}, 0x40, 0x00, 7},     // the envelope's priority stays
      {{"X-Priority: high"}, 0x40, 0x00, 7},
      {{"Subject: x"}, 0x40, 0x00, 7},        // no field (the body's X-Priority is not the header's)
      {{"Return-Receipt-To: Bob <bob@example.net>"}, 0x08, 0x08, 7},
      {{"Return-Receipt-To: bob@example.net (Bob)"}, 0x08, 0x08, 7},
      {{"Return-Receipt-To: =?us-ascii?Q?bob=40example.net?="}, 0x08, 0x08, 7},
      {{"Return-Receipt-To: nobody here"}, 0x08, 0x00, 7},
      {{"Subject: x"}, 0x08, 0x00, 7},
      // Empty, blank and folded fields are read as written: a folded value is the field unfolded.
      {{"X-Priority:", " 2 (High)"}, 0x40, 0x40, 2},
      {{"X-Priority:"}, 0x40, 0x00, 7},
      {{"X-Priority: \t "}, 0x40, 0x00, 7},
      {{"Return-Receipt-To:", "\t<bob@example.net>"}, 0x08, 0x08, 7},
      {{"Return-Receipt-To:  "}, 0x08, 0x00, 7},
  };
  Store s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header[0]);
    const MessageId id = WriteMessage(c.header);
    MailEnvelope env;
    Fill(env, id, {"bob", "carol"});
    env.priority = 7;
    ASSERT_EQ(0, s.svc.StoreReceivedMessage(c.flagsIn | 0x10, 0, env, 'A'));
    EXPECT_EQ(int32_t(c.flagsOut | 0x10), s.Record(id)->HDRFIELD);
    sqlQueryClass q;
    EXPECT_EQ(2, s.Jobs(id, q.Format("PRIORITY=%ld", c.priority)));
  }
}

TEST_F(MessageStoreTest, HeldMessageGoesToTheScanner) {
  Store s;
  for (char check : {'B', 'C'}) {
    const MessageId id = WriteMessage({"Subject: hi"});
    MailEnvelope env;
    Fill(env, id, {"bob", "carol"});
    ASSERT_EQ(0, s.svc.StoreReceivedMessage(0, 0, env, check));
    EXPECT_EQ(2, s.Jobs(id, "SENDSTATUS=9"));
    ASSERT_FALSE(s.scanned.empty());
    EXPECT_EQ(id, s.scanned.back().first);
    EXPECT_EQ(check, s.scanned.back().second);
  }
  EXPECT_EQ(0, s.svc.CountPendingJobs());
}

// Every step of the store made to fail in turn: the message is then not stored at all (no record,
// no job, no mailbox entry) and its file is left for the caller.
TEST_F(MessageStoreTest, FailureInAnyStepLeavesNothingStored) {
  struct Case {
    const char* name;
    std::function<void(Store&)> inject;
  } cases[] = {
      {"archive record", [](Store& s) { s.archive.failAdd = true; }},
      {"first job", [](Store& s) { s.jobs.failAt = s.jobs.calls + 1; }},
      {"last job", [](Store& s) { s.jobs.failAt = s.jobs.calls + 3; }},
      {"secret copy and its release", [](Store& s) {
         s.secretBox = "tiny";  // the copy is refused; giving its reference back fails too
         s.archive.failRelease = true;
       }},
  };
  Store s;
  ASSERT_EQ(0, s.AddAccount("archive"));
  ASSERT_EQ(0, s.AddAccount("tiny", 10));
  s.systemFlags = kSysFlagSecretCopy;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.secretBox = "archive";
    s.archive.failAdd = s.archive.failRelease = false;
    s.jobs.failAt = 0;
    c.inject(s);
    const MessageId id = WriteMessage({"Subject: hi"});
    MailEnvelope env;
    Fill(env, id, {"bob", "carol", "dave"});
    EXPECT_EQ(-1, s.svc.StoreReceivedMessage(0, 0, env, 'B'));
    EXPECT_EQ(-1, s.Refs(id));
    EXPECT_EQ(0, s.Jobs(id));
    EXPECT_EQ(0, s.Entries(id));
    EXPECT_TRUE(TempSite::HasFile(id));
  }
  EXPECT_TRUE(s.scanned.empty());
}

// A process killed while it stores leaves either the whole message (record, three jobs, the copy,
// counted right) or nothing of it, whatever step it was in.
TEST_F(MessageStoreTest, KilledProcessLeavesAllOrNothing) {
  {
    Store setup;
    ASSERT_EQ(0, setup.AddAccount("archive"));
  }
  ReleaseDatabaseContext();
  enum Point { AfterRecord, AfterSecondJob, AfterLastJob, AfterCommit };
  for (Point point : {AfterRecord, AfterSecondJob, AfterLastJob, AfterCommit}) {
    SCOPED_TRACE(point);
    const MessageId id = WriteMessage({"Subject: hi"});
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      DetachDatabaseContext();
      Store s;
      s.systemFlags = kSysFlagSecretCopy;
      s.secretBox = "archive";
      auto stop = [&] {
        char c = 'x';
        if (write(ready[1], &c, 1) != 1) _exit(3);
        for (;;) pause();  // killed here
      };
      if (point == AfterRecord) s.archive.afterAdd = stop;
      if (point == AfterSecondJob) s.jobs.hookAt = 2;
      if (point == AfterLastJob) s.jobs.hookAt = 3;
      s.jobs.hook = stop;
      s.afterScanQueue = stop;
      MailEnvelope env;
      Fill(env, id, {"bob", "carol", "dave"});
      s.svc.StoreReceivedMessage(0, 0, env, 'B');
      _exit(4);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    close(ready[0]);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    Store s;
    if (point == AfterCommit) {
      EXPECT_EQ(4, s.Refs(id));
      EXPECT_EQ(3, s.Jobs(id, "SENDSTATUS=9"));
      EXPECT_EQ(1, s.Entries(id));
    } else {
      EXPECT_EQ(-1, s.Refs(id));
      EXPECT_EQ(0, s.Jobs(id));
      EXPECT_EQ(0, s.Entries(id));
    }
    ReleaseDatabaseContext();
  }
}

// Stores made at once share commits: while one group commits, the stores that arrive wait and go
// together in the next group, which syncs the SPOOL folder once. A change that fails in a group
// (a step, or a write the table kit refuses) fails only its own store; its neighbours are stored.
TEST_F(MessageStoreTest, ConcurrentStoresShareACommitAndAFailureStaysWithItsCaller) {
  constexpr int kStores = 8;
  struct Case {
    const char* name;
    int failAt, faultAt;  // the AddJob call that fails (each store makes two)
  } cases[] = {{"none", 0, 0}, {"a step", 7, 0}, {"a kit write", 0, 9}};
  Store s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.jobs.calls = 0;
    s.jobs.failAt = c.failAt;
    s.jobs.faultAt = c.faultAt;
    std::vector<MessageId> ids;
    for (int i = 0; i < kStores; ++i) ids.push_back(WriteMessage({"Subject: hi"}));
    // The first group holds one store until every other one waits for the next group.
    std::vector<size_t> groups;
    HoldFirstGroup(groups, kStores);
    const GroupCommit::Totals before = GroupCommit::Counters();
    std::vector<int> results(kStores, 99);
    std::vector<std::thread> threads;
    for (int i = 0; i < kStores; ++i)
      threads.emplace_back([&, i] {
        MailEnvelope env;
        Fill(env, ids[i], {"bob", "carol"});
        results[i] = s.svc.StoreReceivedMessage(0, 0, env, 'A');
        ReleaseDatabaseContext();
      });
    for (auto& t : threads) t.join();
    GroupCommit::SetGroupHook(nullptr);
    const GroupCommit::Totals after = GroupCommit::Counters();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0] + groups[1], size_t(kStores));
    EXPECT_EQ(after.groups - before.groups, 2u);
    EXPECT_EQ(after.folderSyncs - before.folderSyncs, 2u);

    int failed = 0;
    for (int i = 0; i < kStores; ++i) {
      if (results[i] == 0) {
        EXPECT_EQ(2, s.Refs(ids[i])) << i;
        EXPECT_EQ(2, s.Jobs(ids[i], "SENDSTATUS=0")) << i;
      } else {
        ++failed;
        EXPECT_EQ(-1, results[i]) << i;
        EXPECT_EQ(-1, s.Refs(ids[i])) << i;
        EXPECT_EQ(0, s.Jobs(ids[i])) << i;
      }
    }
    EXPECT_EQ(failed, c.failAt || c.faultAt ? 1 : 0);
  }
  s.jobs.failAt = s.jobs.faultAt = 0;
}

// A change whose folder cannot be synced fails, and nothing of it stays; the changes beside it in its
// group, whose folders were synced, are stored.
TEST_F(MessageStoreTest, ChangeWhoseFolderCannotBeSyncedFailsAlone) {
  constexpr int kChanges = 6;
  Store s;
  const std::string good = site.path(), bad = site.path() + "/no-such-folder";
  auto folderOf = [&](int i) { return i % 3 == 1 ? bad : i % 3 == 2 ? std::string() : good; };
  // The first group holds one change until every other one waits for the next group.
  std::vector<size_t> groups;
  HoldFirstGroup(groups, kChanges);
  std::vector<int> results(kChanges, 99);
  std::vector<std::thread> threads;
  for (int i = 0; i < kChanges; ++i)
    threads.emplace_back([&, i] {
      const std::string folder = folderOf(i);
      results[i] = GroupCommit::Run(
          [&] {
            return s.jobs.AddJob(MessageId(7, 7, uint32_t(i)), SendToList::kPending, "a", "example.org", "b",
                                 "example.net", 0, 0, nullptr, 4);
          },
          folder);
      ReleaseDatabaseContext();
    });
  for (auto& t : threads) t.join();
  GroupCommit::SetGroupHook(nullptr);
  ASSERT_EQ(groups.size(), 2u);
  for (int i = 0; i < kChanges; ++i) {
    SCOPED_TRACE(i);
    const bool unsynced = folderOf(i) == bad;
    EXPECT_EQ(unsynced ? -1 : 0, results[i]);
    EXPECT_EQ(unsynced ? 0 : 1, s.Jobs(MessageId(7, 7, uint32_t(i))));
  }
}

// The group commit's connection closed while changes keep coming (as at a site's stop): a group
// never loses it under way, and the next group opens a new one.
TEST_F(MessageStoreTest, CommitConnectionClosedBetweenGroups) {
  constexpr int kThreads = 4, kEach = 25;
  Store s;
  std::atomic<bool> running{true};
  std::thread closer([&] {
    while (running) GroupCommit::Close();
  });
  std::vector<int> results(kThreads * kEach, 99);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        const int i = t * kEach + k;
        results[i] = GroupCommit::Run([&] {
          return s.jobs.AddJob(MessageId(8, 8, uint32_t(i)), SendToList::kPending, "a", "example.org", "b",
                               "example.net", 0, 0, nullptr, 4);
        });
      }
      ReleaseDatabaseContext();
    });
  for (auto& t : threads) t.join();
  running = false;
  closer.join();
  for (int i = 0; i < kThreads * kEach; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0, results[i]);
    EXPECT_EQ(1, s.Jobs(MessageId(8, 8, uint32_t(i))));
  }
}

// A process killed while 20 threads store leaves every message whole or absent, and every store
// that answered success whole.
TEST_F(MessageStoreTest, KilledProcessUnderConcurrentStoresLeavesAllOrNothing) {
  constexpr int kThreads = 20, kEach = 4;
  std::vector<MessageId> ids;
  for (int i = 0; i < kThreads * kEach; ++i) ids.push_back(WriteMessage({"Subject: hi"}));
  { Store setup; }
  ReleaseDatabaseContext();
  int done[2];
  ASSERT_EQ(0, pipe(done));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(done[0]);
    DetachDatabaseContext();
    Store s;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int k = 0; k < kEach; ++k) {
          const int i = t * kEach + k;
          MailEnvelope env;
          Fill(env, ids[i], {"bob", "carol", "dave"});
          if (s.svc.StoreReceivedMessage(0, 0, env, 'A') != 0) _exit(5);
          const uint8_t b = uint8_t(i);
          if (write(done[1], &b, 1) != 1) _exit(3);
        }
      });
    for (auto& t : threads) t.join();
    for (;;) pause();  // killed here at the latest
  }
  close(done[1]);
  std::vector<int> reported;
  uint8_t b = 0;
  while (reported.size() < size_t(kThreads) && read(done[0], &b, 1) == 1) reported.push_back(b);
  kill(pid, SIGKILL);
  close(done[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(reported.size(), size_t(kThreads));

  Store s;
  for (int i = 0; i < kThreads * kEach; ++i) {
    const int32_t refs = s.Refs(ids[i]);
    if (refs == -1) {
      EXPECT_EQ(0, s.Jobs(ids[i])) << i;
    } else {
      EXPECT_EQ(3, refs) << i;
      EXPECT_EQ(3, s.Jobs(ids[i], "SENDSTATUS=0")) << i;
    }
  }
  for (int i : reported) EXPECT_EQ(3, s.Refs(ids[i])) << i;
  ReleaseDatabaseContext();
}

// Jobs taken, rescheduled, finished and cancelled keep the count equal to the holders; the last
// finish takes the record and the file.
TEST_F(MessageStoreTest, JobLifecycleKeepsTheCount) {
  Store s;
  const MessageId id = WriteMessage({"Subject: hi"});
  MailEnvelope env;
  Fill(env, id, {"bob", "carol", "dave"});
  ASSERT_EQ(0, s.svc.StoreReceivedMessage(0, 1, env, 'A'));

  SmartRef<MailSession> a(new MailSession()), b(new MailSession());
  ASSERT_EQ(0, s.svc.TakeNextDueJob(*a));
  EXPECT_EQ(id, a->id);
  EXPECT_STREQ("alice", a->sender.LocalPart());
  EXPECT_TRUE(a->noticeWanted);
  EXPECT_EQ(1, s.svc.CancelJob(int32_t(a->jobId)));  // being delivered: not cancelled
  EXPECT_EQ(3, s.Refs(id));

  a->retries = 2;
  EXPECT_EQ(0, s.svc.RescheduleJob(*a));
  EXPECT_EQ(1, s.Jobs(id, "RETRIES=2 .AND. SENDSTATUS=0"));
  EXPECT_EQ(0, s.svc.CancelJob(int32_t(a->jobId)));
  EXPECT_EQ(2, s.Refs(id));

  // A finish whose release fails leaves the job and the count as they were.
  ASSERT_EQ(0, s.svc.TakeNextJob(*b));
  s.archive.failRelease = true;
  EXPECT_EQ(-1, s.svc.FinishJob(*b));
  s.archive.failRelease = false;
  EXPECT_EQ(2, s.Jobs(id));
  EXPECT_EQ(2, s.Refs(id));

  EXPECT_EQ(0, s.svc.FinishJob(*b));
  EXPECT_EQ(1, s.Refs(id));
  SmartRef<MailSession> c(new MailSession());
  ASSERT_EQ(0, s.svc.TakeNextJob(*c));
  EXPECT_EQ(0, s.svc.FinishJob(*c));
  EXPECT_EQ(-1, s.Refs(id));
  EXPECT_FALSE(TempSite::HasFile(id));
  SmartRef<MailSession> none(new MailSession());
  EXPECT_EQ(1, s.svc.TakeNextJob(*none));
}

// A full disk while a job ends: neither ending is half written, the job stays taken with its count,
// and the same ending goes through once the disk has room.
TEST_F(MessageStoreTest, FullDiskLeavesATakenJobAsItWas) {
  Store s;
  const MessageId id = WriteMessage({"Subject: hi"});
  MailEnvelope env;
  Fill(env, id, {"bob"});
  ASSERT_EQ(0, s.svc.StoreReceivedMessage(0, 1, env, 'A'));
  SmartRef<MailSession> job(new MailSession());
  ASSERT_EQ(0, s.svc.TakeNextDueJob(*job));
  job->retries = 3;
  XbaseEngine::SetWriteFault(SQLITE_FULL);
  EXPECT_EQ(-1, s.svc.RescheduleJob(*job));
  EXPECT_EQ(-1, s.svc.FinishJob(*job));
  XbaseEngine::SetWriteFault(0);
  EXPECT_EQ(1, s.Jobs(id, "SENDSTATUS=1 .AND. RETRIES=0"));
  EXPECT_EQ(1, s.Refs(id));
  EXPECT_EQ(0, s.svc.RescheduleJob(*job));
  EXPECT_EQ(1, s.Jobs(id, "SENDSTATUS=0 .AND. RETRIES=3"));
}

// A take's commit does not wait for the log's sync (a crash gives every taken job back at the next
// open anyway), while a store's, a job's ending and any group that carries a store beside takes are
// synced before their callers go on.
TEST_F(MessageStoreTest, TakesAloneCommitWithoutALogSyncEverythingElseIsSynced) {
  Store s;
  // A few pending jobs to take, stored before the counter is installed.
  for (int i = 0; i < 4; ++i) {
    MailEnvelope env;
    Fill(env, WriteMessage({"Subject: hi"}), {"bob"});
    ASSERT_EQ(0, s.svc.StoreReceivedMessage(0, 0, env, 'A'));
  }
  GroupCommit::Close();  // the group's next connection opens through the counter
  WalSyncCounter counter;
  struct Case {
    const char* name;
    std::function<void()> run;
    int syncs;  // of the log
  } cases[] = {
      {"a take",
       [&] {
         SmartRef<MailSession> job(new MailSession());
         EXPECT_EQ(0, s.svc.TakeNextDueJob(*job));
       },
       0},
      {"a batch of takes",
       [&] {
         std::vector<SmartRef<MailSession>> jobs;
         EXPECT_EQ(0, s.svc.TakeJobs(jobs, 2, true));
         EXPECT_EQ(jobs.size(), 2u);
       },
       0},
      {"a store",
       [&] {
         MailEnvelope env;
         Fill(env, WriteMessage({"Subject: hi"}), {"bob"});
         EXPECT_EQ(0, s.svc.StoreReceivedMessage(0, 0, env, 'A'));
       },
       1},
      {"a job's ending",
       [&] {
         SmartRef<MailSession> job(new MailSession());
         ASSERT_EQ(0, s.svc.TakeNextDueJob(*job));
         EXPECT_EQ(0, s.svc.FinishJob(*job));
       },
       1},
      {"a take and a store in one group, after a store held in its own",
       [&] {
         // The first group holds its store until the take and the second store wait for the next.
         std::vector<size_t> groups;  // written by the leaders one after another, read after the joins
         std::atomic<bool> holding{false};
         GroupCommit::SetGroupHook([&](size_t n) {
           groups.push_back(n);
           if (holding.exchange(true)) return;
           SpinUntil([] { return GroupCommit::Waiting() == 2; });
         });
         const auto store = [&] {
           MailEnvelope env;
           Fill(env, WriteMessage({"Subject: hi"}), {"bob"});
           EXPECT_EQ(0, s.svc.StoreReceivedMessage(0, 0, env, 'A'));
           ReleaseDatabaseContext();
         };
         std::vector<std::thread> threads;
         threads.emplace_back(store);
         ASSERT_TRUE(SpinUntil([&] { return holding.load(); }));
         threads.emplace_back(store);
         threads.emplace_back([&] {
           SmartRef<MailSession> job(new MailSession());
           EXPECT_EQ(0, s.svc.TakeNextDueJob(*job));
           ReleaseDatabaseContext();
         });
         for (auto& t : threads) t.join();
         GroupCommit::SetGroupHook(nullptr);
         EXPECT_EQ(groups, (std::vector<size_t>{1, 2}));
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = counter.Syncs();
    c.run();
    EXPECT_EQ(counter.Syncs() - before, c.syncs);
  }
  GroupCommit::Close();
}

TEST_F(MessageStoreTest, JobOfAMissingRecordIsNotHandedOut) {
  TraceCapture trace;
  Store s;
  const MessageId id = WriteMessage({"Subject: hi"});
  ASSERT_EQ(0, s.jobs.AddJob(id, 0, "alice", "example.org", "bob", "example.net", 0, 0, nullptr, 4));
  ASSERT_EQ(0, s.jobs.AddJob(id, 0, "alice", "example.org", "carol", "example.net", 0, 0, nullptr, 4));
  SmartRef<MailSession> job(new MailSession());
  EXPECT_EQ(1, s.svc.TakeNextDueJob(*job));
  EXPECT_EQ(0, s.jobs.CountMatching(nullptr));
  EXPECT_EQ(1, trace.Count("Error fillup related data [1]"));

  // A table error while the record is read drops nothing: the job is pending again.
  const MessageId stored = WriteMessage({"Subject: hi"});
  MailEnvelope first;
  Fill(first, stored, {"bob", "carol"});
  ASSERT_EQ(0, s.svc.StoreReceivedMessage(0, 0, first, 'A'));
  s.archive.failLoad = true;
  EXPECT_EQ(-1, s.svc.TakeNextJob(*job));
  s.archive.failLoad = false;
  EXPECT_EQ(2, s.Jobs(stored, "SENDSTATUS=0"));
  EXPECT_EQ(2, s.Refs(stored));
  EXPECT_EQ(0, s.svc.TakeNextJob(*job));
  EXPECT_EQ(0, s.svc.FinishJob(*job));
  EXPECT_EQ(0, s.svc.TakeNextJob(*job));
  EXPECT_EQ(0, s.svc.FinishJob(*job));
  EXPECT_EQ(-1, s.Refs(stored));

  // The job list drops the session whose message is gone.
  const MessageId kept = WriteMessage({"Subject: hi"});
  MailEnvelope env;
  Fill(env, kept, {"bob"});
  ASSERT_EQ(0, s.svc.StoreReceivedMessage(0, 0, env, 'A'));
  std::vector<SmartRef<MailSession>> list(2);
  list[0] = SmartRef<MailSession>(new MailSession());
  list[0]->id = id;
  list[1] = SmartRef<MailSession>(new MailSession());
  list[1]->id = kept;
  EXPECT_EQ(0, s.svc.LoadJobListInfo(list));
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(kept, list[0]->id);
  EXPECT_STREQ("alice", list[0]->sender.LocalPart());
}

// A batch of takes is one change of the group commit: one commit for all of them, the jobs handed
// out in the queue's order, and a take that fails ends the batch without undoing the ones before it.
TEST_F(MessageStoreTest, BatchOfJobsIsTakenInOneCommit) {
  struct Case {
    const char* name;
    size_t most;
    bool due;
    int failLoadAt;    // the take whose record read fails (0 none)
    bool missingLast;  // the last job's message has no record
    int result;
    size_t taken;
  } cases[] = {
      {"part of the queue", 3, true, 0, false, 0, 3},
      {"the whole queue", 10, true, 0, false, 1, 5},
      {"flush takes jobs not yet due", 10, false, 0, false, 1, 7},
      {"a table error ends the batch", 10, true, 3, false, -1, 2},
      {"a job without its record ends the batch", 10, true, 0, true, 1, 5},
      {"nothing asked", 0, true, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempSite fresh;
    Store s;
    // Five jobs due now, two due in an hour; with missingLast one more whose record is gone.
    const MessageId id = WriteMessage({"Subject: hi"});
    MailEnvelope env;
    Fill(env, id, {"a", "b", "c", "d", "e"});
    ASSERT_EQ(0, s.svc.StoreReceivedMessage(0, 1, env, 'A'));
    SYSTEMTIME later{};
    GetLocalTime(&later);
    SystemTimeAddMinutes(&later, 60);
    for (const char* name : {"f", "g"})
      ASSERT_EQ(0, s.jobs.AddJob(id, 0, "alice", "example.org", name, "example.net", SystemTimeToStoreTime(later), 0,
                                 nullptr, 4));
    ASSERT_EQ(0, s.archive.AddRef(id));
    ASSERT_EQ(0, s.archive.AddRef(id));
    const MessageId gone = WriteMessage({"Subject: gone"}, 0x0B000001);
    SYSTEMTIME now{};
    GetLocalTime(&now);
    // Due now with the lowest priority: after the five.
    if (c.missingLast) {
      ASSERT_EQ(0, s.jobs.AddJob(gone, 0, "alice", "example.org", "z", "example.net", SystemTimeToStoreTime(now), 0,
                                 nullptr, 9));
    }
    s.archive.loads = 0;
    s.archive.failLoadAt = c.failLoadAt;

    const GroupCommit::Totals before = GroupCommit::Counters();
    std::vector<SmartRef<MailSession>> batch;
    EXPECT_EQ(c.result, s.svc.TakeJobs(batch, c.most, c.due));
    const GroupCommit::Totals after = GroupCommit::Counters();
    EXPECT_EQ(1u, after.groups - before.groups);
    EXPECT_EQ(1u, after.changes - before.changes);

    ASSERT_EQ(c.taken, batch.size());
    std::set<uint32_t> ids;
    for (const SmartRef<MailSession>& job : batch) {
      EXPECT_EQ(id, job->id);
      EXPECT_STREQ("alice", job->sender.LocalPart());
      ids.insert(job->jobId);
      const std::string taken = "SENDSTATUS=1 .AND. JOBID=" + std::to_string(int32_t(job->jobId));
      EXPECT_EQ(1, s.Jobs(id, taken.c_str()));
    }
    EXPECT_EQ(c.taken, ids.size());
    EXPECT_EQ(int32_t(c.taken), s.Jobs(id, "SENDSTATUS=1"));
    EXPECT_EQ(7 - int32_t(c.taken), s.Jobs(id, "SENDSTATUS=0"));
    EXPECT_EQ(0, s.Jobs(gone));  // a job whose record is gone is removed, never handed out

    // The same jobs, in the same order, as one take after another hands them out.
    if (c.failLoadAt == 0 && c.taken > 0) {
      for (const SmartRef<MailSession>& job : batch) ASSERT_EQ(0, s.svc.RescheduleJob(*job));
      for (const SmartRef<MailSession>& job : batch) {
        SmartRef<MailSession> one(new MailSession());
        ASSERT_EQ(0, c.due ? s.svc.TakeNextDueJob(*one) : s.svc.TakeNextJob(*one));
        EXPECT_EQ(job->jobId, one->jobId);
      }
    }
    ReleaseDatabaseContext();
  }
}

// A local delivery and the finish of its job are one change of the group commit. Each case runs the
// two-step road (the mailbox add, then the finish) and the joined one on stores of their own and
// shows the same store afterwards: a refused or failed add leaves nothing of the change, and a finish
// that cannot be written keeps the delivery and leaves the job for the session's own finish.
TEST_F(MessageStoreTest, LocalDeliveryFinishesItsJobInTheSameChange) {
  enum Fault { kNone, kWriteRefused, kReferenceRefused, kReleaseRefused };
  struct Case {
    const char* name;
    const char* mailbox;
    Fault fault;
    int result;
    bool finished;    // by the joined change
    int32_t entries;  // in the mailbox afterwards
    int32_t refs;
    int32_t takenJobs;
    const char* reply;  // the code of the refusal's reply, "" none
  } cases[] = {
      {"delivered", "bob", kNone, 0, true, 1, 1, 0, ""},
      {"over quota", "tiny", kNone, 2, false, 0, 1, 1, "552"},
      {"unknown mailbox", "nobody", kNone, 1, false, 0, 1, 1, "553"},
      {"mailbox write refused", "bob", kWriteRefused, -1, false, 0, 1, 1, ""},
      {"reference refused", "bob", kReferenceRefused, POBox::kReferenceFailure, false, 0, 1, 1, "550"},
      {"finish not written", "bob", kReleaseRefused, 0, false, 1, 2, 1, ""},
  };
  struct Outcome {
    int result;
    int32_t entries, refs, takenJobs, pendingJobs;
    std::string reply;
    bool operator==(const Outcome&) const = default;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome roads[2];
    for (const bool joined : {false, true}) {
      SCOPED_TRACE(joined ? "joined" : "two steps");
      TempSite fresh;
      Store s;
      ASSERT_EQ(0, s.AddAccount("bob"));
      ASSERT_EQ(0, s.AddAccount("tiny", 10));
      const MessageId id = WriteMessage({"Subject: hi"});
      SmartRef<MailSession> job = StoreAndTake(s, id, {"bob"});
      ASSERT_TRUE(job);

      s.archive.failAddRef = c.fault == kReferenceRefused;
      s.archive.failRelease = c.fault == kReleaseRefused;
      if (c.fault == kWriteRefused) XbaseEngine::SetWriteFault(SQLITE_FULL);
      const GroupCommit::Totals before = GroupCommit::Counters();
      int rc;
      if (joined) {
        bool finished = true;
        rc = s.po.DeliverToMailbox(c.mailbox, id, job.Get(), true, [&](const std::function<int()>& add) {
          return s.svc.FinishJobWith(*job, add, &finished);
        });
        EXPECT_EQ(c.finished, finished);
        // Not finished with its delivery: the session finishes it as after a delivery of its own.
        if (rc == 0 && !finished) {
          EXPECT_EQ(-1, s.svc.FinishJob(*job));
        }
      } else {
        rc = s.po.DeliverToMailbox(c.mailbox, id, job.Get(), true);
        if (rc == 0) s.svc.FinishJob(*job);
      }
      const GroupCommit::Totals after = GroupCommit::Counters();
      XbaseEngine::SetWriteFault(0);
      s.archive.failAddRef = s.archive.failRelease = false;

      if (c.fault == kNone && c.result == 0) {
        // One commit and one change where the two-step road takes two of each.
        EXPECT_EQ(joined ? 1u : 2u, after.groups - before.groups);
        EXPECT_EQ(joined ? 1u : 2u, after.changes - before.changes);
      }
      const DestSMTPHostInfo* host = job->CurrentHost();
      Outcome& o = roads[joined];
      o = {rc, s.Entries(id), s.Refs(id), s.Jobs(id, "SENDSTATUS=1"), s.Jobs(id, "SENDSTATUS=0"),
           host && !host->history.empty() ? std::to_string(host->history.back().code) : ""};
      EXPECT_EQ(c.result, o.result);
      EXPECT_EQ(c.entries, o.entries);
      EXPECT_EQ(c.refs, o.refs);
      EXPECT_EQ(c.takenJobs, o.takenJobs);
      EXPECT_EQ(0, o.pendingJobs);
      EXPECT_EQ(c.reply, o.reply);
      // The message file stays while the mailbox or the job holds it.
      EXPECT_TRUE(TempSite::HasFile(id));
      ReleaseDatabaseContext();
    }
    EXPECT_TRUE(roads[0] == roads[1]);
  }
}

// Concurrent local deliveries, each joined to its job's finish, share the group's commits; one
// refused by its mailbox's quota leaves its own job taken and fails no neighbour.
TEST_F(MessageStoreTest, ConcurrentJoinedDeliveriesShareACommit) {
  constexpr int kJobs = 8;
  Store s;
  ASSERT_EQ(0, s.AddAccount("bob"));
  ASSERT_EQ(0, s.AddAccount("tiny", 10));
  std::vector<MessageId> ids;
  std::vector<SmartRef<MailSession>> jobs;
  for (int i = 0; i < kJobs; ++i) {
    ids.push_back(WriteMessage({"Subject: hi"}));
    MailEnvelope env;
    Fill(env, ids.back(), {i == 5 ? "tiny" : "bob"});
    ASSERT_EQ(0, s.svc.StoreReceivedMessage(0, 0, env, 'A'));
    jobs.emplace_back(new MailSession());
    ASSERT_EQ(0, s.svc.TakeNextJob(*jobs.back()));
  }
  // The first group holds one delivery until every other one waits for the next group.
  std::vector<size_t> groups;
  HoldFirstGroup(groups, kJobs);
  const GroupCommit::Totals before = GroupCommit::Counters();
  std::vector<int> results(kJobs, 99);
  std::vector<char> finished(kJobs, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kJobs; ++i)
    threads.emplace_back([&, i] {
      MailSession& job = *jobs[i];
      bool done = false;
      results[i] = s.po.DeliverToMailbox(job.receiver.LocalPart(), job.id, &job, true,
                                         [&](const std::function<int()>& add) {
                                           return s.svc.FinishJobWith(job, add, &done);
                                         });
      finished[i] = done;
      ReleaseDatabaseContext();
    });
  for (auto& t : threads) t.join();
  GroupCommit::SetGroupHook(nullptr);
  const GroupCommit::Totals after = GroupCommit::Counters();
  ASSERT_EQ(2u, groups.size());
  EXPECT_EQ(2u, after.groups - before.groups);
  EXPECT_EQ(uint64_t(kJobs), after.changes - before.changes);
  for (int i = 0; i < kJobs; ++i) {
    SCOPED_TRACE(i);
    const bool refused = i == 5;
    EXPECT_EQ(refused ? 2 : 0, results[i]);
    EXPECT_EQ(!refused, bool(finished[i]));
    EXPECT_EQ(refused ? 0 : 1, s.Entries(ids[i]));
    EXPECT_EQ(1, s.Refs(ids[i]));
    EXPECT_EQ(refused ? 1 : 0, s.Jobs(ids[i], "SENDSTATUS=1"));
  }
}

// A refused delivery whose change runs a second time (its group's commit failed through a neighbour)
// gives its reply once.
TEST_F(MessageStoreTest, RefusalRunAgainAfterAFailedGroupRepliesOnce) {
  Store s;
  ASSERT_EQ(0, s.AddAccount("tiny", 10));
  const MessageId id = WriteMessage({"Subject: hi"});
  SmartRef<MailSession> job = StoreAndTake(s, id, {"tiny"});
  ASSERT_TRUE(job);
  int runs = 0;
  // The group's commit is refused once the refusal has run, so the change runs again alone.
  const int rc = s.po.DeliverToMailbox("tiny", id, job.Get(), true, [&](const std::function<int()>& add) {
    return GroupCommit::Run([&] {
      const int refused = add();
      if (++runs == 1) XbaseEngine::SetWriteFault(SQLITE_FULL);
      else XbaseEngine::SetWriteFault(0);
      return refused;
    });
  });
  XbaseEngine::SetWriteFault(0);
  EXPECT_EQ(2, rc);
  EXPECT_EQ(2, runs);
  ASSERT_NE(nullptr, job->CurrentHost());
  ASSERT_EQ(1u, job->CurrentHost()->history.size());
  EXPECT_EQ(552, job->CurrentHost()->history.back().code);
}

TEST_F(MessageStoreTest, GeneratedAndQueuedMessages) {
  Store s;
  const EMailAddr sender, to("bob", "example.net"), fwd("fwd", "example.com");
  const MessageId id = WriteMessage({"Subject: notice"});
  ASSERT_EQ(0, s.svc.StoreGeneratedMessage(id, sender, to, 0x11, 0));
  EXPECT_EQ(1, s.Refs(id));
  EXPECT_EQ(1, s.Jobs(id, "PRIORITY=4 .AND. SNDFLAGS=0 .AND. SENDSTATUS=0"));
  EXPECT_STREQ("A", s.Record(id)->CHECK);
  EXPECT_EQ(MainMsgService::kAlreadyStored, s.svc.StoreGeneratedMessage(id, sender, to, 0, 0));

  EXPECT_EQ(0, s.svc.QueueStoredMessage(sender, fwd, id, 0x4, 2));
  EXPECT_EQ(2, s.Refs(id));
  EXPECT_EQ(1, s.Jobs(id, "TOUSER='fwd' .AND. PRIORITY=2 .AND. SNDFLAGS=4"));
  EXPECT_EQ(1, s.wakes);

  // A failed job leaves the reference untouched; an unknown message gets no job.
  s.jobs.failAt = s.jobs.calls + 1;
  EXPECT_NE(0, s.svc.QueueStoredMessage(sender, fwd, id, 0, 4));
  EXPECT_EQ(2, s.Refs(id));
  MessageId unknown;
  unknown.Generate(5);
  EXPECT_EQ(1, s.svc.QueueStoredMessage(sender, fwd, unknown, 0, 4));
  EXPECT_EQ(0, s.Jobs(unknown));
  EXPECT_EQ(1, s.wakes);

  // A generated message whose job cannot be written is not stored; its file stays the caller's.
  const MessageId other = WriteMessage({"Subject: notice"});
  s.jobs.failAt = s.jobs.calls + 1;
  EXPECT_NE(0, s.svc.StoreGeneratedMessage(other, sender, to, 0, 0));
  EXPECT_EQ(-1, s.Refs(other));
  EXPECT_TRUE(TempSite::HasFile(other));
}

TEST_F(MessageStoreTest, ComposedListMessageIsStored) {
  Store s;
  MailEnvelope env;
  uint32_t flags = 0;
  ASSERT_EQ(0, s.svc.ComposeListMessage("news", "example.org", "bob", nullptr, env, &flags));
  ASSERT_NE(nullptr, env.File());
  EXPECT_EQ(0x20u, flags & 0x20u);  // To written
  EXPECT_STREQ("mail.example.org", env.recipients.Head()->element->Host());
  ASSERT_EQ(0, env.File()->WriteText("Hello", true));
  const MessageId id = env.File()->Id();
  EXPECT_EQ(0x7F00u, id.MSGID2 >> 16);
  ASSERT_EQ(0, s.svc.StoreReceivedMessage(flags, 2, env, 'A'));  // closes the file first
  char from[128];
  EXPECT_EQ(1, ReadMessageHeaderField(TempSite::FileOf(id).c_str(), "to", from, sizeof from));
  EXPECT_NE(nullptr, std::strstr(from, "bob@mail.example.org"));
  EXPECT_EQ(1, s.Jobs(id));
}

TEST_F(MessageStoreTest, HeaderReaders) {
  const MessageId id = WriteMessage({"Received: from x", "\tby y", "Subject: first line", " second line",
                                     "SUBJECT: later one", "From:    Alice <alice@example.org>",
                                     "Reply-To: carol@example.net", "Sender: <dave@example.net",
                                     "Cc: two words"});
  const std::string path = TempSite::FileOf(id);
  struct Case {
    const char* field;
    int result;
    const char* value;
  } fields[] = {
      {"subject", 1, "first line second line"},
      {"from", 1, "Alice <alice@example.org>"},
      {"by y", 0, ""},
      {"X-Priority", 0, ""},
      {"Received", 1, "from x\tby y"},
  };
  for (const Case& c : fields) {
    SCOPED_TRACE(c.field);
    char value[64];
    EXPECT_EQ(c.result, ReadMessageHeaderField(path.c_str(), c.field, value, sizeof value));
    EXPECT_STREQ(c.value, value);
  }
  char small[6];
  EXPECT_EQ(1, ReadMessageHeaderField(path.c_str(), "Subject", small, sizeof small));
  EXPECT_STREQ("first", small);
  EXPECT_EQ(-1, ReadMessageHeaderField((path + ".none").c_str(), "Subject", small, sizeof small));

  struct AddrCase {
    const char* field;
    int parse;
    const char* address;
  } addresses[] = {
      {"From", EMailAddr::PathOk, "alice@example.org"},
      {"Reply-To", EMailAddr::PathOk, "carol@example.net"},
      {"Sender", EMailAddr::PathOk, "dave@example.net"},  // a missing '>' is added
  };
  for (const AddrCase& c : addresses) {
    SCOPED_TRACE(c.field);
    char buffer[128];
    EMailAddr addr;
    int parse = -1;
    EXPECT_EQ(1, ReadMessageHeaderAddress(path.c_str(), c.field, buffer, sizeof buffer, addr, &parse));
    EXPECT_EQ(c.parse, parse);
    EXPECT_EQ(c.address, addr.ToString());
  }
  char buffer[128];
  EMailAddr addr;
  int parse = 0;
  EXPECT_EQ(1, ReadMessageHeaderAddress(path.c_str(), "Cc", buffer, sizeof buffer, addr, &parse));
  EXPECT_NE(EMailAddr::PathOk, parse);
  EXPECT_TRUE(addr.IsEmpty());
}

// Every form a field may take is read as what it is: an empty or blank field is there with an empty
// value, a folded one is its unfolded text (also when its first line is empty), and each copy of a
// repeated field is read in order.
TEST_F(MessageStoreTest, FieldFormsAreReadAsWritten) {
  struct Case {
    const char* form;
    std::vector<std::string> header;
    std::vector<std::string> values;  // of every field "Precedence", in order
  } cases[] = {
      {"missing", {"Subject: x"}, {}},
      {"empty", {"Precedence:", "Subject: x"}, {""}},
      {"empty last", {"Subject: x", "Precedence:"}, {""}},
      {"blank", {"Precedence: \t  ", "Subject: x"}, {""}},
      {"folded from its first line", {"Precedence:", " bulk", "Subject: x"}, {"bulk"}},
      {"folded over lines", {"Precedence: bulk;", "\tx=1;", "  y=2"}, {"bulk;\tx=1;  y=2"}},
      {"folded blank", {"Precedence:", " ", "\t"}, {""}},
      {"repeated",
       {"Precedence: first", "Subject: x", "PRECEDENCE:second", "precedence:"},
       {"first", "second", ""}},
      {"blanks before the colon", {"Precedence \t: list"}, {"list"}},
      {"other names", {"Precedences: no", "X-Precedence: no", "Precedence-X: no", " Precedence: no"}, {}},
      {"in the body", {"Subject: x", "", "Precedence: body"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    const std::string path = TempSite::FileOf(WriteMessage(c.header));
    std::vector<std::string> values;
    EXPECT_EQ(int(c.values.size()),
              ForEachMessageHeaderField(path.c_str(), "Precedence", [&](const std::string& v) {
                values.push_back(v);
                return true;
              }));
    EXPECT_EQ(c.values, values);
    char first[64] = "unchanged";
    EXPECT_EQ(c.values.empty() ? 0 : 1,
              ReadMessageHeaderField(path.c_str(), "Precedence", first, sizeof first));
    EXPECT_EQ(c.values.empty() ? "" : c.values[0], first);
  }
  // A visit that asks for no more ends the reading.
  const std::string path = TempSite::FileOf(WriteMessage({"Precedence: a", "Precedence: b"}));
  EXPECT_EQ(1,
            ForEachMessageHeaderField(path.c_str(), "precedence", [](const std::string&) { return false; }));
  EXPECT_EQ(-1, ForEachMessageHeaderField((path + ".none").c_str(), "Precedence",
                                          [](const std::string&) { return true; }));
  // A value is cut at the bound, however many lines it is folded over.
  std::vector<std::string> longField = {"Precedence: " + std::string(kMaxHeaderValue, 'a')};
  for (int i = 0; i < 3; ++i) longField.push_back(" " + std::string(kMaxHeaderValue / 2, 'b'));
  const std::string longPath = TempSite::FileOf(WriteMessage(longField));
  std::string value;
  EXPECT_EQ(1, ForEachMessageHeaderField(longPath.c_str(), "Precedence", [&](const std::string& v) {
              value = v;
              return true;
            }));
  EXPECT_GE(kMaxHeaderValue, value.size());
  EXPECT_EQ(0u, value.find(std::string(kMaxHeaderValue / 2, 'a')));
}

}  // namespace

// Every fault of the disk or the database the site can meet refuses a store for as long as it lasts,
// and ends by itself with its cause: the next message is stored with no restart. The operator hears of
// it once when the store stops and once when it works again, however many messages were refused.
TEST_F(MessageStoreTest, AStoreRefusedByAFaultTakesMailAgainOnceTheFaultEnds) {
  SetDatabaseWaitMs(50);
  struct Case {
    const char* name;
    std::function<void()> begin, end;
  };
  sqlite3* holder = nullptr;
  const std::string db = XbaseEngine::DatabaseFileFor(DBFolder + "/x");
  const std::string away = site.path() + "/away.db";
  const Case cases[] = {
      {"disk full", [] { XbaseEngine::SetDiskFault(SQLITE_FULL); }, [] { XbaseEngine::SetDiskFault(0); }},
      {"read-only file system", [] { XbaseEngine::SetDiskFault(SQLITE_IOERR_WRITE); },
       [] { XbaseEngine::SetDiskFault(0); }},
      {"database held by another program",
       [&] {
         ASSERT_EQ(SQLITE_OK, sqlite3_open(db.c_str(), &holder));
         ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
       },
       [&] {
         sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
         sqlite3_close(holder);
       }},
      {"database moved away", [&] { ASSERT_EQ(0, std::rename(db.c_str(), away.c_str())); },
       [&] { ASSERT_EQ(0, std::rename(away.c_str(), db.c_str())); }},
  };
  Store s;
  auto store = [&s] {
    const MessageId id = WriteMessage({"Subject: hi"});
    MailEnvelope env;
    Fill(env, id, {"bob"});
    return s.svc.StoreReceivedMessage(0, 0, env, 'A');
  };
  ASSERT_EQ(0, store());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceCapture trace;
    c.begin();
    EXPECT_EQ(-1, store());
    EXPECT_EQ(-1, store());
    c.end();
    EXPECT_EQ(0, store());
    EXPECT_EQ(0, store());
    ASSERT_TRUE(TraceLogFlush());
    int stopped = 0, resumed = 0;
    for (const std::string& text : trace.Texts()) {
      stopped += text.rfind("The message store stopped working: ", 0) == 0;
      resumed += text == "The message store works again";
    }
    EXPECT_EQ(1, stopped);
    EXPECT_EQ(1, resumed);
  }
  SetDatabaseWaitMs(60000);
}
