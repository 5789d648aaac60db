// NTSysService over the unit folder and a fake control program that keeps each unit's running state:
// install, start, stop and remove with their results, a running service that takes the stop request
// on removal, a control program that refuses, a manager that cannot be opened, and a unit the
// installer did not write, which removal keeps.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcessRedirection.h"
#include "platform/service/NTSysService.h"
#include "platform/service/ServiceUnit.h"
#include "support/ScopedTempDir.h"
#include "support/TraceCapture.h"

namespace {

class NTSysServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    units_ = dir_.file("units");
    ::setenv("QUORVEX_SYSTEMD_UNIT_DIR", units_.c_str(), 1);
    ::mkdir(dir_.file("state").c_str(), 0755);
    // The fake control program notes its arguments; "<unit>.active" in the state folder is a
    // running unit; "refuse" makes it refuse every start and stop request.
    const std::string fake = dir_.file("systemctl");
    const std::string state = dir_.file("state");
    std::ofstream(fake) << "#!/bin/sh\n"
                        << "echo \"$@\" >> " << dir_.file("systemctl.log") << "\n"
                        << "case \"$1\" in\n"
                        << "  is-active) [ -e " << state << "/\"$3\".active ] && exit 0; exit 3;;\n"
                        << "  --no-block)\n"
                        << "    [ -e " << state << "/refuse ] && exit 1\n"
                        << "    case \"$2\" in\n"
                        << "      start) touch " << state << "/\"$3\".active;;\n"
                        << "      stop) rm -f " << state << "/\"$3\".active;;\n"
                        << "    esac;;\n"
                        << "esac\n"
                        << "exit 0\n";
    ::chmod(fake.c_str(), 0755);
    ::setenv("QUORVEX_SYSTEMCTL", fake.c_str(), 1);
  }
  void TearDown() override {
    WaitForReleasedChildren(5000);
    ::unsetenv("QUORVEX_SYSTEMD_UNIT_DIR");
    ::unsetenv("QUORVEX_SYSTEMCTL");
  }
  bool Running(const std::string& unit) { return ::access(dir_.file("state/" + unit + ".active").c_str(), F_OK) == 0; }
  // The control program's calls other than the reloads and the unawaited stop of a removal.
  std::vector<std::string> Requests() {
    EXPECT_TRUE(WaitForReleasedChildren(5000));
    std::ifstream in(dir_.file("systemctl.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      if (line != "daemon-reload") lines.push_back(line);
    return lines;
  }

  ScopedTempDir dir_;
  std::string units_;
};

TEST_F(NTSysServiceTest, InstallStartStopRemove) {
  NTSysService service("Quorvex-Test");
  EXPECT_EQ(service.Open(), NTSysService::kDone);
  // Nothing installed: the service cannot be opened.
  EXPECT_EQ(service.Start(), NTSysService::kNotOpened);
  EXPECT_EQ(service.Stop(), NTSysService::kNotOpened);
  EXPECT_EQ(service.Remove(), NTSysService::kNotOpened);

  ASSERT_EQ(service.Install("Test service", "/opt/q/bin/prog", {"-x", "two words"}), NTSysService::kDone);
  std::ifstream unit(units_ + "/quorvex-test.service");
  std::stringstream text;
  text << unit.rdbuf();
  EXPECT_NE(text.str().find("ExecStart=\"/opt/q/bin/prog\" \"-x\" \"two words\"\n"), std::string::npos);
  struct stat st;
  EXPECT_EQ(::lstat((units_ + "/multi-user.target.wants/quorvex-test.service").c_str(), &st), 0);
  EXPECT_EQ(service.Install("again", "/opt/q/bin/prog"), NTSysService::kFailed);  // installed already

  EXPECT_EQ(service.Stop(), NTSysService::kFailed);  // not running: no stop to take
  EXPECT_EQ(service.Start(), NTSysService::kDone);
  EXPECT_TRUE(Running("quorvex-test.service"));
  EXPECT_EQ(service.Stop(), NTSysService::kDone);
  EXPECT_FALSE(Running("quorvex-test.service"));

  // A running service takes the stop request and stays installed; removed once it has stopped.
  ASSERT_EQ(service.Start(), NTSysService::kDone);
  EXPECT_EQ(service.Remove(), NTSysService::kFailed);
  EXPECT_TRUE(ServiceUnitInstalled("Quorvex-Test"));
  EXPECT_FALSE(Running("quorvex-test.service"));
  EXPECT_EQ(service.Remove(), NTSysService::kDone);
  EXPECT_FALSE(ServiceUnitInstalled("Quorvex-Test"));
  EXPECT_NE(::lstat((units_ + "/multi-user.target.wants/quorvex-test.service").c_str(), &st), 0);
  EXPECT_EQ(service.Remove(), NTSysService::kNotOpened);

  std::vector<std::string> requests = Requests();
  // The removal's own stop request is not awaited: its line may come anywhere after the remove.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back(), "--no-block stop quorvex-test.service");
  requests.pop_back();
  EXPECT_EQ(requests, (std::vector<std::string>{
                          "is-active --quiet quorvex-test.service",   // Stop, not running
                          "--no-block start quorvex-test.service",    // Start
                          "is-active --quiet quorvex-test.service",   // Stop
                          "--no-block stop quorvex-test.service",
                          "--no-block start quorvex-test.service",    // Start
                          "is-active --quiet quorvex-test.service",   // Remove: running
                          "--no-block stop quorvex-test.service",     // takes the stop
                          "is-active --quiet quorvex-test.service",   // Remove: stopped
                      }));
}

TEST_F(NTSysServiceTest, RequestsTheControlProgramRefuses) {
  NTSysService service("quorvex-test");
  ASSERT_EQ(service.Install("Test service", "/opt/q/bin/prog"), NTSysService::kDone);
  ASSERT_EQ(service.Start(), NTSysService::kDone);
  std::ofstream(dir_.file("state/refuse")) << "";
  EXPECT_EQ(service.Start(), NTSysService::kFailed);
  EXPECT_EQ(service.Stop(), NTSysService::kFailed);
  // A running service that refuses the stop request is removed.
  EXPECT_EQ(service.Remove(), NTSysService::kDone);
  EXPECT_FALSE(ServiceUnitInstalled("quorvex-test"));

  // Without a control program no request can be made.
  ASSERT_EQ(service.Install("Test service", "/opt/q/bin/prog"), NTSysService::kDone);
  ::setenv("QUORVEX_SYSTEMCTL", "", 1);
  EXPECT_EQ(service.Start(), NTSysService::kFailed);
  EXPECT_EQ(service.Remove(), NTSysService::kDone);
}

TEST_F(NTSysServiceTest, NamesThatCannotNameAUnit) {
  for (const char* name : {"", "-H", "--now", "a b", "../etc/x", "a/b", "a;b"}) {
    NTSysService service(name);
    EXPECT_EQ(service.Install("x", "/bin/true"), NTSysService::kFailed) << name;
    EXPECT_EQ(service.Start(), NTSysService::kNotOpened) << name;
    EXPECT_EQ(service.Remove(), NTSysService::kNotOpened) << name;
  }
  // Nothing was written outside a unit of its own, and the control program was never asked.
  EXPECT_TRUE(Requests().empty());
  EXPECT_NE(::access((units_ + "/../etc").c_str(), F_OK), 0);
}

TEST_F(NTSysServiceTest, AManagerThatCannotBeOpened) {
  NTSysService service("quorvex-test");
  ASSERT_EQ(service.Install("Test service", "/opt/q/bin/prog"), NTSysService::kDone);
  // A file where the unit folder's parent should be: the folder cannot exist.
  std::ofstream(dir_.file("blocker")) << "";
  ::setenv("QUORVEX_SYSTEMD_UNIT_DIR", dir_.file("blocker/units").c_str(), 1);
  EXPECT_EQ(service.Open(), NTSysService::kNotOpened);
  EXPECT_EQ(service.Install("x", "/bin/true"), NTSysService::kNotOpened);
  EXPECT_EQ(service.Start(), NTSysService::kNotOpened);
  EXPECT_EQ(service.Stop(), NTSysService::kNotOpened);
  EXPECT_EQ(service.Remove(), NTSysService::kNotOpened);
}

// A unit the installer did not write (masked, or an administrator's own file) is not removed: the
// removal fails, the entry stays as it was, and the trace says why.
TEST_F(NTSysServiceTest, RemoveKeepsAUnitItDidNotWrite) {
  const std::string unit = units_ + "/quorvex-test.service";
  ASSERT_EQ(::mkdir(units_.c_str(), 0755), 0);
  struct Case {
    const char* what;
    const char* link;  // the unit links here (null: a plain file of the administrator's)
    const char* why;   // what the trace holds
  } cases[] = {
      {"masked", "/dev/null", " is masked (a link to /dev/null)"},
      {"the administrator's file", nullptr, " is a unit file the service installer did not write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(unit.c_str());
    if (c.link)
      ASSERT_EQ(::symlink(c.link, unit.c_str()), 0);
    else
      std::ofstream(unit) << "[Unit]\nDescription=the administrator's own\n";
    TraceCapture trace;
    NTSysService service("Quorvex-Test");
    EXPECT_EQ(service.Remove(), NTSysService::kRemoveFailed);
    char target[64] = {};
    if (c.link) {
      EXPECT_GT(::readlink(unit.c_str(), target, sizeof target - 1), 0);
      EXPECT_STREQ(target, c.link);
    } else {
      std::ifstream in(unit);
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_EQ(text.str(), "[Unit]\nDescription=the administrator's own\n");
    }
    const std::vector<std::string> texts = trace.Texts();
    const std::string said =
        "Cannot remove service Quorvex-Test [" + std::to_string(kServiceUnitNotOurs) + "]: " + unit + c.why;
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
      return t.rfind(said, 0) == 0;
    })) << (texts.empty() ? "" : texts.back());
  }
}

}  // namespace
