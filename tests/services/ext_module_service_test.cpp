// External modules run as real child processes: the bytes a module reads on its standard input, the
// arguments it gets without a shell, the 559 reply and log line of a program that cannot start or a
// feed that fails, the time limit on a module that never reads or never ends, and no zombie or
// descriptor left behind after many runs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "ChildProcessRedirection.h"
#include "MailEnvelope.h"
#include "TextUtil.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/ExtModuleService.h"
#include "support/ScopedTempDir.h"
#include "support/TraceCapture.h"
#include "support/engine/EngineFixture.h"

namespace {

constexpr const char* kReply = "559 Launch extern module error.";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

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

  static std::string History(MailSession& job) {
    std::string text;
    if (const DestSMTPHostInfo* host = job.CurrentHost())
      for (const auto& entry : host->history) text += std::to_string(entry.code) + " " + entry.text;
    return text;
  }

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
    EXPECT_EQ(c.envelope + message + std::string(1, '\0'), ReadFile(file)) << c.bytes;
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
  // Fits the pipe: fed whole, so delivered, and the module is ended at the limit.
  SmartRef<MailSession> small = Job("box", "alice", "remote.example", 100);
  EXPECT_EQ(0, modules.RunModule(*small));
  EXPECT_EQ(1, trace.Count("External module [/bin/sleep] for name <box> ended at its time limit"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // Both sleepers were ended and reaped by now.
  EXPECT_EQ(-1, ::waitpid(-1, nullptr, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
  EXPECT_EQ(0u, PendingChildCount());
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
