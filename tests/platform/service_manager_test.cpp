// The service manager stand-in: state reports by datagram to NOTIFY_SOCKET, and the unit files
// written and removed for a service's registration (with a fake control program).
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ChildProcessRedirection.h"
#include "FileSync.h"
#include "platform/service/ServiceNotify.h"
#include "platform/service/ServiceUnit.h"
#include "support/FileText.h"
#include "support/ScopedTempDir.h"

namespace {

// A datagram socket bound at a path or an abstract name ('@...').
class NotifyReader {
 public:
  explicit NotifyReader(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1));
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) == 0;
  }
  ~NotifyReader() { ::close(fd_); }
  bool bound() const { return bound_; }
  std::string Next() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return "<nothing>";
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "<error>" : std::string(buf, size_t(n));
  }

 private:
  int fd_;
  bool bound_ = false;
};

class ServiceNotifyTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("NOTIFY_SOCKET"); }
  ScopedTempDir dir_;
};

TEST_F(ServiceNotifyTest, ReportsGoAsOneDatagramEachToPathOrAbstractName) {
  const std::string abstractName = "@quorvex-notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {dir_.file("notify.sock"), abstractName}) {
    SCOPED_TRACE(name);
    NotifyReader reader(name);
    ASSERT_TRUE(reader.bound());
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_TRUE(StartedByServiceManager());
    EXPECT_EQ(NotifyServiceManager("READY=1"), 1);
    EXPECT_EQ(NotifyServiceManager("STOPPING=1"), 1);
    EXPECT_EQ(reader.Next(), "READY=1");
    EXPECT_EQ(reader.Next(), "STOPPING=1");
  }
}

TEST_F(ServiceNotifyTest, WithoutAManagerNothingIsSent) {
  struct Case {
    const char* value;  // null: unset
    bool started;
    int result;
  } cases[] = {
      {nullptr, false, 0},
      {"", false, 0},
      {"relative/path", true, -1},
      {"/nonexistent/notify.sock", true, -1},
  };
  for (const Case& c : cases) {
    if (c.value)
      ::setenv("NOTIFY_SOCKET", c.value, 1);
    else
      ::unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(StartedByServiceManager(), c.started) << (c.value ? c.value : "unset");
    EXPECT_EQ(NotifyServiceManager("READY=1"), c.result) << (c.value ? c.value : "unset");
  }
}

class ServiceUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUORVEX_SYSTEMD_UNIT_DIR", dir_.path().c_str(), 1);
    // The fake control program notes its arguments.
    const std::string fake = dir_.file("systemctl");
    std::ofstream(fake) << "#!/bin/sh\necho \"$@\" >> " << dir_.file("systemctl.log") << "\n";
    ::chmod(fake.c_str(), 0755);
    ::setenv("QUORVEX_SYSTEMCTL", fake.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QUORVEX_SYSTEMD_UNIT_DIR");
    ::unsetenv("QUORVEX_SYSTEMCTL");
  }
  ServiceUnitInfo Info() {
    ServiceUnitInfo info;
    info.name = "Quorvex";
    info.description = "Mail server.\nInjected=1";
    info.program = "/opt/quorvex 3/bin/pindrel";
    info.environment = {"QUORVEX_ROOT=/srv/q%h \"x\""};
    info.stopTimeoutSeconds = 420;
    return info;
  }
  ScopedTempDir dir_;
};

// The line that marks a unit file as the installer's own.
const std::string kMarker =
    "# Written by the Quorvex service installer: installing again replaces this file, removing the service "
    "deletes it.\n";

TEST_F(ServiceUnitTest, UnitTextQuotesWordsAndKeepsEachSettingOnItsLine) {
  EXPECT_EQ(ServiceUnitText(Info()), kMarker +
                                         "[Unit]\n"
                                         "Description=Mail server. Injected=1\n"
                                         "After=network.target\n"
                                         "\n[Service]\n"
                                         "Type=notify\n"
                                         "NotifyAccess=main\n"
                                         "ExecStart=\"/opt/quorvex 3/bin/pindrel\"\n"
                                         "Environment=\"QUORVEX_ROOT=/srv/q%%h \\\"x\\\"\"\n"
                                         "KillMode=mixed\n"
                                         "TimeoutStopSec=420\n"
                                         "\n[Install]\n"
                                         "WantedBy=multi-user.target\n");
}

TEST_F(ServiceUnitTest, InstallAndRemove) {
  const std::string unit = dir_.file("quorvex.service");
  const std::string wants = dir_.file("multi-user.target.wants/quorvex.service");
  EXPECT_EQ(ServiceUnitPath("Quorvex"), unit);
  EXPECT_FALSE(ServiceUnitInstalled("Quorvex"));
  EXPECT_EQ(RemoveServiceUnit("Quorvex"), 0);  // nothing installed: nothing to do

  ASSERT_EQ(InstallServiceUnit(Info()), 0);
  ASSERT_EQ(InstallServiceUnit(Info()), 0);  // a second install replaces the first
  EXPECT_TRUE(ServiceUnitInstalled("Quorvex"));
  EXPECT_EQ(FileText(unit), ServiceUnitText(Info()));
  char target[256] = {};
  ASSERT_GT(::readlink(wants.c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "../quorvex.service");

  EXPECT_EQ(RemoveServiceUnit("Quorvex"), 0);
  EXPECT_FALSE(ServiceUnitInstalled("Quorvex"));
  struct stat st;
  EXPECT_NE(::lstat(wants.c_str(), &st), 0);
  ASSERT_TRUE(WaitForReleasedChildren(5000));
  // The stop is not awaited, so its line may come after the reload that follows it.
  std::string log = FileText(dir_.file("systemctl.log"));
  std::vector<std::string> lines;
  for (std::stringstream in(log); std::getline(in, log);) lines.push_back(log);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"--no-block stop quorvex.service", "daemon-reload",
                                             "daemon-reload", "daemon-reload"}));
}

// A service manager that cannot be asked, or refuses, fails the change and says why, and the unit
// folder is left as it was: no unit after a failed first install, the previous unit and its link
// after a failed reinstall or removal, so that the files never say what the manager does not know.
TEST_F(ServiceUnitTest, AFailedInstallOrRemovalLeavesTheUnitAsItWas) {
  const std::string unit = dir_.file("quorvex.service");
  const std::string wants = dir_.file("multi-user.target.wants/quorvex.service");
  const std::string refusing = dir_.file("refusing-systemctl");
  std::ofstream(refusing) << "#!/bin/sh\nexit 1\n";
  ::chmod(refusing.c_str(), 0755);
  const std::string killed = dir_.file("killed-systemctl");
  std::ofstream(killed) << "#!/bin/sh\nkill -9 $$\n";
  ::chmod(killed.c_str(), 0755);
  const std::string missing = dir_.file("no-such-systemctl");
  struct Case {
    std::string program;
    std::string failure;  // what the failure text holds
  } cases[] = {
      {refusing, refusing + " daemon-reload exited with 1"},
      {killed, killed + " daemon-reload was ended by signal 9"},
      {missing, "cannot run " + missing + ": No such file or directory"},
  };
  auto linkTarget = [&] {
    char target[256] = {};
    return ::readlink(wants.c_str(), target, sizeof target - 1) > 0 ? std::string(target) : std::string();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string failed = "the service manager did not reload its units: " + c.failure;
    ::setenv("QUORVEX_SYSTEMCTL", c.program.c_str(), 1);
    std::string failure;
    EXPECT_EQ(InstallServiceUnit(Info(), &failure), kServiceManagerFailed);
    EXPECT_EQ(failure, failed + "; no unit was left");
    EXPECT_FALSE(ServiceUnitInstalled("Quorvex"));
    EXPECT_EQ(linkTarget(), "");

    // Installed without a manager to ask, then changed by hand: the text put back is that one.
    ::setenv("QUORVEX_SYSTEMCTL", "", 1);
    ASSERT_EQ(InstallServiceUnit(Info()), 0);
    std::ofstream(unit, std::ios::app) << "# changed by hand\n";
    const std::string before = FileText(unit);
    ::setenv("QUORVEX_SYSTEMCTL", c.program.c_str(), 1);
    ServiceUnitInfo changed = Info();
    changed.program = "/opt/other/pindrel";
    failure.clear();
    EXPECT_EQ(InstallServiceUnit(changed, &failure), kServiceManagerFailed);
    EXPECT_EQ(failure, failed + "; the previous unit file and its link were put back");
    EXPECT_EQ(FileText(unit), before);
    EXPECT_EQ(linkTarget(), "../quorvex.service");

    failure.clear();
    EXPECT_EQ(RemoveServiceUnit("Quorvex", &failure), kServiceManagerFailed);
    EXPECT_EQ(failure, failed + "; the unit file and its link were put back");
    EXPECT_EQ(FileText(unit), before);
    EXPECT_EQ(linkTarget(), "../quorvex.service");

    ::setenv("QUORVEX_SYSTEMCTL", "", 1);
    ASSERT_EQ(RemoveServiceUnit("Quorvex"), 0);
  }
  EXPECT_TRUE(WaitForReleasedChildren(5000));
}

// A wants link that cannot be made fails the install after the unit file was written: the file goes
// again, or the previous one comes back.
TEST_F(ServiceUnitTest, ALinkThatCannotBeMadeTakesTheNewUnitBack) {
  const std::string unit = dir_.file("quorvex.service");
  ::setenv("QUORVEX_SYSTEMCTL", "", 1);
  ASSERT_EQ(::mkdir(dir_.file("multi-user.target.wants").c_str(), 0755), 0);
  // A folder that is not empty where the link goes.
  ASSERT_EQ(::mkdir(dir_.file("multi-user.target.wants/quorvex.service").c_str(), 0755), 0);
  std::ofstream(dir_.file("multi-user.target.wants/quorvex.service/x")) << "";
  std::string failure;
  EXPECT_GT(InstallServiceUnit(Info(), &failure), 0);
  EXPECT_EQ(failure.rfind(dir_.file("multi-user.target.wants/quorvex.service") + ": ", 0), 0u) << failure;
  EXPECT_NE(failure.find("; no unit was left"), std::string::npos) << failure;
  EXPECT_FALSE(ServiceUnitInstalled("Quorvex"));

  std::ofstream(unit) << kMarker << "[Unit]\nDescription=before\n";
  failure.clear();
  EXPECT_GT(InstallServiceUnit(Info(), &failure), 0);
  EXPECT_NE(failure.find("; the previous unit file was put back"), std::string::npos) << failure;
  EXPECT_EQ(FileText(unit), kMarker + "[Unit]\nDescription=before\n");
}

// A unit that cannot be written says which file.
TEST_F(ServiceUnitTest, AUnitFolderThatCannotBeMadeIsNamed) {
  std::ofstream(dir_.file("blocker")) << "";
  ::setenv("QUORVEX_SYSTEMD_UNIT_DIR", dir_.file("blocker/units").c_str(), 1);
  std::string failure;
  EXPECT_GT(InstallServiceUnit(Info(), &failure), 0);
  EXPECT_EQ(failure.rfind(dir_.file("blocker/units") + ": ", 0), 0u) << failure;
}

// What stands at a path, without following a link: "missing", "folder", "link to TARGET" or
// "file MODE BYTES".
std::string Entry(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISDIR(st.st_mode)) return "folder";
  if (S_ISLNK(st.st_mode)) {
    char target[512] = {};
    return ::readlink(path.c_str(), target, sizeof target - 1) > 0 ? std::string("link to ") + target : "link?";
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
  return std::string("file ") + mode + " " + FileText(path);
}

// A failed install or removal puts back each kind of entry exactly as it was: the installer's unit
// file keeps its bytes and mode, the wants link keeps its target, and the folders the install made go
// again. (A masked unit or a unit link is never changed: see EachStartingState... below.)
TEST_F(ServiceUnitTest, AFailedChangePutsBackEachKindOfEntryAsItWas) {
  const std::string refusing = dir_.file("refusing-systemctl");
  std::ofstream(refusing) << "#!/bin/sh\nexit 1\n";
  ::chmod(refusing.c_str(), 0755);
  const std::string failed =
      "the service manager did not reload its units: " + refusing + " daemon-reload exited with 1";
  struct Case {
    const char* what;
    const char* folder;    // the unit folder below the temporary folder
    bool made;             // the folder, the unit and the wants link are there before
    mode_t mode;           // of the unit file
    const char* wantsTarget;  // the wants link's target, or null
    std::string installed;    // what a failed install says it put back
    std::string removed;      // what a failed removal says (empty: nothing installed, nothing to remove)
  } cases[] = {
      {"a plain file of its own mode", "units", true, 0600, "/usr/lib/systemd/system/quorvex.service",
       "the previous unit file and its link were put back", "the unit file and its link were put back"},
      {"no unit and no folder", "new/units", false, 0, nullptr, "no unit was left", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = dir_.file(c.folder);
    ::setenv("QUORVEX_SYSTEMD_UNIT_DIR", folder.c_str(), 1);
    const std::string unit = folder + "/quorvex.service";
    const std::string wants = folder + "/multi-user.target.wants";
    if (c.made) {
      ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
      std::ofstream(unit) << kMarker << "[Unit]\nDescription=by hand\n";
      ASSERT_EQ(::chmod(unit.c_str(), c.mode), 0);
      if (c.wantsTarget) {
        ASSERT_EQ(::mkdir(wants.c_str(), 0755), 0);
        ASSERT_EQ(::symlink(c.wantsTarget, (wants + "/quorvex.service").c_str()), 0);
      }
    }
    auto state = [&] {
      return std::vector<std::string>{
          Entry(dir_.file("new")),           Entry(folder),       Entry(unit), Entry(wants),
          Entry(wants + "/quorvex.service"), Entry(unit + ".tmp")};
    };
    const std::vector<std::string> before = state();
    ::setenv("QUORVEX_SYSTEMCTL", refusing.c_str(), 1);
    std::string failure;
    EXPECT_EQ(InstallServiceUnit(Info(), &failure), kServiceManagerFailed);
    EXPECT_EQ(failure, failed + "; " + c.installed);
    EXPECT_EQ(state(), before);
    if (!c.removed.empty()) {
      failure.clear();
      EXPECT_EQ(RemoveServiceUnit("Quorvex", &failure), kServiceManagerFailed);
      EXPECT_EQ(failure, failed + "; " + c.removed);
      EXPECT_EQ(state(), before);
    }
    ::setenv("QUORVEX_SYSTEMCTL", "", 1);
    ::unlink((wants + "/quorvex.service").c_str());
    ::rmdir(wants.c_str());
    ::unlink(unit.c_str());
    ::rmdir(folder.c_str());
  }
  EXPECT_TRUE(WaitForReleasedChildren(5000));
}

// Files an administrator keeps beside the unit and its wants link, under names a writer might take for
// its new entry, are neither written over nor removed by an install, a failed install or a removal; and
// none of the writer's own new entries is left behind.
TEST_F(ServiceUnitTest, EntriesBesideTheUnitAndItsLinkAreLeftAlone) {
  const std::string unit = dir_.file("quorvex.service");
  const std::string wants = dir_.file("multi-user.target.wants");
  const std::string link = wants + "/quorvex.service";
  ASSERT_EQ(::mkdir(wants.c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/usr/lib/systemd/system/quorvex.service", link.c_str()), 0);
  const std::vector<std::string> beside = {unit + ".tmp", link + ".tmp", unit + ".new1-1", link + ".link1-1"};
  for (const std::string& path : beside) std::ofstream(path) << "kept by hand\n";
  auto names = [&] {
    std::vector<std::string> all;
    for (const std::string& folder : {dir_.path(), wants})
      for (const auto& entry : std::filesystem::directory_iterator(folder)) all.push_back(entry.path().string());
    std::sort(all.begin(), all.end());
    return all;
  };
  const std::vector<std::string> before = names();
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    for (const std::string& path : beside) EXPECT_EQ(Entry(path), "file 0644 kept by hand\n") << path;
  };
  const std::string refusing = dir_.file("refusing-systemctl");
  std::ofstream(refusing) << "#!/bin/sh\nexit 1\n";
  ::chmod(refusing.c_str(), 0755);
  const std::string fake = ::getenv("QUORVEX_SYSTEMCTL");
  ::setenv("QUORVEX_SYSTEMCTL", refusing.c_str(), 1);
  std::string failure;
  EXPECT_EQ(InstallServiceUnit(Info(), &failure), kServiceManagerFailed) << failure;
  check("failed install");
  std::vector<std::string> now = names();
  now.erase(std::remove(now.begin(), now.end(), refusing), now.end());
  EXPECT_EQ(now, before);
  EXPECT_EQ(Entry(link), "link to /usr/lib/systemd/system/quorvex.service");
  ::setenv("QUORVEX_SYSTEMCTL", fake.c_str(), 1);
  EXPECT_EQ(InstallServiceUnit(Info(), &failure), 0) << failure;
  check("install");
  EXPECT_EQ(RemoveServiceUnit("Quorvex", &failure), 0) << failure;
  check("removal");
  EXPECT_TRUE(WaitForReleasedChildren(5000));
}

// An install whose unit file cannot be written (a full disk here) has changed nothing and says so;
// it does not claim to have put anything back.
TEST_F(ServiceUnitTest, AnInstallThatChangedNothingSaysSo) {
  const std::string unit = dir_.file("quorvex.service");
  const std::string link = dir_.file("multi-user.target.wants/quorvex.service");
  ::setenv("QUORVEX_SYSTEMCTL", "", 1);
  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "over an installed unit" : "without a unit");
    if (installed) {
      ASSERT_EQ(InstallServiceUnit(Info()), 0);
      std::ofstream(unit, std::ios::app) << "# changed by hand\n";
    }
    const std::vector<std::string> before{Entry(unit), Entry(link)};
    std::string failure;
    {
      ScopedFileWriteHook full([](const std::string&, int, const void*, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
      });
      ServiceUnitInfo changed = Info();
      changed.program = "/opt/other/pindrel";
      EXPECT_EQ(InstallServiceUnit(changed, &failure), ENOSPC);
    }
    EXPECT_EQ(failure, unit + ": No space left on device; nothing was changed");
    EXPECT_EQ((std::vector<std::string>{Entry(unit), Entry(link)}), before);
  }
}

// Install and removal over each state the unit folder can be found in. The installer replaces and
// removes only a unit file it wrote (marked by its first line, or exactly the text installers wrote
// before that line), and says when it replaced one; a masked unit, a unit link and an administrator's
// file are left as they were, the service manager is not asked, and the failure says why and what to
// do. A wants link that is not the installer's outlives the removal of its unit.
TEST_F(ServiceUnitTest, EachStartingStateIsReplacedRemovedOrKept) {
  const std::string unit = dir_.file("quorvex.service");
  const std::string link = dir_.file("multi-user.target.wants/quorvex.service");
  const std::string elsewhere = dir_.file("elsewhere.service");
  std::ofstream(elsewhere) << ServiceUnitText(Info());  // even the installer's text, but reached by a link
  const std::string older =
      "[Unit]\nDescription=Internet e-mail server.\nAfter=network.target\n\n[Service]\nType=notify\n"
      "NotifyAccess=main\nExecStart=\"/usr/local/bin/pindrel\"\nEnvironment=\"QUORVEX_ROOT=/srv/q\"\n"
      "KillMode=mixed\nTimeoutStopSec=90\n\n[Install]\nWantedBy=multi-user.target\n";
  const std::string installed = "file 0644 " + ServiceUnitText(Info());
  const std::string ourLink = "link to ../quorvex.service";
  const std::string replaced = "replaced the earlier unit file " + unit;
  auto masked = [&](const char* change) {
    return unit +
           " is masked (a link to /dev/null), which keeps the service from starting on purpose; the mask "
           "was left as it is; to " +
           change +
           " the service, unmask it first (systemctl unmask quorvex.service); "
           "nothing was changed";
  };
  auto foreign = [&](const std::string& what, const char* change) {
    return unit + " is " + what + "; it was left as it is; to " + change +
           " the service, move it away first; "
           "nothing was changed";
  };
  const std::string notWritten =
      "a unit file the service installer did not write (it lacks the installer's first line)";
  const std::string notMade = "a unit link (to " + elsewhere + ") the service installer did not make";
  struct Outcome {
    int result;
    std::string failure;
    std::string note;
    std::string unit, link;  // as Entry() shows them afterwards
  };
  struct Case {
    const char* what;
    std::string unitFile;     // the unit's text (empty: see unitLink)
    const char* unitLink;     // the unit is a link to this (null: a plain file, or none without text)
    const char* wantsTarget;  // the wants link's target, or null
    Outcome install, remove;
  } cases[] = {
      {"none", "", nullptr, nullptr, {0, "", "", installed, ourLink}, {0, "", "", "missing", "missing"}},
      {"the installer's",
       kMarker + "[Unit]\nDescription=earlier\n",
       nullptr,
       "../quorvex.service",
       {0, "", replaced, installed, ourLink},
       {0, "", "", "missing", "missing"}},
      {"an older installer's, without the marker",
       older,
       nullptr,
       "../quorvex.service",
       {0, "", replaced, installed, ourLink},
       {0, "", "", "missing", "missing"}},
      {"an older installer's, changed by hand",
       older + "Nice=5\n",
       nullptr,
       "../quorvex.service",
       {kServiceUnitNotOurs, foreign(notWritten, "install"), "", "file 0644 " + older + "Nice=5\n", ourLink},
       {kServiceUnitNotOurs, foreign(notWritten, "remove"), "", "file 0644 " + older + "Nice=5\n", ourLink}},
      {"masked",
       "",
       "/dev/null",
       nullptr,
       {kServiceUnitNotOurs, masked("install"), "", "link to /dev/null", "missing"},
       {kServiceUnitNotOurs, masked("remove"), "", "link to /dev/null", "missing"}},
      {"the administrator's file",
       "[Unit]\nDescription=the administrator's own\n",
       nullptr,
       "../quorvex.service",
       {kServiceUnitNotOurs, foreign(notWritten, "install"), "",
        "file 0644 [Unit]\nDescription=the administrator's own\n", ourLink},
       {kServiceUnitNotOurs, foreign(notWritten, "remove"), "",
        "file 0644 [Unit]\nDescription=the administrator's own\n", ourLink}},
      {"a link to a unit elsewhere",
       "",
       elsewhere.c_str(),
       "../quorvex.service",
       {kServiceUnitNotOurs, foreign(notMade, "install"), "", "link to " + elsewhere, ourLink},
       {kServiceUnitNotOurs, foreign(notMade, "remove"), "", "link to " + elsewhere, ourLink}},
      {"the installer's, enabled by a link elsewhere",
       kMarker + "[Unit]\nDescription=earlier\n",
       nullptr,
       "/usr/lib/systemd/system/quorvex.service",
       {0, "", replaced, installed, ourLink},
       {0, "",
        "kept " + link +
            ", which links to /usr/lib/systemd/system/quorvex.service, not to the unit that was "
            "removed",
        "missing", "link to /usr/lib/systemd/system/quorvex.service"}},
  };
  const std::string log = dir_.file("systemctl.log");
  for (const Case& c : cases) {
    for (bool install : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (install ? ", install" : ", remove"));
      ::unlink(link.c_str());
      ::unlink(unit.c_str());
      ::unlink(log.c_str());
      if (c.unitLink) {
        ASSERT_EQ(::symlink(c.unitLink, unit.c_str()), 0);
      } else if (!c.unitFile.empty()) {
        std::ofstream(unit) << c.unitFile;
        ASSERT_EQ(::chmod(unit.c_str(), 0644), 0);
      }
      if (c.wantsTarget) {
        ::mkdir(dir_.file("multi-user.target.wants").c_str(), 0755);
        ASSERT_EQ(::symlink(c.wantsTarget, link.c_str()), 0);
      }
      const Outcome& expected = install ? c.install : c.remove;
      std::string failure, note;
      EXPECT_EQ(install ? InstallServiceUnit(Info(), &failure, &note)
                        : RemoveServiceUnit("Quorvex", &failure, &note),
                expected.result);
      EXPECT_EQ(failure, expected.failure);
      EXPECT_EQ(note, expected.note);
      EXPECT_EQ(Entry(unit), expected.unit);
      EXPECT_EQ(Entry(link), expected.link);
      ASSERT_TRUE(WaitForReleasedChildren(5000));
      // The manager is asked only after a change.
      EXPECT_EQ(::access(log.c_str(), F_OK) == 0, expected.result == 0 && (install || c.unitFile.size() > 0));
    }
  }
  EXPECT_EQ(FileText(elsewhere), ServiceUnitText(Info()));
}

}  // namespace
