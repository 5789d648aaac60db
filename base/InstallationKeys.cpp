// InstallationKeys: creation and reading of the installation's key file and of link-key files.
//
// Key file: "QVKEYS01", stored keys 1 to 4, RegistryKeyBlock (16 bytes each), CRC-32 of what precedes
// (little-endian): 92 bytes. Link-key file: "QVLINK01", the link key, CRC-32: 28 bytes.
#include "InstallationKeys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "FileSync.h"
#include "InstallationRoot.h"
#include "SystemInfo.h"
#include "SHA1.h"
#include "platform/registry/Crc32.h"
#include "platform/registry/Registry.h"

namespace {

constexpr char kKeyMagic[8] = {'Q', 'V', 'K', 'E', 'Y', 'S', '0', '1'};
constexpr char kLinkMagic[8] = {'Q', 'V', 'L', 'I', 'N', 'K', '0', '1'};
constexpr size_t kKeyBytes = 5 * kInstallationKeySize;
constexpr size_t kKeyFileSize = 8 + kKeyBytes + 4;
constexpr size_t kLinkFileSize = 8 + kInstallationKeySize + 4;

void Set(std::string* error, const std::string& text) {
  if (error) *error = text;
}

std::string SysError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

void Wipe(void* p, size_t n) {
  if (p && n) explicit_bzero(p, n);
}

void PutCrc(std::vector<uint8_t>& bytes) {
  uint32_t crc = Crc32(bytes.data(), bytes.size());
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(crc >> (8 * i)));
}

bool CrcMatches(const std::vector<uint8_t>& bytes) {
  size_t body = bytes.size() - 4;
  uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) stored |= static_cast<uint32_t>(bytes[body + i]) << (8 * i);
  return Crc32(bytes.data(), body) == stored;
}

// Reads a small file whole (at most limit + 1 bytes, so that a longer file shows as too long).
int ReadSmallFile(const std::string& path, std::vector<uint8_t>& bytes, size_t limit, std::string* error) {
  bytes.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    Set(error, SysError("cannot open key file", path));
    return errno == ENOENT ? 1 : -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    Set(error, "key file " + path + " is not a regular file");
    return -1;
  }
  uint8_t buf[256];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Set(error, SysError("cannot read key file", path));
      close(fd);
      Wipe(buf, sizeof buf);
      return -1;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
    if (bytes.size() > limit) break;
  }
  Wipe(buf, sizeof buf);
  close(fd);
  return 0;
}

int WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Writes bytes to a new file at path (0600) without ever replacing an existing one: a temporary file
// is written and synced, then linked to its name. 0 written, 1 the file already exists, -1 failure.
int CreateSecretFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  std::string folder = FolderOfFile(path);
  std::string tmpl = folder + "/.keys.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    Set(error, SysError("cannot create a file in", folder));
    return -1;
  }
  int rc = 0;
  if (fchmod(fd, 0600) != 0 || WriteAll(fd, bytes) != 0 || fsync(fd) != 0) {
    Set(error, SysError("cannot write key file", name.data()));
    rc = -1;
  }
  if (close(fd) != 0 && rc == 0) {
    Set(error, SysError("cannot write key file", name.data()));
    rc = -1;
  }
  if (rc == 0 && link(name.data(), path.c_str()) != 0) {
    if (errno == EEXIST) {
      rc = 1;
    } else {
      Set(error, SysError("cannot create key file", path));
      rc = -1;
    }
  }
  unlink(name.data());
  if (rc == 0) SyncFolder(folder);
  return rc;
}

int ParseKeyFile(const std::string& path, const std::vector<uint8_t>& bytes, InstallationKeys& keys,
                 std::string* error) {
  if (bytes.size() != kKeyFileSize || std::memcmp(bytes.data(), kKeyMagic, 8) != 0 ||
      !CrcMatches(bytes)) {
    Set(error, "installation key file " + path + " is " +
                   (bytes.size() < kKeyFileSize ? "truncated" : "corrupt") + " (" +
                   std::to_string(bytes.size()) + " bytes, expected " + std::to_string(kKeyFileSize) +
                   "); restore it from a backup: new keys would leave every stored secret unreadable");
    return -1;
  }
  const uint8_t* p = bytes.data() + 8;
  for (int k = 0; k < 4; ++k, p += kInstallationKeySize)
    std::memcpy(keys.storedKeys[k], p, kInstallationKeySize);
  std::memcpy(keys.registryKeyBlock, p, kInstallationKeySize);
  return 0;
}

}  // namespace

void InstallationKeys::Clear() {
  Wipe(storedKeys, sizeof storedKeys);
  Wipe(registryKeyBlock, sizeof registryKeyBlock);
}

std::string InstallationKeyFilePath() { return InstallationRoot() + "/quorvex.keys"; }

namespace {

bool FileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The database of a site whose mail folder is `folder` (ending in '/').
std::string SiteDatabase(const std::string& folder) { return folder + "DB/Quorvex.db"; }

enum class Enciphered { kNone, kHeld, kMayBeHeld };

// Whether the file is there: 1 yes, 0 no, -1 it cannot be told (*why says why).
int FileThere(const std::string& path, std::string& why) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return 1;
  if (errno == ENOENT || errno == ENOTDIR) return 0;
  why = std::strerror(errno);
  return -1;
}

// What InstallationHoldsEncipheredData finds. A part of the installation that cannot be read may hold
// such data: *what then says which part and why.
Enciphered FindEncipheredData(std::string* what) {
  const std::string root = InstallationRoot() + "/";
  const std::string productPath = "HKLM\\SOFTWARE\\Quorvex3";
  auto mayBe = [what](const std::string& why) {
    Set(what, why);
    return Enciphered::kMayBeHeld;
  };
  // A site database in a mail folder: there, not there, or not known.
  auto database = [&](const std::string& folder, Enciphered* found) {
    std::string why;
    switch (FileThere(SiteDatabase(folder), why)) {
      case 1:
        Set(what, SiteDatabase(folder));
        *found = Enciphered::kHeld;
        return true;
      case 0:
        return false;
      default:
        *found = mayBe("whether the site database " + SiteDatabase(folder) + " exists cannot be told (" + why + ")");
        return true;
    }
  };
  RegKeyHolder product;
  const long opened = RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvex3", product.out());
  if (opened != REG_OK && opened != REG_ERROR_NOT_FOUND)
    return mayBe("the registry key " + productPath + " cannot be read (" + RegErrorText(opened) + ")");
  if (opened == REG_OK) {
    std::vector<std::string> sites;
    if (const long rc = RegListKeys(product.get(), sites); rc != REG_OK)
      return mayBe("the site keys below " + productPath + " cannot be listed (" + RegErrorText(rc) + ")");
    for (const std::string& site : sites) {
      RegKeyHolder key;
      if (const long rc = RegOpenKey(product.get(), site.c_str(), key.out()); rc != REG_OK) {
        if (rc == REG_ERROR_NOT_FOUND) continue;  // removed since the listing
        return mayBe("the site key " + productPath + "\\" + site + " cannot be read (" + RegErrorText(rc) + ")");
      }
      // A site the engine has started has saved its settings (enciphered ones among them).
      uint32_t version = 0;
      std::string why;
      const int read = SystemInfo::RegReadDword(key.get(), "DatabaseVersionInRegistry", version, &why);
      if (read == 0) {
        Set(what, "the settings of site " + site);
        return Enciphered::kHeld;
      }
      if (read < 0)
        return mayBe("the value DatabaseVersionInRegistry of site " + site +
                     ", which tells whether the site has saved its settings, " + why);
      why.clear();
      const std::optional<std::string> mail = SystemInfo::RegReadText(key.get(), "MAILPATH", &why);
      if (!mail && !why.empty())
        return mayBe("the value MAILPATH of site " + site + ", which tells where its database lies, " + why);
      // Where the site's start finds it.
      const std::string folder = mail ? SystemInfo::FolderOfRegistryText(*mail) : root + site + "/";
      if (folder.empty()) return mayBe("the folder MAILPATH of site " + site + " names cannot be told");
      if (Enciphered found; database(folder, &found)) return found;
    }
  }
  // Databases in the default mail folders, also of sites whose keys are gone.
  DIR* dir = ::opendir(root.c_str());
  if (!dir)
    return errno == ENOENT ? Enciphered::kNone
                           : mayBe("the installation root " + root + " cannot be read (" + std::strerror(errno) + ")");
  Enciphered found = Enciphered::kNone;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (database(root + name + "/", &found)) break;
  }
  ::closedir(dir);
  return found;
}

}  // namespace

bool InstallationHoldsEncipheredData(std::string* what) { return FindEncipheredData(what) != Enciphered::kNone; }

int LoadInstallationKeys(InstallationKeys& keys, std::string* error) {
  const std::string path = InstallationKeyFilePath();
  // New keys only for an installation that holds nothing enciphered yet: with data present, a lost
  // key file must be restored, since new keys would make every stored secret unreadable (and let
  // the next local login set a new administration password). A part that cannot be read may hold
  // such data: no new keys either.
  std::string what;
  if (!FileExists(path) && errno == ENOENT) {
    switch (FindEncipheredData(&what)) {
      case Enciphered::kNone:
        break;
      case Enciphered::kHeld:
        Set(error, "installation key file " + path + " is missing, yet the installation holds data enciphered under it (" +
                       what + "); restore the key file from its backup");
        return -1;
      case Enciphered::kMayBeHeld:
        Set(error, "installation key file " + path + " is missing, and the installation may hold data enciphered "
                       "under it (" + what + "), so no new keys are made; restore the key file from its backup");
        return -1;
    }
  }
  return ReadInstallationKeyFile(path, keys, true, error);
}

int ReadInstallationKeyFile(const std::string& path, InstallationKeys& keys, bool createIfMissing,
                            std::string* error) {
  std::vector<uint8_t> bytes;
  int rc = ReadSmallFile(path, bytes, kKeyFileSize, error);
  if (rc == 1 && createIfMissing) {
    if (!SystemInfo::CreateFolderPath(FolderOfFile(path).c_str())) {
      Set(error, SysError("cannot create folder", FolderOfFile(path)));
      return -1;
    }
    std::vector<uint8_t> fresh(kKeyMagic, kKeyMagic + 8);
    uint8_t random[kKeyBytes];
    size_t got = 0;
    while (got < sizeof random) {
      ssize_t n = getrandom(random + got, sizeof random - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Set(error, std::string("cannot draw random keys: ") + std::strerror(errno));
        return -1;
      }
      got += static_cast<size_t>(n);
    }
    fresh.insert(fresh.end(), random, random + sizeof random);
    Wipe(random, sizeof random);
    PutCrc(fresh);
    rc = CreateSecretFile(path, fresh, error);
    Wipe(fresh.data(), fresh.size());
    if (rc < 0) return -1;
    // Written by us, or by another process that got there first: read what is on disk either way.
    rc = ReadSmallFile(path, bytes, kKeyFileSize, error);
  }
  if (rc != 0) return -1;
  rc = ParseKeyFile(path, bytes, keys, error);
  Wipe(bytes.data(), bytes.size());
  return rc;
}

int ReadAdministrationLinkKey(const std::string& path, uint8_t key[kInstallationKeySize],
                              std::string* error) {
  std::vector<uint8_t> bytes;
  if (ReadSmallFile(path, bytes, kKeyFileSize, error) != 0) return -1;
  int rc = -1;
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kKeyMagic, 8) == 0) {
    InstallationKeys keys;
    rc = ParseKeyFile(path, bytes, keys, error);
    if (rc == 0) std::memcpy(key, keys.LinkKey(), kInstallationKeySize);
  } else if (bytes.size() == kLinkFileSize && std::memcmp(bytes.data(), kLinkMagic, 8) == 0 &&
             CrcMatches(bytes)) {
    std::memcpy(key, bytes.data() + 8, kInstallationKeySize);
    rc = 0;
  } else {
    Set(error, "link key file " + path + " is truncated or corrupt");
  }
  Wipe(bytes.data(), bytes.size());
  return rc;
}

int WriteLinkKeyFile(const std::string& path, const uint8_t key[kInstallationKeySize],
                     std::string* error) {
  // The whole file's room at once: no copy of the key is left behind in a buffer given up.
  std::vector<uint8_t> bytes;
  bytes.reserve(kLinkFileSize);
  bytes.insert(bytes.end(), kLinkMagic, kLinkMagic + 8);
  bytes.insert(bytes.end(), key, key + kInstallationKeySize);
  PutCrc(bytes);
  int rc = CreateSecretFile(path, bytes, error);
  Wipe(bytes.data(), bytes.size());
  if (rc == 1) Set(error, "link key file " + path + " already exists");
  return rc == 0 ? 0 : -1;
}

std::string InstallationKeyCheck(const InstallationKeys& keys) {
  // A digest of a fixed label and the five keys: it tells one key file from another and reveals
  // nothing of the keys.
  static const char kLabel[] = "Quorvex key check 1";
  SHA1Class digest;
  digest.Update(kLabel, sizeof kLabel - 1);
  digest.Update(keys.storedKeys, sizeof keys.storedKeys);
  digest.Update(keys.registryKeyBlock, sizeof keys.registryKeyBlock);
  uint8_t bytes[SHA1Class::DigestSize];
  digest.Final(bytes);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < 8; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  Wipe(bytes, sizeof bytes);
  return text;
}

int CompareKeyCheck(HKEY key, const std::string& check, std::string* error) {
  std::string unreadable;
  const std::optional<std::string> kept = SystemInfo::RegReadText(key, kKeyCheckValue, &unreadable);
  if (!kept && unreadable.empty()) return 1;
  if (!kept) {
    Set(error, "the value " + std::string(kKeyCheckValue) + " of " + RegKeyPath(key) + " " + unreadable);
    return -1;
  }
  if (*kept == check) return 0;
  Set(error, "the installation key file " + InstallationKeyFilePath() + " (check " + check +
                 ") is not the one the secrets of " + RegKeyPath(key) + " were enciphered with (check " + *kept +
                 "): put back the key file of this installation; nothing was written");
  return 2;
}

int CheckSiteKeyFile(const std::string& site, const InstallationKeys& keys, bool record, std::string* error) {
  const std::string path = std::string("SOFTWARE\\Quorvex3\\") + site;
  RegKeyHolder key;
  const long opened = RegOpenKey(HKEY_LOCAL_MACHINE, path.c_str(), key.out());
  if (opened == REG_ERROR_NOT_FOUND && !record) return 0;
  if (opened != REG_OK && opened != REG_ERROR_NOT_FOUND) {
    Set(error, "the key HKLM\\" + path + " cannot be read (" + RegErrorText(opened) + ")");
    return -1;
  }
  if (opened == REG_ERROR_NOT_FOUND &&
      SystemInfo::RegOpenOrCreateKey(HKEY_LOCAL_MACHINE, path.c_str(), key.out(), true) != REG_OK) {
    Set(error, "the key HKLM\\" + path + " cannot be made");
    return -1;
  }
  const std::string check = InstallationKeyCheck(keys);
  const int compared = CompareKeyCheck(key.get(), check, error);
  if (compared != 1) return compared;
  if (!record) return 0;
  if (SystemInfo::RegWriteString(key.get(), kKeyCheckValue, check.c_str()) != 0) {
    Set(error, "the value " + std::string(kKeyCheckValue) + " of HKLM\\" + path + " cannot be written");
    return -1;
  }
  return 0;
}

int CheckKeyFileAgainstSites(const InstallationKeys& keys, std::string* error) {
  RegKeyHolder product;
  const long opened = RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvex3", product.out());
  if (opened == REG_ERROR_NOT_FOUND) return 0;
  if (opened != REG_OK) {
    Set(error, std::string("the registry key HKLM\\SOFTWARE\\Quorvex3 cannot be read (") + RegErrorText(opened) + ")");
    return -1;
  }
  std::vector<std::string> sites;
  if (const long rc = RegListKeys(product.get(), sites); rc != REG_OK) {
    Set(error, std::string("the site keys below HKLM\\SOFTWARE\\Quorvex3 cannot be listed (") + RegErrorText(rc) + ")");
    return -1;
  }
  int result = 0;
  for (const std::string& site : sites) {
    std::string why;
    const int checked = CheckSiteKeyFile(site, keys, false, &why);
    if (checked != 0 && result == 0) {
      result = checked;
      Set(error, "site " + site + ": " + why);
    }
  }
  return result;
}
