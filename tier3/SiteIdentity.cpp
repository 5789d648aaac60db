// Which site a database belongs to (see SiteIdentity.h).
#include "SiteIdentity.h"

#include <limits.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cstdio>
#include <optional>

#include "InstallationRoot.h"
#include "SiteRecord.h"
#include "SystemInfo.h"
#include "platform/registry/Registry.h"

namespace {

std::string KeyPathOf(const std::string& site) { return std::string("HKLM\\") + kSitesRegistryKey + "\\" + site; }

bool SameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// A folder's real path with a trailing '/', or the folder as given when it cannot be resolved.
std::string RealFolder(const std::string& folder) {
  char real[PATH_MAX];
  if (!::realpath(folder.c_str(), real)) return SystemInfo::WithTrailingSlash(folder);
  return SystemInfo::WithTrailingSlash(real);
}

// The identity the database file holds by itself, without the write-ahead log beside it (read as an
// immutable file: nothing is written beside it, and the log is not read). 0, 1 none, -1 unreadable.
int FileOnlyIdentity(const std::string& file, std::string& site, std::string& id) {
  sqlite3* handle = nullptr;
  int result = -1;
  if (sqlite3_open_v2(("file:" + file + "?immutable=1").c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                      nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = std::string("SELECT NAME, VALUE FROM ") + SiteRecord::kTableName +
                            " WHERE KIND='SITE' ORDER BY _recno LIMIT 1";
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      const int rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        const auto* name = sqlite3_column_text(st, 0);
        const auto* value = sqlite3_column_text(st, 1);
        site = name ? reinterpret_cast<const char*>(name) : "";
        id = value ? reinterpret_cast<const char*>(value) : "";
        result = 0;
      } else if (rc == SQLITE_DONE) {
        result = 1;
      }
    } else if (std::string(sqlite3_errmsg(handle)).find("no such table") != std::string::npos) {
      result = 1;
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(handle);
  return result;
}

std::string Named(const std::string& site, const std::string& id) { return "site " + site + " (id " + id + ")"; }

}  // namespace

int ReadSiteRegistryId(const std::string& site, std::string& id, std::string* why) {
  id.clear();
  RegKeyHolder key;
  const std::string path = std::string(kSitesRegistryKey) + "\\" + site;
  const long opened = RegOpenKey(HKEY_LOCAL_MACHINE, path.c_str(), key.out());
  if (opened == REG_ERROR_NOT_FOUND) return 1;
  if (opened != REG_OK) {
    if (why) *why = "the key " + KeyPathOf(site) + " cannot be read (" + RegErrorText(opened) + ")";
    return -1;
  }
  std::string unreadable;
  const std::optional<std::string> value = SystemInfo::RegReadText(key.get(), kSiteIdValue, &unreadable);
  if (value) {
    id = *value;
    return id.empty() ? 1 : 0;
  }
  if (unreadable.empty()) return 1;
  if (why) *why = "the value " + std::string(kSiteIdValue) + " of " + KeyPathOf(site) + " " + unreadable;
  return -1;
}

std::string CheckSiteIdentity(const std::string& file, const std::string& site, const std::string& mailFolder) {
  std::string dbSite, dbId, why;
  const int held = SiteRecord::ReadIdentity(dbSite, dbId, &why);
  if (held < 0) return "Database file " + file + ": " + why;

  // A write-ahead log is laid over the file when it is read: one that holds another identity than
  // the file itself was written for another database.
  struct stat st {};
  const std::string log = file + "-wal";
  if (::stat(log.c_str(), &st) == 0 && st.st_size > 0) {
    std::string fileSite, fileId;
    const int own = FileOnlyIdentity(file, fileSite, fileId);
    if (own == 0 && (held != 0 || !SameName(fileSite, dbSite) || fileId != dbId))
      return "The write-ahead log " + log + " beside database file " + file + " is not the file's: the file is that of " +
             Named(fileSite, fileId) + ", the log holds " +
             (held == 0 ? "that of " + Named(dbSite, dbId) : std::string("no site's identity")) +
             ": move the log (and " + file + "-shm) away from the file, or put back the file it was written for; "
             "nothing is read or written until then";
  }

  if (!site.empty()) {
    std::string keyId;
    const int kept = ReadSiteRegistryId(site, keyId, &why);
    if (kept < 0) return "The identity of site " + site + " cannot be read: " + why;
    if (held == 0 && (!SameName(dbSite, site) || (kept == 0 && dbId != keyId)))
      return "Database file " + file + " is that of " + Named(dbSite, dbId) + ", not of " +
             Named(site, kept == 0 ? keyId : std::string("none kept")) +
             " (a backup restored into the wrong site, or the database of another installation): put back the "
             "site's own database; nothing of this one is used or written";
    if (held == 0 && kept == 1)
      return "Database file " + file + " is that of " + Named(dbSite, dbId) + ", but site " + site +
             "'s key " + KeyPathOf(site) + " keeps no id (" + kSiteIdValue +
             "): the database may be another installation's; if it is this site's own, store its id as the text "
             "value " + kSiteIdValue + " of that key";
    if (held == 1 && kept == 0)
      return "Database file " + file + " holds no site identity, yet " + Named(site, keyId) +
             " has given its database one: it is not the database this site made (another's, or one of an "
             "older version): put back the site's own database, or, to take this one as the site's, remove the "
             "value " + kSiteIdValue + " of " + KeyPathOf(site);
    return std::string();
  }

  // Only the folder is known: the site the database names must be one of this installation whose
  // mail folder is this one.
  if (held == 1) return std::string();
  std::string keyId;
  const int kept = ReadSiteRegistryId(dbSite, keyId, &why);
  if (kept < 0) return "The identity of site " + dbSite + " cannot be read: " + why;
  if (kept == 1 || keyId != dbId)
    return "Database file " + file + " is that of " + Named(dbSite, dbId) + ", which is not " +
           (kept == 1 ? "a site of this installation" : Named(dbSite, keyId) + " of this installation") +
           ": nothing of it is used or written";
  RegKeyHolder key;
  std::string folder = SystemInfo::WithTrailingSlash(InstallationRoot()) + dbSite + "/";
  if (RegOpenKey(HKEY_LOCAL_MACHINE, (std::string(kSitesRegistryKey) + "\\" + dbSite).c_str(), key.out()) ==
      REG_OK)
    if (const std::optional<std::string> stored = SystemInfo::RegReadText(key.get(), "MAILPATH"))
      folder = SystemInfo::FolderOfRegistryText(*stored);
  if (RealFolder(folder) != RealFolder(mailFolder))
    return "Database file " + file + " is that of " + Named(dbSite, dbId) + ", whose mail folder is " + folder +
           ", not " + mailFolder + ": nothing of it is used or written";
  return std::string();
}

int RecordSiteIdentity(const std::string& site, std::string* why) {
  std::string id;
  const int kept = ReadSiteRegistryId(site, id, why);
  if (kept < 0) return -1;
  if (kept == 1) {
    // Drawn from the system's random source; the key keeps it before the database does, so that a
    // database never holds an id its site does not know.
    unsigned char bytes[16];
    if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
      if (why) *why = "no id can be drawn for site " + site;
      return -1;
    }
    char hex[2 * sizeof bytes + 1];
    for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
    id = hex;
    RegKeyHolder key;
    const std::string path = std::string(kSitesRegistryKey) + "\\" + site;
    if (SystemInfo::RegOpenOrCreateKey(HKEY_LOCAL_MACHINE, path.c_str(), key.out(), true) != REG_OK ||
        SystemInfo::RegWriteString(key.get(), kSiteIdValue, id.c_str()) != 0) {
      if (why) *why = "the value " + std::string(kSiteIdValue) + " of " + KeyPathOf(site) + " cannot be written";
      return -1;
    }
  }
  if (SiteRecord::RecordIdentity(site, id) != 0) {
    if (why) *why = "the identity of site " + site + " cannot be recorded in its database";
    return -1;
  }
  return 0;
}
