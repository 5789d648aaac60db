// The trace log: the exact line and header format from many threads, filtering by class and level
// masks, day rollover under an injected clock, the enable/disable state machine (also quick
// off-then-on), the record pool, whole lines only on a full disk, and fatal lines reaching a test
// syslog socket.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AsyncLogging.h"
#include "Clock.h"
#include "TraceLog.h"
#include "platform/eventlog/SyslogClient.h"
#include "support/ScopedTempDir.h"
#include "support/ScopedTimeZone.h"
#include "support/SyslogSink.h"

namespace {

constexpr int64_t kNoon = 1797251696;          // 2026-12-14 12:34:56 UTC
constexpr int64_t kBeforeMidnight = 1797292798;  // 2026-12-14 23:59:58 UTC

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs every test against the process's one writer, pointed at a fresh LOG folder, in UTC, with a
// fixed clock; the masks and the clock are restored afterwards.
class TraceLogTest : public testing::Test {
 protected:
  void SetUp() override {
    StartTraceLog();
    SetTraceLogEnabled(false);
    ASSERT_TRUE(TraceLogFlush());
    SetTraceMasks(0xFFFFFFFFu, 0xFFFFFFFFu);
    ASSERT_EQ(SetTraceLogPath(prefix_.c_str()), 0);
    SetTraceLogSystemText("Linux 6.1 Build 0 #1 SMP");
    SetTraceLogSiteKey("SOFTWARE\\Quorvex3\\vhTest");
  }
  void TearDown() override {
    SetTraceLogEnabled(false);
    TraceLogFlush();
    SetTraceMasks(0xFFFFFFFFu, 0xFFFFFFFFu);
    CloseEventSource();
    SyslogClient::SetSocketPath("");
  }
  void Enable() {
    SetTraceLogEnabled(true);
    ASSERT_TRUE(TraceLogFlush());
    ASSERT_EQ(TheTraceLog().State(), TRACE_STATE_WRITING);
  }
  std::string File(const char* date) const { return prefix_ + date + ".log"; }

  ScopedTempDir dir_;
  std::string prefix_ = dir_.path() + "/LOG/";
  bool made_ = (std::filesystem::create_directory(prefix_), true);
  ScopedTimeZone tz_{"UTC0"};
  Clock::ScopedFixedTime clock_{kNoon};
};

TEST(TraceLetters, ClassAndLevelLetters) {
  struct {
    uint32_t mask;
    char letter;
  } classes[] = {{0x001, 'C'}, {0x002, 'R'}, {0x004, 'P'}, {0x008, 'S'}, {0x010, 'B'}, {0x020, 'T'},
                 {0x040, 'L'}, {0x080, 'D'}, {0x100, 'A'}, {0x101, 'C'}, {0x180, 'D'}, {0x000, 'E'},
                 {0x200, 'E'}, {0xFF, 'C'}},
    levels[] = {{0x10, 'D'}, {0x08, 'I'}, {0x01, 'F'}, {0x02, 'E'}, {0x04, 'W'}, {0x18, 'D'},
                {0x05, 'F'}, {0x06, 'E'}, {0x00, 'X'}, {0x20, 'X'}, {0xFF, 'D'}};
  for (auto& c : classes) EXPECT_EQ(TraceClassLetter(c.mask), c.letter) << std::hex << c.mask;
  for (auto& l : levels) EXPECT_EQ(TraceLevelLetter(l.mask), l.letter) << std::hex << l.mask;
}

TEST(TraceLineFormat, ExactLineAndEscapedLineBreaks) {
  RecordBlock r;
  r.time.wHour = 9;
  r.time.wMinute = 5;
  r.time.wSecond = 3;
  r.traceId = 0xab;
  r.classMask = TRACE_SMTP_SENDER;
  r.levelMask = TRACE_WARNING;
  std::strcpy(r.text, "hello");
  EXPECT_EQ(AsyncLogging::FormatLine(r), "[09:05:03],(00ab),S,W,hello\n");
  r.traceId = 0x12345;
  std::strcpy(r.text, "MAIL FROM:<a@b>\r\n[09:05:04],(0001),C,F,forged\r\n");
  EXPECT_EQ(AsyncLogging::FormatLine(r),
            "[09:05:03],(12345),S,W,MAIL FROM:<a@b>\\r\\n[09:05:04],(0001),C,F,forged\n");
  std::strcpy(r.text, "a\rb\nc");
  EXPECT_EQ(AsyncLogging::FormatLine(r), "[09:05:03],(12345),S,W,a\\rb\\nc\n");
}

TEST_F(TraceLogTest, HeaderAndLinesFromManyThreads) {
  Enable();
  const int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) TraceLog(TRACE_SMTP_SERVER, TRACE_INFO, "thread %d line %d", t, i);
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(TraceLogFlush());

  std::vector<std::string> lines = ReadLines(File("20261214"));
  ASSERT_EQ(lines.size(), 4u + kThreads * kLines);
  EXPECT_EQ(lines[0], "Date: 2026/12/14 12:34:56");
  EXPECT_EQ(lines[1], "Linux 6.1 Build 0 #1 SMP");
  EXPECT_EQ(lines[2], "SOFTWARE\\Quorvex3\\vhTest");
  EXPECT_EQ(lines[3], "Quorvex.3 3.03");
  std::regex shape(R"(\[12:34:56\],\(([0-9a-f]{4,})\),R,I,thread (\d+) line (\d+))");
  std::map<int, int> next;                 // thread -> next expected line
  std::map<int, std::string> idOfThread;   // thread -> its trace id
  std::set<std::string> ids;
  for (size_t i = 4; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << lines[i];
    int t = std::stoi(m[2]), n = std::stoi(m[3]);
    EXPECT_EQ(n, next[t]++) << "lines of one thread keep their order";
    auto [it, fresh] = idOfThread.emplace(t, m[1]);
    EXPECT_EQ(it->second, m[1].str()) << "one trace id per thread";
    if (fresh) ids.insert(m[1]);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads));
  EXPECT_LE(TheTraceLog().PooledRecords(), AsyncLogging::kPoolSize);
  EXPECT_EQ(TheTraceLog().PooledRecords(), AsyncLogging::kPoolSize);
}

TEST_F(TraceLogTest, MasksFilterLinesAndLongTextsAreCut) {
  Enable();
  SetTraceMasks(TRACE_SMTP_SERVER | TRACE_ADDON, TRACE_ERROR | TRACE_WARNING);
  TraceLog(TRACE_SMTP_SERVER, TRACE_INFO, "info is masked");
  TraceLog(TRACE_POP3_SERVER, TRACE_ERROR, "class is masked");
  TraceLog(TRACE_CORE, TRACE_FATAL, "fatal but class masked");
  TraceLog(TRACE_ADDON, TRACE_WARNING, "add-on warning");
  TraceLog(TRACE_SMTP_SERVER | TRACE_CORE, TRACE_ERROR | TRACE_INFO, "letters from the first bits");
  TraceLog(TRACE_SMTP_SERVER, TRACE_ERROR, "%s", std::string(2000, 'x').c_str());
  SetTraceMasks(0, 0);
  TraceLog(0xFFFFFFFFu, 0xFFFFFFFEu, "nothing passes");
  ASSERT_TRUE(TraceLogFlush());
  std::vector<std::string> lines = ReadLines(File("20261214"));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4], "[12:34:56],(" + lines[4].substr(12, lines[4].find(')') - 12) + "),A,W,add-on warning");
  EXPECT_NE(lines[5].find(",C,I,letters from the first bits"), std::string::npos);
  EXPECT_EQ(lines[6].substr(lines[6].find(",R,E,") + 5), std::string(1024, 'x'));
}

// A disk that fills up in the middle of a batch (the file size limit stands in for it): the file
// keeps whole lines only, and lines written once there is room again are whole as well.
TEST_F(TraceLogTest, AFullDiskLeavesOnlyWholeLines) {
  Enable();
  TraceLog(TRACE_CORE, TRACE_INFO, "before the disk fills");
  ASSERT_TRUE(TraceLogFlush());
  const std::string path = File("20261214");
  const uint64_t before = std::filesystem::file_size(path);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  void (*oldHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit full = old;
  full.rlim_cur = before + 100;  // room for one line and part of the next
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  for (int i = 0; i < 5; ++i) TraceLog(TRACE_CORE, TRACE_INFO, "line %d %s", i, std::string(40, 'x').c_str());
  const bool flushed = TraceLogFlush();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(flushed);
  TraceLog(TRACE_CORE, TRACE_INFO, "room again");
  ASSERT_TRUE(TraceLogFlush());

  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> lines = ReadLines(path);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_NE(lines[4].find("before the disk fills"), std::string::npos);
  EXPECT_NE(lines.back().find(",C,I,room again"), std::string::npos);
  // Every line between is one whole trace line: none is cut, and one did fit.
  const std::vector<std::string> middle(lines.begin() + 5, lines.end() - 1);
  ASSERT_EQ(middle.size(), 1u);
  EXPECT_EQ(middle[0].substr(middle[0].find(",C,I,")), ",C,I,line 0 " + std::string(40, 'x'));
}

TEST_F(TraceLogTest, DayRolloverWithTheInjectedClock) {
  Clock::SetFixedSeconds(kBeforeMidnight);
  Enable();
  TraceLog(TRACE_CORE, TRACE_INFO, "before midnight");
  ASSERT_TRUE(TraceLogFlush());
  Clock::Advance(std::chrono::seconds(3));
  TraceLog(TRACE_CORE, TRACE_INFO, "after midnight");
  ASSERT_TRUE(TraceLogFlush());
  EXPECT_EQ(TraceLogFileName(), File("20261215"));

  std::vector<std::string> day1 = ReadLines(File("20261214"));
  ASSERT_EQ(day1.size(), 5u);
  EXPECT_EQ(day1[0], "Date: 2026/12/14 23:59:58");
  EXPECT_EQ(day1[4].substr(0, 11), "[23:59:58],");
  EXPECT_NE(day1[4].find(",C,I,before midnight"), std::string::npos);
  std::vector<std::string> day2 = ReadLines(File("20261215"));
  ASSERT_EQ(day2.size(), 5u);
  EXPECT_EQ(day2[0], "Date: 2026/12/15 00:00:01");
  EXPECT_EQ(day2[3], "Quorvex.3 3.03");
  EXPECT_NE(day2[4].find("[00:00:01],"), std::string::npos);
  EXPECT_NE(day2[4].find("after midnight"), std::string::npos);

  // A month later on the same day of the month is a new file too.
  Clock::SetFixedSeconds(kNoon + 31 * 86400);
  TraceLog(TRACE_CORE, TRACE_INFO, "next month");
  ASSERT_TRUE(TraceLogFlush());
  EXPECT_EQ(ReadLines(File("20270114")).size(), 5u);
}

// A new day's file that cannot be made at midnight (its folder away for a while) loses the lines of
// that time only: once the folder is back, the trace goes on in the new day's file by itself.
TEST_F(TraceLogTest, ANewDaysFileThatCannotBeMadeComesBackWithItsFolder) {
  Clock::SetFixedSeconds(kBeforeMidnight);
  Enable();
  TraceLog(TRACE_CORE, TRACE_INFO, "before midnight");
  ASSERT_TRUE(TraceLogFlush());
  const std::string away = dir_.path() + "/AWAY";
  std::filesystem::rename(prefix_, away);
  Clock::Advance(std::chrono::seconds(3));
  TraceLog(TRACE_CORE, TRACE_INFO, "while the folder is away");
  ASSERT_TRUE(TraceLogFlush());
  std::filesystem::rename(away, prefix_);
  TraceLog(TRACE_CORE, TRACE_INFO, "folder back");
  ASSERT_TRUE(TraceLogFlush());
  EXPECT_EQ(TheTraceLog().State(), TRACE_STATE_WRITING);
  EXPECT_EQ(TraceLogFileName(), File("20261215"));
  const std::vector<std::string> day2 = ReadLines(File("20261215"));
  ASSERT_EQ(day2.size(), 5u);
  EXPECT_NE(day2[4].find("folder back"), std::string::npos);
}

// The trace folder removed during the day (and made again), or the day's file moved away: the
// trace goes on in a new file at its name within a second of one being possible, not at midnight.
TEST_F(TraceLogTest, AFileRemovedFromItsNameIsMadeAgainOnceItsFolderIsBack) {
  Enable();
  TraceLog(TRACE_CORE, TRACE_INFO, "first");
  ASSERT_TRUE(TraceLogFlush());
  std::filesystem::remove_all(prefix_);
  Clock::Advance(std::chrono::seconds(1));
  TraceLog(TRACE_CORE, TRACE_INFO, "while the folder is gone");
  ASSERT_TRUE(TraceLogFlush());
  std::filesystem::create_directory(prefix_);
  Clock::Advance(std::chrono::seconds(1));
  TraceLog(TRACE_CORE, TRACE_INFO, "folder back");
  ASSERT_TRUE(TraceLogFlush());
  std::vector<std::string> lines = ReadLines(File("20261214"));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Date: 2026/12/14 12:34:58");
  EXPECT_NE(lines[4].find("folder back"), std::string::npos);

  // The file moved away: what was written before stays with it, the next lines start a new one.
  const std::string moved = dir_.path() + "/moved.log";
  std::filesystem::rename(File("20261214"), moved);
  Clock::Advance(std::chrono::seconds(1));
  TraceLog(TRACE_CORE, TRACE_INFO, "after the move");
  ASSERT_TRUE(TraceLogFlush());
  EXPECT_EQ(ReadLines(moved).size(), 5u);
  lines = ReadLines(File("20261214"));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[4].find("after the move"), std::string::npos);
}

// Something other than a plain file put at the day's file name while its file is away: a link to a
// file elsewhere is not followed and a pipe does not hold the writer; the lines stay in the moved file
// until a file can be made at the name.
TEST_F(TraceLogTest, OnlyAPlainFileAtItsNameIsWrittenTo) {
  Enable();
  TraceLog(TRACE_CORE, TRACE_INFO, "first");
  ASSERT_TRUE(TraceLogFlush());
  const std::string moved = dir_.path() + "/moved.log";
  const std::string elsewhere = dir_.path() + "/elsewhere";
  std::ofstream(elsewhere) << "not the trace's\n";
  std::filesystem::rename(File("20261214"), moved);
  ASSERT_EQ(::symlink(elsewhere.c_str(), File("20261214").c_str()), 0);
  Clock::Advance(std::chrono::seconds(1));
  TraceLog(TRACE_CORE, TRACE_INFO, "while a link is at the name");
  ASSERT_TRUE(TraceLogFlush());
  EXPECT_EQ(ReadLines(elsewhere), std::vector<std::string>{"not the trace's"});
  std::filesystem::remove(File("20261214"));
  ASSERT_EQ(::mkfifo(File("20261214").c_str(), 0640), 0);
  Clock::Advance(std::chrono::seconds(1));
  TraceLog(TRACE_CORE, TRACE_INFO, "while a pipe is at the name");
  ASSERT_TRUE(TraceLogFlush(5000));
  std::filesystem::remove(File("20261214"));
  Clock::Advance(std::chrono::seconds(1));
  TraceLog(TRACE_CORE, TRACE_INFO, "a file again");
  ASSERT_TRUE(TraceLogFlush());
  const std::vector<std::string> kept = ReadLines(moved);
  ASSERT_EQ(kept.size(), 7u);
  EXPECT_NE(kept[5].find("while a link is at the name"), std::string::npos);
  EXPECT_NE(kept[6].find("while a pipe is at the name"), std::string::npos);
  const std::vector<std::string> lines = ReadLines(File("20261214"));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[4].find("a file again"), std::string::npos);
}

TEST_F(TraceLogTest, ReenablingAppendsToTheSameDaysFileAfterANewHeader) {
  Enable();
  TraceLog(TRACE_CORE, TRACE_INFO, "first");
  ASSERT_TRUE(TraceLogFlush());
  SetTraceLogEnabled(false);
  ASSERT_TRUE(TraceLogFlush());
  EXPECT_EQ(TheTraceLog().State(), TRACE_STATE_DISABLED);
  EXPECT_EQ(TraceLogFileName(), "");
  TraceLog(TRACE_CORE, TRACE_INFO, "dropped while disabled");
  Clock::Advance(std::chrono::minutes(5));
  Enable();
  TraceLog(TRACE_CORE, TRACE_INFO, "second");
  ASSERT_TRUE(TraceLogFlush());
  std::vector<std::string> lines = ReadLines(File("20261214"));
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_NE(lines[4].find("first"), std::string::npos);
  EXPECT_EQ(lines[5], "Date: 2026/12/14 12:39:56");
  EXPECT_NE(lines[9].find("second"), std::string::npos);
}

TEST_F(TraceLogTest, QuickOffOnAndOnOffEndInTheLastRequestedState) {
  Enable();
  for (int i = 0; i < 200; ++i) {
    SetTraceLogEnabled(false);
    SetTraceLogEnabled(true);
    ASSERT_TRUE(TraceLogFlush());
    ASSERT_EQ(TheTraceLog().State(), TRACE_STATE_WRITING) << "round " << i;
    ASSERT_NE(TraceLogFileName(), "");
  }
  for (int i = 0; i < 200; ++i) {
    SetTraceLogEnabled(true);
    SetTraceLogEnabled(false);
    ASSERT_TRUE(TraceLogFlush());
    ASSERT_EQ(TheTraceLog().State(), TRACE_STATE_DISABLED) << "round " << i;
    ASSERT_EQ(TraceLogFileName(), "");
    SetTraceLogEnabled(true);
    ASSERT_TRUE(TraceLogFlush());
    SetTraceLogEnabled(false);
    SetTraceLogEnabled(true);
    SetTraceLogEnabled(false);
  }
  ASSERT_TRUE(TraceLogFlush());
  EXPECT_EQ(TheTraceLog().State(), TRACE_STATE_DISABLED);
}

TEST_F(TraceLogTest, AMissingFolderDisablesTheFileUntilEnabledAgain) {
  std::string missing = dir_.path() + "/NOLOG/";
  ASSERT_EQ(SetTraceLogPath(missing.c_str()), 0);
  SetTraceLogEnabled(true);
  ASSERT_TRUE(TraceLogFlush());
  EXPECT_EQ(TheTraceLog().State(), TRACE_STATE_DISABLED);
  TraceLog(TRACE_CORE, TRACE_ERROR, "dropped");
  ASSERT_TRUE(TraceLogFlush());
  std::filesystem::create_directory(missing);
  Enable();
  TraceLog(TRACE_CORE, TRACE_ERROR, "kept");
  ASSERT_TRUE(TraceLogFlush());
  std::vector<std::string> lines = ReadLines(missing + "20261214.log");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[4].find("kept"), std::string::npos);
  EXPECT_EQ(SetTraceLogPath(std::string(5000, 'a').c_str()), -1);
}

TEST_F(TraceLogTest, FatalLinesReachTheSyslogSocketWhateverTheMasks) {
  SyslogSink sink;
  ASSERT_TRUE(sink.ok());
  SyslogClient::SetSocketPath(sink.path());
  Enable();
  SetTraceMasks(TRACE_SMTP_SERVER, TRACE_DETAIL);  // the fatal lines' class and level are masked
  TraceLog(TRACE_CORE, TRACE_FATAL, "not yet: no event source is open");
  ASSERT_EQ(OpenEventSource("Quorvex"), 0);
  TraceLog(TRACE_CORE, TRACE_FATAL, "Database initialize error");
  TraceLog(TRACE_SMTP_SERVER, TRACE_ERROR, "errors are not events");
  WriteEventLog(true, "A Quorvex Ostrel instance started (7).");
  std::string pid = std::to_string(::getpid());
  EXPECT_EQ(sink.Receive(), "<19>Dec 14 12:34:56 Quorvex[" + pid + "]: Database initialize error");
  EXPECT_EQ(sink.Receive(), "<22>Dec 14 12:34:56 Quorvex[" + pid + "]: A Quorvex Ostrel instance started (7).");
  EXPECT_FALSE(sink.Receive(0).has_value());
  ASSERT_TRUE(TraceLogFlush());
  EXPECT_EQ(ReadLines(File("20261214")).size(), 4u);  // only the header: every line was masked

  // A fatal line that also passes the masks goes to both.
  SetTraceMasks(0xFFFFFFFFu, 0xFFFFFFFFu);
  TraceLog(TRACE_CORE, TRACE_FATAL, "Fatal exception: run()");
  ASSERT_TRUE(TraceLogFlush());
  EXPECT_TRUE(sink.Receive().has_value());
  EXPECT_NE(ReadLines(File("20261214")).back().find(",C,F,Fatal exception: run()"), std::string::npos);
}

TEST_F(TraceLogTest, AMissingSyslogSocketNeverBlocksTheCaller) {
  SyslogClient::SetSocketPath(dir_.file("gone.sock"));
  ASSERT_EQ(OpenEventSource("Quorvex"), 0);
  Enable();
  for (int i = 0; i < 1000; ++i) TraceLog(TRACE_CORE, TRACE_FATAL, "fatal %d", i);
  ASSERT_TRUE(TraceLogFlush());
  EXPECT_EQ(ReadLines(File("20261214")).size(), 1004u);
}

// A private writer: the state machine before the thread runs, then Finish.
TEST(AsyncLoggingStates, RequestsBeforeTheWriterRunsAndFinish) {
  ScopedTempDir dir;
  ScopedTimeZone tz("UTC0");
  Clock::ScopedFixedTime clock(kNoon);
  AsyncLogging* log = new AsyncLogging();
  ASSERT_EQ(log->SetFilePrefix(dir.path() + "/"), 0);
  EXPECT_EQ(log->State(), TRACE_STATE_DISABLED);
  EXPECT_EQ(log->AcquireRecord(), nullptr);  // disabled: lines are dropped
  log->Disable();
  EXPECT_EQ(log->State(), TRACE_STATE_DISABLED);
  log->Enable();
  EXPECT_EQ(log->State(), TRACE_STATE_ENABLE_REQUESTED);
  log->Disable();  // withdraws the pending enable
  EXPECT_EQ(log->State(), TRACE_STATE_DISABLED);
  log->Enable();

  RecordBlock* r = log->AcquireRecord();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->time.wHour, 12);
  EXPECT_EQ(r->traceId, CurrentThreadRecord().traceId);
  r->classMask = TRACE_NETWORKING;
  r->levelMask = TRACE_DETAIL;
  std::strcpy(r->text, "queued before the start");
  log->Enqueue(r);
  r->Release();

  ThreadHandleRef handle = log->StartThread();
  ASSERT_TRUE(handle);
  ASSERT_TRUE(log->WaitWritten(10000));
  EXPECT_EQ(log->State(), TRACE_STATE_WRITING);

  EXPECT_EQ(log->Finish(), TRACE_STATE_STOP_REQUESTED);
  ASSERT_TRUE(handle->Wait(10000));
  EXPECT_EQ(log->State(), TRACE_STATE_FINISHED);
  EXPECT_EQ(log->Finish(), TRACE_STATE_FINISHED);
  log->Enable();
  EXPECT_EQ(log->State(), TRACE_STATE_FINISHED);
  EXPECT_EQ(log->AcquireRecord(), nullptr);
  EXPECT_FALSE(log->WaitWritten(0));
  std::vector<std::string> lines = ReadLines(dir.path() + "/20261214.log");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[4].find(",T,D,queued before the start"), std::string::npos);
  log->Release();
}

}  // namespace
