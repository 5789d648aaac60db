// Registry store: names without case, typed values, enumeration, deletion, hostile names, protection,
// failures reported as failures, corruption, and several writers at once.
#include "platform/registry/Registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "FileSync.h"
#include "support/TempRoot.h"

namespace {

// Copies the view's bytes without adding a terminator, so REG_SZ cases pass views that already
// hold their final null, such as "example.org\0" at 12 bytes.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The fixture keeps every handle from Create and Open in keys_. Because keys_ is declared after
// root_, it is destroyed first, so those holders go before the temporary root does.
class RegistryTest : public ::testing::Test {
 protected:
  // Uses EXPECT rather than ASSERT because ASSERT cannot return a value. On failure the test goes
  // on with a null key, which is also kept in keys_.
  HKEY Create(const char* path, bool adminsOnly = false) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, path, &key, adminsOnly), REG_OK) << path;
    keys_.emplace_back(key);
    return key;
  }
  HKEY Open(const char* path) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, path, &key), REG_OK) << path;
    keys_.emplace_back(key);
    return key;
  }
  // ASSERT here leaves only this helper, not the calling test. The value is always stored as 4
  // bytes.
  void SetDword(HKEY key, const char* name, uint32_t v) {
    ASSERT_EQ(RegSetValue(key, name, REG_DWORD, &v, 4), REG_OK);
  }
  // Callers pass the lowercased, slash-separated form the tests expect on disk, for example
  // "software/old/@key" for the record of SOFTWARE\Old.
  std::string KeyFolder(const std::string& below) const { return root_ / ("registry/HKLM/" + below); }

  TempRoot root_;
  std::vector<RegKeyHolder> keys_;
};

TEST_F(RegistryTest, NamesKeepTheirCaseAndCompareWithout) {
  HKEY site = Create("SOFTWARE\\Quorvex3\\vhDefault");
  SetDword(site, "Boot", 3);
  SetDword(site, "BOOT", 4);  // the same value

  // Every part of the path is spelled in a different case from the one used at creation, yet it
  // must open the same key.
  HKEY again = Open("software\\QUORVEX3\\VHDEFAULT");
  uint32_t v = 0, size = 4, type = 0;
  ASSERT_EQ(RegQueryValue(again, "boot", &type, &v, &size), REG_OK);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(v, 4u);

  std::vector<std::string> values;
  ASSERT_EQ(RegListValues(again, values), REG_OK);
  EXPECT_EQ(values, std::vector<std::string>{"Boot"});  // first spelling kept

  // Listing from the parent shows the subkey under the spelling it was created with, not the
  // spelling used to open it.
  HKEY parent = Open("Software\\quorvex3");
  std::vector<std::string> subkeys;
  ASSERT_EQ(RegListKeys(parent, subkeys), REG_OK);
  EXPECT_EQ(subkeys, std::vector<std::string>{"vhDefault"});
}

TEST_F(RegistryTest, EveryValueTypeRoundTripsThroughANewHandle) {
  // 200000 bytes of i*7 taken modulo 256, so i = 37 stores 3. This makes the data far larger than
  // the small cases and not made of one repeated byte.
  std::vector<uint8_t> big(200000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> data;
  } cases[] = {
      {"DomainName", REG_SZ, Bytes(std::string_view("example.org\0", 12))},
      {"EmptyText", REG_SZ, Bytes(std::string_view("\0", 1))},
      {"Boot", REG_DWORD, {7, 0, 0, 0x80}},
      {"Addresses", REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"Empty", REG_BINARY, {}},
      {"Big", REG_BINARY, big},
      {"", REG_SZ, Bytes(std::string_view("/usr/bin/ostrel\0", 16))},  // the default value
  };
  {
    // The block only limits the name key. That handle stays in keys_, so the reads below go
    // through a second handle from Open.
    HKEY key = Create("SOFTWARE\\Types");
    for (const auto& c : cases)
      ASSERT_EQ(RegSetValue(key, c.name, c.type, c.data.data(), static_cast<uint32_t>(c.data.size())),
                REG_OK) << c.name;
  }
  HKEY key = Open("SOFTWARE\\Types");
  for (const auto& c : cases) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // The vector overload sizes the buffer itself, which is how the empty and the 200000-byte
    // cases come back whole.
    ASSERT_EQ(RegQueryValue(key, c.name, &type, data), REG_OK) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(data, c.data) << c.name;
  }
}

TEST_F(RegistryTest, RefusesBadRequestsWithTheirCodes) {
  HKEY key = Create("SOFTWARE\\Bad");
  uint8_t three[3] = {1, 2, 3};
  // A REG_DWORD must be exactly 4 bytes, so 3 is refused.
  EXPECT_EQ(RegSetValue(key, "D", REG_DWORD, three, 3), REG_ERROR_INVALID);
  // Type 7 is refused as an unknown type.
  EXPECT_EQ(RegSetValue(key, "X", 7, three, 3), REG_ERROR_INVALID);
  EXPECT_EQ(RegSetValue(nullptr, "X", REG_BINARY, three, 3), REG_ERROR_INVALID);

  std::vector<uint8_t> data;
  EXPECT_EQ(RegQueryValue(key, "Missing", nullptr, data), REG_ERROR_NOT_FOUND);
  HKEY none = nullptr;
  EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nothing", &none), REG_ERROR_NOT_FOUND);
  EXPECT_EQ(none, nullptr);
  // A 256-character key name is refused as invalid rather than reported as not found.
  EXPECT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, std::string(256, 'k').c_str(), &none), REG_ERROR_INVALID);

  // 7 bytes is "abcdef" plus its terminator.
  ASSERT_EQ(RegSetValue(key, "Text", REG_SZ, "abcdef", 7), REG_OK);
  char small[4];
  uint32_t size = sizeof small;
  // With a 4-byte buffer against 7 stored bytes, the call fails and writes the needed size back
  // through size.
  EXPECT_EQ(RegQueryValue(key, "Text", nullptr, small, &size), REG_ERROR_MORE_DATA);
  EXPECT_EQ(size, 7u);
  size = 0;
  // A null buffer is a size query: it succeeds and reports 7 even though size was 0.
  EXPECT_EQ(RegQueryValue(key, "Text", nullptr, nullptr, &size), REG_OK);
  EXPECT_EQ(size, 7u);
}

TEST_F(RegistryTest, EnumeratesSubkeysInNameOrderAndValuesInWritingOrder) {
  HKEY root = Create("SOFTWARE\\Enum");
  // Written out of order and in mixed case, so the sorted result is the store's doing.
  for (const char* name : {"vhZeta", "VHalpha", "vhMiddle"}) {
    HKEY sub = nullptr;
    ASSERT_EQ(RegCreateKey(root, name, &sub), REG_OK);
    RegCloseKey(sub);
  }
  SetDword(root, "Second", 2);
  SetDword(root, "First", 1);
  // The rewrite of Second must not move it behind First.
  SetDword(root, "Second", 3);  // rewriting keeps the position

  std::vector<std::string> names;
  std::string name;
  uint32_t i = 0;
  long rc;
  while ((rc = RegEnumKey(root, i++, name)) == REG_OK) names.push_back(name);
  EXPECT_EQ(rc, REG_ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(names, (std::vector<std::string>{"VHalpha", "vhMiddle", "vhZeta"}));

  names.clear();
  std::vector<uint8_t> data;
  uint32_t type;
  // Enumeration ends at the first index past the last value, here 2.
  for (i = 0; (rc = RegEnumValue(root, i, name, &type, &data)) == REG_OK; ++i) names.push_back(name);
  EXPECT_EQ(rc, REG_ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(names, (std::vector<std::string>{"Second", "First"}));

  uint32_t subkeys = 0, values = 0;
  ASSERT_EQ(RegQueryInfo(root, &subkeys, &values), REG_OK);
  EXPECT_EQ(subkeys, 3u);
  EXPECT_EQ(values, 2u);
}

TEST_F(RegistryTest, DeletesValuesKeysAndTrees) {
  HKEY site = Create("SOFTWARE\\Quorvex3\\vhGone\\Inner");
  SetDword(site, "V", 1);
  // The name is matched without case, so "v" removes "V". The second delete then finds nothing.
  ASSERT_EQ(RegDeleteValue(site, "v"), REG_OK);
  EXPECT_EQ(RegDeleteValue(site, "v"), REG_ERROR_NOT_FOUND);

  HKEY parent = Open("SOFTWARE\\Quorvex3");
  // A plain key delete is refused while Inner exists. Only the tree delete removes both.
  EXPECT_EQ(RegDeleteKey(parent, "vhGone"), REG_ERROR_HAS_CHILDREN);
  ASSERT_EQ(RegDeleteTree(parent, "VHGONE"), REG_OK);
  EXPECT_EQ(RegDeleteTree(parent, "vhGone"), REG_ERROR_NOT_FOUND);

  // The open handle no longer names a key, even when a key of that name comes back.
  std::vector<uint8_t> data;
  EXPECT_EQ(RegQueryValue(site, "V", nullptr, data), REG_ERROR_KEY_DELETED);
  Create("SOFTWARE\\Quorvex3\\vhGone\\Inner");
  // A new key at the same path does not bring the old handle back to life: it stays bound to the
  // removed key.
  EXPECT_EQ(RegSetValue(site, "V", REG_BINARY, "x", 1), REG_ERROR_KEY_DELETED);

  // A relative path with a backslash deletes a grandchild through the parent handle. Its parent is
  // then removed on its own.
  ASSERT_EQ(RegDeleteKey(parent, "vhGone\\Inner"), REG_OK);
  ASSERT_EQ(RegDeleteKey(parent, "vhGone"), REG_OK);
  std::vector<std::string> left;
  ASSERT_EQ(RegListKeys(parent, left), REG_OK);
  EXPECT_TRUE(left.empty());
}

// Collects every path below a folder.
std::set<std::string> Tree(const std::string& folder) {
  // nftw takes a plain function pointer, so the callback cannot capture. The static pointer passes
  // the result set to it and is only meaningful during this call.
  static std::set<std::string>* out;
  std::set<std::string> result;
  out = &result;
  // Allows up to 16 open descriptors. FTW_PHYS reports symbolic links instead of following them,
  // and a zero return keeps the walk going.
  nftw(folder.c_str(),
       [](const char* p, const struct stat*, int, struct FTW*) {
         out->insert(p);
         return 0;
       },
       16, FTW_PHYS);
  return result;
}

TEST_F(RegistryTest, HostileNamesStayInsideTheirKey) {
  // Names made of dots, a slash, a percent-escape, spellings that begin with "@" like the store's
  // own record names, and control characters.
  const char* names[] = {"..", ".", "...", "a/b", "%2E.", "@key", "@lock", ".hidden", "x y\t\x01"};
  HKEY parent = Create("SOFTWARE\\Hostile");
  for (const char* name : names) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKey(parent, name, &key), REG_OK) << name;
    SetDword(key, "V", 1);
    RegCloseKey(key);
  }
  std::vector<std::string> listed;
  ASSERT_EQ(RegListKeys(parent, listed), REG_OK);
  std::set<std::string> want(std::begin(names), std::end(names));
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), want);

  // Everything the store made is below its hive key's folder, and nothing escaped to the root.
  std::string hostile = KeyFolder("software/hostile");
  for (const auto& path : Tree(root_.path())) {
    // rfind with position 0 is a prefix test: only the root itself and paths under root/registry
    // are allowed.
    if (path == root_.path() || path.rfind(root_ / "registry", 0) == 0) continue;
    ADD_FAILURE() << "outside the store: " << path;
  }
  for (const auto& path : Tree(hostile)) {
    std::string rest = path.substr(hostile.size());
    // find("/..") also matches "/..." and "/..x". This requires that no on-disk component below
    // the key begins with two dots, whatever the key name was.
    EXPECT_EQ(rest.find("/.."), std::string::npos) << path;
  }
  // The parent's record is intact: the "@key" subkey did not overwrite it.
  uint32_t v = 0, size = 4;
  // Each child wrote a value V. If any child had been stored in the parent's own record, V would
  // be found here.
  EXPECT_EQ(RegQueryValue(parent, "V", nullptr, &v, &size), REG_ERROR_NOT_FOUND);
  HKEY dots = Open("SOFTWARE\\Hostile\\..");
  // The ".." key is opened by its literal name and keeps that spelling in its full path.
  EXPECT_EQ(RegKeyPath(dots), "HKLM\\SOFTWARE\\Hostile\\..");
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every folder and file below the store, with its mode.
std::vector<std::pair<std::string, mode_t>> StoreModes(const std::string& store) {
  // Uses the same static-pointer pattern as Tree. Full st_mode is kept so the check below can tell
  // folders from files.
  static std::vector<std::pair<std::string, mode_t>>* found;
  std::vector<std::pair<std::string, mode_t>> modes;
  found = &modes;
  nftw(store.c_str(), [](const char* path, const struct stat* st, int, FTW*) {
    found->emplace_back(path, st->st_mode);
    return 0;
  }, 16, FTW_PHYS);
  return modes;
}

// The store holds every site's settings, lists and enciphered secrets: each of its folders and files
// is its owner's alone, whether the key was made administrators-only or plainly, in either hive.
TEST_F(RegistryTest, EveryFolderAndFileOfTheStoreIsTheOwners) {
  HKEY admin = Create("SOFTWARE\\Quorvex3\\vhSecret", true);
  SetDword(admin, "Boot", 1);
  EXPECT_TRUE(RegIsAdminsOnly(admin));
  // The file owner can only be 0 when the test runs as root.
  if (geteuid() == 0) {
    struct stat st;
    ASSERT_EQ(stat(KeyFolder("software/quorvex3/vhsecret/@key").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }
  HKEY plain = Create("SOFTWARE\\Plain\\Below");
  SetDword(plain, "V", 1);
  HKEY classes = nullptr;
  ASSERT_EQ(RegCreateKey(HKEY_CLASSES_ROOT, "Quorvex.Control", &classes), REG_OK);
  // Kept in keys_ by hand because Create only opens under HKEY_LOCAL_MACHINE.
  keys_.emplace_back(classes);
  // "" names the key's default value. The 2 bytes are "x" and its terminator.
  ASSERT_EQ(RegSetValue(classes, "", REG_SZ, "x", 2), REG_OK);
  // Opening an existing plain key with the flag does not mark it.
  Create("SOFTWARE\\Plain", true);
  EXPECT_FALSE(RegIsAdminsOnly(plain));

  const auto modes = StoreModes(root_ / "registry");
  // Requires that the walk saw a real tree, so an empty result cannot pass the loop below.
  EXPECT_GT(modes.size(), 10u);
  for (const auto& [path, mode] : modes)
    EXPECT_EQ(mode & 07777, S_ISDIR(mode) ? 0700u : 0600u) << path;
}

// A store an older version made readable by all is closed at its next write: its folder, which guards
// every key below it, and every record written anew.
TEST_F(RegistryTest, AStoreReadableByAllIsClosedAtItsNextWrite) {
  HKEY key = Create("SOFTWARE\\Old");
  SetDword(key, "V", 1);
  for (const char* folder : {"", "/HKLM", "/HKLM/software", "/HKLM/software/old"})
    ASSERT_EQ(chmod((root_ / "registry" + folder).c_str(), 0755), 0);
  ASSERT_EQ(chmod(KeyFolder("software/old/@key").c_str(), 0644), 0);
  // The rewrite must tighten the store's top folder and the key's record. The intermediate folders
  // are not checked.
  SetDword(key, "V", 2);
  EXPECT_EQ(ModeOf(root_ / "registry"), 0700u);
  EXPECT_EQ(ModeOf(KeyFolder("software/old/@key")), 0600u);
}

TEST_F(RegistryTest, AWriteThatDidNotHappenIsAFailure) {
  HKEY key = Create("SOFTWARE\\Fail");
  SetDword(key, "V", 1);
  // Block the temporary file's name: the write cannot take place.
  ASSERT_EQ(mkdir(KeyFolder("software/fail/@key.tmp").c_str(), 0755), 0);
  uint32_t two = 2;
  EXPECT_NE(RegSetValue(key, "V", REG_DWORD, &two, 4), REG_OK);
  // The delete is blocked as well, so it too must fail rather than report success.
  EXPECT_NE(RegDeleteValue(key, "V"), REG_OK);
  uint32_t v = 0, size = 4;
  ASSERT_EQ(RegQueryValue(key, "V", nullptr, &v, &size), REG_OK);
  // The value from before the failed writes survives unchanged.
  EXPECT_EQ(v, 1u);
}

// Several values written as one change: on a full disk none of them is, and the failure names the
// full disk; with room, all of them are.
TEST_F(RegistryTest, ValuesWrittenTogetherAreAllWrittenOrNone) {
  HKEY key = Create("SOFTWARE\\Together");
  SetDword(key, "A", 1);
  const std::vector<RegValueWrite> values = {
      {"A", REG_DWORD, {2, 0, 0, 0}}, {"B", REG_BINARY, Bytes("bytes")}, {"C", REG_SZ, Bytes(std::string("text", 5))}};
  {
    // Every file write inside this block fails with ENOSPC until the hook goes out of scope at the
    // closing brace.
    ScopedFileWriteHook full([](const std::string&, int, const void*, size_t) -> ssize_t {
      errno = ENOSPC;
      return -1;
    });
    const long rc = RegSetValues(key, values);
    EXPECT_EQ(rc, REG_ERROR_DISK_FULL);
    // The text for the disk-full code is the system's own ENOSPC message.
    EXPECT_STREQ(RegErrorText(rc), std::strerror(ENOSPC));
    EXPECT_EQ(RegSetValue(key, "A", REG_DWORD, values[0].data.data(), 4), REG_ERROR_DISK_FULL);
  }
  std::vector<std::string> names;
  ASSERT_EQ(RegListValues(key, names), REG_OK);
  // Neither B nor C is present, and A keeps 1, so nothing of the failed batch was written.
  EXPECT_EQ(names, std::vector<std::string>{"A"});
  uint32_t v = 0, size = 4;
  ASSERT_EQ(RegQueryValue(key, "A", nullptr, &v, &size), REG_OK);
  EXPECT_EQ(v, 1u);

  ASSERT_EQ(RegSetValues(key, values), REG_OK);
  ASSERT_EQ(RegListValues(key, names), REG_OK);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C"}));
  ASSERT_EQ(RegQueryValue(key, "A", nullptr, &v, &size), REG_OK);
  EXPECT_EQ(v, 2u);
  // One bad value refuses them all.
  EXPECT_EQ(RegSetValues(key, {{"D", REG_DWORD, {1, 0}}, {"E", REG_DWORD, {1, 0, 0, 0}}}), REG_ERROR_INVALID);
  ASSERT_EQ(RegListValues(key, names), REG_OK);
  EXPECT_EQ(names.size(), 3u);
}

TEST_F(RegistryTest, ACorruptOrTruncatedRecordIsReportedNotRead) {
  HKEY key = Create("SOFTWARE\\Corrupt");
  ASSERT_EQ(RegSetValue(key, "Text", REG_SZ, "hello", 6), REG_OK);
  std::string file = KeyFolder("software/corrupt/@key");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);

  // One flipped byte.
  int fd = open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  char c;
  // One byte 8 bytes before the end of the record is read, then written back with bit 0x20
  // flipped.
  ASSERT_EQ(pread(fd, &c, 1, st.st_size - 8), 1);
  c ^= 0x20;
  ASSERT_EQ(pwrite(fd, &c, 1, st.st_size - 8), 1);
  std::vector<uint8_t> data;
  EXPECT_EQ(RegQueryValue(key, "Text", nullptr, data), REG_ERROR_CORRUPT);
  c ^= 0x20;
  ASSERT_EQ(pwrite(fd, &c, 1, st.st_size - 8), 1);
  // Restoring the byte makes the read succeed again, so detection depends on the bytes on disk,
  // not on a remembered failure.
  EXPECT_EQ(RegQueryValue(key, "Text", nullptr, data), REG_OK);

  // Cut short.
  ASSERT_EQ(ftruncate(fd, st.st_size - 3), 0);
  close(fd);
  EXPECT_EQ(RegQueryValue(key, "Text", nullptr, data), REG_ERROR_CORRUPT);
  // A write to a damaged record is refused with the same code rather than writing over it.
  EXPECT_EQ(RegSetValue(key, "Other", REG_SZ, "x", 2), REG_ERROR_CORRUPT);
}

TEST_F(RegistryTest, LeftoversOfACrashedWriterAreIgnoredAndSwept) {
  HKEY key = Create("SOFTWARE\\Crash");
  SetDword(key, "V", 1);
  std::string folder = KeyFolder("software/crash");
  // The folder and the half-written "@key.tmp" imitate what an interrupted writer leaves behind.
  ASSERT_EQ(mkdir((folder + "/@new.0123").c_str(), 0755), 0);
  int fd = open((folder + "/@key.tmp").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "half", 4), 4);
  close(fd);

  std::vector<std::string> subkeys;
  ASSERT_EQ(RegListKeys(key, subkeys), REG_OK);
  // The leftover folder must not be listed as a subkey.
  EXPECT_TRUE(subkeys.empty());
  uint32_t v = 0, size = 4;
  ASSERT_EQ(RegQueryValue(key, "V", nullptr, &v, &size), REG_OK);
  EXPECT_EQ(v, 1u);

  Create("SOFTWARE\\Crash\\Child");
  // Creating a child is the step after which the leftover folder must be gone.
  EXPECT_NE(access((folder + "/@new.0123").c_str(), F_OK), 0);
}

TEST_F(RegistryTest, ThreadsWritingOneKeyLoseNothing) {
  Create("SOFTWARE\\Busy");
  constexpr int kThreads = 4, kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread opens its own handle. An ASSERT failure inside the lambda ends only that
    // thread's function.
    threads.emplace_back([t] {
      HKEY key = nullptr;
      ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Busy", &key), REG_OK);
      for (uint32_t i = 0; i < kEach; ++i) {
        std::string name = "T" + std::to_string(t) + "_" + std::to_string(i);
        ASSERT_EQ(RegSetValue(key, name.c_str(), REG_DWORD, &i, 4), REG_OK);
      }
      RegCloseKey(key);
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> values;
  ASSERT_EQ(RegListValues(Open("SOFTWARE\\Busy"), values), REG_OK);
  // 4 threads times 20 distinct names gives 80. Any lost update would leave fewer.
  EXPECT_EQ(values.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(RegistryTest, ProcessesWritingOneKeyLoseNothing) {
  Create("SOFTWARE\\Shared");
  constexpr int kProcs = 4, kEach = 20;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      HKEY key = nullptr;
      // The children leave by _exit with codes 3 and 4, so test-framework output and exit handlers
      // are not run twice. The parent checks each exit code below.
      if (RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", &key) != REG_OK) _exit(3);
      for (uint32_t i = 0; i < kEach; ++i) {
        std::string name = "P" + std::to_string(p) + "_" + std::to_string(i);
        if (RegSetValue(key, name.c_str(), REG_DWORD, &i, 4) != REG_OK) _exit(4);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::vector<std::string> values;
  ASSERT_EQ(RegListValues(Open("SOFTWARE\\Shared"), values), REG_OK);
  // 4 processes times 20 names gives 80 values.
  EXPECT_EQ(values.size(), static_cast<size_t>(kProcs * kEach));
}

TEST(RegistryPathTest, ParsesHiveNamesWithoutCase) {
  HKEY hive = nullptr;
  std::string sub;
  ASSERT_TRUE(RegParseKeyPath("hklm\\SOFTWARE\\Quorvex3", &hive, &sub));
  EXPECT_EQ(hive, HKEY_LOCAL_MACHINE);
  EXPECT_EQ(sub, "SOFTWARE\\Quorvex3");
  ASSERT_TRUE(RegParseKeyPath("HKEY_CLASSES_ROOT\\Quorvex.ServerSite", &hive, &sub));
  EXPECT_EQ(hive, HKEY_CLASSES_ROOT);
  // A bare hive name is accepted and leaves the subkey path empty.
  ASSERT_TRUE(RegParseKeyPath("HKCR", &hive, &sub));
  EXPECT_EQ(sub, "");
  // HKCU is not an accepted hive.
  EXPECT_FALSE(RegParseKeyPath("HKCU\\Software", &hive, &sub));
  // A hive name must be followed by a backslash or end there, so "HKLMX" is rejected.
  EXPECT_FALSE(RegParseKeyPath("HKLMX\\Software", &hive, &sub));
}

}  // namespace
