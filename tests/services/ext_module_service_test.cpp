// External modules run as real child processes: the bytes a module reads on its standard input, the
// arguments it gets without a shell, the 559 reply and log line of a program that cannot start or a
// feed that fails, the time limit on a module that never reads or never ends (a failed delivery
// with a notice to the sender), what a module started ending with it at the limit and at the site's
// stop, a job that waits its turn while every place for modules is taken, and no zombie or
// descriptor left behind after many runs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "ChildProcessRedirection.h"
#include "MailEnvelope.h"
#include "MainMsgService.h"
#include "Pause.h"
#include "SendToList.h"
#include "TextUtil.h"
#include "Ostrel/delivery/ClientThread_SMTP_Send.h"
#include "Ostrel/delivery/DeliveryServices.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/ExtModuleService.h"
#include "support/FileText.h"
#include "support/ProcessGroupScript.h"
#include "support/ScopedTempDir.h"
#include "support/TraceCapture.h"
#include "support/engine/EngineFixture.h"

namespace {

constexpr const char* kReply = "559 Launch extern module error.";

int OpenDescriptors() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir)) ++n;
    ::closedir(dir);
  }
  return n;
}

class ExtModuleServiceTest : public ::testing::Test {
 protected:
  // Adds the module entry for name; 0 or the table's result.
  int AddModule(const char* name, const std::string& path, const std::string& arguments) {
    SmartRef<ExtModuleBaseItem> item(new ExtModuleBaseItem());
    item->USER = strdup(name);
    item->MODULEPATH = strdup(path.c_str());
    item->CMDLINE = strdup(arguments.c_str());
    return engine->ExternalModuleTable().InsertUnlessPresent(item.Get());
  }

  // A job for name@test.example from the sender, its message file `bytes` bytes of every value
  // (NUL, CR, LF and the end-of-data dot among them).
  SmartRef<MailSession> Job(const char* name, const char* senderLocal, const char* senderHost, size_t bytes) {
    SmartRef<MailSession> job(new MailSession());
    job->id = engine.StoreMessage(1);
    HeapText path(job->id.FilePath());
    std::string content(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) content[i] = char((i * 7 + i / 256) & 0xFF);
    std::ofstream(path.get(), std::ios::binary).write(content.data(), std::streamsize(content.size()));
    message = content;
    if (*senderLocal) job->sender.Set(senderLocal, senderHost);
    job->receiver.Set(name, "test.example");
    job->AddDestHost();
    return job;
  }

  // Stores a message from alice@remote.example for box@test.example and runs a delivery session on its
  // job, as the sender does; job: the job as the session left it.
  void StoreAndDeliverToBox(MailSession& job) {
    MailEnvelope envelope;
    envelope.sender.Set("alice", "remote.example");
    ASSERT_EQ(0, envelope.AddRecipient("box", "test.example"));
    MessageId id;
    id.Generate(9);
    ASSERT_EQ(0, envelope.CreateMessageFile(id));
    ASSERT_EQ(0, envelope.File()->Create());
    ASSERT_EQ(0, envelope.File()->WriteText("Subject: to the module\r\n\r\nbody\r\n.\r\n", false));
    ASSERT_EQ(0, engine->MessageService().StoreReceivedMessage(0x10, 1, envelope, 'A'));
    ASSERT_EQ(0, engine->MessageService().TakeNextJob(job));
    std::unique_ptr<DeliveryServices> site = MakeSiteDeliveryServices(engine.Agent());
    SmartRef<ClientThread_SMTP_Send> session(new ClientThread_SMTP_Send(*site, nullptr));
    session->AttachJob(&job);
    session->run();
  }

  static std::string History(MailSession& job) {
    std::string text;
    if (const DestSMTPHostInfo* host = job.CurrentHost())
      for (const auto& entry : host->history) text += std::to_string(entry.code) + " " + entry.text;
    return text;
  }

  // A thread running a module; at the end of the scope (a failed assertion too) the site's stop ends
  // the module and the thread is joined.
  struct ModuleThread {
    EngineFixture& engine;
    std::thread thread;
    ~ModuleThread() {
      if (!thread.joinable()) return;
      engine->Stop();
      thread.join();
    }
  };

  TraceCapture trace;
  EngineFixture engine;
  ScopedTempDir out;
  std::string message;
  ExtModuleService& modules = engine->ExternalModules();
};

TEST_F(ExtModuleServiceTest, ModuleReadsTheEnvelopeAndTheMessageByteForByte) {
  // tee copies its input into the file named by its one argument: quoted, with a blank, so it is
  // split by our own rules and reaches the program whole.
  const std::string file = out.path() + "/copy of input";
  ASSERT_EQ(0, AddModule("box", "/usr/bin/tee", "\"" + file + "\""));
  const struct {
    const char* senderLocal;
    const char* senderHost;
    size_t bytes;
    std::string envelope;
  } cases[] = {
      {"alice", "remote.example", 100, std::string("alice\0remote.example\0box\0test.example\0", 38)},
      {"", "", 8192, std::string("\0\0box\0test.example\0", 19)},  // the empty sender: two NUL bytes
      {"alice", "remote.example", 8193, std::string("alice\0remote.example\0box\0test.example\0", 38)},
      {"", "", 0, std::string("\0\0box\0test.example\0", 19)},
  };
  for (const auto& c : cases) {
    SmartRef<MailSession> job = Job("Box", c.senderLocal, c.senderHost, c.bytes);
    ASSERT_EQ(0, modules.RunModule(*job)) << c.bytes;
    EXPECT_EQ(c.envelope + message + std::string(1, '\0'), FileText(file)) << c.bytes;
    EXPECT_EQ("", History(*job));
  }
}

TEST_F(ExtModuleServiceTest, NamesWithoutAModuleAreLeftToTheOtherServices) {
  ASSERT_EQ(0, AddModule("box", "/usr/bin/tee", "/dev/null"));
  EXPECT_EQ(0, modules.ModuleExists("box"));
  EXPECT_EQ(1, modules.ModuleExists("other"));
  EXPECT_EQ(1, modules.ModuleExists(""));
  EXPECT_EQ(1, modules.ModuleExists(nullptr));
  SmartRef<MailSession> job = Job("other", "alice", "remote.example", 10);
  EXPECT_EQ(1, modules.RunModule(*job));
  EXPECT_EQ("", History(*job));
}

TEST_F(ExtModuleServiceTest, FailuresGiveTheReply559) {
  const struct {
    const char* what;
    const char* path;
    const char* arguments;
    size_t bytes;
    const char* logLine;
  } cases[] = {
      {"missing program", "/nonexistent/module", "-x 1", 10,
       "Cannot launch external module [/nonexistent/module] with parameter [-x 1] for name <box>"},
      {"no program", "", "", 10, "Cannot launch external module [] with parameter [] for name <box>"},
      // Exits at once without reading: the feed of a message larger than the pipe fails.
      {"exits unread", "/bin/true", "", 1 << 20, "Cannot write the message to external module [/bin/true ]"},
  };
  for (const auto& c : cases) {
    engine->ExternalModuleTable().DeleteAll();
    ASSERT_EQ(0, AddModule("box", c.path, c.arguments));
    const int before = trace.Count(c.logLine);
    SmartRef<MailSession> job = Job("box", "alice", "remote.example", c.bytes);
    EXPECT_EQ(-1, modules.RunModule(*job)) << c.what;
    EXPECT_EQ(kReply, History(*job)) << c.what;
    EXPECT_EQ(before + 1, trace.Count(c.logLine)) << c.what;
  }
  // A message file that is gone.
  engine->ExternalModuleTable().DeleteAll();
  ASSERT_EQ(0, AddModule("box", "/usr/bin/tee", "/dev/null"));
  SmartRef<MailSession> job = Job("box", "alice", "remote.example", 10);
  job->id.DeleteFile();
  EXPECT_EQ(-1, modules.RunModule(*job));
  EXPECT_EQ(kReply, History(*job));
}

TEST_F(ExtModuleServiceTest, TimeLimitEndsAModuleThatNeverReadsOrNeverEnds) {
  modules.SetTimeLimit(300);
  ASSERT_EQ(0, AddModule("box", "/bin/sleep", "600"));
  const auto start = std::chrono::steady_clock::now();
  // Larger than the pipe: the feed cannot finish, the delivery fails.
  SmartRef<MailSession> big = Job("box", "alice", "remote.example", 1 << 20);
  EXPECT_EQ(-1, modules.RunModule(*big));
  EXPECT_EQ(kReply, History(*big));
  // Fits the pipe: fed whole, but ended at the limit before it finished, so not delivered either.
  SmartRef<MailSession> small = Job("box", "alice", "remote.example", 100);
  EXPECT_EQ(-1, modules.RunModule(*small));
  EXPECT_EQ(kReply, History(*small));
  EXPECT_EQ(1, trace.Count("External module [/bin/sleep] for name <box> ended at its time limit"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // Both sleepers were ended and reaped by now.
  EXPECT_EQ(-1, ::waitpid(-1, nullptr, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
  EXPECT_EQ(0u, PendingChildCount());
}

// The whole road: a delivery session on a job to a module that is still running at its limit ends the
// job with the 559 reply and a failure notice to the sender, whatever the postmaster setting.
TEST_F(ExtModuleServiceTest, AModuleStoppedAtItsLimitFailsTheDeliveryAndTellsTheSender) {
  engine.ChangeSettings([](VirtualAgentParameters& p) { p.PostMasterFlag = 1; });
  modules.SetTimeLimit(300);
  ASSERT_EQ(0, AddModule("box", "/bin/sleep", "600"));
  SmartRef<MailSession> job(new MailSession());
  ASSERT_NO_FATAL_FAILURE(StoreAndDeliverToBox(*job));

  GenericDatabaseItemArray jobs;
  ASSERT_EQ(0, engine->OutboundTable().LoadAll(jobs));
  ASSERT_EQ(1u, jobs.Count());  // the module's job ended; the notice's is left
  auto* notice = static_cast<SendListItem*>(jobs.At(0));
  EXPECT_STREQ("alice", notice->TOUSER);
  HeapText path(MessageId(uint32_t(notice->MSGID1), uint32_t(notice->MSGID2), uint32_t(notice->MSGID3)).FilePath());
  EXPECT_NE(std::string::npos, FileText(path.get()).find(kReply));
  EXPECT_EQ(1, trace.Count("External module [/bin/sleep] for name <box> ended at its time limit"));
}

// A module that started a helper and waits for it: at the time limit and at the site's stop the helper
// ends with the module. The limit fails the delivery; the stop is no fault of the message, so the job
// only waits its turn (no reply on it).
TEST_F(ExtModuleServiceTest, WhatAModuleStartedEndsWithItAtTheLimitAndAtTheStop) {
  WriteGroupScript(out.file("module"));
  ASSERT_EQ(0, AddModule("box", out.file("module"), out.file("pids")));
  for (const bool atStop : {false, true}) {
    ::unlink(out.file("pids").c_str());
    modules.SetTimeLimit(atStop ? 60000 : 300);
    SmartRef<MailSession> job = Job("box", "alice", "remote.example", 100);
    int result = 0;
    std::vector<pid_t> pids;
    KillLeftovers cleanup{pids};
    ModuleThread run{engine, std::thread([&] { result = modules.RunModule(*job); })};
    pids = ReadGroupPids(out.file("pids"));
    EXPECT_EQ(2u, pids.size()) << atStop;
    if (atStop) engine->Stop();
    run.thread.join();
    EXPECT_TRUE(AllEnded(pids)) << (atStop ? "at the stop" : "at the limit");
    EXPECT_EQ(atStop ? ExtModuleService::kWaitTurn : -1, result);
    EXPECT_EQ(atStop ? "" : kReply, History(*job));
  }
  EXPECT_EQ(1, trace.Count("External module [" + out.file("module") + "] for name <box> ended at the site's stop"));
  EXPECT_EQ(0u, PendingChildCount());
  // After the start modules run again.
  modules.Start();
  ASSERT_EQ(0, AddModule("tee", "/usr/bin/tee", "/dev/null"));
  SmartRef<MailSession> job = Job("tee", "alice", "remote.example", 100);
  EXPECT_EQ(0, modules.RunModule(*job));
}

// A module that starts a process in the background and ends by itself, having taken the message: the
// delivery succeeds and the process ends with the module, after SIGTERM, or after SIGKILL once the 2 s
// grace has passed (through the pause) for one that ignores SIGTERM.
TEST_F(ExtModuleServiceTest, WhatAModuleLeftRunningEndsWhenItEndsByItself) {
  struct Case {
    const char* name;
    bool ignoreTerm;
    uint32_t grace;  // paused before SIGKILL
  } cases[] = {{"ends at SIGTERM", false, 0}, {"ignores SIGTERM", true, 2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = out.file(std::string("module-") + (c.ignoreTerm ? "deaf" : "plain"));
    WriteGroupScript(script, c.ignoreTerm, true);
    const std::string name = c.ignoreTerm ? "deaf" : "plain";
    ASSERT_EQ(0, AddModule(name.c_str(), script, script + ".pids"));
    std::atomic<uint32_t> paused{0};
    ScopedPauseHook pauses([&](uint32_t ms) {
      paused += ms;
      return true;
    });
    SmartRef<MailSession> job = Job(name.c_str(), "alice", "remote.example", 100);
    std::vector<pid_t> pids;
    KillLeftovers cleanup{pids};
    EXPECT_EQ(0, modules.RunModule(*job));
    pids = ReadGroupPids(script + ".pids");
    ASSERT_EQ(2u, pids.size());
    // Signalled before the run is over: gone within moments, where a sleeper left runs 600 s.
    EXPECT_TRUE(AllEnded(pids, std::chrono::seconds(5)));
    if (c.ignoreTerm) EXPECT_EQ(c.grace, paused.load());
    else EXPECT_LE(paused.load(), 2000u);
  }
}

// While every place for modules is taken (a bound of 2 sessions leaves modules one), a job for a module
// waits its turn without a worker: pending again, due shortly, no try counted, no reply, no notice.
TEST_F(ExtModuleServiceTest, AJobWaitsItsTurnWhileEveryPlaceIsTaken) {
  engine.ChangeSettings([](VirtualAgentParameters& p) { p.IssueRate = 25; });
  WriteGroupScript(out.file("module"));
  ASSERT_EQ(0, AddModule("box", out.file("module"), out.file("pids")));
  modules.SetTimeLimit(60000);
  SmartRef<MailSession> first = Job("box", "alice", "remote.example", 100);
  int firstResult = 0;
  std::vector<pid_t> pids;
  KillLeftovers cleanup{pids};
  ModuleThread running{engine, std::thread([&] { firstResult = modules.RunModule(*first); })};
  pids = ReadGroupPids(out.file("pids"));
  EXPECT_EQ(2u, pids.size());

  const StoreTime before = StoreTimeNow();
  SmartRef<MailSession> job(new MailSession());
  ASSERT_NO_FATAL_FAILURE(StoreAndDeliverToBox(*job));

  GenericDatabaseItemArray jobs;
  ASSERT_EQ(0, engine->OutboundTable().LoadAll(jobs));
  ASSERT_EQ(1u, jobs.Count());  // no notice
  EXPECT_STREQ("box", static_cast<SendListItem*>(jobs.At(0))->TOUSER);
  SmartRef<MailSession> again(new MailSession());
  EXPECT_NE(0, engine->MessageService().TakeNextDueJob(*again));  // not due at once
  ASSERT_EQ(0, engine->MessageService().TakeNextJob(*again));      // but pending
  EXPECT_EQ(0u, again->retries);
  EXPECT_GE(again->nextSendTime, before + 20);
  EXPECT_LE(again->nextSendTime, before + 120);
  EXPECT_EQ("", History(*job));

  engine->Stop();
  running.thread.join();
  EXPECT_EQ(ExtModuleService::kWaitTurn, firstResult);
  EXPECT_TRUE(AllEnded(pids));
}

TEST_F(ExtModuleServiceTest, ManyRunsLeaveNoZombieAndNoDescriptor) {
  ASSERT_EQ(0, AddModule("box", "/usr/bin/tee", "/dev/null"));
  ASSERT_EQ(0, AddModule("gone", "/bin/true", ""));
  {  // the first run opens what stays open (tables, trace file)
    SmartRef<MailSession> job = Job("box", "alice", "remote.example", 100);
    ASSERT_EQ(0, modules.RunModule(*job));
  }
  const int descriptors = OpenDescriptors();
  for (int i = 0; i < 40; ++i) {
    SmartRef<MailSession> job = Job(i % 2 ? "box" : "gone", "alice", "remote.example", i % 4 ? 100 : 100000);
    modules.RunModule(*job);
  }
  EXPECT_EQ(descriptors, OpenDescriptors());
  EXPECT_TRUE(WaitForReleasedChildren(20000));
  EXPECT_EQ(-1, ::waitpid(-1, nullptr, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
}

}  // namespace
