// Site start, configuration and stop inside the test process: site names, the mail folder rules,
// registry write failures reported, a failed or stopped site leaving no thread behind, and the
// mailbox members of IServerSite on a site whose tables are open (pauses skipped).
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "DatabaseContext.h"
#include "GenericDatabase.h"
#include "InstallationKeys.h"
#include "MailingListTables.h"
#include "POBox.h"
#include "Pause.h"
#include "SiteFolders.h"
#include "StoredCipher.h"
#include "SystemInfo.h"
#include "ThreadObject.h"
#include "TraceLog.h"
#include "UserBase.h"
#include "Ostrel/server/ServerSite.h"
#include "Ostrel/server/SiteServer.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/MailingListManager.h"
#include "platform/com/EngineComIdentity.h"
#include "platform/com/ServerSiteProxy.h"
#include "platform/registry/Registry.h"
#include "platform/xbase/XbaseEngine.h"
#include "support/TempRoot.h"
#include "support/TraceCapture.h"

namespace {

// Counts this process's threads as the entries of /proc/self/task, skipping the "." and ".."
// entries by their leading dot. If the folder cannot be opened it returns 0, so a before-and-after
// comparison would then pass trivially.
int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// True only when stat succeeds and the path is a directory. A missing path and a plain file both
// give false, which the "nothing is made" checks rely on.
bool IsFolder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ReadText(HKEY key, const char* name) {
  auto text = SystemInfo::RegReadText(key, name);
  return text ? *text : std::string("<none>");
}

// The 241/242 pair marks the length boundary. Path pieces, separators, control bytes and non-ASCII
// bytes are refused, and a null pointer is refused as well as an empty name.
TEST(SiteName, OnlyPlainKeyNamesAreTaken) {
  struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"vhDefault", true},
      {"vh Demo-2_x.y", true},
      {std::string(241, 'v'), true},
      {std::string(242, 'v'), false},  // "SOFTWARE\Quorvex3\" and the name exceed 259
      {"", false},
      {".", false},
      {"..", false},
      {"../etc", false},
      {"a/b", false},
      {"a\\b", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"caf\xc3\xa9", false},
  };
  // The case's name is streamed with each failure so the failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(IsValidSiteName(c.name.c_str()), c.valid) << c.name;
  EXPECT_FALSE(IsValidSiteName(nullptr));
}

// A site key in a fresh installation root and a server object for it (no thread started).
class SiteTest : public ::testing::Test {
 protected:
  // The runtime folder is made and named in QUORVEX_RUNTIME before the installation keys are
  // loaded and the stored cipher is initialised with them. The ASSERT ends the test if the keys
  // cannot be loaded.
  void SetUp() override {
    std::string run = root_ / "run";
    ::mkdir(run.c_str(), 0700);
    ::setenv("QUORVEX_RUNTIME", run.c_str(), 1);
    InstallationKeys keys;
    ASSERT_EQ(LoadInstallationKeys(keys), 0);
    StoredCipher::Init(keys.storedKeys);
    StartTraceLog();  // the process's writer, started by the first site start
  }
  // Undoes every global a test may have set (running site, agent, database context, site state,
  // pauses and the environment variable), so the next test starts from a clean process.
  void TearDown() override {
    if (SiteRunning()) StopSiteServer();
    GlobalVirtualAgent.Reset();
    ReleaseDatabaseContext();
    ResetSiteStateForTest();
    ResetPauses();
    ::unsetenv("QUORVEX_RUNTIME");
  }

  // Creates or opens HKLM\<kSoftwareKey>\<name> and writes DomainName with sizeof, which counts
  // the terminating NUL. The caller owns the returned key and closes it, either with RegCloseKey
  // or through a RegKeyHolder. MemberTest relies on "site.test" being the site's own domain.
  HKEY CreateSiteKey(const std::string& name) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, (std::string(kSoftwareKey) + "\\" + name).c_str(), &key), 0);
    const char domain[] = "site.test";
    RegSetValue(key, "DomainName", REG_SZ, domain, sizeof domain);
    return key;
  }
  // The stored size is the path length plus one, for the terminating NUL. The holder owns the key
  // for the length of this call.
  void SetMailPath(const std::string& site, const std::string& path) {
    RegKeyHolder key(CreateSiteKey(site));
    RegSetValue(key.get(), "MailPath", REG_SZ, path.c_str(), static_cast<uint32_t>(path.size() + 1));
  }
  // What RunSite does before the start sequence, and the server object of its first step.
  void PrepareSite(const std::string& name) {
    // Sets the site globals and a fresh agent named after the site, the state
    // LoadSiteConfiguration reads. Calling it again replaces the previous agent.
    SiteName = name;
    SiteKeyPath = std::string(kSoftwareKey) + "\\" + name;
    GlobalVirtualAgent = SmartRef<VirtualAgent>(new VirtualAgent());
    GlobalVirtualAgent->SetSiteName(name);
  }
  // Returns "<no key>" when the site key cannot be opened. It reads MAILPATH while SetMailPath
  // writes MailPath, and the tests expect the two names to find the same value.
  std::string StoredMailPath(const std::string& site) {
    RegKeyHolder key;
    if (RegOpenKey(HKEY_LOCAL_MACHINE, (std::string(kSoftwareKey) + "\\" + site).c_str(), key.out()) != 0)
      return "<no key>";
    return ReadText(key.get(), "MAILPATH");
  }

  // A fresh installation root per test, and the folder that relative and default mail paths are
  // checked against.
  TempRoot root_;
  // Answers every pause request with true, so site code that pauses goes on without waiting.
  ScopedPauseHook noPauses_{[](uint32_t) { return true; }};
};

// With no MailPath, the mail folder is <root>/<site>/ and is written back as MAILPATH. Its LOG,
// SPOOL, DB and PREPROC subfolders are made, and ExecFolder keeps "./" because no EXECPATH is
// stored.
TEST_F(SiteTest, WithoutMailPathTheSiteLivesBelowTheInstallationRoot) {
  RegCloseKey(CreateSiteKey("vhDefault"));
  PrepareSite("vhDefault");
  ASSERT_EQ(LoadSiteConfiguration(), 0);
  const std::string expected = root_.path() + "/vhDefault/";
  EXPECT_EQ(MailFolder, expected);
  EXPECT_EQ(StoredMailPath("vhDefault"), expected);
  for (const char* folder : {"LOG", "SPOOL", "DB", "PREPROC"})
    EXPECT_TRUE(IsFolder(expected + folder)) << folder;
  EXPECT_EQ(LogFolder, expected + "LOG/");
  EXPECT_EQ(ExecFolder, "./");
}

// The test changes into the root so that the relative "mail" resolves below it. The original
// working folder is restored at the end.
TEST_F(SiteTest, MailPathRules) {
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(root_.path().c_str()), 0);
  struct {
    std::string stored;
    std::string folder;  // empty: the start fails
  } cases[] = {
      {"mail", root_.path() + "/mail/"},                 // relative: below the current folder
      {root_.path() + "/abs", root_.path() + "/abs/"},   // absolute, trailing '/' added
      {root_.path() + "\\win\\", root_.path() + "/win/"},  // Windows separators
      {"/" + std::string(252, 'm'), ""},                 // PREPROC/ would pass the path limit
  };
  // All cases reuse one site key: each overwrites MailPath, prepares the site again and drops the
  // agent afterwards.
  for (const auto& c : cases) {
    SetMailPath("vhPaths", c.stored);
    PrepareSite("vhPaths");
    int rc = LoadSiteConfiguration();
    if (c.folder.empty()) {
      EXPECT_EQ(rc, -1) << c.stored;
    } else {
      EXPECT_EQ(rc, 0) << c.stored;
      EXPECT_EQ(MailFolder, c.folder);
      EXPECT_TRUE(IsFolder(c.folder + "PREPROC"));
      EXPECT_EQ(StoredMailPath("vhPaths"), c.stored) << "a stored MailPath is kept as written";
    }
    GlobalVirtualAgent.Reset();
  }
  ASSERT_EQ(::chdir(cwd), 0);
}

// The program folder (where the pre-processing library is loaded from) is taken from EXECPATH only as
// text: a value of another type refuses the start, which makes nothing, rather than loading from the
// current folder.
TEST_F(SiteTest, ExecPathRules) {
  // Each row gives the value to store (or none), the expected ExecFolder, and the reason text the
  // refusal must carry.
  const struct {
    const char* what;
    std::function<int(HKEY)> store;  // nullptr: no value
    std::string folder;               // empty: the start fails, naming the value and why
    const char* why;
  } cases[] = {
      {"missing", nullptr, "./", nullptr},
      {"text", [](HKEY k) { return SystemInfo::RegWriteString(k, "EXECPATH", "/opt/quorvex"); }, "/opt/quorvex/",
       nullptr},
      {"bytes", [](HKEY k) { return SystemInfo::RegWriteBinary(k, "EXECPATH", "/opt/q", 6); }, "",
       "is stored as REG_BINARY, not as REG_SZ"},
      {"number", [](HKEY k) { return SystemInfo::RegWriteDword(k, "EXECPATH", 1); }, "", "is stored as REG_DWORD, not as REG_SZ"},
  };
  // Each case gets its own mail folder name, so the "nothing is made" check sees only this case's
  // folder.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string mail = root_.path() + "/exec-" + c.what + "/";
    SetMailPath("vhExec", mail);
    {
      RegKeyHolder key(CreateSiteKey("vhExec"));
      // EXECPATH is deleted first so that the previous case's value never carries over; a case
      // with no writer stays without the value.
      RegDeleteValue(key.get(), "EXECPATH");
      if (c.store) {
        ASSERT_EQ(c.store(key.get()), 0);
      }
    }
    PrepareSite("vhExec");
    // A marker value that the refusing cases must leave untouched.
    ExecFolder = "/as/before/";
    // Captures trace lines written during the load; the refusal must appear exactly once with this
    // exact wording.
    TraceCapture trace;
    const int rc = LoadSiteConfiguration();
    if (c.folder.empty()) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(ExecFolder, "/as/before/");
      EXPECT_FALSE(IsFolder(mail)) << "nothing is made";
      EXPECT_EQ(1, trace.Count("Site value EXECPATH of " + std::string(kSoftwareKey) + "\\vhExec " + c.why +
                               ": the program folder, where the site loads its pre-processing library from, is not "
                               "known, so the site does not start (store the value again as text)"));
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(ExecFolder, c.folder);
    }
    // The same reset as TearDown, so the next case loads a site from scratch.
    GlobalVirtualAgent.Reset();
    ReleaseDatabaseContext();
    ResetSiteStateForTest();
  }
  // Restores the default that the other tests expect.
  ExecFolder = "./";
}

// A value that guards the site, stored but not readable as its type and form, refuses the start and
// names itself, where its setting's default would have opened the site (another domain, relaying or
// POP3 logins for peers the lists kept out, a password anyone on the machine could set, a new site in
// the current folder); nothing of the site is made. The same values in their own form start it.
TEST_F(SiteTest, ASecurityValueOfTheWrongFormRefusesTheStart) {
  // The writer factories capture the name and value by copy, so each returned writer stays usable
  // after the factory returns; the byte writer keeps its own vector.
  auto text = [](const char* name, const char* value) {
    return [=](HKEY k) { return SystemInfo::RegWriteString(k, name, value); };
  };
  auto bytes = [](const char* name, std::vector<uint8_t> value) {
    return [=](HKEY k) { return SystemInfo::RegWriteBinary(k, name, value.data(), uint32_t(value.size())); };
  };
  auto number = [](const char* name, uint32_t value) {
    return [=](HKEY k) { return SystemInfo::RegWriteDword(k, name, value); };
  };
  // 2 + 2 * 5 = 12 bytes: the leading 5, 0, then ten zero bytes.
  std::vector<uint8_t> fiveValues = {5, 0};
  fiveValues.resize(2 + 2 * 5, 0);
  const struct {
    const char* what;
    const char* name;  // the value the refusal names; null: the start goes on
    std::function<int(HKEY)> store;
  } cases[] = {
      {"domain as a number", "DomainName", number("DomainName", 5)},
      {"empty domain", "DomainName", text("DomainName", "")},
      {"empty password", "BrondelAdminPassword", bytes("BrondelAdminPassword", {})},
      {"policies as text", "TrustDomains", text("TrustDomains", "0")},
      {"five policy values", "TrustDomains", bytes("TrustDomains", fiveValues)},
      {"POP3 list of 9 bytes", "POP3Filter", bytes("POP3Filter", std::vector<uint8_t>(9, 1))},
      {"POP3 exclude flag as text", "POP3FilterExclude", text("POP3FilterExclude", "0")},
      {"intranet list as text", "ClassAFilter", text("ClassAFilter", "10.0.0.0")},
      {"intranet exclude flag as text", "ClassAFilterExclude", text("ClassAFilterExclude", "0")},
      {"trusted exclude flag as bytes", "ClassBFilterExclude", bytes("ClassBFilterExclude", {0, 0, 0, 0})},
      {"restricted list of 12 bytes", "ClassDFilter", bytes("ClassDFilter", std::vector<uint8_t>(12, 0))},
      {"empty mail folder", "MAILPATH", text("MAILPATH", "")},
      {"whole values", nullptr,
       [&](HKEY k) {
         // The results are joined with | rather than ||, so all three writes always run, and the
         // lambda returns 0 only if each write returned 0.
         return bytes("POP3Filter", std::vector<uint8_t>(16, 1))(k) | number("POP3FilterExclude", 0)(k) |
                bytes("TrustDomains", {0, 0})(k);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case uses its own site name (vhGuard1, vhGuard2, ...), so no value from an earlier case
    // sits on the key.
    const std::string site = "vhGuard" + std::to_string(++n);
    const std::string mail = root_.path() + "/" + site + "/";
    SetMailPath(site, mail);
    {
      RegKeyHolder key(CreateSiteKey(site));
      ASSERT_EQ(c.store(key.get()), 0);
    }
    PrepareSite(site);
    TraceCapture trace;
    const int rc = LoadSiteConfiguration();
    // Only the "whole values" row has no name; it must load successfully.
    if (!c.name) {
      EXPECT_EQ(rc, 0);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_FALSE(IsFolder(mail)) << "nothing is made";
      const std::string named = std::string("Site value ") + c.name + " of ";
      const std::string key = std::string(kSoftwareKey) + "\\" + site + " ";
      int refusals = 0;
      // A line counts when it begins with "Site value <name> of ", contains the key path followed
      // by a space, and says "does not start". The trailing space keeps vhGuard1 from matching
      // inside vhGuard10 once there are 13 cases.
      for (const std::string& line : trace.Texts())
        refusals += line.rfind(named, 0) == 0 && line.find(key) != std::string::npos &&
                    line.find("does not start") != std::string::npos;
      // On failure, every captured line is printed next to the expected prefix and key.
      EXPECT_EQ(1, refusals) << named << key << "\n" << ::testing::PrintToString(trace.Texts());
    }
    GlobalVirtualAgent.Reset();
    ReleaseDatabaseContext();
    ResetSiteStateForTest();
  }
}

// With no site key the load fails, and no folder for the site appears under the root.
TEST_F(SiteTest, MissingSiteKeyFailsWithoutMakingAnything) {
  PrepareSite("vhMissing");
  EXPECT_EQ(LoadSiteConfiguration(), -1);
  EXPECT_FALSE(IsFolder(root_ / "vhMissing"));
}

// Saves succeed on an intact store first, which shows that the later failures come from the
// damaged folders.
TEST_F(SiteTest, RegistryWriteFailuresAreReported) {
  RegCloseKey(CreateSiteKey("vhSave"));
  PrepareSite("vhSave");
  ASSERT_EQ(LoadSiteConfiguration(), 0);
  EXPECT_EQ(SaveSiteConfiguration(), 0);
  EXPECT_EQ(WriteRegistryVersion(), 0);
  // The store's folder of the site key replaced by a plain file: nothing can be written there.
  const std::string keyFolder = root_.path() + "/registry/HKLM/software/quorvex3/vhsave";
  ASSERT_TRUE(IsFolder(keyFolder));
  // A plain file of the same name now stands where the key folder was.
  RemoveFolderTree(keyFolder);
  FILE* f = std::fopen(keyFolder.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_NE(SaveSiteConfiguration(), 0);
  // The same replacement one level up, under which the registry version is written.
  const std::string rootFolder = root_.path() + "/registry/HKLM/software/quorvex3";
  RemoveFolderTree(rootFolder);
  f = std::fopen(rootFolder.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_NE(WriteRegistryVersion(), 0);
}

// A start that fails on a missing key still raises both stop flags and counts as created, but not
// as running. The thread count must equal the count taken before the start.
TEST_F(SiteTest, FailedStartRaisesTheStopFlagsAndLeavesNoThread) {
  const int before = ThreadCount();
  EXPECT_EQ(RunSite("vhMissing"), -1);
  EXPECT_TRUE(ServerStopping.load());
  EXPECT_TRUE(ServerHalted.load());
  EXPECT_TRUE(SiteCreated());
  EXPECT_FALSE(SiteRunning());
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_EQ(RunSite("vhMissing"), -1) << "one site start per process";
}

// An invalid name is refused before anything is set up: no site is created, the halt flag stays
// down and there is no agent.
TEST_F(SiteTest, RefusedNameStartsNothing) {
  EXPECT_EQ(RunSite("../x"), -1);
  EXPECT_FALSE(SiteCreated());
  EXPECT_FALSE(ServerHalted.load());
  EXPECT_FALSE(SiteAgent());
}

// A site that has made its tables starts only on a database that holds its account and mailbox
// tables; a site without the mark makes its database.
TEST_F(SiteTest, ADatabaseWithoutTheSiteTablesRefusesTheStart) {
  // The table folder is set before the database file name is derived, and every case uses that one
  // file.
  const std::string folder = root_.path() + "/db/";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  GenericDatabase::SetTableFolder(folder.c_str());
  const std::string file = XbaseEngine::DatabaseFileFor(folder + "M_ACCOUNTS");
  // sqlite3_open creates the file when it is absent; one statement is then run on it and the file
  // closed.
  auto sqliteFile = [&file](const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
  };
  // Overwrites the file with raw bytes; an empty string leaves a zero-length file.
  auto bytesFile = [&file](const std::string& bytes) {
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  };
  // Opening a POBox makes the site's tables in the file; the database context is then released
  // again.
  auto siteTables = [] {
    POBox box;  // the tables the account tool makes for a new site
    ASSERT_EQ(box.Open(), 0);
    ReleaseDatabaseContext();
  };
  struct {
    const char* what;
    bool marked;
    std::function<void()> make;
    std::string reason;  // empty: the start may go on
  } cases[] = {
      {"new site, no file", false, [] {}, ""},
      {"new site, other tables", false, [&] { sqliteFile("CREATE TABLE Other (x)"); }, ""},
      {"missing", true, [] {}, "is missing"},
      {"empty", true, [&] { bytesFile(""); }, "is empty"},
      {"not a database", true, [&] { bytesFile(std::string(4096, 'x')); }, "cannot be read as a database"},
      {"no tables", true, [&] { sqliteFile("PRAGMA user_version = 1"); },
       "lacks the site's tables M_ACCOUNTS, M_MailBox"},
      {"other tables", true, [&] { sqliteFile("CREATE TABLE Other (x)"); },
       "lacks the site's tables M_ACCOUNTS, M_MailBox"},
      {"accounts only", true, [&] { sqliteFile("CREATE TABLE m_accounts (x)"); },
       "lacks the site's tables M_MailBox"},
      {"the site's tables", true, siteTables, ""},
  };
  for (const auto& c : cases) {
    // SQLite's -wal and -shm companions are removed with the file, so no earlier case's data
    // survives.
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((file + suffix).c_str());
    RegKeyHolder key(CreateSiteKey("vhLost"));
    // Marked cases store TablesMade as the number 1; unmarked ones delete it.
    if (c.marked)
      ASSERT_EQ(SystemInfo::RegWriteDword(key.get(), "TablesMade", 1), 0);
    else
      RegDeleteValue(key.get(), "TablesMade");
    c.make();
    // Returns an empty string when the start may go on, otherwise a message naming the file, the
    // reason and the restore advice. The "accounts only" row shows that table names match without
    // regard to case: m_accounts satisfies M_ACCOUNTS.
    const std::string lost = LostSiteDatabase("vhLost");
    if (c.reason.empty()) {
      EXPECT_EQ(lost, "") << c.what;
    } else {
      EXPECT_NE(lost.find("Database file " + file + " " + c.reason), std::string::npos)
          << c.what << ": " << lost;
      EXPECT_NE(lost.find("yet site vhLost has made its tables: restore the file from its backup"),
                std::string::npos)
          << c.what;
    }
  }
}

// The mark that a site has made its tables is read as what it is: stored with another type it still
// says the tables were made, so a lost database is not made anew in their place.
TEST_F(SiteTest, ATablesMadeMarkOfAnotherTypeStillRefusesALostDatabase) {
  // No database file is made in this test, so every case that counts as made must be reported as
  // missing.
  const std::string folder = root_.path() + "/db/";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  GenericDatabase::SetTableFolder(folder.c_str());
  const uint8_t one[] = {1};
  struct {
    const char* what;
    std::function<long(HKEY)> mark;  // nullptr: no mark
    bool made;
  } cases[] = {
      {"no mark", nullptr, false},
      {"number 0", [](HKEY k) { return SystemInfo::RegWriteDword(k, "TablesMade", 0); }, false},
      {"number 1", [](HKEY k) { return SystemInfo::RegWriteDword(k, "TablesMade", 1); }, true},
      {"text 1", [](HKEY k) { return SystemInfo::RegWriteString(k, "TablesMade", "1"); }, true},
      {"text 0", [](HKEY k) { return SystemInfo::RegWriteString(k, "TablesMade", "0"); }, true},
      {"bytes", [&one](HKEY k) { return SystemInfo::RegWriteBinary(k, "TablesMade", one, 1); }, true},
  };
  // Only an absent mark and the number 0 mean a new site. Text "0" and bytes still count as made.
  for (const auto& c : cases) {
    RegKeyHolder key(CreateSiteKey("vhMark"));
    RegDeleteValue(key.get(), "TablesMade");
    if (c.mark) {
      ASSERT_EQ(c.mark(key.get()), 0) << c.what;
    }
    EXPECT_EQ(SiteDatabaseUseOf("vhMark").kind, c.made ? SiteDatabaseUse::kMadeSite : SiteDatabaseUse::kNewSite)
        << c.what;
    const std::string lost = LostSiteDatabase("vhMark");
    EXPECT_EQ(lost.find("is missing, yet site vhMark has made its tables") != std::string::npos, c.made)
        << c.what << ": " << lost;
  }
}

// ---- IServerSite's mailbox members on an open site (the 789 ms pauses are counted, not waited)

class MemberTest : public SiteTest {
 protected:
  // Each member test starts on a site whose tables are open and that holds one account, alice with
  // password wonder.
  void SetUp() override {
    SiteTest::SetUp();
    RegCloseKey(CreateSiteKey("vhMembers"));
    PrepareSite("vhMembers");
    ASSERT_EQ(LoadSiteConfiguration(), 0);
    ASSERT_EQ(GlobalVirtualAgent->OpenDatabase(), 0);
    UserItem item;
    item.SetName("alice");
    item.SetPassword("wonder");
    ASSERT_EQ(GlobalVirtualAgent->PostOffice().AddAccount(&item), 0);
  }

  // Invokes the member through IServerSite with an out list of the given size, checks the HRESULT,
  // and returns the out list for the caller to inspect.
  ComOuts Call(int32_t dispId, const ComArgs& in, size_t outs, HRESULT expected = S_OK) {
    ComOuts out(outs);
    EXPECT_EQ(site_.Invoke(OstrelCom::IID_IServerSite, dispId, in, out), expected) << dispId;
    return out;
  }
  // Unwritten out slots read as 0xDEAD or "<unwritten>", so they fail any check against 0 or an
  // empty text.
  static uint32_t U(const ComOuts& out, size_t i) { return out.Written(i) ? out[i]->number : 0xDEAD; }
  static std::string T(const ComOuts& out, size_t i) { return out.Written(i) ? out[i]->text : "<unwritten>"; }

  // The object under test. Its calls reach the site through GlobalVirtualAgent, which SetUp
  // opened.
  CServerSite site_;
  std::atomic<int> pauses_{0};
  // Counts only pauses of kMailboxMemberPauseMs and never waits.
  ScopedPauseHook countPauses_{[this](uint32_t ms) {
    if (ms == kMailboxMemberPauseMs) ++pauses_;
    return true;
  }};
};

// Shorthand for a string and an unsigned argument.
ComValue S(const char* s) { return ComValue::Str(s); }
ComValue N(uint32_t v) { return ComValue::UInt(v); }

// A change answers 0 on success and 1 otherwise. Trace: row 3 turns wonder into land, so row 4's
// wonder fails; row 5 turns land back into wonder.
TEST_F(MemberTest, PasswordChange) {
  struct {
    const char* name;
    const char* oldPassword;
    uint32_t result;
  } cases[] = {
      {"nobody", "x", 1},
      {"alice", "wrong", 1},
      {"alice", "wonder", 0},
      {"alice", "wonder", 1},  // changed by the row before
      {"alice", "land", 0},
  };
  // The new password each row tries to set, one per case in order.
  const char* next[] = {"a", "b", "land", "c", "wonder"};
  int i = 0;
  for (const auto& c : cases) {
    ComOuts out = Call(kDispMailboxPasswordChange, {S(c.name), S(c.oldPassword), S(next[i++])}, 1);
    EXPECT_EQ(U(out, 0), c.result) << c.name << "/" << c.oldPassword;
  }
  EXPECT_EQ(pauses_.load(), 5) << "each call pauses once, whatever its outcome";
}

// Each row is set, then read back. Type 2 is stored with the user and host lower-cased, and type 3
// clears like type 0. Slot 3 of the get is its result.
TEST_F(MemberTest, ForwardChangeAndGet) {
  struct {
    uint32_t type;
    const char* user;
    const char* host;
    uint32_t readType;
    const char* readUser;
    const char* readHost;
  } cases[] = {
      {2, "Bob", "Example.NET", 2, "bob", "example.net"},  // forward and keep a copy
      {1, "carol", "example.org", 1, "carol", "example.org"},
      {3, "dave", "example.com", 0, "", ""},  // any other type clears
      {0, "", "", 0, "", ""},
  };
  for (const auto& c : cases) {
    // Every set pauses: four in the loop plus the bad-password set gives 5. The gets never pause.
    ComOuts set = Call(kDispMailboxForwardChange, {S("alice"), S("wonder"), N(c.type), S(c.user), S(c.host)}, 1);
    EXPECT_EQ(U(set, 0), 0u) << c.type;
    ComOuts get = Call(kDispMailboxForwardGet, {S("alice"), S("wonder")}, 4);
    EXPECT_EQ(U(get, 0), c.readType) << c.type;
    EXPECT_EQ(T(get, 1), c.readUser) << c.type;
    EXPECT_EQ(T(get, 2), c.readHost) << c.type;
    EXPECT_EQ(U(get, 3), 0u) << c.type;
  }
  // A wrong password changes nothing and answers 1; the get writes its texts as empty.
  ComOuts set = Call(kDispMailboxForwardChange, {S("alice"), S("bad"), N(1), S("eve"), S("evil.test")}, 1);
  EXPECT_EQ(U(set, 0), 1u);
  ComOuts get = Call(kDispMailboxForwardGet, {S("alice"), S("bad")}, 4);
  EXPECT_EQ(U(get, 3), 1u);
  EXPECT_EQ(T(get, 1), "");
  EXPECT_EQ(U(get, 0), 0u);
  // The loop's last row cleared forwarding, and the rejected change did not alter it.
  get = Call(kDispMailboxForwardGet, {S("alice"), S("wonder")}, 4);
  EXPECT_EQ(U(get, 0), 0u);
  EXPECT_EQ(pauses_.load(), 5) << "ForwardGet does not pause";
}

// Slot 1 holds the login result: 1 for an unknown mailbox or a wrong password, 2 for a mailbox
// already logged in. Slot 0 holds the cookie.
TEST_F(MemberTest, LoginLockAndLogout) {
  EXPECT_EQ(U(Call(kDispMailboxLogin, {S("nobody"), S("x")}, 2), 1), 1u);
  EXPECT_EQ(U(Call(kDispMailboxLogin, {S("alice"), S("nope")}, 2), 1), 1u);
  // With only one out slot the call answers E_POINTER, and the count shows it returns before
  // pausing.
  Call(kDispMailboxLogin, {S("alice"), S("wonder")}, 1, E_POINTER);
  EXPECT_EQ(pauses_.load(), 2) << "a null out pointer is refused before the pause";
  ComOuts first = Call(kDispMailboxLogin, {S("alice"), S("wonder")}, 2);
  ASSERT_EQ(U(first, 1), 0u);
  ASSERT_TRUE(first.Written(0));
  ComOuts second = Call(kDispMailboxLogin, {S("alice"), S("wonder")}, 2);
  EXPECT_EQ(U(second, 1), 2u);
  EXPECT_FALSE(second.Written(0)) << "no cookie for a locked mailbox";
  // The logout results are 1 for an unknown mailbox, 2 for a cookie that does not hold the lock,
  // and 0 for a release.
  uint32_t cookie = U(first, 0);
  EXPECT_EQ(U(Call(kDispMailboxLogout, {S("nobody"), N(cookie)}, 1), 0), 1u);
  EXPECT_EQ(U(Call(kDispMailboxLogout, {S("alice"), N(cookie + 1)}, 1), 0), 2u);
  EXPECT_EQ(U(Call(kDispMailboxLogout, {S("alice"), N(cookie)}, 1), 0), 0u);
  EXPECT_EQ(U(Call(kDispMailboxLogout, {S("alice"), N(cookie)}, 1), 0), 2u) << "already released";
  EXPECT_EQ(U(Call(kDispMailboxLogin, {S("alice"), S("wonder")}, 2), 1), 0u) << "free again";
}

// A blank mailbox and domain, or a mailbox of spaces, answers 0 for both add and remove, even
// though no list named "list" was made here.
TEST_F(MemberTest, MailingListMembersWithoutAnAddressDoNothing) {
  for (int32_t id : {kDispMailingListAddMember, kDispMailingListRemoveMember}) {
    EXPECT_EQ(U(Call(id, {S("list"), S(""), S("")}, 1), 0), 0u);
    EXPECT_EQ(U(Call(id, {S("list"), S("  "), S("example.org")}, 1), 0), 0u);
  }
}

// The loader's road to a list's members refuses an address the console would refuse, as the
// administration command does: both end in the mailing-list service.
TEST_F(MemberTest, MailingListAddMemberRefusesAnAddressTheConsoleRefuses) {
  // The mailbox and domain are checked before the member is added, and refusals answer 1.
  SmartRef<MailingListItem> list(new MailingListItem());
  list->SetTitle("team");
  ASSERT_EQ(GlobalVirtualAgent->MailingLists().AddList(list.Get()), 0);
  const struct {
    const char* mailbox;
    const char* domain;
    uint32_t result;
  } cases[] = {
      {"a@", "b", 1},  {"a@b", "c", 1},  {"a", "-b.test", 1},  {"a(b", "c.test", 1},
      {"bob", "Example.ORG", 0},  {"carol", "", 0},  // a blank domain is the site's own
  };
  for (const auto& c : cases)
    EXPECT_EQ(U(Call(kDispMailingListAddMember, {S("team"), S(c.mailbox), S(c.domain)}, 1), 0), c.result)
        << c.mailbox << "@" << c.domain;
  // Only the two accepted rows become members, in the order they were added. The domain is
  // lower-cased, and a blank domain becomes localhost.
  std::vector<SubscriberItem> members;
  ASSERT_EQ(GlobalVirtualAgent->MailingLists().Subscribers().ListMembers(list->TITLE_TOKE, members), 0);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].localPart + "@" + members[0].host, "bob@example.org");
  EXPECT_EQ(members[1].localPart + "@" + members[1].host, "carol@localhost");
}

// Slot 0 of an add holds the token and slot 1 its result. A name already known, compared without
// regard to case, answers 11, as does the site's own DomainName; a blank name answers 10.
TEST_F(MemberTest, VirtualHosts) {
  ComOuts added = Call(kDispVhServerAdd, {S("VH.example")}, 2);
  ASSERT_EQ(added[1]->AsInt(), 0);
  const int32_t token = added[0]->AsInt();
  EXPECT_GT(token, 0);
  EXPECT_EQ(Call(kDispVhServerAdd, {S("vh.example")}, 2)[1]->AsInt(), 11) << "a known host already";
  EXPECT_EQ(Call(kDispVhServerAdd, {S("site.test")}, 2)[1]->AsInt(), 11) << "the site's own domain";
  EXPECT_EQ(Call(kDispVhServerAdd, {S("  ")}, 2)[1]->AsInt(), 10) << "blank name";
  ComOuts found = Call(kDispVhServerLookupToken, {S("vh.example")}, 2);
  EXPECT_EQ(found[1]->AsInt(), 0);
  EXPECT_EQ(found[0]->AsInt(), token);
  EXPECT_EQ(Call(kDispVhServerSetForward, {ComValue::Int(token), S("relay"), S("up.example")}, 1)[0]->AsInt(), 0);
  // A mailbox that does not exist: its result, and texts written empty.
  ComOuts forward = Call(kDispVhMailboxGetForward, {ComValue::Int(token), S("nobody")}, 3);
  EXPECT_NE(forward[2]->AsInt(), 0);
  EXPECT_EQ(T(forward, 0), "");
  EXPECT_EQ(T(forward, 1), "");
  EXPECT_EQ(Call(kDispVhMailboxSetForward, {ComValue::Int(token), S("a"), S(""), S("")}, 1)[0]->AsInt(), 2)
      << "an empty address";
  // The member that adds nothing says so.
  EXPECT_EQ(Call(kDispVhMailboxAdd, {ComValue::Int(token), S("a"), S("b"), S("c")}, 1)[0]->AsInt(), -1);
  // After the delete, a lookup of the name answers 1.
  EXPECT_EQ(Call(kDispVhServerDelete, {ComValue::Int(token)}, 1)[0]->AsInt(), 0);
  EXPECT_EQ(Call(kDispVhServerLookupToken, {S("vh.example")}, 2)[1]->AsInt(), 1);
}

// Wrong argument counts, wrong argument types and unknown member ids are refused before any member
// runs, so no pause is counted.
TEST_F(MemberTest, ArgumentsAreChecked) {
  Call(kDispMailboxLogin, {S("alice")}, 2, DISP_E_BADPARAMCOUNT);
  Call(kDispMailboxLogin, {N(1), S("x")}, 2, DISP_E_TYPEMISMATCH);
  Call(kDispVhServerDelete, {S("1")}, 1, DISP_E_TYPEMISMATCH);
  Call(0, {}, 0, DISP_E_MEMBERNOTFOUND);
  Call(25, {}, 0, DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(pauses_.load(), 0);
}

}  // namespace
