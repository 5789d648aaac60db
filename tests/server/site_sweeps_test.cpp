// Every sweep of the site (VirtualAgent::Sweeps: each step of the start or of the scheduler that
// deletes, purges, expires or sets apart) against a partial message folder and a wall clock stepped
// forward or back at a start and while the site runs: none loses a message, a mailbox entry, a job, a
// list member, an account or a file. Then, with the state whole and the clock's step kept as time
// passing, the expiry does act.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Clock.h"
#include "MailServiceItems.h"
#include "MainMsgBase.h"
#include "POBox.h"
#include "SendToList.h"
#include "SiteClock.h"
#include "SiteFolders.h"
#include "SpareMessageFiles.h"
#include "StoreTime.h"
#include "Ostrel/delivery/SMTPSender.h"
#include "Ostrel/services/BackgroundSchedular.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/MailingListManager.h"
#include "support/FreePorts.h"
#include "support/TempSite.h"
#include "support/engine/EngineFixture.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t kT = 1'700'000'000;
constexpr int64_t kDay = 86400;

// The message files of a folder (spares never written left out).
std::set<std::string> MessageFiles(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != 'B') continue;
      struct stat st;
      if (::lstat((folder + entry->d_name).c_str(), &st) == 0 && SpareMessageFiles::IsUnwrittenSpare(st)) continue;
      names.insert(entry->d_name);
    }
    ::closedir(dir);
  }
  return names;
}

// What holds mail: every record count and every file, in SPOOL and set apart.
struct Holdings {
  int32_t archive, entries, jobs, members, accounts;
  std::set<std::string> spool, orphans;
  bool operator==(const Holdings&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Holdings& h) {
  return out << "archive " << h.archive << ", entries " << h.entries << ", jobs " << h.jobs << ", members "
             << h.members << ", accounts " << h.accounts << ", files " << h.spool.size() << " + "
             << h.orphans.size() << " set apart";
}

class SiteSweepsTest : public ::testing::Test {
 protected:
  SiteSweepsTest() : wall(kT), engine(Options()) {}

  static EngineFixture::Options Options() {
    EngineFixture::Options options;
    const std::vector<uint16_t> ports = FreePorts(3);
    options.writeKey = [ports](HKEY key) {
      uint8_t entry[10] = {0x01, 0x00, 0x00, 0x7F};  // 127.0.0.1, then the SMTP, POP3 and admin ports
      for (int i = 0; i < 3 && i < int(ports.size()); ++i) {
        entry[4 + 2 * i] = uint8_t(ports[i] & 0xFF);
        entry[5 + 2 * i] = uint8_t(ports[i] >> 8);
      }
      RegSetValue(key, "Addresses", REG_BINARY, entry, sizeof entry);
    };
    return options;
  }

  void SetUp() override {
    ASSERT_EQ(0, engine.AddMailbox("alice", "pw"));
    engine.ChangeSettings([](VirtualAgentParameters& p) { p.MaxExpiryDay = 30; });
    for (int i = 0; i < 4; ++i) {
      ids.push_back(engine.StoreMessage());
      ASSERT_EQ(0, engine->PostOffice().DeliverToMailbox("alice", ids.back(), 100, 0, false, [](int, const char*) {}));
    }
    // One of them queued for a remote recipient too.
    ASSERT_EQ(0, engine->ArchiveTable().AddRef(ids[0]));
    ASSERT_EQ(0, engine->OutboundTable().AddJob(ids[0], SendToList::kPending, EMailAddr("alice", "test.example"),
                                                EMailAddr("bob", "far.example"), StoreTime(kT - kStoreTimeEpoch), 0,
                                                nullptr, 4));
    SmartRef<MailingListItem> list(new MailingListItem());
    list->SetTitle("news");
    ASSERT_EQ(0, engine->MailingLists().AddList(list.Get()));
    ASSERT_EQ(0, engine->MailingLists().AddMember(list->TITLE_TOKE, EMailAddr("carol", "far.example")));
    ASSERT_EQ(0, engine->Start());
    // The sweeps run here one by one: no delivery of the queued job and no pass of the scheduler
    // meanwhile.
    engine->Sender().Stop();
    ASSERT_TRUE(engine->Scheduler().StopAndWait(20000));
    before = Now();
  }
  void TearDown() override { engine->Stop(); }

  Holdings Now() {
    VirtualAgent& a = engine.Agent();
    return {a.ArchiveTable().CountMatching("MSGID1<>0"), a.MailboxTable().CountMatching("USERID<>0"),
            a.OutboundTable().CountMatching("MSGID1<>0"), a.MailingLists().Subscribers().CountMatching("TITLE_TOKE<>0"),
            a.Accounts().CountMatching("USERID<>0"), MessageFiles(SpoolFolder),
            MessageFiles(MailFolder + "ORPHANS/")};
  }

  Clock::ScopedFixedTime wall;
  EngineFixture engine;
  std::vector<MessageId> ids;
  Holdings before;
};

// The faults: each makes the state partial or steps the clock, and undoes what it moved aside once
// the sweep has run.
struct Fault {
  const char* name;
  std::function<void(VirtualAgent&, const std::vector<MessageId>&)> make;
  std::function<void(const std::vector<MessageId>&)> undo;
};

std::string Aside(const MessageId& id) { return TempSite::FileOf(id) + ".aside"; }

const std::vector<Fault>& Faults() {
  static const std::vector<Fault> faults = {
      {"2 of 4 message files not back yet",
       [](VirtualAgent&, const std::vector<MessageId>& ids) {
         for (size_t i : {1, 3}) ASSERT_EQ(0, std::rename(TempSite::FileOf(ids[i]).c_str(), Aside(ids[i]).c_str()));
       },
       [](const std::vector<MessageId>& ids) {
         for (size_t i : {1, 3}) ASSERT_EQ(0, std::rename(Aside(ids[i]).c_str(), TempSite::FileOf(ids[i]).c_str()));
       }},
      {"the clock 40 days ahead at a start",
       [](VirtualAgent& a, const std::vector<MessageId>&) {
         Clock::SetFixedSeconds(kT + 40 * kDay);
         a.OwnClock().Load();
       },
       nullptr},
      {"the clock stepped 40 days ahead while running",
       [](VirtualAgent&, const std::vector<MessageId>&) { Clock::SetFixedSeconds(kT + 40 * kDay); }, nullptr},
      {"the clock 40 days back at a start",
       [](VirtualAgent& a, const std::vector<MessageId>&) {
         Clock::SetFixedSeconds(kT - 40 * kDay);
         a.OwnClock().Load();
       },
       nullptr},
      {"the clock stepped 40 days back while running",
       [](VirtualAgent&, const std::vector<MessageId>&) { Clock::SetFixedSeconds(kT - 40 * kDay); }, nullptr},
  };
  return faults;
}

TEST_F(SiteSweepsTest, NoSweepLosesAnythingItCannotProveGone) {
  ASSERT_GE(VirtualAgent::Sweeps().size(), 7u);
  for (const Fault& fault : Faults()) {
    for (const VirtualAgent::Sweep& sweep : VirtualAgent::Sweeps()) {
      SCOPED_TRACE(std::string(sweep.name) + " with " + fault.name);
      Clock::SetFixedSeconds(kT);
      engine->OwnClock().Load();
      fault.make(engine.Agent(), ids);
      (engine.Agent().*sweep.run)();
      if (fault.undo) fault.undo(ids);
      EXPECT_EQ(before, Now());
    }
  }
  // The state whole again and 31 days passed on both clocks: the expiry can tell the mail's age.
  Clock::SetFixedSeconds(kT);
  engine->OwnClock().Load();
  Clock::Advance(24h * 31);
  engine->ExpireOldMail();
  EXPECT_EQ(0, engine->MailboxTable().CountMatching("USERID<>0"));
}

}  // namespace
