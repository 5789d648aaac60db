// Installation key file: drawn once, read back unchanged, protected, never silently replaced.
#include "InstallationKeys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "StoredCipher.h"
#include "SystemInfo.h"
#include "platform/registry/Registry.h"
#include "support/TempRoot.h"

namespace {

// Compares the stored keys and the registry key block byte by byte; both are fixed arrays, so
// sizeof covers each one whole.
bool SameKeys(const InstallationKeys& a, const InstallationKeys& b) {
  return std::memcmp(a.storedKeys, b.storedKeys, sizeof a.storedKeys) == 0 &&
         std::memcmp(a.registryKeyBlock, b.registryKeyBlock, sizeof a.registryKeyBlock) == 0;
}

// Reads in 512-byte pieces until end or error; a file that cannot be opened reads as an empty
// vector.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> out;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  uint8_t buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
  close(fd);
  return out;
}

// Truncates or creates the file with mode 0600; the ASSERTs leave only this helper, not the
// calling test.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// In a fresh TempRoot the first load draws the keys and writes quorvex.keys, and the second load
// reads the same keys back. Masking the mode with 07777 also catches setuid, setgid and sticky
// bits, not only the permissions.
TEST(InstallationKeysTest, FirstNeedCreatesTheFileLaterNeedsReadIt) {
  TempRoot root;
  EXPECT_EQ(InstallationKeyFilePath(), root / "quorvex.keys");
  InstallationKeys first, second;
  std::string error;
  ASSERT_EQ(LoadInstallationKeys(first, &error), 0) << error;
  ASSERT_EQ(LoadInstallationKeys(second, &error), 0) << error;
  EXPECT_TRUE(SameKeys(first, second));

  struct stat st;
  ASSERT_EQ(stat(InstallationKeyFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The link key is stored key 4; the five keys are distinct random values.
  EXPECT_EQ(std::memcmp(first.LinkKey(), first.StoredKey(4), kInstallationKeySize), 0);
  // All ten pairs of the five keys are compared over kInstallationKeySize bytes each.
  const uint8_t* all[] = {first.StoredKey(1), first.StoredKey(2), first.StoredKey(3),
                          first.StoredKey(4), first.RegistryKeyBlock()};
  for (int i = 0; i < 5; ++i)
    for (int j = i + 1; j < 5; ++j) EXPECT_NE(std::memcmp(all[i], all[j], kInstallationKeySize), 0);

  // Another installation gets other keys.
  TempRoot other;
  // Loaded while the second TempRoot exists, and expected to differ from the first root's keys.
  InstallationKeys third;
  ASSERT_EQ(LoadInstallationKeys(third, &error), 0) << error;
  EXPECT_FALSE(SameKeys(first, third));
}

TEST(InstallationKeysTest, CorruptOrTruncatedFilesAreErrorsAndStayAsTheyAre) {
  TempRoot root;
  InstallationKeys keys;
  std::string error;
  ASSERT_EQ(LoadInstallationKeys(keys, &error), 0);
  const std::vector<uint8_t> good = ReadFile(InstallationKeyFilePath());
  // A good key file is 92 bytes; each case below writes bytes that must be refused.
  ASSERT_EQ(good.size(), 92u);

  std::vector<uint8_t> flipped = good;
  flipped[40] ^= 1;
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"truncated", {good.begin(), good.begin() + 50}},
      {"empty", {}},
      {"flipped", flipped},
      {"longer", longer},
  };
  // Each bad file must make the load answer -1 with an error that names quorvex.keys, and must be
  // left exactly as written rather than replaced with new keys; putting the good bytes back
  // restores the original keys.
  for (const auto& [label, bytes] : cases) {
    WriteFile(InstallationKeyFilePath(), bytes);
    InstallationKeys got;
    error.clear();
    EXPECT_EQ(LoadInstallationKeys(got, &error), -1) << label;
    EXPECT_NE(error.find("quorvex.keys"), std::string::npos) << label << ": " << error;
    EXPECT_EQ(ReadFile(InstallationKeyFilePath()), bytes) << label << ": file must not be replaced";
  }
  WriteFile(InstallationKeyFilePath(), good);
  InstallationKeys again;
  ASSERT_EQ(LoadInstallationKeys(again, &error), 0) << error;
  EXPECT_TRUE(SameKeys(keys, again));
}

TEST(InstallationKeysTest, ProcessesStartingTogetherAgreeOnOneSetOfKeys) {
  TempRoot root;
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  constexpr int kProcs = 6;
  std::vector<pid_t> children;
  // Six forked children load the keys in the same fresh root at once and each sends its stored
  // keys through the pipe; _exit leaves each child without running exit handlers, and codes 3 and
  // 4 tell a failed load from a failed write.
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      InstallationKeys keys;
      if (LoadInstallationKeys(keys) != 0) _exit(3);
      if (write(pipes[1], keys.storedKeys, sizeof keys.storedKeys) != sizeof keys.storedKeys) _exit(4);
      _exit(0);
    }
    children.push_back(pid);
  }
  // The parent closes its write end, waits for every child, then loads once itself and compares
  // each child's keys with its own.
  close(pipes[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  InstallationKeys mine;
  ASSERT_EQ(LoadInstallationKeys(mine), 0);
  uint8_t got[sizeof mine.storedKeys];
  for (int p = 0; p < kProcs; ++p) {
    ASSERT_EQ(read(pipes[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
    EXPECT_EQ(std::memcmp(got, mine.storedKeys, sizeof got), 0);
  }
  close(pipes[0]);
}

TEST(InstallationKeysTest, ReadingWithoutCreateNeedsTheFile) {
  TempRoot root;
  InstallationKeys keys;
  std::string error;
  // With the create flag false, a missing file is an error and no file is made.
  EXPECT_EQ(ReadInstallationKeyFile(root / "missing.keys", keys, false, &error), -1);
  EXPECT_NE(access((root / "missing.keys").c_str(), F_OK), 0);
}

TEST(InstallationKeysTest, LinkKeyComesFromAKeyFileOrALinkKeyFile) {
  TempRoot root;
  InstallationKeys keys;
  ASSERT_EQ(LoadInstallationKeys(keys), 0);
  uint8_t link[kInstallationKeySize];
  std::string error;
  // The link key can be read from the full key file and from an exported link-key file.
  // WriteLinkKeyFile makes the file with mode 0600 and refuses to overwrite an existing one. The
  // buffer is zeroed before the second read so that a match proves the read filled it, and a file
  // one byte short is refused.
  ASSERT_EQ(ReadAdministrationLinkKey(InstallationKeyFilePath(), link, &error), 0) << error;
  EXPECT_EQ(std::memcmp(link, keys.LinkKey(), sizeof link), 0);

  std::string exported = root / "console.link";
  ASSERT_EQ(WriteLinkKeyFile(exported, keys.LinkKey(), &error), 0) << error;
  struct stat st;
  ASSERT_EQ(stat(exported.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(WriteLinkKeyFile(exported, keys.LinkKey(), &error), -1);  // never overwritten
  std::memset(link, 0, sizeof link);
  ASSERT_EQ(ReadAdministrationLinkKey(exported, link, &error), 0) << error;
  EXPECT_EQ(std::memcmp(link, keys.LinkKey(), sizeof link), 0);

  std::vector<uint8_t> bytes = ReadFile(exported);
  bytes.resize(bytes.size() - 1);
  WriteFile(exported, bytes);
  EXPECT_EQ(ReadAdministrationLinkKey(exported, link, &error), -1);
}

// StoredCipher holds its keys process-wide between Init and Clear; text enciphered under one
// load's keys deciphers under keys read back later from the same file, but not under keys drawn
// for another root.
TEST(InstallationKeysTest, SecretsEncipheredAtOneStartReadBackAtTheNext) {
  TempRoot root;
  char* stored = nullptr;
  {
    InstallationKeys keys;
    ASSERT_EQ(LoadInstallationKeys(keys), 0);
    ASSERT_EQ(StoredCipher::Init(keys.storedKeys), 0);
    stored = StoredCipher::EncipherText(StoredCipher::AccountPassword, "s3cret pass");
    ASSERT_NE(stored, nullptr);
    StoredCipher::Clear();
  }
  InstallationKeys later;
  ASSERT_EQ(LoadInstallationKeys(later), 0);
  ASSERT_EQ(StoredCipher::Init(later.storedKeys), 0);
  char* plain = StoredCipher::DecipherText(StoredCipher::AccountPassword, stored);
  EXPECT_STREQ(plain, "s3cret pass");
  std::free(plain);

  // Another installation's keys do not open it.
  TempRoot other;
  InstallationKeys foreign;
  ASSERT_EQ(LoadInstallationKeys(foreign), 0);
  ASSERT_EQ(StoredCipher::Init(foreign.storedKeys), 0);
  plain = StoredCipher::DecipherText(StoredCipher::AccountPassword, stored);
  EXPECT_STRNE(plain, "s3cret pass");
  std::free(plain);
  std::free(stored);
  StoredCipher::Clear();
}

}  // namespace

// A missing key file is made anew only for an installation without enciphered data: once a site has
// saved its settings or a site database exists, the start fails and says so, and no key is drawn. A
// part that cannot be read, which may hold such data, is never taken for one that holds none.
TEST(InstallationKeysTest, MissingKeyFileIsAnErrorOnceDataIsEnciphered) {
  // setup prepares the root before loading; refused means the load must fail and no key file may
  // appear.
  struct Case {
    const char* name;
    std::function<void(const TempRoot&)> setup;
    bool refused;
    const char* mayHold = nullptr;  // the part that cannot be read, and why
  };
  // Overwrites a registry key's @key record with plain text, so that key can no longer be read.
  auto corrupt = [](const std::string& keyFolder) {
    WriteFile(keyFolder + "/@key", {'n', 'o', 't', ' ', 'a', ' ', 'k', 'e', 'y'});
  };
  // Creates HKLM\SOFTWARE\Quorvex3\<site>; the caller must close the handle, either through
  // RegKeyHolder or with RegCloseKey.
  auto siteKey = [](const char* site) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, (std::string("SOFTWARE\\Quorvex3\\") + site).c_str(), &key), REG_OK);
    return key;
  };
  // Only the presence of DB/Quorvex.db matters here, so one byte is enough.
  auto database = [](const std::string& folder) {
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((folder + "/DB").c_str(), 0700), 0);
    WriteFile(folder + "/DB/Quorvex.db", {'x'});
  };
  // Only DatabaseVersionInRegistry marks a site that has saved its settings; a site holding just
  // DomainName still gets new keys.
  const std::vector<Case> cases = {
      {"new installation", [](const TempRoot&) {}, false},
      {"site registered, never started",
       [&](const TempRoot&) {
         RegKeyHolder key(siteKey("vhNew"));
         SystemInfo::RegWriteString(key.get(), "DomainName", "example.org");
       },
       false},
      {"site that saved its settings",
       [&](const TempRoot&) {
         RegKeyHolder key(siteKey("vhOld"));
         SystemInfo::RegWriteDword(key.get(), "DatabaseVersionInRegistry", 0x303);
       },
       true},
      {"database in the default mail folder", [&](const TempRoot& r) { database(r / "vhGone"); }, true},
      {"database in the site's mail path",
       [&](const TempRoot& r) {
         database(r / "elsewhere");
         RegKeyHolder key(siteKey("vhMoved"));
         SystemInfo::RegWriteString(key.get(), "MAILPATH", (r / "elsewhere/").c_str());
       },
       true},
      {"database in a mail path written with Windows separators, as the site's start reads it",
       [&](const TempRoot& r) {
         // The path is written with backslashes, and the database must still be found through it.
         ASSERT_EQ(mkdir((r / "mnt").c_str(), 0700), 0);
         database(r / "mnt/windows");
         std::string path = r / "mnt/windows";
         for (char& c : path)
           if (c == '/') c = '\\';
         RegKeyHolder key(siteKey("vhWindows"));
         SystemInfo::RegWriteString(key.get(), "MAILPATH", path.c_str());
       },
       true},
      {"settings mark of another type",
       [&](const TempRoot&) {
         RegKeyHolder key(siteKey("vhText"));
         SystemInfo::RegWriteString(key.get(), "DatabaseVersionInRegistry", "771");
       },
       true,
       "the value DatabaseVersionInRegistry of site vhText, which tells whether the site has saved its "
       "settings, is "
       "stored as REG_SZ, not as REG_DWORD"},
      {"mail path of another type, the database there",
       [&](const TempRoot& r) {
         // Deeper than the default mail folders, which are looked at whatever the keys say.
         ASSERT_EQ(mkdir((r / "mnt").c_str(), 0700), 0);
         database(r / "mnt/elsewhere");
         const std::string path = r / "mnt/elsewhere/";
         RegKeyHolder key(siteKey("vhBytes"));
         SystemInfo::RegWriteBinary(key.get(), "MAILPATH", path.data(), uint32_t(path.size()));
       },
       true,
       "the value MAILPATH of site vhBytes, which tells where its database lies, is stored as REG_BINARY, "
       "not as "
       "REG_SZ"},
      {"site key that cannot be read",
       [&](const TempRoot& r) {
         // The key is created and closed so that its folder exists, then its record is corrupted.
         RegCloseKey(siteKey("vhCorrupt"));
         corrupt(r / "registry/HKLM/software/quorvex3/vhcorrupt");
       },
       true, "the site key HKLM\\SOFTWARE\\Quorvex3\\vhcorrupt cannot be read (key record is corrupt)"},
      {"product key that cannot be read",
       [&](const TempRoot& r) {
         RegCloseKey(siteKey("vhAny"));
         corrupt(r / "registry/HKLM/software/quorvex3");
       },
       true, "the registry key HKLM\\SOFTWARE\\Quorvex3 cannot be read (key record is corrupt)"},
  };
  // Each case gets its own TempRoot, so no file or registry key from one case carries into the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    c.setup(root);
    InstallationKeys keys;
    std::string error;
    EXPECT_EQ(LoadInstallationKeys(keys, &error), c.refused ? -1 : 0) << error;
    // The key file must exist exactly when the load was not refused.
    EXPECT_EQ(access(InstallationKeyFilePath().c_str(), F_OK) == 0, !c.refused);
    if (c.refused) {
      EXPECT_NE(error.find("quorvex.keys is missing"), std::string::npos) << error;
      EXPECT_NE(error.find("restore"), std::string::npos) << error;
    }
    if (c.mayHold) {
      EXPECT_NE(error.find(std::string("is missing, and the installation may hold data enciphered under it (") +
                           c.mayHold + "), so no new keys are made; restore the key file from its backup"),
                std::string::npos)
          << error;
    }
  }
}
