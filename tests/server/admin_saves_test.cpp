// Administration changes and their saves: a change that cannot be saved (a full disk, through the
// file-write hook of ReplaceFile, which the registry store and the list files both write through) is
// refused and changes nothing, neither in the running site nor in the site that starts next; a
// change whose save succeeds is in force at once and after the next start. The state is read through
// an administration session, of the running site and of a site started anew from the same key and
// DB folder. Also: the new files of a save cut short by a killed process go at the next start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Brondel/client/ServerStub.h"
#include "DomainNameArchive.h"
#include "FileSync.h"
#include "InstallationKeys.h"
#include "Pause.h"
#include "SiteFolders.h"
#include "TextUtil.h"
#include "Ostrel/delivery/MailHeaderRules.h"
#include "Ostrel/server/SiteListFiles.h"
#include "Ostrel/server/SiteServer.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/ContentManager.h"
#include "Ostrel/shared/IPFilterList.h"
#include "Ostrel/shared/VirtualAgentParameters.h"
#include "platform/registry/Registry.h"
#include "support/TraceCapture.h"
#include "support/engine/AdminHarness.h"
#include "support/engine/EngineFixture.h"

namespace {

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Writes of files below any of the folders fail as on a full disk; others take place.
FileWriteHook DiskFullBelow(std::vector<std::string> folders) {
  return [folders](const std::string& path, int fd, const void* data, size_t size) -> ssize_t {
    for (const std::string& folder : folders)
      if (StartsWith(path, folder)) {
        errno = ENOSPC;
        return -1;
      }
    return ::write(fd, data, size);
  };
}

bool NamesTheFullDisk(const std::vector<std::string>& texts) {
  return std::any_of(texts.begin(), texts.end(),
                     [](const std::string& line) { return line.find(std::strerror(ENOSPC)) != std::string::npos; });
}

std::string RangesText(const IPFilterList& list) {
  std::string text = list.Exclude() ? "exclude" : "only";
  for (const IPRange& r : list.Ranges()) text += " " + std::to_string(r.first) + "+" + std::to_string(r.span);
  return text;
}

class AdminSavesTest : public ::testing::Test {
 protected:
  // The disks a test fills: the registry store's (below the installation root), the mail folder's.
  enum Disk { kRegistry = 1, kMailFolder = 2 };
  std::vector<std::string> Folders(int disks) const {
    std::vector<std::string> folders;
    if (disks & kRegistry) folders.push_back(m_engine.Root() + "/registry/");
    if (disks & kMailFolder) folders.push_back(m_engine.MailPath());
    return folders;
  }

  void SetUp() override {
    m_running = GlobalVirtualAgent;
    SiteKeyPath = "SOFTWARE\\Quorvex3\\" + m_engine.SiteName();
    AdminHarness::SetStoredPassword(m_password.c_str());
    {
      AutoWriteLock hold(m_engine->ClassifiedDomains());
      m_engine->ClassifiedDomains().Add("trusted.example", 1);
    }
    m_engine->Content().HeaderRules().AddRule(3, u"viagra");
    // What runs is what is stored, list files included.
    ASSERT_EQ(SaveSiteConfiguration(), 0);
    m_stub.SetLinkKey(m_harness.linkKey());
    ASSERT_EQ(m_stub.Connect(m_harness.address().c_str(), m_password.c_str()), 0);
  }
  void TearDown() override {
    m_stub.EndSession();
    m_stub.Close();
    GlobalVirtualAgent = m_running;
    SiteKeyPath.clear();
  }

  // Ends the session, waits until the listener's place is free again and logs in anew: 0, or the
  // client's failure (the server's status in LastStatus).
  int Reconnect(const char* password) {
    m_stub.EndSession();
    m_stub.Close();
    EXPECT_TRUE(m_harness.WaitForEndedSessions(++m_ended));
    return m_stub.Connect(m_harness.address().c_str(), password);
  }

  // Which of the two passwords opens a session now ("[a]", "[b]", "[a][b]" or ""); ends logged in
  // with one that does.
  std::string WhichPasswordLogsIn(const std::string& other) {
    std::string text;
    for (const std::string& password : {other, m_password}) {
      if (Reconnect(password.c_str()) == 0) text += "[" + password + "]";
    }
    if (text.find("[" + m_password + "]") == std::string::npos) {
      EXPECT_EQ(Reconnect(other.c_str()), 0);
    }
    return text;
  }

  // The site as the session sees it now: the settings, the IP lists, the classified domains, the
  // header rules.
  std::string SiteState() {
    std::string text;
    SmartRef<VirtualAgentParameters> settings(new VirtualAgentParameters());
    EXPECT_EQ(m_stub.GetServerSettings(*settings.Get()), 0);
    text += "MaxMailSize=" + std::to_string(settings->MaxMailSize) + ";";
    IPFilterList lists[4];
    EXPECT_EQ(m_stub.GetIPFilterLists(lists[0], lists[1], lists[2], lists[3]), 0);
    for (const IPFilterList& list : lists) text += RangesText(list) + ";";
    DomainNameArchive domains;
    EXPECT_EQ(m_stub.GetClassifiedDomains(domains), 0);
    domains.ForEach(
        [](const char* name, uint32_t value, void* out) {
          *static_cast<std::string*>(out) += std::string(name) + "=" + std::to_string(value) + ",";
          return 1;
        },
        &text);
    std::vector<AdminHeaderRule> rules;
    EXPECT_EQ(m_stub.GetHeaderRules(rules), 0);
    for (const AdminHeaderRule& rule : rules)
      text += ";" + std::to_string(rule.field) + ":" + std::string(rule.pattern.begin(), rule.pattern.end());
    return text;
  }

  // Starts the site anew from its key and DB folder (a second server object, as the next start
  // makes it) and logs in to it; the running site's object comes back with RestoreSite.
  void RestartSite(const std::string& password) {
    SmartRef<VirtualAgent> next(new VirtualAgent());
    next->SetSiteName(m_engine.SiteName());
    ASSERT_EQ(next->LoadSettings(m_engine.SiteKey()), 0);
    GlobalVirtualAgent = next;
    ASSERT_EQ(Reconnect(password.c_str()), 0);
  }
  void RestoreSite(const std::string& password) {
    GlobalVirtualAgent = m_running;
    ASSERT_EQ(Reconnect(password.c_str()), 0);
  }

  EngineFixture m_engine;
  SmartRef<VirtualAgent> m_running;  // the running site's server object
  ScopedPauseHook m_noPauses{[](uint32_t) { return true; }};
  AdminHarness m_harness;
  ServerStub m_stub;
  std::string m_password = "adminpw";
  int m_ended = 0;
};

// Every settings save of the administration link, with the registry's disk full, the mail folder's
// disk full, or both: a change refused changes nothing live or at the next start, and the trace
// names the full disk; a change whose own save has room is in force at once and after the start.
TEST_F(AdminSavesTest, AChangeIsInForceExactlyWhenItWasSaved) {
  struct Command {
    const char* name;
    int savesOn;  // the disk its save writes to
    std::function<int(int step)> send;  // sends a change that differs at every step; the status
  };
  const std::vector<Command> commands = {
      {"settings-set", kRegistry,
       [&](int step) {
         SmartRef<VirtualAgentParameters> settings(new VirtualAgentParameters());
         EXPECT_EQ(m_stub.GetServerSettings(*settings.Get()), 0);
         settings->MaxMailSize = 3000000 + step;
         EXPECT_EQ(m_stub.SetServerSettings(*settings.Get()), 0);
         return int(m_stub.LastStatus());
       }},
      {"iplists-set", kRegistry,
       [&](int step) {
         IPFilterList lists[4];
         EXPECT_EQ(m_stub.GetIPFilterLists(lists[0], lists[1], lists[2], lists[3]), 0);
         IPRange range;
         range.Set(0xC6336400u + uint32_t(step), 0xC6336400u + uint32_t(step));  // 198.51.100.<step>
         lists[2].Add(range);
         EXPECT_EQ(m_stub.SetIPFilterLists(lists[0], lists[1], lists[2], lists[3]), 0);
         return int(m_stub.LastStatus());
       }},
      {"domains-set", kMailFolder,
       [&](int step) {
         DomainNameArchive domains;
         EXPECT_EQ(m_stub.GetClassifiedDomains(domains), 0);
         domains.Add(("relay" + std::to_string(step) + ".example").c_str(), 1);
         EXPECT_EQ(m_stub.SetClassifiedDomains(domains), 0);
         return int(m_stub.LastStatus());
       }},
      {"rules-set", kMailFolder,
       [&](int step) {
         std::vector<AdminHeaderRule> rules;
         EXPECT_EQ(m_stub.GetHeaderRules(rules), 0);
         const std::string word = "spam" + std::to_string(step);
         rules.push_back({3, std::u16string(word.begin(), word.end())});
         EXPECT_EQ(m_stub.SetHeaderRules(rules), 0);
         return int(m_stub.LastStatus());
       }},
  };
  int step = 0;
  for (const int full : {int(kRegistry), int(kMailFolder), kRegistry | kMailFolder}) {
    for (const Command& command : commands) {
      const std::string what = std::string(command.name) + " with the " +
                               (full == kRegistry ? "registry's" : full == kMailFolder ? "mail folder's" : "whole") +
                               " disk full";
      SCOPED_TRACE(what);
      const bool refused = (command.savesOn & full) != 0;
      const std::string before = SiteState();
      int status = -1;
      {
        TraceCapture trace;
        ScopedFileWriteHook disk(DiskFullBelow(Folders(full)));
        status = command.send(++step);
        EXPECT_EQ(NamesTheFullDisk(trace.Texts()), refused) << "the trace says why a change was refused";
      }
      EXPECT_EQ(status, refused ? 1 : 0);
      const std::string live = SiteState();
      if (refused) {
        EXPECT_EQ(live, before) << "a refused change is not in force";
      } else {
        EXPECT_NE(live, before) << "a saved change is in force";
      }
      RestartSite(m_password);
      EXPECT_EQ(SiteState(), live) << "the next start runs what ran before it";
      RestoreSite(m_password);
    }
  }
}

// The administration password, saved in the registry store: with that disk full the change is
// refused and the old password stays the one that opens a session, now and after the next start;
// with only the mail folder's disk full (or none) the new one does, now and after the start.
TEST_F(AdminSavesTest, APasswordChangeCountsOnlyOnceSaved) {
  const struct {
    int full;
    bool refused;
  } cases[] = {{kRegistry, true}, {kMailFolder, false}, {kRegistry, true}, {0, false}};
  int step = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("full disks " + std::to_string(c.full));
    std::string fresh = "newpw" + std::to_string(++step);
    {
      TraceCapture trace;
      ScopedFileWriteHook disk(DiskFullBelow(Folders(c.full)));
      EXPECT_EQ(m_stub.ChangeAdminPassword(fresh.c_str(), m_password.c_str()), c.refused ? 1 : 0);
      EXPECT_EQ(NamesTheFullDisk(trace.Texts()), c.refused);
    }
    if (!c.refused) std::swap(m_password, fresh);
    // fresh is now the password that must not open a session.
    EXPECT_EQ(WhichPasswordLogsIn(fresh), "[" + m_password + "]");
    RestartSite(m_password);
    EXPECT_EQ(WhichPasswordLogsIn(fresh), "[" + m_password + "]") << "after the start";
    RestoreSite(m_password);
  }
}

// Every value of the open key with its type and bytes.
std::vector<std::string> StoredValues(HKEY key) {
  std::vector<std::string> values;
  std::string name;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  for (uint32_t i = 0; RegEnumValue(key, i, name, &type, &data) == REG_OK; ++i)
    values.push_back(name + ":" + std::to_string(type) + ":" + std::string(data.begin(), data.end()));
  return values;
}

// A save that cannot read the installation's key file (moved away, or something else in its place)
// cannot encipher the secrets: the settings change and the password change are refused (status 1),
// nothing of the site key is written, and the site runs, and starts next, as before: its secrets
// and its administration password as they were.
TEST_F(AdminSavesTest, ASaveThatCannotReadTheKeyFileIsRefusedAndChangesNothing) {
  const std::string keyFile = InstallationKeyFilePath(), aside = keyFile + ".aside";
  const struct {
    const char* how;
    bool folder;  // a folder takes the file's place
  } losses[] = {{"key file moved away", false}, {"a folder in the key file's place", true}};
  auto state = [&] {
    SmartRef<VirtualAgentParameters> settings(new VirtualAgentParameters());
    EXPECT_EQ(m_stub.GetServerSettings(*settings.Get()), 0);
    return SiteState() + "Dialup=" + (settings->DialupPassword ? settings->DialupPassword : "(none)");
  };
  for (const auto& loss : losses) {
    SCOPED_TRACE(loss.how);
    const struct {
      const char* name;
      std::function<int()> send;  // the status
    } commands[] = {
        {"settings-set",
         [&] {
           SmartRef<VirtualAgentParameters> settings(new VirtualAgentParameters());
           EXPECT_EQ(m_stub.GetServerSettings(*settings.Get()), 0);
           settings->MaxMailSize = 4000000;
           ReplaceWithDup(&settings->DialupPassword, "rotated after a leak");
           EXPECT_EQ(m_stub.SetServerSettings(*settings.Get()), 0);
           return int(m_stub.LastStatus());
         }},
        {"admin-password", [&] { return m_stub.ChangeAdminPassword("rotated", m_password.c_str()); }},
    };
    for (const auto& command : commands) {
      SCOPED_TRACE(command.name);
      const std::string before = state();
      const std::vector<std::string> stored = StoredValues(m_engine.SiteKey());
      ASSERT_EQ(::rename(keyFile.c_str(), aside.c_str()), 0);
      if (loss.folder) {
        ASSERT_EQ(::mkdir(keyFile.c_str(), 0700), 0);
      }
      int status = -1;
      {
        TraceCapture trace;
        status = command.send();
        const std::vector<std::string> lines = trace.Texts();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                    return line.find(", so the enciphered settings cannot be written; nothing was saved") !=
                           std::string::npos;
                  }), 1)
            << "the trace says why";
      }
      if (loss.folder) {
        ASSERT_EQ(::rmdir(keyFile.c_str()), 0);
      }
      ASSERT_EQ(::rename(aside.c_str(), keyFile.c_str()), 0);
      EXPECT_EQ(status, 1);
      EXPECT_EQ(StoredValues(m_engine.SiteKey()), stored) << "nothing of the site key is written";
      EXPECT_EQ(state(), before) << "the change is not in force";
      EXPECT_EQ(WhichPasswordLogsIn("rotated"), "[" + m_password + "]");
      RestartSite(m_password);
      EXPECT_EQ(state(), before) << "the next start runs what ran before";
      EXPECT_EQ(WhichPasswordLogsIn("rotated"), "[" + m_password + "]") << "after the start";
      RestoreSite(m_password);
    }
  }
}

// The first login from this machine sets the password only when it can be saved.
TEST_F(AdminSavesTest, AFirstPasswordThatCannotBeSavedIsNotSet) {
  AdminHarness::SetStoredPassword(nullptr);
  ASSERT_EQ(SaveSiteConfiguration(), 0);
  {
    ScopedFileWriteHook disk(DiskFullBelow(Folders(kRegistry)));
    ASSERT_EQ(Reconnect("first"), 0);
  }
  EXPECT_TRUE(AdminHarness::StoredPasswordIs(nullptr));
  ASSERT_EQ(Reconnect("second"), 0);
  EXPECT_TRUE(AdminHarness::StoredPasswordIs("second"));
  m_password = "second";
  RestartSite(m_password);
  EXPECT_TRUE(AdminHarness::StoredPasswordIs("second"));
  RestoreSite(m_password);
}

// A save killed while it writes leaves its new file beside the list file; the next start removes
// it, and only files of that exact form: nothing else of the DB folder.
TEST(ListFileLeftovers, TheNextStartRemovesWhatAKilledSaveLeft) {
  EngineFixture engine;
  ASSERT_EQ(engine->SaveSettings(engine.SiteKey()), 0);
  const std::string rules = DBFolder + SiteListFiles::kHeaderRulesFile;
  const std::string domains = DBFolder + SiteListFiles::kClassifiedDomainsFile;
  engine->Content().HeaderRules().AddRule(3, u"kept");
  ASSERT_EQ(engine->SaveHeaderRules(), 0);

  // A child process that is killed in the middle of writing the rules file.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SetFileWriteHook([](const std::string&, int fd, const void* data, size_t size) -> ssize_t {
      if (::write(fd, data, size / 2) >= 0) ::kill(::getpid(), SIGKILL);
      return -1;
    });
    engine->Content().HeaderRules().AddRule(3, u"never saved");
    engine->SaveHeaderRules();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  std::string killed;
  for (const auto& entry : std::filesystem::directory_iterator(DBFolder)) {
    const std::string name = entry.path().filename();
    if (StartsWith(name, std::string(SiteListFiles::kHeaderRulesFile) + ".new" + std::to_string(child) + "-"))
      killed = name;
  }
  ASSERT_FALSE(killed.empty()) << "the killed save left its new file";

  const std::string rulesFile = SiteListFiles::kHeaderRulesFile;
  const std::string domainsFile = SiteListFiles::kClassifiedDomainsFile;
  struct {
    std::string name;  // in the DB folder
    bool removed;
  } files[] = {
      {killed, true},
      {rulesFile + ".new4194305-17", true},
      {domainsFile + ".new99-1", true},
      // this process may be writing a new file of its own
      {rulesFile + ".new" + std::to_string(::getpid()) + "-1", false},
      {rulesFile + ".new12-", false},
      {rulesFile + ".new-3", false},
      {rulesFile + ".newx1-3", false},
      {rulesFile + ".new1-3.bak", false},
      {rulesFile + ".tmp", false},
      {"x" + rulesFile + ".new1-3", false},
      {"Other.list.new1-3", false},
  };
  for (const auto& f : files) {
    if (f.name == killed) continue;
    FILE* out = std::fopen((DBFolder + f.name).c_str(), "w");
    ASSERT_NE(out, nullptr) << f.name;
    std::fclose(out);
  }
  // A folder of that form is not a file a save left.
  const std::string folder = domainsFile + ".new5-5";
  ASSERT_EQ(::mkdir((DBFolder + folder).c_str(), 0700), 0);

  TraceCapture trace;
  VirtualAgent next;
  ASSERT_EQ(next.LoadSettings(engine.SiteKey()), 0);
  struct stat st {};
  for (const auto& f : files) EXPECT_EQ(::stat((DBFolder + f.name).c_str(), &st) != 0, f.removed) << f.name;
  EXPECT_EQ(::stat((DBFolder + folder).c_str(), &st), 0);
  EXPECT_EQ(next.Content().HeaderRules().Rules(), (std::vector<HeaderRule>{{3, u"kept"}}));
  EXPECT_EQ(1, trace.Count("Removed 2 unfinished new files of " + rules + ", left by a save that was cut short"));
  EXPECT_EQ(1, trace.Count("Removed 1 unfinished new file of " + domains + ", left by a save that was cut short"));
}

}  // namespace
