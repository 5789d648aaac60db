// The engine program through its object interface: members before and after RunService, the
// refused site names, a second start, the mailbox lock members, the three small classes, the
// registration switches and the end of the process once its client lets go.
#include <gtest/gtest.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ChildProcessRedirection.h"
#include "InstallationKeys.h"
#include "GenericDatabase.h"
#include "POBox.h"
#include "SiteFolders.h"
#include "StoredCipher.h"
#include "UserBase.h"
#include "Ostrel/server/SiteServer.h"
#include "platform/com/ComRegistration.h"
#include "platform/com/EngineComIdentity.h"
#include "platform/com/ServerSiteProxy.h"
#include "platform/registry/Registry.h"
#include "support/FreePorts.h"
#include "support/TempRoot.h"

namespace {

// The engine program in the build directory, started by the tests below.
const std::string kEngine = std::string(QV_BINARY_DIR) + "/ostrel";

// Writes the value low byte first; for example, port 0x1234 with 2 bytes becomes 34 12.
void PutLE(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// An installation root shared with the engine processes the test starts.
class EngineTest : public ::testing::Test {
 protected:
  // The engine processes the test starts inherit these variables: the root and runtime folder
  // point at the temporary root, and the 100 ms idle time lets a released engine end soon.
  void SetUp() override {
    ::setenv("QUORVEX_ROOT", root_.path().c_str(), 1);
    std::string run = root_ / "run";
    ::mkdir(run.c_str(), 0700);
    ::setenv("QUORVEX_RUNTIME", run.c_str(), 1);
    ::setenv("QV_ENGINE_IDLE_MS", "100", 1);
  }
  // Unsets the variables so that each test's SetUp starts from its own root; root_ is destroyed
  // after this.
  void TearDown() override {
    ::unsetenv("QV_ENGINE_IDLE_MS");
    ::unsetenv("QUORVEX_RUNTIME");
    ::unsetenv("QUORVEX_ROOT");
  }

  // A site key as the loader writes it: the domain and one address entry on 127.0.0.1 with ports
  // free now.
  void WriteSite(const std::string& name) {
    HKEY key = nullptr;
    // The site key is named after the site under the software key, where RunService looks it up.
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, (std::string(kSoftwareKey) + "\\" + name).c_str(), &key), 0);
    const char domain[] = "demo.test";
    // sizeof includes the terminating NUL, so the stored string carries it.
    ASSERT_EQ(RegSetValue(key, "DomainName", REG_SZ, domain, sizeof domain), 0);
    std::vector<uint8_t> entry;
    PutLE(entry, 0x7F000001, 4);
    // The entry is 10 bytes, all little-endian: the 4-byte IPv4 address followed by three 2-byte
    // ports.
    const std::vector<uint16_t> ports = FreePorts(3);
    ASSERT_EQ(ports.size(), 3u);
    for (uint16_t port : ports) PutLE(entry, port, 2);
    ASSERT_EQ(RegSetValue(key, "Addresses", REG_BINARY, entry.data(), static_cast<uint32_t>(entry.size())), 0);
    ASSERT_EQ(RegCloseKey(key), 0);
  }

  // Adds a mailbox to the site's tables before the site runs, as qsite add-mailbox does.
  void AddMailbox(const std::string& site, const char* name, const char* password) {
    // The order matters: the site's folders are set and created, tables are pointed at its
    // database folder, and the installation keys are loaded into StoredCipher, all before the
    // mailbox table opens and the account is stored.
    SetSiteFolders(DefaultMailFolder(site).c_str());
    ASSERT_TRUE(CreateServerFolders());
    GenericDatabase::SetTableFolder(DBFolder.c_str());
    InstallationKeys keys;
    ASSERT_EQ(LoadInstallationKeys(keys), 0);
    StoredCipher::Init(keys.storedKeys);
    POBox box;
    ASSERT_EQ(box.Open(), 0);
    UserItem item;
    item.SetName(name);
    item.SetPassword(password);
    ASSERT_EQ(box.AddAccount(&item), 0);
  }

  TempRoot root_;
};

// The site's trace log, shown when a start fails.
std::string TraceOf(const std::string& site) {
  // Concatenates every file in the LOG folder that does not start with a dot, in readdir order,
  // 4096 bytes at a time; a missing folder gives an empty string.
  std::string text, folder = DefaultMailFolder(site) + "LOG/";
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (FILE* f = std::fopen((folder + e->d_name).c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        std::fclose(f);
      }
    }
    ::closedir(d);
  }
  return text;
}

// Releases the engine and waits for its process to end (it ends after its idle time).
void LetGo(ServerSiteProxy& site) {
  // Waits up to 30000 ms, which covers the engine's 100 ms idle time after release.
  site.Release();
  EXPECT_TRUE(WaitForReleasedChildren(30000)) << "engine process did not end";
}

// The sentinels are passed by reference so that a test can see whether a member wrote any out
// argument.
struct MemberCall {
  const char* name;
  std::function<HRESULT(ServerSiteProxy&, int32_t&, uint32_t&, std::string&)> call;
};

// Every member that needs the site, called with a sentinel in each out argument.
const std::vector<MemberCall>& SiteMembers() {
  // Built once; each lambda passes the same sentinel to every out argument of its kind.
  static const std::vector<MemberCall> members = {
      {"StopService", [](ServerSiteProxy& s, int32_t& n, uint32_t&, std::string&) { return s.StopService(&n); }},
      {"VhServerAdd", [](ServerSiteProxy& s, int32_t& n, uint32_t&, std::string&) { return s.VhServerAdd("vh.test", &n, &n); }},
      {"VhMailboxAdd", [](ServerSiteProxy& s, int32_t& n, uint32_t&, std::string&) { return s.VhMailboxAdd(1, "a", "b", "c", &n); }},
      {"VhServerLookupToken", [](ServerSiteProxy& s, int32_t& n, uint32_t&, std::string&) { return s.VhServerLookupToken("vh.test", &n, &n); }},
      {"VhServerDelete", [](ServerSiteProxy& s, int32_t& n, uint32_t&, std::string&) { return s.VhServerDelete(1, &n); }},
      {"VhMailboxDelete", [](ServerSiteProxy& s, int32_t& n, uint32_t&, std::string&) { return s.VhMailboxDelete(1, "a", &n); }},
      {"VhServerSetForward", [](ServerSiteProxy& s, int32_t& n, uint32_t&, std::string&) { return s.VhServerSetForward(1, "a", "b", &n); }},
      {"VhMailboxSetForward", [](ServerSiteProxy& s, int32_t& n, uint32_t&, std::string&) { return s.VhMailboxSetForward(1, "a", "b", "c", &n); }},
      {"VhMailboxGetForward", [](ServerSiteProxy& s, int32_t& n, uint32_t&, std::string& t) { return s.VhMailboxGetForward(1, "a", &t, &t, &n); }},
      {"FlushQueuedJobs", [](ServerSiteProxy& s, int32_t&, uint32_t&, std::string&) { return s.FlushQueuedJobs(); }},
      {"MailboxPasswordChange", [](ServerSiteProxy& s, int32_t&, uint32_t& u, std::string&) { return s.MailboxPasswordChange("a", "b", "c", &u); }},
      {"MailboxForwardChange", [](ServerSiteProxy& s, int32_t&, uint32_t& u, std::string&) { return s.MailboxForwardChange("a", "b", 1, "c", "d", &u); }},
      {"MailboxForwardGet", [](ServerSiteProxy& s, int32_t&, uint32_t& u, std::string& t) { return s.MailboxForwardGet("a", "b", &u, &t, &t, &u); }},
      {"MailboxLogin", [](ServerSiteProxy& s, int32_t&, uint32_t& u, std::string&) { return s.MailboxLogin("a", "b", &u, &u); }},
      {"MailboxLogout", [](ServerSiteProxy& s, int32_t&, uint32_t& u, std::string&) { return s.MailboxLogout("a", 1, &u); }},
      {"MailingListAddMember", [](ServerSiteProxy& s, int32_t&, uint32_t& u, std::string&) { return s.MailingListAddMember("l", "a", "b", &u); }},
      {"MailingListRemoveMember", [](ServerSiteProxy& s, int32_t&, uint32_t& u, std::string&) { return s.MailingListRemoveMember("l", "a", "b", &u); }},
      {"SyncWindowsMailboxes", [](ServerSiteProxy& s, int32_t&, uint32_t&, std::string&) { return s.SyncWindowsMailboxes(); }},
      {"LaunchDialing", [](ServerSiteProxy& s, int32_t&, uint32_t&, std::string&) { return s.LaunchDialing(); }},
  };
  return members;
}

// Before RunService, each site member returns E_POINTER and leaves all three sentinels unchanged.
TEST_F(EngineTest, BeforeRunServiceOnlyTheExemptMembersAnswer) {
  ServerSiteProxy site;
  ASSERT_EQ(site.CreateFromProgram(kEngine), S_OK);

  for (const MemberCall& m : SiteMembers()) {
    int32_t n = 12345;
    uint32_t u = 12345;
    std::string t = "untouched";
    EXPECT_EQ(m.call(site, n, u, t), E_POINTER) << m.name;
    EXPECT_EQ(n, 12345) << m.name;
    EXPECT_EQ(u, 12345u) << m.name;
    EXPECT_EQ(t, "untouched") << m.name;
  }

  int32_t version = 0, pid = 0;
  EXPECT_EQ(site.Version(&version), S_OK);
  EXPECT_EQ(version, 0x3002);
  EXPECT_EQ(site.ProcessID(&pid), S_OK);
  // The reported id must be the process the proxy started.
  EXPECT_EQ(pid, site.EngineProcessId());
  // The two members that do nothing still write their results: no result, no success.
  std::string user = "x", host = "x";
  int32_t retVal = 0;
  EXPECT_EQ(site.VhServerGetForward(1, &user, &host, &retVal), S_OK);
  EXPECT_EQ(user, "");
  EXPECT_EQ(host, "");
  EXPECT_EQ(retVal, -1);
  retVal = 0;
  EXPECT_EQ(site.MbAdd(&retVal), S_OK);
  EXPECT_EQ(retVal, -1);
  // A null out pointer is refused, never written through.
  EXPECT_EQ(site.Version(nullptr), E_POINTER);
  LetGo(site);
}

// The refused names are empty, dot and dot-dot, names with path separators or a newline, and one
// of 260 characters. The call still returns S_OK, and the refusal is the -1 written over the
// preset 7.
TEST_F(EngineTest, RunServiceRefusesNamesThatAreNoPlainKeyName) {
  WriteSite("vhDemo");
  ServerSiteProxy site;
  ASSERT_EQ(site.CreateFromProgram(kEngine), S_OK);
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("../vhDemo"),
                          std::string("vh/Demo"), std::string("vh\\Demo"), std::string("vh\nDemo"),
                          std::string(260, 'v')}) {
    int32_t rc = 7;
    EXPECT_EQ(site.RunService(bad, &rc), S_OK);
    EXPECT_EQ(rc, -1) << bad;
  }
  // A refused name changed nothing: the members still wait for a site, and a good name starts.
  int32_t n = 0;
  // E_POINTER again shows that no server object was created, unlike a well-formed name whose key
  // is missing.
  EXPECT_EQ(site.StopService(&n), E_POINTER);
  int32_t rc = 7;
  EXPECT_EQ(site.RunService("vhDemo", &rc), S_OK);
  EXPECT_EQ(rc, 0) << TraceOf("vhDemo");
  EXPECT_EQ(site.StopService(&n), S_OK);
  EXPECT_EQ(n, 0);
  LetGo(site);
}

// Version answers before the start, after a refused second start, and after the stop.
TEST_F(EngineTest, SiteRunsOncePerProcessAndVersionAnswersThroughout) {
  WriteSite("vhDemo");
  ServerSiteProxy site;
  ASSERT_EQ(site.CreateFromProgram(kEngine), S_OK);
  int32_t rc = 7, version = 0;
  ASSERT_EQ(site.RunService("vhDemo", &rc), S_OK);
  ASSERT_EQ(rc, 0) << TraceOf("vhDemo");
  EXPECT_EQ(site.Version(&version), S_OK);
  EXPECT_EQ(version, 0x3002);
  rc = 7;
  EXPECT_EQ(site.RunService("vhDemo", &rc), S_OK);
  EXPECT_EQ(rc, -1) << "a second site in one process";
  int32_t stopped = 7;
  EXPECT_EQ(site.StopService(&stopped), S_OK);
  EXPECT_EQ(stopped, 0);
  EXPECT_EQ(site.Version(&version), S_OK);
  EXPECT_EQ(version, 0x3002);
  LetGo(site);
}

// A well-formed name with no key creates the server object and fails only the start with -1.
TEST_F(EngineTest, MissingSiteKeyFailsTheStartAndTheProcessStillEnds) {
  ServerSiteProxy site;
  ASSERT_EQ(site.CreateFromProgram(kEngine), S_OK);
  int32_t rc = 7;
  ASSERT_EQ(site.RunService("vhNowhere", &rc), S_OK);
  EXPECT_EQ(rc, -1);
  // The server object exists now: the members answer (no E_POINTER), and stopping is harmless.
  int32_t n = 7;
  EXPECT_EQ(site.StopService(&n), S_OK);
  EXPECT_EQ(n, 0);
  LetGo(site);
  struct stat st{};
  // The root gains no folder named after the missing site.
  EXPECT_NE(::stat((root_ / "vhNowhere").c_str(), &st), 0) << "no folder for a missing site";
}

TEST_F(EngineTest, MailboxLockMembers) {
  WriteSite("vhDemo");
  AddMailbox("vhDemo", "alice", "wonder");
  ServerSiteProxy site;
  ASSERT_EQ(site.CreateFromProgram(kEngine), S_OK);
  int32_t rc = 7;
  ASSERT_EQ(site.RunService("vhDemo", &rc), S_OK);
  ASSERT_EQ(rc, 0) << TraceOf("vhDemo");

  uint32_t cookie = 0, result = 77;
  // With no cookie pointer, the call is refused and the result keeps its preset 77.
  EXPECT_EQ(site.MailboxLogin("alice", "wonder", nullptr, &result), E_POINTER);
  EXPECT_EQ(result, 77u);
  EXPECT_EQ(site.MailboxLogin("alice", "wonder", &cookie, &result), S_OK);
  EXPECT_EQ(result, 0u);
  uint32_t second = 0;
  EXPECT_EQ(site.MailboxLogin("alice", "wonder", &second, &result), S_OK);
  EXPECT_EQ(result, 2u) << "the mailbox is held by the first login";
  // cookie + 1 stands for a cookie that is not the one issued, so the lock stays held (2).
  EXPECT_EQ(site.MailboxLogout("alice", cookie + 1, &result), S_OK);
  EXPECT_EQ(result, 2u) << "a wrong cookie releases nothing";
  EXPECT_EQ(site.MailboxLogout("alice", cookie, &result), S_OK);
  EXPECT_EQ(result, 0u);

  int32_t stopped = 7;
  EXPECT_EQ(site.StopService(&stopped), S_OK);
  LetGo(site);
}

// Each small class is created from the engine program and called by dispatch id with inputs and
// outputs; Written tells whether an output was set. An empty bag reports count 0, and asking it
// for item 0 gives E_POINTER with nothing written.
TEST_F(EngineTest, SmallClasses) {
  {
    ComProxy bag;
    ASSERT_EQ(bag.CreateFromServer(kEngine, OstrelCom::CLSID_ObjectBag, OstrelCom::IID_IObjectBag), S_OK);
    ComOuts count(1);
    EXPECT_EQ(bag.Invoke(1, {}, count), S_OK);
    ASSERT_TRUE(count.Written(0));
    EXPECT_EQ(count[0]->AsInt(), 0);
    ComOuts object(1);
    EXPECT_EQ(bag.Invoke(2, {ComValue::Int(0)}, object), E_POINTER);
    EXPECT_FALSE(object.Written(0));
    bag.Release();
  }
  {
    ComProxy info;
    ASSERT_EQ(info.CreateFromServer(kEngine, OstrelCom::CLSID_MailboxInfo, OstrelCom::IID_IMailboxInfo),
              S_OK);
    EXPECT_EQ(info.Invoke(1, {ComValue::Str("alice")}), S_OK);  // put Name
    ComOuts name(1), flags(1);
    // Name reads back empty after the put.
    EXPECT_EQ(info.Invoke(1, {}, name), S_OK);
    ASSERT_TRUE(name.Written(0));
    EXPECT_EQ(name[0]->text, "");
    EXPECT_EQ(info.Invoke(9, {}, flags), S_OK);
    ASSERT_TRUE(flags.Written(0));
    EXPECT_EQ(flags[0]->AsInt(), 0);
    EXPECT_EQ(info.Invoke(11, {}, flags), DISP_E_MEMBERNOTFOUND);
    info.Release();
  }
  {
    ComProxy mail;
    ASSERT_EQ(mail.CreateFromServer(kEngine, OstrelCom::CLSID_SendMail, OstrelCom::IID_ISendMail), S_OK);
    EXPECT_EQ(mail.Invoke(1, {}), DISP_E_MEMBERNOTFOUND);
    mail.Release();
  }
  // All three proxies are released, so every engine they started must end.
  EXPECT_TRUE(WaitForReleasedChildren(30000));
}

// ---- the program's command line

struct Outcome {
  int exitCode;
  std::string output;
};

// Closing input gives the engine end of file, and its output is read before waiting up to 30 s.
// The exit code is -1 when the launch fails or the process does not exit normally.
Outcome RunEngine(const std::string& arguments) {
  ChildProcessRedirection child;
  Outcome out{-1, ""};
  if (!child.Launch(kEngine.c_str(), arguments.c_str())) return out;
  child.CloseInput();
  std::string text;
  child.ReadOutput(text);
  int status = 0;
  child.Wait(&status, 30000);
  out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  out.output = text;
  return out;
}

// Each case first sets the registration state, then runs the engine and checks its exit code, the
// start of its output, and the registration that remains.
TEST_F(EngineTest, CommandLineSwitches) {
  struct Case {
    const char* arguments;
    bool registeredBefore;
    int exitCode;
    const char* printed;  // the start of what it printed
    bool registeredAfter;
  } cases[] = {
      {"-RegServer", false, 0, "install service", true},
      {"/unregserver", true, 0, "remove service", false},
      {"/REMOVE", true, 0, "remove service", false},
      // An argument the engine does not know is a usage error, before a switch or after it: the
      // registration is left as it was.
      {"-nonsense -RegServer", false, 2, "ostrel: unknown argument -nonsense", false},
      {"-UnregServer now", true, 2, "ostrel: a registration switch stands alone: -UnregServer", true},
  };
  for (const Case& c : cases) {
    if (c.registeredBefore) {
      // Registration must succeed to set the state, while a failed unregister is ignored since the
      // class may already be absent.
      ASSERT_EQ(ComRegisterServer(OstrelComServerInfo(), kEngine), 0);
    } else {
      ComUnregisterServer(OstrelComServerInfo());
    }
    Outcome out = RunEngine(c.arguments);
    EXPECT_EQ(out.exitCode, c.exitCode) << c.arguments;
    // rfind with position 0 is a starts-with test.
    EXPECT_EQ(out.output.rfind(c.printed, 0), 0u) << c.arguments << ": " << out.output;
    std::string clsid, path;
    // A lookup result of 0 means the ProgId is registered, and it must then point at the
    // ServerSite class.
    bool registered = ComLookupProgId(OstrelCom::kServerSiteProgId, &clsid, &path) == 0;
    EXPECT_EQ(registered, c.registeredAfter) << c.arguments;
    if (registered) {
      EXPECT_TRUE(SameGuid(clsid, OstrelCom::CLSID_ServerSite));
    }
  }
}

}  // namespace
