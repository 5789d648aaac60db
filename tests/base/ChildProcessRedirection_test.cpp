// Child processes with redirected pipes: byte-exact feeding, no deadlock with a chatty child, no
// leaked descriptors, no zombies, and our own argument splitting.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcessRedirection.h"
#include "support/ProcessGroupScript.h"
#include "support/ScopedTempDir.h"

using namespace std::string_literals;

namespace {

const std::string kProbe = std::string(QV_BINARY_DIR) + "/childprobe";

std::vector<int> OpenFds() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  closedir(dir);
  return fds;
}

// Children of this process that have ended but were never reaped.
int ZombieChildren() {
  int zombies = 0;
  DIR* dir = opendir("/proc");
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream status(std::string("/proc/") + e->d_name + "/status");
    std::string line, state;
    int ppid = -1;
    while (std::getline(status, line)) {
      if (line.rfind("State:", 0) == 0) state = line;
      if (line.rfind("PPid:", 0) == 0) ppid = std::atoi(line.c_str() + 5);
    }
    if (ppid == getpid() && state.find('Z') != std::string::npos) ++zombies;
  }
  closedir(dir);
  return zombies;
}

std::string Digest(const std::string& data) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : data) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char line[64];
  std::snprintf(line, sizeof line, "%zu %016llx\n", data.size(), static_cast<unsigned long long>(hash));
  return line;
}

std::string Payload(size_t size) {
  std::string data(size, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    data[i] = static_cast<char>(x >> 16);
  }
  return data;
}

// Runs a child to completion: feeds input in blocks, closes it, collects all output.
std::string RunChild(const std::string& path, const char* args, const std::string& input,
                     int* status = nullptr, size_t block = 8192) {
  ChildProcessRedirection child;
  child.SetOutputLimit(SIZE_MAX);
  EXPECT_NE(child.Launch(path.c_str(), args), 0);
  for (size_t at = 0; at < input.size(); at += block) {
    size_t n = std::min(block, input.size() - at);
    EXPECT_EQ(child.WriteInput(input.data() + at, n), static_cast<long>(n));
  }
  child.CloseInput();
  std::string out;
  EXPECT_EQ(child.ReadOutput(out), 0);
  int st = -1;
  EXPECT_EQ(child.Wait(&st, -1), 0);
  if (status) *status = st;
  return out;
}

class RecordingChild : public ChildProcessRedirection {
public:
  void OnError(int error) override { errors.push_back(error); }
  std::vector<int> errors;
};

}  // namespace

TEST(ChildProcess, CatGetsItsInputByteExactly) {
  // Every byte value, NULs included, in a size far above the pipe buffer: cat echoes while we
  // are still writing, so this also proves that feeding drains the output.
  std::string input = Payload(3 * 1024 * 1024 + 17);
  int status = -1;
  std::string out = RunChild("/bin/cat", "", input, &status);
  EXPECT_TRUE(out == input) << "output differs, size " << out.size() << " vs " << input.size();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ChildProcess, ChildThatFloodsBeforeReadingDoesNotDeadlock) {
  std::string input = Payload(1024 * 1024);
  const size_t flood = 4 * 1024 * 1024;
  std::string out = RunChild(kProbe, "flood 4194304", input, nullptr, 65536);
  ASSERT_EQ(out.size(), flood + Digest(input).size());
  EXPECT_EQ(out.find_first_not_of('x'), flood);
  EXPECT_EQ(out.substr(flood), Digest(input));
}

TEST(ChildProcess, InputEndsWhenWeCloseOurEnd) {
  std::string input = "sender\0host\0rcpt\0local\0body\r\n.\r\n"s;
  EXPECT_EQ(RunChild(kProbe, "digest", input), Digest(input));
  EXPECT_EQ(RunChild(kProbe, "digest", ""), Digest(""));
}

TEST(ChildProcess, ChildSeesOnlyItsStandardDescriptors) {
  // A descriptor opened without close-on-exec elsewhere in the process must not reach the child.
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  std::string out = RunChild(kProbe, "fds", "");
  close(stray);
  EXPECT_EQ(out, "0\n1\n2\n");
}

TEST(ChildProcess, ChildStartsWithDefaultSignals) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  std::string out = RunChild(kProbe, "signals", "");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(out, "SIGPIPE=default mask=empty\n");
}

TEST(ChildProcess, ArgumentsReachTheChildSplitByUs) {
  std::string out = RunChild(kProbe, R"(args one "two words" C:\dir\file "a\"q" ; $(id) '*')", "");
  EXPECT_EQ(out, "[one]\n[two words]\n[C:\\dir\\file]\n[a\"q]\n[;]\n[$(id)]\n['*']\n");
}

TEST(ChildProcess, SplitArgumentsTable) {
  struct Case {
    const char* text;
    std::vector<std::string> args;
  } cases[] = {
      {nullptr, {}},
      {"", {}},
      {"  \t ", {}},
      {"a b\tc", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"\"\"", {""}},
      {"a\"b c\"d", {"ab cd"}},
      {R"(a\\b)", {R"(a\\b)"}},
      {R"(a\\"b c")", {R"(a\b c)"}},
      {R"(a\\\"b)", {R"(a\"b)"}},
      {R"("a""b")", {R"(a"b)"}},
      {R"("C:\Program Files\x.exe" -f)", {R"(C:\Program Files\x.exe)", "-f"}},
      {"\"unterminated quote", {"unterminated quote"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ChildProcessRedirection::SplitArguments(c.text), c.args) << (c.text ? c.text : "(null)");
}

TEST(ChildProcess, MissingProgramFailsWithoutLeakingDescriptors) {
  std::vector<int> before = OpenFds();
  RecordingChild child;
  EXPECT_EQ(child.Launch("/nonexistent/program", "x"), 0);
  EXPECT_EQ(child.InputHandle(), -1);
  EXPECT_EQ(child.OutputHandle(), -1);
  EXPECT_EQ(child.ProcessId(), 0);
  ASSERT_EQ(child.errors.size(), 1u);
  EXPECT_EQ(child.errors[0], ENOENT);
  EXPECT_EQ(OpenFds(), before);
  EXPECT_EQ(child.WriteInput("x", 1), -1);
}

TEST(ChildProcess, EmptyArgumentsGiveThePathAndOneBlank) {
  ChildProcessRedirection child;
  ASSERT_NE(child.Launch(kProbe.c_str(), ""), 0);
  EXPECT_EQ(child.CommandLine(), kProbe + " ");
  child.Terminate();
}

TEST(ChildProcess, WritingToAVanishedChildIsAnError) {
  ChildProcessRedirection child;
  ASSERT_NE(child.Launch(kProbe.c_str(), "exit 3"), 0);
  int status = 0;
  ASSERT_EQ(child.Wait(&status, -1), 0);
  EXPECT_EQ(WEXITSTATUS(status), 3);
  std::string block(8192, 'm');
  EXPECT_EQ(child.WriteInput(block.data(), block.size()), -1);  // EPIPE, not a dead test program
}

TEST(ChildProcess, TerminateKillsAndReapsARunningChild) {
  ChildProcessRedirection child;
  ASSERT_NE(child.Launch("/bin/cat", nullptr), 0);
  EXPECT_EQ(child.Wait(nullptr, 0), 1);  // still running: cat waits for input
  EXPECT_EQ(child.Terminate(), 0);
  EXPECT_EQ(child.ProcessId(), 0);
  EXPECT_EQ(child.InputHandle(), -1);
  EXPECT_EQ(ZombieChildren(), 0);
}

// What the child started (a helper it waits for) ends with it: Terminate ends the child's process
// group, with SIGKILL after the grace when SIGTERM is ignored.
TEST(ChildProcess, TerminateEndsWhatTheChildStarted) {
  for (const bool ignoreTerm : {false, true}) {
    ScopedTempDir dir;
    WriteGroupScript(dir.file("script"), ignoreTerm);
    ChildProcessRedirection child;
    child.SetStopGrace(200);
    ASSERT_NE(child.Launch(dir.file("script").c_str(), dir.file("pids").c_str()), 0);
    std::vector<pid_t> pids = ReadGroupPids(dir.file("pids"));
    KillLeftovers cleanup{pids};
    ASSERT_EQ(pids.size(), 2u) << ignoreTerm;
    EXPECT_EQ(::getpgid(pids[1]), child.ProcessId()) << ignoreTerm;  // the child leads its own group
    EXPECT_EQ(child.Terminate(), 0);
    EXPECT_TRUE(AllEnded(pids)) << "ignoring SIGTERM: " << ignoreTerm;
  }
  EXPECT_EQ(ZombieChildren(), 0);
}

TEST(ChildProcess, ManyRunsLeaveNoZombiesAndNoDescriptors) {
  {
    // The reaper keeps one wake-up descriptor for the life of the process; let it exist first.
    ChildProcessRedirection warmup;
    ASSERT_NE(warmup.Launch("/bin/cat", ""), 0);
  }
  ASSERT_TRUE(WaitForReleasedChildren(30000));
  std::vector<int> before = OpenFds();
  for (int i = 0; i < 150; ++i) {
    // Dropped without waiting, as the module service does: some end before the object goes,
    // some after (cat ends only when its input closes with the object).
    auto child = std::make_unique<ChildProcessRedirection>();
    ASSERT_NE(child->Launch(i % 2 ? "/bin/cat" : kProbe.c_str(), i % 2 ? "" : "exit 0"), 0);
    std::string line = "line " + std::to_string(i) + "\n";
    child->WriteInput(line.data(), line.size());
  }
  EXPECT_TRUE(WaitForReleasedChildren(30000));
  EXPECT_EQ(PendingChildCount(), 0u);
  EXPECT_EQ(ZombieChildren(), 0);
  EXPECT_EQ(OpenFds(), before);
}
