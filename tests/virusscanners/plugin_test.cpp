// The four antivirus plug-ins, loaded as the engine loads them, against fake scanner programs (shell
// scripts in fakes/, one per vendor format): exports, argument vectors, infected and clean files,
// reports with either line end, scanners that are missing, hang, crash or stay silent, hostile file
// names, and concurrent scans.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/ProcessGroupScript.h"
#include "support/ScopedTempDir.h"
#include "VirusScanners/VirusScannerApi.h"

namespace {

// Content that marks a file as infected in these tests: the infected fixture and the hostile-name
// file carry it, and each scan of them expects infected == 1.
const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// The QV_BINARY_DIR environment variable, when set, overrides the compiled-in QV_BINARY_DIR macro;
// Plugin::Path loads the libraries from here.
std::string BinaryDir() {
  const char* dir = std::getenv("QV_BINARY_DIR");
  return dir ? dir : QV_BINARY_DIR;
}
// The scripts here stand in for the vendor scanners, and SetUp points each plug-in at its own
// script with setPath.
std::string FakeDir() { return std::string(QV_SOURCE_DIR) + "/tests/virusscanners/fakes"; }

// One row per build: library file, fake script and the name VSC_GetName must write. Load fills the
// handle and the pointers on first use, and later tests reuse them.
struct Plugin {
  const char* library;
  const char* fake;
  const char* name;
  void* handle = nullptr;
  VSC_GetNameFunction getName = nullptr;
  VSC_ScanFileFunction scan = nullptr;
  VSC_SetScannerPathFunction setPath = nullptr;
  int32_t (*getType)() = nullptr;
  int32_t (*getVersion)() = nullptr;
  int32_t (*getParam)(void*, void*) = nullptr;
  int32_t (*setParam)(void*, void*) = nullptr;
  int32_t (*setRegistryPath)(const char*) = nullptr;

  std::string Path() const { return BinaryDir() + "/" + library; }
  std::string FakePath() const { return FakeDir() + "/" + fake; }
};

// Only the first call opens the library. RTLD_NOW resolves every symbol now, so an unresolved
// import fails here and is thrown with dlerror's text. RTLD_LOCAL keeps the four libraries, which
// export the same names, from resolving against each other. A symbol dlsym cannot find leaves a
// null pointer; the export test checks the names on their own.
Plugin& Load(Plugin& p) {
  if (!p.handle) {
    p.handle = dlopen(p.Path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!p.handle) throw std::runtime_error(dlerror());
    p.getName = reinterpret_cast<VSC_GetNameFunction>(dlsym(p.handle, "VSC_GetName"));
    p.scan = reinterpret_cast<VSC_ScanFileFunction>(dlsym(p.handle, "VSC_ScanFile"));
    p.setPath = reinterpret_cast<VSC_SetScannerPathFunction>(dlsym(p.handle, "VSC_SetScannerPath"));
    p.getType = reinterpret_cast<int32_t (*)()>(dlsym(p.handle, "VSC_GetScannerType"));
    p.getVersion = reinterpret_cast<int32_t (*)()>(dlsym(p.handle, "VSC_GetVersion"));
    p.getParam = reinterpret_cast<int32_t (*)(void*, void*)>(dlsym(p.handle, "VSC_GetParam"));
    p.setParam = reinterpret_cast<int32_t (*)(void*, void*)>(dlsym(p.handle, "VSC_SetParam"));
    p.setRegistryPath = reinterpret_cast<int32_t (*)(const char*)>(dlsym(p.handle, "VSC_SetRegistryPath"));
  }
  return p;
}

// The index is the test parameter: BuildName, the switch in ArgumentVectorOfTheBuild, `GetParam()
// >= 2` and ReportCase::build all depend on this order.
Plugin plugins[] = {
    {"libVarnholt.so", "avg.sh", "AVG 6 Antivirus Plugin"},
    {"libTolvenn.so", "mcafee.sh", "McAfee VirusScan 4.x Plugin"},
    {"libDrumlev.so", "fprot.sh", "FRISK Software F-Prot Antivirus Plugin"},
    {"libQuessal.so", "sophos.sh", "Sophos Antivirus 3.x Plugin"},
};

// -99 is a value no plug-in answer uses, so a field the plug-in never wrote shows up. hasReport
// stays separate from report, so an empty block differs from no block.
struct ScanResult {
  int32_t rc = -99;
  int32_t infected = -99;
  std::string report;
  bool hasReport = false;
};

// The plug-in hands back its report through block. It is copied before std::free, so the plug-in
// must allocate it with a malloc-compatible allocator.
ScanResult Scan(Plugin& p, const std::string& file, const std::string& folder) {
  ScanResult r;
  char* block = nullptr;
  r.rc = p.scan(file.c_str(), folder.c_str(), &r.infected, &block);
  if (block) {
    r.hasReport = true;
    r.report = block;
    std::free(block);
  }
  return r;
}

// Binary mode keeps CR LF exactly as given.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Each NUL ends one argument, and bytes after the last NUL are dropped. For example, "a\0b c\0"
// gives {"a", "b c"}, so a name with spaces stays one entry.
std::vector<std::string> ReadArgs(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  for (char c; in.get(c);) {
    if (c == '\0') {
      args.push_back(arg);
      arg.clear();
    } else {
      arg.push_back(c);
    }
  }
  return args;
}

// Not recursive. The tests use it to prove the plug-in removed every temporary file from its work
// folder.
size_t CountEntries(const std::string& folder) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

// The environment the fakes read, restored after each test.
class FakeEnvironment {
 public:
  // The variables are cleared on both construction and destruction, so a value set in one test
  // never reaches the next.
  FakeEnvironment() { Clear(); }
  ~FakeEnvironment() { Clear(); }
  void Set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

 private:
  static void Clear() {
    for (const char* name : {"QV_FAKE_ARGS", "QV_FAKE_MODE", "QV_FAKE_REPORT", "QV_FAKE_LOG", "QUORVEX_SCANNER_TIMEOUT_MS"})
      unsetenv(name);
  }
};

class PluginTest : public ::testing::TestWithParam<int> {
 protected:
  Plugin& P() { return Load(plugins[GetParam()]); }
  void SetUp() override {
    // Every test starts with an empty work folder, fresh fixtures and the plug-in pointed at its
    // own fake. This undoes any setPath change an earlier test made.
    work = dir.path() + "/VIR0";
    std::filesystem::create_directory(work);
    infectedFile = dir.file("infected.exe");
    cleanFile = dir.file("clean.exe");
    // CR LF line ends around the marker line.
    WriteFile(infectedFile, std::string("MZ padding\r\n") + kEicar + "\r\n");
    WriteFile(cleanFile, "MZ nothing to see here\r\n");
    P().setPath(P().FakePath().c_str());
  }

  ScopedTempDir dir;
  FakeEnvironment env;
  std::string work, infectedFile, cleanFile;
};

// The name drops "lib" and ".so". For example, "libVarnholt.so" (14 chars) gives substr(3, 8) =
// "Varnholt".
std::string BuildName(const ::testing::TestParamInfo<int>& info) {
  std::string name = plugins[info.param].library;
  return name.substr(3, name.size() - 6);
}

// nm lists the library's defined dynamic symbols, and the last space-separated field of each line
// is the symbol name. Comparing sets fails on any extra or missing export.
TEST_P(PluginTest, ExportsExactlyTheEightFunctions) {
  const std::string command = "nm -D --defined-only '" + P().Path() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, pipe);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // A line with no space gives npos, and npos + 1 wraps to 0, so the whole line is taken.
    const size_t blank = text.rfind(' ');
    names.insert(text.substr(blank + 1));
  }
  ASSERT_EQ(0, pclose(pipe));
  EXPECT_EQ((std::set<std::string>{"VSC_GetName", "VSC_GetParam", "VSC_GetScannerType", "VSC_GetVersion",
                                   "VSC_ScanFile", "VSC_SetParam", "VSC_SetRegistryPath", "VSC_SetScannerPath"}),
            names);
}

TEST_P(PluginTest, FixedAnswers) {
  // The name and its NUL, at most kVscNameSize (39) bytes, and not one byte more.
  char name[kVscNameSize + 16];
  // A 0x5A canary in every byte shows any write past the terminating NUL.
  std::memset(name, 0x5A, sizeof name);
  P().getName(name);
  EXPECT_STREQ(P().name, name);
  const size_t written = std::strlen(name) + 1;
  EXPECT_LE(written, size_t(kVscNameSize));
  for (size_t i = written; i < sizeof name; ++i) EXPECT_EQ(name[i], 0x5A) << i;
  EXPECT_EQ(1, P().getType());
  EXPECT_EQ(0x100, P().getVersion());
  // These four calls must accept anything, null pointers and a 400-byte registry path included,
  // and answer 0.
  int x = 5;
  EXPECT_EQ(0, P().getParam(&x, nullptr));
  EXPECT_EQ(0, P().setParam(nullptr, &x));
  EXPECT_EQ(0, P().setRegistryPath("HKLM\\whatever"));
  EXPECT_EQ(0, P().setRegistryPath(std::string(400, 'r').c_str()));
}

TEST_P(PluginTest, InfectedAndCleanFilesAndNothingLeftBehind) {
  // Each mode runs the same checks. The work folder must be empty after both scans, or the plug-in
  // left a temporary file behind.
  for (const char* mode : {"normal", "lf"}) {
    SCOPED_TRACE(mode);
    env.Set("QV_FAKE_MODE", mode);
    ScanResult bad = Scan(P(), infectedFile, work);
    EXPECT_EQ(0, bad.rc);
    EXPECT_EQ(1, bad.infected);
    EXPECT_TRUE(bad.hasReport);
    EXPECT_NE(std::string::npos, bad.report.find(infectedFile)) << bad.report;
    ScanResult good = Scan(P(), cleanFile, work);
    EXPECT_EQ(0, good.rc);
    EXPECT_EQ(0, good.infected) << good.report;
    EXPECT_EQ(0u, CountEntries(work));
  }
}

// A scanner that starts a process and ends by itself: the scan answers as ever and what the scanner
// left running has ended by the time it does.
TEST_P(PluginTest, WhatAScannerLeftRunningEndsWithIt) {
  // QV_FAKE_LEFT names the file where the fake writes the pid of the process it leaves behind.
  env.Set("QV_FAKE_MODE", "leave");
  env.Set("QV_FAKE_LEFT", dir.file("left"));
  const ScanResult r = Scan(P(), infectedFile, work);
  EXPECT_EQ(1, r.infected);
  std::vector<pid_t> left;
  // This holds left by reference, so it also covers the pid pushed below.
  KillLeftovers cleanup{left};
  std::ifstream in(dir.file("left"));
  pid_t sleeper = 0;
  // Asserts that the fake wrote a pid before the test waits on it.
  ASSERT_TRUE(in >> sleeper);
  left.push_back(sleeper);
  // Signalled before the scan answered: gone within moments, where a sleeper left runs 600 s.
  EXPECT_TRUE(AllEnded(left, std::chrono::seconds(5)));
}

TEST_P(PluginTest, ArgumentVectorOfTheBuild) {
  const std::string args = dir.file("args");
  env.Set("QV_FAKE_ARGS", args);
  ASSERT_EQ(0, Scan(P(), cleanFile, work).infected);
  const std::vector<std::string> got = ReadArgs(args);
  // In the C++ literal, "\\$" becomes the regex escape for a literal dollar. Temp names are the
  // work folder, "$", 16 lowercase hex digits and ".tmp".
  const std::string temp = work + "/\\$[0-9a-f]{16}\\.tmp";
  std::vector<std::string> expected;
  switch (GetParam()) {
    case 0:
      // Builds 0 and 1 pass a temporary list file after "/@" or "/CHECKLIST", never the scanned
      // file itself.
      expected = {"/NOSELF", "/NOHIMEM", "/NOEXPORT", "/ARC", "/RT", "/NOBREAK", "/NOMEM", "/@", temp, "/REPORT", temp};
      break;
    case 1:
      expected = {"/SILENT",   "/UNZIP",    "/NOBOOT",    "/NOBREAK", "/NOEXPIRE", "/NOMEM", "/NORENAME",
                  "/PANALYZE", "/MANALYZE", "/CHECKLIST", temp,       "/REPORT",   temp};
      break;
    case 2:
      // F-Prot puts the file first and joins the report path into the same argument as "-report=".
      expected = {cleanFile, "-old", "-packed", "-nobreak", "-list", "-report=" + temp};
      break;
    case 3:
      expected = {"-nc", "-nb", "-archive", "-nrec", "-p=" + temp, cleanFile};
      break;
  }
  // The sizes are checked first so the loop below never indexes past expected.
  ASSERT_EQ(expected.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // Any expected string containing '$' is treated as a regex; the others must match exactly.
    if (expected[i].find('$') != std::string::npos)
      EXPECT_TRUE(std::regex_match(got[i], std::regex(expected[i]))) << i << ": " << got[i];
    else
      EXPECT_EQ(expected[i], got[i]) << i;
  }
}

TEST_P(PluginTest, HostileFileNameIsOneArgumentAndRunsNothing) {
  const std::string args = dir.file("args");
  env.Set("QV_FAKE_ARGS", args);
  // If a shell ever parsed this name, one of the touch commands would create a PWNED file.
  const std::string hostile = dir.file("a b\" ; touch PWNED ; $(touch PWNED2) `touch PWNED3` \".exe");
  WriteFile(hostile, kEicar);
  const ScanResult r = Scan(P(), hostile, work);
  EXPECT_EQ(1, r.infected);
  const std::vector<std::string> got = ReadArgs(args);
  // Builds 2 and 3 must show the name exactly once, as a single argument. Builds 0 and 1 pass it
  // through a list file, so it never appears.
  const bool named = GetParam() >= 2;  // F-Prot and Sophos name the file on the command line
  EXPECT_EQ(named ? 1 : 0, std::count(got.begin(), got.end(), hostile));
  for (const char* name : {"PWNED", "PWNED2", "PWNED3"}) {
    EXPECT_FALSE(std::filesystem::exists(dir.file(name)));
    EXPECT_FALSE(std::filesystem::exists(work + "/" + name));
    // A relative name checks the current working directory.
    EXPECT_FALSE(std::filesystem::exists(name));
  }
  // A relative name that starts with a dash is not taken for an option.
  env.Set("QV_FAKE_ARGS", args);
  // The result is ignored. Only the arguments and the empty work folder are checked.
  Scan(P(), "-report=/tmp/x", work);
  for (const std::string& a : ReadArgs(args)) EXPECT_NE("-report=/tmp/x", a);
  EXPECT_EQ(0u, CountEntries(work));
}

TEST_P(PluginTest, ScannerThatCannotScanIsNeverClean) {
  // Every case must answer rc 0, give no report block and leave the work folder empty. Only
  // infected differs.
  struct Case {
    const char* what;
    std::string program;
    const char* mode;
    int32_t infected;
  } cases[] = {
      {"missing program", dir.file("no-such-scanner"), "normal", kVscNotScanned},
      {"no program set", "", "normal", kVscNotScanned},
      {"not executable", infectedFile, "normal", kVscNotScanned},
      {"hangs", P().FakePath(), "hang", kVscNotScanned},
      {"crashes", P().FakePath(), "crash", kVscNotScanned},
      // Exits by itself without a report: the empty report reads as clean.
      {"silent", P().FakePath(), "silent", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env.Set("QV_FAKE_MODE", c.mode);
    // Only the hanging scanner gets a short time limit; the others finish whatever the load.
    env.Set("QUORVEX_SCANNER_TIMEOUT_MS", std::string(c.mode) == "hang" ? "300" : "60000");
    // An empty string covers "no program set". infectedFile is a plain file, not a program.
    P().setPath(c.program.c_str());
    const ScanResult r = Scan(P(), infectedFile, work);
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(c.infected, r.infected);
    EXPECT_FALSE(r.hasReport);
    EXPECT_EQ(0u, CountEntries(work));
  }
  // A path longer than the plug-in keeps is refused: no scan.
  P().setPath((std::string(300, '/') + "bin/true").c_str());
  EXPECT_EQ(kVscNotScanned, Scan(P(), infectedFile, work).infected);
}

// A work folder that does not exist.
TEST_P(PluginTest, MissingWorkFolderIsNotScanned) {
  EXPECT_EQ(kVscNotScanned, Scan(P(), infectedFile, dir.file("gone")).infected);
}

// Each thread gets its own work folder. SetUp already loaded the plug-in, so the Load inside each
// thread only finds the handle set.
TEST_P(PluginTest, EightScansAtOnce) {
  std::vector<std::string> folders;
  for (int i = 0; i < 8; ++i) {
    folders.push_back(dir.path() + "/W" + std::to_string(i));
    std::filesystem::create_directory(folders.back());
  }
  std::vector<ScanResult> results(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { results[i] = Scan(P(), i % 2 ? infectedFile : cleanFile, folders[i]); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    // Odd indexes scanned the infected file, so i % 2 is the expected answer.
    EXPECT_EQ(i % 2, results[i].infected) << i;
    EXPECT_EQ(0u, CountEntries(folders[i])) << i;
  }
}

// Range(0, 4) gives parameters 0 to 3, one per plugins row.
INSTANTIATE_TEST_SUITE_P(Builds, PluginTest, ::testing::Range(0, 4), BuildName);

// Report reading: the fake copies a given report; each build reads it its own way.
struct ReportCase {
  // build indexes plugins, and report holds the bytes the fake copies as its report.
  int build;
  const char* report;
  int32_t infected;
};

TEST(PluginReportTest, ReportsAreReadByTheBuildsRules) {
  // The expected values show each build's rule. An overflowing AVG count clamps to INT32_MAX.
  // F-Prot answers 1 for any nonzero count, but only after a "Results" line. An empty Sophos
  // report reads as clean.
  const ReportCase cases[] = {
      // AVG and McAfee: the count that ends the infection line, CR LF or LF.
      {0, "Files scanned: 1\r\nFiles infected: 3\r\n", 3},
      {0, "Files scanned: 1\nFiles infected: 2\n", 2},
      {0, "Files infected: 4", 4},
      {0, "Files infected: 5   \r\n", 5},
      {0, "Files infected: none\r\nTotal files: 12\r\n", 0},
      {0, "Scanning for infections\r\nFiles scanned: 9\r\nFiles infected: 1\r\n", 1},
      {0, "INFECTED objects: 7\r\n", 7},
      {0, "Files infected: 0\r\nTotal: 3\r\n", 0},
      {0, "Files infected: 99999999999\r\n", INT32_MAX},
      {0, "nothing here 8\r\n", 0},
      {1, "    Possibly Infected:.....     2\r\n", 2},
      {1, "    Possibly Infected:.....     2\n", 2},
      // F-Prot: the number behind a line "Infected:".
      {2, "Results\r\nInfected: 2\r\n", 1},
      {2, "Results\nINFECTED:   7\n", 1},
      {2, "Results\r\nInfected: 0\r\n", 0},
      {2, "Infected: 2\r\n", 0},
      {2, "Results\r\nFiles: 3\r\n", 0},
      {2, "Results\r\nInfected: none\r\n", 0},
      // Sophos: anything but the clean phrase is a finding.
      {3, "No viruses were discovered.\r\n", 0},
      {3, "NO VIRUSES WERE DISCOVERED\n", 0},
      {3, ">>> Virus found\r\n1 virus was discovered.\r\n", 1},
      {3, "", 0},
  };
  // The work folder is the temporary folder itself and holds the target, so the final count is 1.
  ScopedTempDir dir;
  FakeEnvironment env;
  const std::string work = dir.path();
  const std::string target = dir.file("x.exe");
  WriteFile(target, "clean");
  // Reports live in a separate folder so they never count as leftovers in work.
  ScopedTempDir reports;
  const std::string reportFile = reports.file("report");
  env.Set("QV_FAKE_MODE", "report");
  env.Set("QV_FAKE_REPORT", reportFile);
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(std::string(plugins[c.build].library) + ": " + c.report);
    // Consecutive cases switch builds, so each case sets its plug-in's path again.
    Plugin& p = Load(plugins[c.build]);
    p.setPath(p.FakePath().c_str());
    // The report is rewritten before each scan, so the fake copies this case's bytes.
    WriteFile(reportFile, c.report);
    const ScanResult r = Scan(p, target, work);
    EXPECT_EQ(c.infected, r.infected);
    // An empty report must give no block at all. Any other report must come back byte for byte,
    // line ends included.
    EXPECT_EQ(*c.report != '\0', r.hasReport);
    if (r.hasReport) {
      EXPECT_EQ(c.report, r.report);
    }
  }
  EXPECT_EQ(1u, CountEntries(work));  // only the target
}

}  // namespace
