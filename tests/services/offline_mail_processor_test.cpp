// The background scanner: the start-up reload of every scan state, the checks each connection class
// asks for with their outcomes (released, purged with or without a notice, kept for another try), the
// bounded retries that end with the postmaster told, and a queue that loses no wake.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Base64.h"
#include "Clock.h"
#include "MainMsgBase.h"
#include "SiteFolders.h"
#include "Ostrel/delivery/ConnectionClass.h"
#include "Ostrel/delivery/VirusScannerPlugin.h"
#include "Ostrel/server/VirtualAgent.h"
#include "MIMEPart.h"
#include "Ostrel/services/ContentManager.h"
#include "Ostrel/services/OfflineMailProcessor.h"
#include "support/FileText.h"
#include "support/engine/EngineFixture.h"
#include "support/ScopedTempDir.h"
#include "support/SpinWait.h"

namespace {

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

std::string Base64Of(const std::string& bytes) {
  std::string out(Base64EncodedSize(bytes.size()), '\0');
  out.resize(Base64Encode(bytes.data(), bytes.size(), out.data()));
  return out;
}

// A message with the subject and one attachment (name, content).
std::string Message(const std::string& subject, const std::string& name, const std::string& content) {
  return "From: <bob@test.example>\r\nTo: <alice@test.example>\r\nSubject: " + subject +
         "\r\nContent-Type: multipart/mixed; boundary=\"zz\"\r\n\r\n--zz\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
         "--zz\r\nContent-Type: application/octet-stream; name=\"" +
         name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64Of(content) + "\r\n--zz--\r\n";
}

// Message with its attachment wrapped in `levels` more multiparts.
std::string Deep(int levels, const std::string& name, const std::string& content) {
  std::string text = Message("deep", name, content);
  const size_t at = text.find("Content-Type: multipart/mixed");
  std::string head = text.substr(0, at), body = text.substr(at);
  for (int i = 0; i < levels; ++i) {
    const std::string b = "d" + std::to_string(i);
    body = "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n" + body + "\r\n--" + b +
           "--\r\n";
  }
  return head + body;
}

std::string PathOf(const MessageId& id) {
  char* p = id.FilePath();
  std::string path = p;
  std::free(p);
  return path;
}

class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < kClassCount; ++i) saved[i] = ClassPolicies.Get(i);
    unsetenv("QV_FAKE_MODE");
    const char* bin = std::getenv("QV_BINARY_DIR");
    VirusScannerPlugin::SetSearchFolders({bin ? bin : QV_BINARY_DIR});
    ASSERT_EQ(0, VirusScannerPlugin::Load(2, (std::string(QV_SOURCE_DIR) + "/tests/virusscanners/fakes/avg.sh").c_str()));
    ContentManager& content = site->Content();
    content.SetWorkFolder(PreprocFolder);
    content.SetRemovePatterns("*.exe");
    content.SetScanPatterns("*.zip");
    content.HeaderRules().AddRule(3, u"FORBIDDEN");
    processor = SmartRef<OfflineMailProcessor>(new OfflineMailProcessor(site.Agent()));
  }
  void TearDown() override {
    if (processor) processor->StopAndWait(5000);
    VirusScannerPlugin::Unload();
    VirusScannerPlugin::SetSearchFolders({});
    for (int i = 0; i < kClassCount; ++i) ClassPolicies.Set(i, saved[i]);
  }

  // Stores a held message: its file, and its archive record with the sender, the class and CHECK.
  MessageId Store(const std::string& text, int classNumber, char check, const char* sender = "bob",
                  const char* senderHost = "test.example", bool wantsNotice = true) {
    MessageId id;
    id.Generate(0);
    std::ofstream(PathOf(id), std::ios::binary) << text;
    MainMsgItem item;
    item.SetId(id);
    item.SetSender(sender, senderHost);
    item.SYSFLAG = int32_t((uint32_t(classNumber) << 28) | (wantsNotice ? 1u : 0u));
    item.SetCheck(check);
    EXPECT_EQ(0, site->ArchiveTable().AddMessage(&item));
    return id;
  }
  // CHECK of the record, or 0 when it is gone.
  char CheckOf(const MessageId& id) {
    MainMsgItem item;
    item.SetId(id);
    return site->ArchiveTable().ReadItem(&item) == 0 ? item.CheckLetter() : 0;
  }
  int32_t FileSizeOf(const MessageId& id) {
    MainMsgItem item;
    item.SetId(id);
    return site->ArchiveTable().ReadItem(&item) == 0 ? item.FILESIZE : -1;
  }
  // The spool files holding text.
  std::vector<std::string> SpoolWith(const std::string& text) {
    std::vector<std::string> found;
    for (auto& e : std::filesystem::directory_iterator(SpoolFolder)) {
      const std::string content = FileText(e.path().string());
      if (content.find(text) != std::string::npos) found.push_back(content);
    }
    return found;
  }
  void Run(const MessageId& id, char mode) {
    processor->Enqueue(id, mode);
    processor->Wake();
  }
  bool Settled(const MessageId& id, char before) {
    return SpinUntil([&] { return CheckOf(id) != before && processor->RunningWorkers() == 0; });
  }

  EngineFixture site;
  SmartRef<OfflineMailProcessor> processor;
  SMTPClassPolicy saved[kClassCount];
};

TEST_F(ScannerTest, ReloadFinishesAndQueuesEveryScanState) {
  const char letters[] = {'A', 'B', 'C', 'D', 'E', 'G', 'H'};
  std::vector<MessageId> ids;
  for (char letter : letters) ids.push_back(Store(Message("s", "a.zip", kEicar), 0, letter));
  ASSERT_EQ(0, processor->ReloadPending());
  EXPECT_EQ('A', CheckOf(ids[0]));
  EXPECT_EQ('D', CheckOf(ids[1]));  // taken for the queue
  EXPECT_EQ('E', CheckOf(ids[2]));
  EXPECT_EQ('D', CheckOf(ids[3]));  // back to 'B', then taken again
  EXPECT_EQ('E', CheckOf(ids[4]));
  EXPECT_EQ(0, CheckOf(ids[5]));  // the interrupted purge finished, without a scan
  EXPECT_FALSE(std::filesystem::exists(PathOf(ids[5])));
  EXPECT_EQ('A', CheckOf(ids[6]));  // released without a scan
  EXPECT_EQ(4u, processor->QueuedCount());
  EXPECT_TRUE(SpoolWith("Returned Mail").empty());  // a finished purge tells nobody again
}

TEST_F(ScannerTest, ChecksFollowTheClassAndTheHoldLetter) {
  ClassPolicies.Set(0, {0x8 | 0x40 | 0x100, kNoLimit, kNoLimit, kNoLimit});
  ClassPolicies.Set(1, {0x100, kNoLimit, kNoLimit, kNoLimit});
  ClassPolicies.Set(2, {0x4000019Bu, kNoLimit, kNoLimit, kNoLimit});
  ClassPolicies.Set(3, {0, kNoLimit, kNoLimit, kNoLimit});
  ASSERT_EQ(0, processor->StartService());
  struct Case {
    const char* what;
    std::string text;
    int classNumber;
    char mode;
    char outcome;          // 'A' released, 0 purged
    const char* notice;    // subject of the notice to the sender, or null
  } cases[] = {
      {"clean", Message("hi", "a.zip", "clean"), 2, 'B', 'A', nullptr},
      {"rule, held as B: no header rules", Message("FORBIDDEN", "a.zip", "clean"), 2, 'B', 'A', nullptr},
      {"rule, held as C", Message("FORBIDDEN", "a.zip", "clean"), 2, 'C', 0,
       "Returned Mail: Mail header contains forbidden phase"},
      {"rule, reloaded as E", Message("FORBIDDEN too", "a.zip", "clean"), 0, 'E', 0,
       "Returned Mail: Mail header contains forbidden phase"},
      {"rule, class without 0x8", Message("FORBIDDEN", "a.zip", "clean"), 1, 'C', 'A', nullptr},
      {"virus", Message("v1", "a.zip", kEicar), 2, 'B', 0, "Returned Mail: Mail may contain virus"},
      {"virus, class without 0x100", Message("v2", "a.zip", kEicar), 3, 'B', 'A', nullptr},
      {"virus, not an item letter", Message("v3", "a.zip", kEicar), 2, 'A', 'A', nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const MessageId id = Store(c.text, c.classNumber, c.mode == 'A' ? 'B' : c.mode);
    const size_t before = SpoolWith("Returned Mail").size();
    Run(id, c.mode);
    ASSERT_TRUE(Settled(id, c.mode == 'A' ? 'B' : c.mode));
    EXPECT_EQ(c.outcome, CheckOf(id));
    EXPECT_EQ(c.outcome == 0, !std::filesystem::exists(PathOf(id)));
    const std::vector<std::string> notices = SpoolWith("Returned Mail");
    EXPECT_EQ(before + (c.notice ? 1 : 0), notices.size());
    if (c.notice) {
      EXPECT_FALSE(SpoolWith(std::string("Subject: ") + c.notice).empty());
    }
  }
  // The virus notice holds the received time and the scanner's report.
  const std::vector<std::string> virus = SpoolWith("Mail may contain virus");
  ASSERT_EQ(1u, virus.size());
  EXPECT_NE(std::string::npos, virus[0].find("The original message had delivery problems."));
  EXPECT_NE(std::string::npos, virus[0].find("Files infected"));
  EXPECT_NE(std::string::npos, virus[0].find("Received at "));
}

// Parts nested deeper than the walk goes are neither removed nor scanned: the background scan does
// not let the message through, but refuses it (purged, its sender told) as it refuses one with more
// parts to scan than the bound; one at the limit is released.
TEST_F(ScannerTest, PartsDeeperThanTheWalkGoesAreNeverReleased) {
  ClassPolicies.Set(0, {0x40 | 0x100, kNoLimit, kNoLimit, kNoLimit});
  ClassPolicies.Set(1, {0x100, kNoLimit, kNoLimit, kNoLimit});
  ASSERT_EQ(0, processor->StartService());
  const struct {
    const char* what;
    std::string text;
    int classNumber;
    const char* notice;  // null: released
  } cases[] = {
      {"at the limit", Deep(kMaxMIMEDepth, "a.txt", "clean"), 0, nullptr},
      {"one level deeper", Deep(kMaxMIMEDepth + 1, "a.txt", "clean"), 0, "Returned Mail: Removing attahments failed"},
      {"deeper, scan only", Deep(kMaxMIMEDepth + 5, "a.txt", "clean"), 1, "Returned Mail: Mail may contain virus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const MessageId id = Store(c.text, c.classNumber, 'B');
    const size_t before = c.notice ? SpoolWith(std::string("Subject: ") + c.notice).size() : 0;
    Run(id, 'B');
    ASSERT_TRUE(Settled(id, 'B'));
    EXPECT_EQ(c.notice ? 0 : 'A', CheckOf(id));
    if (c.notice) {
      EXPECT_FALSE(std::filesystem::exists(PathOf(id)));
      EXPECT_EQ(before + 1, SpoolWith(std::string("Subject: ") + c.notice).size());
    }
  }
}

TEST_F(ScannerTest, RemovalShrinksTheFileAndTheRecordBeforeRelease) {
  ClassPolicies.Set(0, {0x40, kNoLimit, kNoLimit, kNoLimit});
  ASSERT_EQ(0, processor->StartService());
  const MessageId id = Store(Message("tools", "tool.exe", "MZ tool"), 0, 'B');
  const auto size = std::filesystem::file_size(PathOf(id));
  Run(id, 'B');
  ASSERT_TRUE(Settled(id, 'B'));
  EXPECT_EQ('A', CheckOf(id));
  const std::string after = FileText(PathOf(id));
  EXPECT_EQ(std::string::npos, after.find("tool.exe"));
  EXPECT_LT(after.size(), size);
  EXPECT_EQ(int32_t(after.size()), FileSizeOf(id));
}

TEST_F(ScannerTest, NoticesFollowTheMessageAndTheSystemFlags) {
  ClassPolicies.Set(2, {0x100, kNoLimit, kNoLimit, kNoLimit});
  ASSERT_EQ(0, processor->StartService());
  struct Case {
    const char* what;
    const char* sender;
    const char* host;
    bool wantsNotice;
    bool localOnly;  // SystemFlags bit 14
    bool notice;
  } cases[] = {
      {"local sender", "bob", "test.example", true, false, true},
      {"remote sender", "eve", "remote.test", true, false, true},
      {"remote sender, local notices only", "eve", "remote.test", true, true, false},
      {"local sender, local notices only", "bob", "test.example", true, true, true},
      {"no notice wanted (SYSFLAG bit 0)", "bob", "test.example", false, false, false},
      {"null sender", "", "", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    site.ChangeSettings([&](VirtualAgentParameters& p) {
      p.SystemFlags = c.localOnly ? (p.SystemFlags | 0x4000) : (p.SystemFlags & ~0x4000);
    });
    const MessageId id = Store(Message("v", "a.zip", kEicar), 2, 'B', c.sender, c.host, c.wantsNotice);
    const size_t before = SpoolWith("Mail may contain virus").size();
    Run(id, 'B');
    ASSERT_TRUE(Settled(id, 'B'));
    EXPECT_EQ(0, CheckOf(id));
    EXPECT_EQ(before + (c.notice ? 1 : 0), SpoolWith("Mail may contain virus").size());
  }
}

TEST_F(ScannerTest, ATemporaryFailureKeepsTheMessageHeldAndEndsWithThePostmaster) {
  ClassPolicies.Set(2, {0x100, kNoLimit, kNoLimit, kNoLimit});
  // The scanner crashes on every run; each run leaves a line in the log.
  ScopedTempDir logs;
  const std::string log = logs.file("runs");
  setenv("QV_FAKE_MODE", "crash", 1);
  setenv("QV_FAKE_LOG", log.c_str(), 1);
  auto runs = [&] {
    std::ifstream in(log);
    return size_t(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  };
  Clock::ScopedFixedTime frozen(1800000000);
  processor->SetRetryPolicy(3, 60000);
  ASSERT_EQ(0, processor->StartService());
  const MessageId id = Store(Message("v", "a.zip", kEicar), 2, 'B');
  Run(id, 'B');
  ClassPolicies.Set(3, {0, kNoLimit, kNoLimit, kNoLimit});  // the markers' class checks nothing
  for (size_t attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(SpinUntil([&] {
      return runs() == attempt && processor->QueuedCount() == 0 && processor->RunningWorkers() == 0 &&
             processor->DeferredCount() == (attempt < 3 ? 1u : 0u);
    }));
    EXPECT_EQ('B', CheckOf(id));  // still held, its file kept
    EXPECT_TRUE(std::filesystem::exists(PathOf(id)));
    EXPECT_EQ(attempt < 3 ? 0u : 1u, SpoolWith("Subject: Background scan failed").size());
    if (attempt == 3) break;
    // No try before the delay has passed: a message queued behind a wake 59 s on, and checked, has
    // had the processor look at its due tries, and the held message was not tried again.
    Clock::Advance(std::chrono::seconds(59));
    const MessageId marker = Store(Message("m" + std::to_string(attempt), "a.txt", "clean"), 3, 'B');
    Run(marker, 'B');
    ASSERT_TRUE(Settled(marker, 'B'));
    EXPECT_EQ(attempt, runs());
    EXPECT_EQ(1u, processor->DeferredCount());
    // Once it has passed, the wake brings the next try.
    Clock::Advance(std::chrono::seconds(2));
    processor->Wake();
  }
  EXPECT_TRUE(SpoolWith("Returned Mail").empty());
  unsetenv("QV_FAKE_MODE");
  unsetenv("QV_FAKE_LOG");
}

// A header rule that cannot be decided for a fetched message (its search runs into the expression
// engine's limit) keeps the message held for a later try: neither released unchecked nor refused.
TEST_F(ScannerTest, AHeaderRuleThatCannotBeDecidedKeepsTheMessageHeld) {
  ClassPolicies.Set(2, {0x8, kNoLimit, kNoLimit, kNoLimit});
  site->Content().HeaderRules().AddRule(3, u"(a*)*$");
  processor->SetRetryPolicy(3, 600000);
  ASSERT_EQ(0, processor->StartService());
  const MessageId id = Store(Message(std::string(30, 'a') + "b", "a.txt", "clean"), 2, 'C');
  Run(id, 'C');
  // The search gives up only after many steps: slow under a sanitizer.
  ASSERT_TRUE(SpinUntil(
      [&] {
        return processor->QueuedCount() == 0 && processor->RunningWorkers() == 0 && processor->DeferredCount() == 1;
      },
      std::chrono::minutes(5)));
  EXPECT_EQ('C', CheckOf(id));
  EXPECT_TRUE(std::filesystem::exists(PathOf(id)));
  EXPECT_TRUE(SpoolWith("Returned Mail").empty());
}

TEST_F(ScannerTest, EveryQueuedMessageIsChecked) {
  ClassPolicies.Set(2, {0x100, kNoLimit, kNoLimit, kNoLimit});
  ASSERT_EQ(0, processor->StartService());
  std::vector<MessageId> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back(Store(Message("m" + std::to_string(i), "a.zip", i % 4 ? "clean" : kEicar), 2, 'B'));
    Run(ids.back(), 'B');
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(SpinUntil([&] {
      const char c = CheckOf(ids[i]);
      return c == 'A' || c == 0;
    })) << i;
    EXPECT_EQ(i % 4 ? 'A' : 0, CheckOf(ids[i])) << i;
  }
  EXPECT_TRUE(processor->StopAndWait(5000));
  EXPECT_EQ(0u, processor->RunningWorkers());
}

}  // namespace
