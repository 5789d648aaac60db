// SystemInfo: registry value helpers, key protection, folders, command line, machine names and the
// account operations over a fake account helper table.
#include "SystemInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "WideText.h"
#include "support/TempRoot.h"

namespace {

std::u16string AnsiToWide(const char* text) {
  std::u16string out;
  AnsiToWideString(out, text);
  return out;
}

std::string WideToAnsi(const char16_t* text) {
  std::string out;
  WideToAnsiString(out, text);
  return out;
}

// Each test gets a fresh TempRoot and a key created under HKEY_LOCAL_MACHINE. root_ is declared
// before key_, so it is built first and destroyed last: the key holder lets go while the folder
// tree it lives in still exists. The store's files sit under root_, as the paths in later tests
// show.
class SystemInfoRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT inside SetUp ends the test when the key cannot be created, so no test body runs
    // against a null handle.
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvex3\\vhTest", key_.out()), REG_OK);
  }
  // Hands out the raw handle; key_ keeps ownership.
  HKEY key() { return key_.get(); }
  TempRoot root_;
  RegKeyHolder key_;
};

// Name lookup ignores case ("domainname" finds "DomainName"). Text is cut at the first control
// character, so "mail\r\nextra" reads as "mail". A value that starts with one ("\tx"), a value
// written from null text and a missing name all read as none.
TEST_F(SystemInfoRegistryTest, TextReadsCutAtControlCharactersAndFallBack) {
  ASSERT_EQ(SystemInfo::RegWriteString(key(), "DomainName", "example.org"), 0);
  // The length counts the terminating NUL: the 11 characters plus 1 make 12, and likewise 2 plus 1
  // make 3 below.
  ASSERT_EQ(RegSetValue(key(), "Cut", REG_SZ, "mail\r\nextra", 12), REG_OK);
  ASSERT_EQ(RegSetValue(key(), "Blank", REG_SZ, "\tx", 3), REG_OK);
  // Writing null text succeeds and stores a single NUL, as RegReadAlloc shows further down.
  ASSERT_EQ(SystemInfo::RegWriteString(key(), "Null", nullptr), 0);

  EXPECT_EQ(SystemInfo::RegReadText(key(), "domainname"), "example.org");
  EXPECT_EQ(SystemInfo::RegReadText(key(), "Cut"), "mail");
  EXPECT_EQ(SystemInfo::RegReadText(key(), "Blank"), std::nullopt);
  EXPECT_EQ(SystemInfo::RegReadText(key(), "Null"), std::nullopt);
  EXPECT_EQ(SystemInfo::RegReadText(key(), "Missing"), std::nullopt);
  EXPECT_EQ(SystemInfo::RegReadAlloc(key(), "Null"), std::vector<uint8_t>{0});  // the text's NUL

  char buffer[8];
  // The size check is against the stored 12 bytes, not the 4 left after the cut. They exceed the
  // 8-byte buffer, so the default is copied and 0 returned.
  EXPECT_EQ(SystemInfo::RegReadTextOr(key(), "Cut", buffer, sizeof buffer, "dflt"), 0);  // too long
  EXPECT_STREQ(buffer, "dflt");
  // With a null default, a miss leaves an empty string rather than stale buffer contents.
  EXPECT_EQ(SystemInfo::RegReadTextOr(key(), "Missing", buffer, sizeof buffer, nullptr), 0);
  EXPECT_STREQ(buffer, "");
  ASSERT_EQ(SystemInfo::RegWriteString(key(), "Short", "abc"), 0);
  EXPECT_EQ(SystemInfo::RegReadTextOr(key(), "Short", buffer, sizeof buffer, "dflt"), 1);
  EXPECT_STREQ(buffer, "abc");
  std::string text;
  // The std::string overload has no size limit: 1 and the text when found, 0 and the default
  // otherwise.
  EXPECT_EQ(SystemInfo::RegReadTextOr(key(), "DomainName", text, "x"), 1);
  EXPECT_EQ(text, "example.org");
  EXPECT_EQ(SystemInfo::RegReadTextOr(key(), "Missing", text, "x"), 0);
  EXPECT_EQ(text, "x");
}

// Typed reads return 0 when found, 1 when missing and -1 when the stored value cannot be read as
// the asked type.
TEST_F(SystemInfoRegistryTest, NumbersAndBlocksReportMissingAndUnreadable) {
  ASSERT_EQ(SystemInfo::RegWriteDword(key(), "Boot", 0x01020304), 0);
  ASSERT_EQ(SystemInfo::RegWriteBinary(key(), "Empty", nullptr, 0), 0);
  ASSERT_EQ(SystemInfo::RegWriteBinary(key(), "Three", "abc", 3), 0);

  uint32_t v = 0;
  EXPECT_EQ(SystemInfo::RegReadDword(key(), "BOOT", v), 0);
  EXPECT_EQ(v, 0x01020304u);
  EXPECT_EQ(SystemInfo::RegReadDword(key(), "Missing", v), 1);
  EXPECT_EQ(SystemInfo::RegReadDword(key(), "Three", v), -1);
  // On a miss the default is stored, yet the status 1 is still passed through.
  EXPECT_EQ(SystemInfo::RegReadDwordOr(key(), "Missing", v, 77), 1);
  EXPECT_EQ(v, 77u);

  // Starting with one byte proves that the read of an empty block clears the vector.
  std::vector<uint8_t> data{9};
  EXPECT_EQ(SystemInfo::RegReadBinary(key(), "Empty", data), 0);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(SystemInfo::RegReadBinary(key(), "Missing", data), 1);

  char small[2];
  // A block is copied only whole: 3 bytes do not fit in 2 (result 0) but fit exactly in 3 (result
  // 1), with no NUL needed.
  EXPECT_EQ(SystemInfo::RegRead(key(), "Three", small, sizeof small), 0);
  char room[3];
  EXPECT_EQ(SystemInfo::RegRead(key(), "Three", room, sizeof room), 1);
  EXPECT_EQ(std::memcmp(room, "abc", 3), 0);
}

// A value is read only as its own type: a text stored for a number, or a number for a text, is
// unreadable (-1, none, the default), never its bytes taken for another meaning, and the typed read
// says why.
TEST_F(SystemInfoRegistryTest, AValueOfAnotherTypeIsNeverReadAsAnother) {
  ASSERT_EQ(SystemInfo::RegWriteString(key(), "Text", "500"), 0);  // 4 bytes with its NUL
  ASSERT_EQ(SystemInfo::RegWriteDword(key(), "Number", 0x41424344), 0);
  ASSERT_EQ(SystemInfo::RegWriteBinary(key(), "Block", "mail", 4), 0);

  // The preset 7 shows that a failed RegReadDword leaves its output untouched. RegReadDwordOr
  // instead writes its default while still returning -1.
  uint32_t number = 7;
  EXPECT_EQ(SystemInfo::RegReadDword(key(), "Text", number), -1);
  EXPECT_EQ(SystemInfo::RegReadDword(key(), "Block", number), -1);
  EXPECT_EQ(number, 7u);
  EXPECT_EQ(SystemInfo::RegReadDwordOr(key(), "Text", number, 9), -1);
  EXPECT_EQ(number, 9u);
  std::vector<uint8_t> data;
  EXPECT_EQ(SystemInfo::RegReadBinary(key(), "Text", data), -1);
  EXPECT_EQ(SystemInfo::RegReadBinary(key(), "Number", data), -1);
  EXPECT_TRUE(data.empty());
  std::string why;
  EXPECT_EQ(SystemInfo::RegReadText(key(), "Number", &why), std::nullopt);
  EXPECT_EQ(why, "is stored as REG_DWORD, not as REG_SZ");
  EXPECT_EQ(SystemInfo::RegReadText(key(), "Block"), std::nullopt);
  std::string text;
  EXPECT_EQ(SystemInfo::RegReadTextOr(key(), "Block", text, "dflt"), 0);
  EXPECT_EQ(text, "dflt");
  char buffer[8];
  EXPECT_EQ(SystemInfo::RegReadTextOr(key(), "Number", buffer, sizeof buffer, "dflt"), 0);
  EXPECT_STREQ(buffer, "dflt");

  // Each row names a value, the type asked for, the expected status and the expected reason. The
  // reason is filled only for -1; found (0) and missing (1) leave it empty.
  const struct {
    const char* name;
    uint32_t type;
    int result;
    const char* why;
  } typed[] = {
      {"Text", REG_DWORD, -1, "is stored as REG_SZ, not as REG_DWORD"},
      {"Block", REG_SZ, -1, "is stored as REG_BINARY, not as REG_SZ"},
      {"Number", REG_BINARY, -1, "is stored as REG_DWORD, not as REG_BINARY"},
      {"Number", REG_DWORD, 0, ""},
      {"Missing", REG_DWORD, 1, ""},
  };
  for (const auto& c : typed) {
    SCOPED_TRACE(std::string(c.name) + " as " + SystemInfo::RegTypeName(c.type));
    // A fresh reason per row keeps one row's text from satisfying the next.
    std::string reason;
    EXPECT_EQ(SystemInfo::RegReadTyped(key(), c.name, c.type, data, &reason), c.result);
    EXPECT_EQ(reason, c.why);
  }
}

TEST_F(SystemInfoRegistryTest, WritesThatDidNotHappenAreFailures) {
  // A missing name writes nothing and says so.
  EXPECT_EQ(SystemInfo::RegWriteString(key(), nullptr, "x"), 1);
  EXPECT_EQ(SystemInfo::RegWriteBinary(key(), nullptr, "x", 1), 1);
  EXPECT_EQ(SystemInfo::RegWriteDword(key(), nullptr, 1), 1);
  // The preset 9 proves RegQueryInfo wrote the count. The count of 0 shows that none of the three
  // null-name writes created a value.
  uint32_t values = 9;
  ASSERT_EQ(RegQueryInfo(key(), nullptr, &values), REG_OK);
  EXPECT_EQ(values, 0u);

  // A store that cannot take the write.
  ASSERT_EQ(mkdir((root_ / "registry/HKLM/software/quorvex3/vhtest/@key.tmp").c_str(), 0755), 0);
  EXPECT_EQ(SystemInfo::RegWriteString(key(), "A", "x"), 1);
  EXPECT_EQ(SystemInfo::RegWriteDword(key(), "B", 1), 1);
  EXPECT_EQ(SystemInfo::RegWriteBinary(key(), "C", "x", 1), 1);
}

// When the flag is true, only a key that is newly created gets admin-only protection and mode
// 0700. An existing key opened with the flag keeps its protection, and a flag of false leaves a
// new key unprotected.
TEST_F(SystemInfoRegistryTest, OpenOrCreateProtectsNewKeysAndKeepsExistingOnes) {
  RegKeyHolder created;
  ASSERT_EQ(SystemInfo::RegOpenOrCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvex3\\vhNew",
                                           created.out(), true),
            REG_OK);
  EXPECT_TRUE(RegIsAdminsOnly(created.get()));
  struct stat st;
  ASSERT_EQ(stat((root_ / "registry/HKLM/software/quorvex3/vhnew").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  RegKeyHolder existing;
  ASSERT_EQ(SystemInfo::RegOpenOrCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvex3\\vhTest",
                                           existing.out(), true),
            REG_OK);
  EXPECT_FALSE(RegIsAdminsOnly(existing.get()));

  RegKeyHolder plain;
  ASSERT_EQ(SystemInfo::RegOpenOrCreateKey(key(), "Plain", plain.out(), false), REG_OK);
  EXPECT_FALSE(RegIsAdminsOnly(plain.get()));

  // Deleting the tree removes the parent and every key below it, including the one the fixture
  // created, so opening it again reports not found.
  ASSERT_EQ(SystemInfo::RegDeleteKeyTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvex3"), REG_OK);
  RegKeyHolder gone;
  EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvex3", gone.out()), REG_ERROR_NOT_FOUND);
}

// FolderOfPath resolves a relative path against the working folder and folds ".", ".." and "//".
// It keeps the trailing slash and returns the index of that slash. For example,
// "/a/./b/../c//d.txt" gives "/a/c/" and index 4; an empty path gives -1.
TEST(SystemInfoFolderTest, FolderOfPath) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // A working folder of "/" already ends in a slash; any other gets one appended, so the expected
  // folder always ends with '/'.
  std::string here = std::string(cwd) == "/" ? "/" : std::string(cwd) + "/";
  struct Case {
    const char* path;
    std::string folder;
  } cases[] = {
      {"ostrel", here},
      {"/usr/lib/quorvex/libHarnwick.so", "/usr/lib/quorvex/"},
      {"/var/mail/", "/var/mail/"},
      {"/a/./b/../c//d.txt", "/a/c/"},
      {"/file", "/"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    std::string folder;
    int index = SystemInfo::FolderOfPath(c.path, folder);
    EXPECT_EQ(folder, c.folder) << c.path;
    EXPECT_EQ(index, static_cast<int>(c.folder.size()) - 1) << c.path;
  }
  std::string folder;
  EXPECT_EQ(SystemInfo::FolderOfPath("", folder), -1);

  // As checked here, index 0 yields the working folder and index 3 yields a folder that prefixes
  // ModulePath and ends in '/'.
  ASSERT_TRUE(SystemInfo::StandardFolder(0, folder));
  EXPECT_EQ(folder, here);
  ASSERT_TRUE(SystemInfo::StandardFolder(3, folder));
  // rfind with start 0 tests for a prefix: it returns 0 only when ModulePath begins with folder.
  EXPECT_EQ(std::string(ModulePath).rfind(folder, 0), 0u);
  EXPECT_EQ(folder.back(), '/');
}

// CreateFolderPath makes every missing level. It succeeds on a path that already exists, even with
// a trailing slash, and fails when a level is a regular file. The wide form handles a non-ASCII
// name.
TEST(SystemInfoFolderTest, CreatesAndDeletesFolderTrees) {
  TempRoot root;
  std::string deep = root / "mail/vhDemo/SPOOL/x";
  EXPECT_TRUE(SystemInfo::CreateFolderPath(deep.c_str()));
  EXPECT_TRUE(SystemInfo::CreateFolderPath((deep + "/").c_str()));  // already there
  EXPECT_TRUE(SystemInfo::CreateFolderPathW(AnsiToWide((root / "wide/é").c_str()).c_str()));
  struct stat st;
  EXPECT_EQ(stat((root / "wide/é").c_str(), &st), 0);

  int fd = open((root / "mail/blocker").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_FALSE(SystemInfo::CreateFolderPath((root / "mail/blocker/below").c_str()));

  // A tree with a read-only file, a folder without write permission and a link to a folder outside.
  std::string outside = root / "outside";
  ASSERT_TRUE(SystemInfo::CreateFolderPath(outside.c_str()));
  fd = open((outside + "/keep").c_str(), O_CREAT | O_WRONLY, 0644);
  close(fd);
  std::string tree = root / "mail/vhDemo";
  fd = open((tree + "/SPOOL/readonly.eml").c_str(), O_CREAT | O_WRONLY, 0444);
  close(fd);
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/link").c_str()), 0);
  ASSERT_EQ(chmod((tree + "/SPOOL/x").c_str(), 0500), 0);

  // With false, everything below the tree goes but the tree folder itself stays. The file behind
  // the link survives, so the link was removed, not followed.
  ASSERT_EQ(SystemInfo::DeleteFolderTree(tree.c_str(), false), 0);
  EXPECT_EQ(stat(tree.c_str(), &st), 0);
  EXPECT_EQ(stat((tree + "/SPOOL").c_str(), &st), -1);
  EXPECT_EQ(stat((outside + "/keep").c_str(), &st), 0);
  // With true the root goes too; a further call on the vanished path returns -1.
  ASSERT_EQ(SystemInfo::DeleteFolderTree(tree.c_str(), true), 0);
  EXPECT_EQ(stat(tree.c_str(), &st), -1);
  EXPECT_EQ(SystemInfo::DeleteFolderTree(tree.c_str(), false), -1);
}

// JoinArguments drops the program and returns none when nothing follows it. An argument with a
// space or quote is wrapped in quotes, with inner quotes backslash-escaped, and an empty argument
// becomes "".
TEST(SystemInfoCommandLineTest, JoinsTheArgumentsAfterTheProgram) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SystemInfo::JoinArguments(V{"/usr/bin/ostrel"}), std::nullopt);
  EXPECT_EQ(SystemInfo::JoinArguments(V{"ostrel", "-RegServer"}), "-RegServer");
  EXPECT_EQ(SystemInfo::JoinArguments(V{"/opt/my dir/ostrel", "a", "b c", "say \"hi\""}),
            "a \"b c\" \"say \\\"hi\\\"\"");
  EXPECT_EQ(SystemInfo::JoinArguments(V{"x", ""}), "\"\"");
  // This program's own command line: present exactly when it was given arguments.
  int fd = open("/proc/self/cmdline", O_RDONLY);
  ASSERT_GE(fd, 0);
  char raw[8192];
  ssize_t n = read(fd, raw, sizeof raw);
  close(fd);
  ASSERT_GT(n, 0);
  bool hasArguments = std::strlen(raw) + 1 < static_cast<size_t>(n);
  auto mine = SystemInfo::CommandLineArguments();
  EXPECT_EQ(mine.has_value(), hasArguments);
  if (mine) {
    EXPECT_EQ(mine->find(raw), std::string::npos);  // the program itself is left out
  }
}

// OsVersion packs the version as major * 100 + minor % 100; for example 6.1 gives 601.
TEST(SystemInfoVersionTest, LinuxTakesTheNtBranches) {
  EXPECT_EQ(SystemInfo::Init(), 1);
  EXPECT_TRUE(SystemInfo::IsNT());
  EXPECT_FALSE(SystemInfo::IsWin98());
  EXPECT_GE(SystemInfo::MajorVersion(), 3u);
  EXPECT_EQ(OsVersion, OsVersionInfo.majorVersion * 100 + OsVersionInfo.minorVersion % 100);
  EXPECT_EQ(ModulePath[0], '/');
  EXPECT_GT(SystemInfo::CurrentTime(), 1700000000);
}

// ---- account helper over a fake table ----

struct FakeHelper {
  // Static inline members hold the answers the helper functions below give and record the
  // arguments they last saw. They persist across tests, so each test sets every field it reads.
  static inline std::u16string domain;
  static inline uint32_t joinStatus = 0;
  static inline std::u16string controller;
  static inline uint32_t pdcStatus = 0;
  static inline std::string askedGroup, askedUser;
  static inline std::u16string askedServer;
  static inline int memberAnswer = 0;
  static inline std::u16string changedUser, changedPassword;
  static inline std::vector<std::u16string> users;
};

// Copies the domain with its NUL and reports the join status given by joinStatus.
void FakeGetDomainName(char16_t* name, uint32_t* status) {
  if (status) *status = FakeHelper::joinStatus;
  if (name) std::char_traits<char16_t>::copy(name, FakeHelper::domain.c_str(), FakeHelper::domain.size() + 1);
}
// The name is cleared first, so a nonzero pdcStatus returns with an empty name rather than the
// controller's.
uint32_t FakeGetPDC(const char16_t* domain, char16_t* name) {
  EXPECT_EQ(std::u16string(domain), FakeHelper::domain);
  name[0] = u'\0';
  if (FakeHelper::pdcStatus) return FakeHelper::pdcStatus;
  std::char_traits<char16_t>::copy(name, FakeHelper::controller.c_str(), FakeHelper::controller.size() + 1);
  return 0;
}
// A null server is recorded as empty, so a test can check what was passed.
int FakeIsMember(const char16_t* server, const char* user, const char* group) {
  FakeHelper::askedServer = server ? server : u"";
  FakeHelper::askedUser = user;
  FakeHelper::askedGroup = group;
  return FakeHelper::memberAnswer;
}
int FakeChangePassword(const char16_t*, const char16_t* user, const char16_t* password) {
  FakeHelper::changedUser = user;
  FakeHelper::changedPassword = password;
  return 0;
}
// Builds one zeroed block: an array of pointers followed by the NUL-terminated texts they point
// to. Freeing that one block therefore releases every text. On 64-bit, three names of 13, 3 and 5
// characters take 24 + 28 + 8 + 12 = 72 bytes. An empty list gives count 0 and a null block.
void FakeGetUsersList(const char16_t*, uint32_t* count, void** block) {
  *count = 0;
  *block = nullptr;
  if (FakeHelper::users.empty()) return;
  size_t bytes = FakeHelper::users.size() * sizeof(char16_t*);
  for (const auto& u : FakeHelper::users) bytes += 2 * u.size() + 2;
  auto* b = static_cast<char*>(std::calloc(1, bytes));
  auto** pointers = reinterpret_cast<char16_t**>(b);
  auto* at = reinterpret_cast<char16_t*>(b + FakeHelper::users.size() * sizeof(char16_t*));
  for (size_t i = 0; i < FakeHelper::users.size(); ++i) {
    pointers[i] = at;
    std::char_traits<char16_t>::copy(at, FakeHelper::users[i].c_str(), FakeHelper::users[i].size() + 1);
    at += FakeHelper::users[i].size() + 1;
  }
  *count = static_cast<uint32_t>(FakeHelper::users.size());
  *block = b;
}

// SetUp saves the global AccountHelperApi and clears it, so each test installs only the functions
// it needs. TearDown restores it for the tests that follow.
class AccountHelperTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = AccountHelperApi; AccountHelperApi = {}; }
  void TearDown() override { AccountHelperApi = saved_; }
  AccountHelperFunctions saved_;
};

// With no helper functions, AccountHasMailbox answers true for any flags and a password change
// returns -1. The vector list is left as it was, while the set is emptied. ReadMachineNames still
// finds a computer name without dots, leaves the domain empty and makes the account server the
// computer itself.
TEST_F(AccountHelperTest, WithoutTheHelperEveryFeatureIsLeftOutSafely) {
  EXPECT_TRUE(AccountHasMailbox(u"HOST", "alice", 0));
  EXPECT_TRUE(AccountHasMailbox(u"HOST", "alice", kSysFlagExcludeNoMailboxGroup));
  EXPECT_EQ(ChangeWindowsPassword(u"HOST", "alice", "secret"), -1);  // never "changed"
  std::vector<std::string> list{"kept"};
  ListWindowsUsers(u"HOST", list);
  EXPECT_EQ(list, std::vector<std::string>{"kept"});
  std::set<std::string> set{"old"};
  ListWindowsUsersToSet(u"HOST", set);
  EXPECT_TRUE(set.empty());

  ReadMachineNames();
  EXPECT_NE(LocalComputerName[0], '\0');
  EXPECT_EQ(std::strchr(LocalComputerName, '.'), nullptr);
  EXPECT_EQ(WideToAnsi(LocalComputerNameW), LocalComputerName);
  EXPECT_STREQ(LocalDomainName, "");
  EXPECT_EQ(LocalDomainNameW[0], u'\0');
  EXPECT_EQ(std::u16string(AccountServerNameW), std::u16string(LocalComputerNameW));
}

// Without kSysFlagExcludeNoMailboxGroup, membership in HASMAILBOX is asked and only an answer of 1
// is eligible. With it, NOMAILBOX is asked and only 0 is eligible. An answer of -1 is never
// eligible, and extra bits such as 0x11 do not change the group asked.
TEST_F(AccountHelperTest, MailboxEligibilityFollowsTheGroupRule) {
  AccountHelperApi.WinIsLocalGroupMember = FakeIsMember;
  struct Case {
    uint32_t flags;
    int answer;
    const char* group;
    bool eligible;
  } cases[] = {
      {0, 1, "HASMAILBOX", true},
      {0, 0, "HASMAILBOX", false},
      {0, -1, "HASMAILBOX", false},
      {kSysFlagExcludeNoMailboxGroup, 0, "NOMAILBOX", true},
      {kSysFlagExcludeNoMailboxGroup, 1, "NOMAILBOX", false},
      {kSysFlagExcludeNoMailboxGroup | 0x11, -1, "NOMAILBOX", false},
  };
  for (const auto& c : cases) {
    FakeHelper::memberAnswer = c.answer;
    EXPECT_EQ(AccountHasMailbox(u"PDC1", "bob", c.flags), c.eligible) << c.flags << " " << c.answer;
    EXPECT_EQ(FakeHelper::askedGroup, c.group);
    EXPECT_EQ(FakeHelper::askedUser, "bob");
    EXPECT_EQ(FakeHelper::askedServer, u"PDC1");
  }
}

// Non-ASCII UTF-8 user and password texts reach the helper as the same characters in UTF-16. The
// vector keeps the helper's order, while the set is sorted and replaces its stale content; an
// empty helper list empties the set.
TEST_F(AccountHelperTest, PasswordChangeAndUserListsGoThroughTheHelper) {
  AccountHelperApi.WinChangePassword = FakeChangePassword;
  EXPECT_EQ(ChangeWindowsPassword(u"HOST", "jörg", "pä55 wörd"), 0);
  EXPECT_EQ(FakeHelper::changedUser, u"jörg");
  EXPECT_EQ(FakeHelper::changedPassword, u"pä55 wörd");

  AccountHelperApi.WinGetUsersList = FakeGetUsersList;
  FakeHelper::users = {u"Administrator", u"zoë", u"alice"};
  std::vector<std::string> list;
  ListWindowsUsers(u"HOST", list);
  EXPECT_EQ(list, (std::vector<std::string>{"Administrator", "zoë", "alice"}));
  std::set<std::string> set{"stale"};
  ListWindowsUsersToSet(u"HOST", set);
  EXPECT_EQ(set, (std::set<std::string>{"Administrator", "alice", "zoë"}));
  FakeHelper::users.clear();
  ListWindowsUsersToSet(u"HOST", set);
  EXPECT_TRUE(set.empty());
}

// Only join status 3 with a PDC status of 0 makes the controller the account server. Statuses 0 to
// 2, or a nonzero PDC status such as 1722, fall back to the computer name. The domain name is read
// in every case.
TEST_F(AccountHelperTest, AccountServerIsTheDomainControllerOnlyOfADomainMember) {
  AccountHelperApi.WinGetDomainName = FakeGetDomainName;
  AccountHelperApi.WinGetPDC = FakeGetPDC;
  FakeHelper::domain = u"CORP";
  FakeHelper::controller = u"DC01";
  struct Case {
    uint32_t status;
    uint32_t pdcStatus;
    bool controller;
  } cases[] = {{3, 0, true}, {2, 0, false}, {1, 0, false}, {0, 0, false}, {3, 1722, false}};
  for (const auto& c : cases) {
    FakeHelper::joinStatus = c.status;
    FakeHelper::pdcStatus = c.pdcStatus;
    ReadMachineNames();
    EXPECT_STREQ(LocalDomainName, "CORP");
    EXPECT_EQ(std::u16string(LocalDomainNameW), u"CORP");
    std::u16string want = c.controller ? u"DC01" : std::u16string(LocalComputerNameW);
    EXPECT_EQ(std::u16string(AccountServerNameW), want) << c.status << " " << c.pdcStatus;
  }
}

}  // namespace
