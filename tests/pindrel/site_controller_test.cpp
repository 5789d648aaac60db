// The loader's site controller against the fake engine program: which registry keys are sites,
// boot order, result codes and event texts, and the faults review found (a caller's Running field,
// the case of key names, an engine that dies).
#include <signal.h>

#include "Pindrel/SiteCtrl.h"
#include "pindrel/LoaderFixture.h"
#include "support/SpinWait.h"

using namespace pindrel;

namespace {

class SiteControllerTest : public LoaderFixture {
 protected:
  SmartRef<SiteCtrl> Controller() {
    SmartRef<SiteCtrl> ctrl(new SiteCtrl(ComEngineFactory()));
    EXPECT_TRUE(ctrl->OpenRoot());
    return ctrl;
  }
  static std::vector<SiteRecord> List(SiteCtrl& ctrl) {
    std::vector<uint8_t> bytes = ctrl.GetSiteList();
    std::vector<SiteRecord> sites;
    size_t at = 0, used = 0;
    SiteRecord r;
    while (at < bytes.size() && DecodeSiteRecord(bytes.data() + at, bytes.size() - at, r, &used)) {
      sites.push_back(r);
      at += used;
    }
    EXPECT_EQ(at, bytes.size());
    return sites;
  }
  static std::optional<SiteRecord> Site(SiteCtrl& ctrl, const std::string& key) {
    for (const SiteRecord& r : List(ctrl))
      if (r.keyName == key) return r;
    return std::nullopt;
  }
};

TEST_F(SiteControllerTest, ReadsOnlyWellFormedSiteKeys) {
  const auto entry = EncodeSiteAddresses({{0x7F000001, 25, 110, 2417}});
  WriteSite("vhGood", "Good.TEST", entry);
  WriteSite("vhnomail", "a.test", entry, 0, "MailPath");
  WriteSite("vhnodomain", "a.test", entry, 0, "DomainName");
  WriteSite("vhnoaddresses", "a.test", entry, 0, "Addresses");
  WriteSite("vhemptyaddresses", "a.test", std::vector<uint8_t>{});
  WriteSite("vhodd", "a.test", std::vector<uint8_t>(15, 1));
  WriteSite("VhCapital", "a.test", entry);
  WriteSite("other", "a.test", entry);
  WriteSite("vhlongdomain", std::string(260, 'd'), entry);
  WriteSite("vhnoboot", "b.test", EncodeSiteAddresses({{0, 0, 25, 0}}), std::nullopt, "", "/m");
  SmartRef<SiteCtrl> ctrl = Controller();
  std::vector<SiteRecord> sites = List(*ctrl);
  ASSERT_EQ(sites.size(), 2u);
  // Key names and domains are read in lower case; the mail path as stored.
  EXPECT_EQ(sites[0], (SiteRecord{"vhgood", "good.test", "/srv/mail", 0, 0, {{0x7F000001, 25, 110, 2417}}}));
  // A missing "Boot" reads as level 0, whatever the addresses say.
  EXPECT_EQ(sites[1], (SiteRecord{"vhnoboot", "b.test", "/m", 0, 0, {{0, 0, 25, 0}}}));
}

TEST_F(SiteControllerTest, StartsByBootLevelThenKeyNameAndStopsEveryRunningSite) {
  WriteSite("vha", "a.test", 3);
  WriteSite("vhc", "c.test", 0);
  WriteSite("vhb", "b.test", 0);
  WriteSite("vhd", "d.test", 9);  // no such level: never started at boot
  SmartRef<SiteCtrl> ctrl = Controller();
  EXPECT_EQ(ctrl->StartAll(), 3);
  EXPECT_EQ(EngineEvents("run"), (std::vector<std::string>{"run vhb", "run vhc", "run vha"}));
  for (const char* key : {"vha", "vhb", "vhc"}) EXPECT_EQ(Site(*ctrl, key)->running, 1u) << key;
  EXPECT_EQ(Site(*ctrl, "vhd")->running, 0u);
  EXPECT_EQ(CountEvents("Invoke server [b.test]"), 1);
  EXPECT_EQ(CountEvents("No server was started."), 0);

  ctrl->StopAll();
  EXPECT_EQ(EngineEvents("stop").size(), 3u);
  for (const SiteRecord& r : List(*ctrl)) EXPECT_EQ(r.running, 0u) << r.keyName;
  EXPECT_EQ(CountEvents("Stopping server [a.test]"), 1);
}

TEST_F(SiteControllerTest, FailedStartsAreLoggedAndNoServerStartedIsWrittenOnce) {
  struct Case {
    const char* what;
    const char* variable;
    const char* value;
    const char* event;  // the error entry of each failed start
  } cases[] = {
      {"negative RunService", "QV_FAKE_ENGINE_RESULT", "-1", "Error 0xFFFFFFFF"},
      {"old engine", "QV_FAKE_ENGINE_VERSION", "0x3001", "Quorvex Ostrel is wrong. Please reinstall Quorvex again."},
      {"engine dies in RunService", "QV_FAKE_ENGINE_CRASH", "run", nullptr},
      {"engine dies in Version", "QV_FAKE_ENGINE_CRASH", "version", nullptr},
  };
  WriteSite("vha", "a.test");
  WriteSite("vhb", "b.test", 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::setenv(c.variable, c.value, 1);
    SmartRef<SiteCtrl> ctrl = Controller();
    int before = CountEvents("No server was started.");
    EXPECT_EQ(ctrl->StartAll(), 0);
    EXPECT_EQ(CountEvents("No server was started."), before + 1);
    for (const SiteRecord& r : List(*ctrl)) EXPECT_EQ(r.running, 0u);
    EXPECT_EQ(ctrl->StartSiteByName("vha"), -5);
    if (c.event) {
      EXPECT_GE(CountEvents(c.event), 3);
    }
    ::unsetenv(c.variable);
    EXPECT_TRUE(WaitForReleasedChildren(10000));
  }
  EXPECT_EQ(CountEvents("Fail to start server vha."), 2);  // the start at boot and by name
}

TEST_F(SiteControllerTest, ASiteRunningWithoutSomeListenersSaysWhichToTheCallerAndInTheList) {
  // The engine ran the site without the SMTP listener of its first entry and the POP3 one of its second.
  const uint32_t missing = 0x2 | 0x20;
  ::setenv("QV_FAKE_ENGINE_RESULT", std::to_string(missing).c_str(), 1);
  WriteSite("vha", "a.test");
  SmartRef<SiteCtrl> ctrl = Controller();
  EXPECT_EQ(ctrl->StartSiteByName("vha"), int(missing));
  EXPECT_EQ(Site(*ctrl, "vha")->running, RunningValue(missing));
  EXPECT_EQ(MissingListenersOf(Site(*ctrl, "vha")->running), missing);
  EXPECT_EQ(ctrl->StopSiteByName("vha"), 0);
  EXPECT_EQ(Site(*ctrl, "vha")->running, 0u);
  // A start at boot counts such a site as started; a full start lists as 1 again.
  ::setenv("QV_FAKE_ENGINE_RESULT", "0", 1);
  EXPECT_EQ(ctrl->StartAll(), 1);
  EXPECT_EQ(Site(*ctrl, "vha")->running, 1u);
  ctrl->StopAll();
}

TEST_F(SiteControllerTest, AnEngineThatCannotBeCreatedAnswersMinusFour) {
  WriteSite("vha", "a.test");
  ComServerInfo engine = OstrelComServerInfo();
  engine.classes.resize(1);
  ASSERT_EQ(ComUnregisterServer(engine), 0);
  SmartRef<SiteCtrl> ctrl = Controller();
  EXPECT_EQ(ctrl->StartSiteByName("vha"), -4);
  EXPECT_EQ(Site(*ctrl, "vha")->running, 0u);
}

TEST_F(SiteControllerTest, ResultCodesOfTheSiteOperations) {
  WriteSite("vha", "a.test");
  WriteSite("vhb", "b.test");
  SmartRef<SiteCtrl> ctrl = Controller();
  ASSERT_EQ(ctrl->StartSiteByName("vha"), 0);
  std::shared_ptr<SiteEngine> engine;
  struct Case {
    const char* what;
    std::function<int()> op;
    int result;
  } cases[] = {
      {"start a running site", [&] { return ctrl->StartSiteByName("vha"); }, -2},
      {"remove a running site", [&] { return ctrl->RemoveSite("vha"); }, -2},
      {"stop a stopped site", [&] { return ctrl->StopSiteByName("vhb"); }, -7},
      {"start an unknown site", [&] { return ctrl->StartSiteByName("vhx"); }, -1},
      {"stop an unknown site", [&] { return ctrl->StopSiteByName("vhx"); }, -1},
      {"remove an unknown site", [&] { return ctrl->RemoveSite("vhx"); }, -1},
      {"object of an unknown domain", [&] { return ctrl->GetSiteObject("x.test", &engine); }, -1},
      {"object of a stopped site", [&] { return ctrl->GetSiteObject("b.test", &engine); }, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.op(), c.result) << c.what;
    EXPECT_FALSE(engine) << c.what;
  }
  EXPECT_EQ(ctrl->GetSiteObject("a.test", &engine), 0);
  EXPECT_TRUE(engine);
  engine.reset();
  // The running site is unchanged by the refusals, and its key is still there.
  EXPECT_EQ(Site(*ctrl, "vha")->running, 1u);
  RegKeyHolder key;
  EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvex3\\vha", key.out()), REG_OK);

  EXPECT_EQ(ctrl->StopSiteByName("vha"), 0);
  EXPECT_EQ(ctrl->RemoveSite("vha"), 0);
  EXPECT_FALSE(Site(*ctrl, "vha"));
  EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvex3\\vha", key.out()), REG_ERROR_NOT_FOUND);
}

TEST_F(SiteControllerTest, SitesAreFoundWhateverTheCaseOfTheirNames) {
  WriteSite("vhMixed", "Mixed.Test");
  SmartRef<SiteCtrl> ctrl = Controller();
  EXPECT_EQ(ctrl->StartSiteByName("VHMIXED"), 0);
  std::shared_ptr<SiteEngine> engine;
  EXPECT_EQ(ctrl->GetSiteObject("MIXED.test", &engine), 0);
  EXPECT_TRUE(engine);
  engine.reset();
  EXPECT_EQ(ctrl->StopSiteByName("VhMixed"), 0);
  EXPECT_EQ(ctrl->RemoveSite("vhMIXED"), 0);
  EXPECT_TRUE(List(*ctrl).empty());
}

TEST_F(SiteControllerTest, UpdateKeepsTheControllersOwnRunningState) {
  WriteSite("vha", "a.test");
  SmartRef<SiteCtrl> ctrl = Controller();
  ASSERT_EQ(ctrl->StartSiteByName("vha"), 0);
  SiteRecord changed = *Site(*ctrl, "vha");
  changed.running = 0;  // a client claims the site is stopped
  changed.mailPath = "/srv/other";
  EXPECT_EQ(ctrl->UpdateSite(changed), 0);
  EXPECT_EQ(Site(*ctrl, "vha")->running & 1u, 1u);
  EXPECT_EQ(ctrl->StartSiteByName("vha"), -2);  // no second engine on the same ports
  EXPECT_EQ(EngineEvents("run").size(), 1u);

  SiteRecord added{"vhnew", "new.test", "/srv/new", 1, 0, {{0, 0, 2110, 0}}};
  EXPECT_EQ(ctrl->UpdateSite(added), 0);
  EXPECT_EQ(Site(*ctrl, "vhnew")->running, 0u);  // a new site is stopped, whatever it says
  ctrl->StopAll();
}

// A site reads its record when it starts: a running site is listed with the record it runs on (and
// found by that domain) until it starts again with the stored one.
TEST_F(SiteControllerTest, ARunningSiteIsListedAsItRunsUntilItsNextStart) {
  WriteSite("vha", "a.test");
  SmartRef<SiteCtrl> ctrl = Controller();
  ASSERT_EQ(ctrl->StartSiteByName("vha"), 0);
  const SiteRecord runs = *Site(*ctrl, "vha");
  SiteRecord stored = runs;
  stored.running = 0;
  stored.domainName = "b.test";
  stored.mailPath = "/srv/other";
  stored.addresses = {{0x7F000001, 2526, 2111, 2418}};
  ASSERT_EQ(ctrl->UpdateSite(stored), 0);

  SiteRecord listed = *Site(*ctrl, "vha");
  EXPECT_EQ(listed.running, 1u | kRecordChangedFlag);
  EXPECT_EQ(MissingListenersOf(listed.running), 0u);
  listed.running = runs.running;
  EXPECT_EQ(listed, runs);
  std::shared_ptr<SiteEngine> engine;
  EXPECT_EQ(ctrl->GetSiteObject("a.test", &engine), 0);
  EXPECT_TRUE(engine);
  EXPECT_EQ(ctrl->GetSiteObject("b.test", &engine), -1);
  engine.reset();
  // The stored record is the one written for the next start.
  RegKeyHolder key;
  ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvex3\\vha", key.out()), REG_OK);
  EXPECT_EQ(SystemInfo::RegReadText(key.get(), "MailPath"), "/srv/other");

  // Changed back to what it runs on: nothing waits for the next start.
  SiteRecord back = runs;
  back.running = 0;
  ASSERT_EQ(ctrl->UpdateSite(back), 0);
  EXPECT_EQ(Site(*ctrl, "vha")->running, 1u);
  ASSERT_EQ(ctrl->UpdateSite(stored), 0);

  struct Step {
    const char* what;
    std::function<int()> op;
    SiteRecord listed;
  } steps[] = {
      {"stopped: the stored record", [&] { return ctrl->StopSiteByName("vha"); }, stored},
      {"started again: the stored record, unchanged since", [&] { return ctrl->StartSiteByName("vha"); },
       SiteRecord{stored.keyName, stored.domainName, stored.mailPath, 1u, stored.boot, stored.addresses}},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(step.op(), 0) << step.what;
    EXPECT_EQ(*Site(*ctrl, "vha"), step.listed) << step.what;
  }
  EXPECT_EQ(ctrl->GetSiteObject("b.test", &engine), 0);
  EXPECT_TRUE(engine);
  engine.reset();
  ctrl->StopAll();
}

TEST_F(SiteControllerTest, UpdateWritesTheSiteKeyAfterCheckingItsName) {
  SmartRef<SiteCtrl> ctrl = Controller();
  SiteRecord site{"vhnew", "new.test", "/srv/new", 0, 2, {{0x7F000001, 2525, 110, 0}, {0, 0, 2110, 2418}}};
  ASSERT_EQ(ctrl->UpdateSite(site), 0);
  RegKeyHolder key;
  ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvex3\\vhnew", key.out()), REG_OK);
  EXPECT_EQ(SystemInfo::RegReadText(key.get(), "DomainName"), "new.test");
  EXPECT_EQ(SystemInfo::RegReadText(key.get(), "MailPath"), "/srv/new");
  std::vector<uint8_t> addresses;
  EXPECT_EQ(SystemInfo::RegReadBinary(key.get(), "Addresses", addresses), 0);
  EXPECT_EQ(addresses, EncodeSiteAddresses(site.addresses));
  uint32_t boot = 0;
  EXPECT_EQ(SystemInfo::RegReadDword(key.get(), "Boot", boot), 0);
  EXPECT_EQ(boot, 6u);  // the level of the entries, not the record's field
  EXPECT_TRUE(RegIsAdminsOnly(key.get()));

  // The same site under another case of its name changes it, under the name it is known by.
  site.keyName = "VHNEW";
  site.domainName = "renamed.test";
  EXPECT_EQ(ctrl->UpdateSite(site), 0);
  EXPECT_EQ(Site(*ctrl, "vhnew")->domainName, "renamed.test");
  EXPECT_EQ(List(*ctrl).size(), 1u);

  // Names the registry reading would not take back, and sites without addresses, are refused
  // before anything is written.
  for (const char* bad : {"", "vh", "Vhupper", "site", "vh/../x", "vh\\sub", "vh\x01x"}) {
    SiteRecord r{bad, "bad.test", "/srv/bad", 0, 0, {{0x7F000001, 25, 110, 0}}};
    EXPECT_EQ(ctrl->UpdateSite(r), -6) << bad;
  }
  EXPECT_EQ(ctrl->UpdateSite(SiteRecord{"vhnoaddr", "n.test", "/n", 0, 0, {}}), -6);
  std::vector<std::string> keys;
  RegKeyHolder rootKey;
  ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvex3", rootKey.out()), REG_OK);
  RegListKeys(rootKey.get(), keys);
  EXPECT_EQ(keys, std::vector<std::string>{"vhnew"});
}

// Addresses whose listeners would share a port are refused, for a new site and for a change of a
// stored one, before anything is written.
TEST_F(SiteControllerTest, UpdateRefusesListenersThatWouldShareAPort) {
  SmartRef<SiteCtrl> ctrl = Controller();
  const SiteRecord stored{"vhone", "one.test", "/srv/one", 0, 0, {{0x7F000001, 2525, 2110, 2417}}};
  ASSERT_EQ(ctrl->UpdateSite(stored), 0);
  const std::vector<SiteAddress> clashing[] = {
      {{0x7F000001, 2525, 2525, 2417}},
      {{0x7F000001, 2525, 2110, 2525}},
      {{0x7F000001, 0, 25, 0}},
      {{0x7F000001, 2525, 2110, 2417}, {0, 2526, 2111, 2417}},
  };
  for (const std::vector<SiteAddress>& addresses : clashing) {
    for (const char* key : {"vhone", "vhtwo"}) {
      SiteRecord r{key, "changed.test", "/srv/changed", 0, 0, addresses};
      EXPECT_EQ(ctrl->UpdateSite(r), -9) << key << " " << addresses.size();
    }
  }
  EXPECT_EQ(List(*ctrl), std::vector<SiteRecord>{stored});
  RegKeyHolder key;
  ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvex3\\vhone", key.out()), REG_OK);
  EXPECT_EQ(SystemInfo::RegReadText(key.get(), "DomainName"), "one.test");
  std::vector<uint8_t> addresses;
  EXPECT_EQ(SystemInfo::RegReadBinary(key.get(), "Addresses", addresses), 0);
  EXPECT_EQ(addresses, EncodeSiteAddresses(stored.addresses));
  RegKeyHolder none;
  EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvex3\\vhtwo", none.out()), REG_ERROR_NOT_FOUND);
}

TEST_F(SiteControllerTest, CallsDuringTheBootStartWaitUntilItIsOver) {
  WriteSite("vha", "a.test");
  WriteSite("vhb", "b.test");
  ::setenv("QV_FAKE_ENGINE_DELAY_MS", "200", 1);  // each engine takes a while to start its site
  SmartRef<SiteCtrl> ctrl = Controller();
  ASSERT_TRUE(ctrl->Start());
  // Once the first engine is inside RunService the boot start holds the site lock: a list asked
  // for now comes back only when both sites run.
  ASSERT_TRUE(SpinUntil([&] { return !EngineEvents("run vha").empty(); }));
  std::vector<SiteRecord> sites = List(*ctrl);
  ASSERT_EQ(sites.size(), 2u);
  for (const SiteRecord& r : sites) EXPECT_EQ(r.running, 1u) << r.keyName;
  ctrl->Stop();
  ctrl->StopAll();
  ASSERT_TRUE(ctrl->ThreadHandle() == nullptr || ctrl->ThreadHandle()->Wait(10000));
}

// The entry names the site, says how its engine's process ended and that the site is down.
std::string EndedEvent(pid_t engine, const std::string& how) {
  return "Server [a.test] ended unexpectedly: the engine of site vha (process " + std::to_string(engine) + ") " +
         how + "; the site is down until it is started again (quorvexctl start vha)";
}

TEST_F(SiteControllerTest, AnEngineThatDiesIsLoggedAndItsSiteReadsAsStopped) {
  WriteSite("vha", "a.test");
  WriteSite("vhb", "b.test");
  SmartRef<SiteCtrl> ctrl = Controller();
  ASSERT_TRUE(ctrl->Start());  // the controller's thread starts both and then watches
  ASSERT_TRUE(SpinUntil([&] { return EngineEvents("run").size() == 2 && Site(*ctrl, "vhb")->running == 1; }));
  pid_t engine = EngineOf("vha");
  ASSERT_GT(engine, 0);
  ASSERT_EQ(::kill(engine, SIGKILL), 0);
  // The controller's thread notices by itself, before anybody asks.
  EXPECT_TRUE(WaitForEvent(EndedEvent(engine, "was killed by signal 9 (Killed)")));
  EXPECT_EQ(Site(*ctrl, "vha")->running, 0u);
  EXPECT_EQ(Site(*ctrl, "vhb")->running, 1u);
  // The site can be started again, in a new engine.
  EXPECT_EQ(ctrl->StartSiteByName("vha"), 0);
  EXPECT_EQ(EngineEvents("run vha").size(), 2u);

  ctrl->Stop();
  ctrl->StopAll();
  ASSERT_TRUE(ctrl->ThreadHandle() == nullptr || ctrl->ThreadHandle()->Wait(10000));
  EXPECT_EQ(CountEvents("Stop server error."), 0);
}

TEST_F(SiteControllerTest, AnEngineThatExitsIsLoggedWithItsExitStatus) {
  ::setenv("QV_FAKE_ENGINE_CRASH", "member", 1);  // the engine ends with status 3 in a member call
  WriteSite("vha", "a.test");
  SmartRef<SiteCtrl> ctrl = Controller();
  ASSERT_TRUE(ctrl->Start());
  ASSERT_TRUE(SpinUntil([&] { return Site(*ctrl, "vha")->running == 1; }));
  std::shared_ptr<SiteEngine> engine;
  ASSERT_EQ(ctrl->GetSiteObject("a.test", &engine), 0);
  ASSERT_TRUE(engine);
  const pid_t pid = engine->ProcessId();
  ComOuts out;
  EXPECT_TRUE(Failed(engine->Invoke(99, {}, out)));
  engine.reset();
  EXPECT_TRUE(WaitForEvent(EndedEvent(pid, "exited with status 3")));
  EXPECT_EQ(Site(*ctrl, "vha")->running, 0u);
  ctrl->Stop();
  ctrl->StopAll();
  ASSERT_TRUE(ctrl->ThreadHandle() == nullptr || ctrl->ThreadHandle()->Wait(10000));
}

}  // namespace
