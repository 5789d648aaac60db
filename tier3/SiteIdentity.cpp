// Which site a database belongs to (see SiteIdentity.h).
#include "SiteIdentity.h"

#include <limits.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "DatabaseContext.h"
#include "GenericDatabase.h"
#include "InstallationRoot.h"
#include "SiteRecord.h"
#include "SystemInfo.h"
#include "TraceLog.h"
#include "platform/registry/Registry.h"
#include "platform/xbase/XbaseEngine.h"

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
// immutable file: nothing is written beside it, and the log is not read), with the count of the
// site's opens it holds (0 when none). 0, 1 none, -1 unreadable.
int FileOnlyIdentity(const std::string& file, std::string& site, std::string& id, int64_t* opens) {
  sqlite3* handle = nullptr;
  int result = -1;
  if (opens) *opens = 0;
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
    st = nullptr;
    const std::string count = std::string("SELECT VALUE FROM ") + SiteRecord::kTableName +
                              " WHERE KIND='OPENED' ORDER BY _recno LIMIT 1";
    if (result == 0 && opens && sqlite3_prepare_v2(handle, count.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      const auto* value = sqlite3_column_text(st, 0);
      *opens = value ? std::atoll(reinterpret_cast<const char*>(value)) : 0;
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(handle);
  return result;
}

std::string Named(const std::string& site, const std::string& id) { return "site " + site + " (id " + id + ")"; }

// The mail folder the site's key names (the installation root's folder of the site's name when none).
std::string MailFolderOf(const std::string& site) {
  RegKeyHolder key;
  std::string folder = SystemInfo::WithTrailingSlash(InstallationRoot()) + site + "/";
  if (RegOpenKey(HKEY_LOCAL_MACHINE, (std::string(kSitesRegistryKey) + "\\" + site).c_str(), key.out()) == REG_OK)
    if (const std::optional<std::string> stored = SystemInfo::RegReadText(key.get(), "MAILPATH"))
      folder = SystemInfo::FolderOfRegistryText(*stored);
  return folder;
}

// The site of this installation whose mail folder is mailFolder and whose key keeps an id; empty when
// none.
std::string SiteOfFolder(const std::string& mailFolder) {
  RegKeyHolder root;
  if (RegOpenKey(HKEY_LOCAL_MACHINE, kSitesRegistryKey, root.out()) != REG_OK) return std::string();
  const std::string wanted = RealFolder(mailFolder);
  std::string name;
  for (uint32_t i = 0; RegEnumKey(root.get(), i, name) == REG_OK; ++i) {
    std::string id;
    if (ReadSiteRegistryId(name, id, nullptr) == 0 && RealFolder(MailFolderOf(name)) == wanted) return name;
  }
  return std::string();
}

// The way to a fresh, empty site that leaves the old one's files as they are.
std::string FreshSiteAdvice(const std::string& site, const std::string& mailFolder) {
  return "; or, for a fresh site with empty tables, stop it, move its mail folder " + mailFolder +
         " away (nothing of it is used or changed) and remove those of the values " + kTablesMadeValue + ", " +
         kSiteIdValue + " and " + kSiteOpensValue + " that " + KeyPathOf(site) + " holds (qreg delete)";
}

std::string AdoptAdvice(const std::string& site) {
  return "qsite adopt-database " + site + " (with the site stopped)";
}

// Folds the write-ahead log into the database file, so that the file itself holds the site's
// identity and this open's count (a copy of the file alone, a backup, is then the site's), then
// keeps that count in the site's key: the key never counts an open the file does not hold, so a log
// beside a file holding fewer opens was written after it (CheckSiteIdentity). A log that cannot be
// folded now (another connection reads) leaves the key as it was.
void KeepOpenCount(const std::string& site) {
  SiteRecord record;
  XbaseEngine::Context* kit = CurrentDatabaseContext()->kit;
  int64_t opens = 0;
  if (XbaseEngine::Checkpoint(kit, record.TablePath().c_str()) != 0 || SiteRecord::ReadOpens(opens) != 0) {
    XbaseEngine::ErrorCode(kit) = 0;
    TraceLog(TRACE_CORE, TRACE_WARNING, "The open of site %s is not counted in its key this time", site.c_str());
    return;
  }
  RegKeyHolder key;
  const std::string path = std::string(kSitesRegistryKey) + "\\" + site;
  if (SystemInfo::RegOpenOrCreateKey(HKEY_LOCAL_MACHINE, path.c_str(), key.out(), true) != REG_OK ||
      SystemInfo::RegWriteDword(key.get(), kSiteOpensValue, uint32_t(opens)) != 0)
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot write %s of %s", kSiteOpensValue, KeyPathOf(site).c_str());
}

}  // namespace

int ReadSiteRegistryOpens(const std::string& site, int64_t& opens) {
  opens = 0;
  RegKeyHolder key;
  const std::string path = std::string(kSitesRegistryKey) + "\\" + site;
  if (RegOpenKey(HKEY_LOCAL_MACHINE, path.c_str(), key.out()) != REG_OK) return 1;
  uint32_t value = 0;
  const int read = SystemInfo::RegReadDword(key.get(), kSiteOpensValue, value);
  if (read != 0) return read < 0 ? -1 : 1;
  opens = value;
  return 0;
}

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

std::string CheckSiteIdentity(const std::string& file, const std::string& site, const std::string& mailFolder,
                              bool adopting) {
  std::string dbSite, dbId, why;
  const int held = SiteRecord::ReadIdentity(dbSite, dbId, &why);
  if (held < 0) return "Database file " + file + ": " + why;
  // The site whose database this must be: the one named, else one of this installation whose mail
  // folder this is (the one the database names, or, when it names none, the one whose key keeps an
  // id), so that a program that knows only the folder refuses what the site's start refuses.
  const std::string whose = !site.empty() ? site : held == 0 ? dbSite : SiteOfFolder(mailFolder);

  // A write-ahead log is laid over the file when it is read: one that holds another identity than
  // the file itself was written for another database; one written by a later open of the site than
  // the file holds (the site counts its opens in the file and in its key) was written over a newer
  // state of the file than this one (a backup put back beside the log of a later run).
  struct stat st {};
  const std::string log = file + "-wal";
  if (::stat(log.c_str(), &st) == 0 && st.st_size > 0) {
    std::string fileSite, fileId;
    int64_t fileOpens = 0, siteOpens = 0;
    const int own = FileOnlyIdentity(file, fileSite, fileId, &fileOpens);
    if (own == 0 && (held != 0 || !SameName(fileSite, dbSite) || fileId != dbId))
      return "The write-ahead log " + log + " beside database file " + file + " is not the file's: the file is that of " +
             Named(fileSite, fileId) + ", the log holds " +
             (held == 0 ? "that of " + Named(dbSite, dbId) : std::string("no site's identity")) +
             ": move the log (and " + file + "-shm) away from the file, or put back the file it was written for; "
             "nothing is read or written until then";
    if (!whose.empty() && own >= 0 && ReadSiteRegistryOpens(whose, siteOpens) == 0 && fileOpens < siteOpens)
      return "The write-ahead log " + log + " beside database file " + file + " is not the file's: site " + whose +
             " has been opened " + std::to_string(siteOpens) + " times, the file holds its state of open " +
             std::to_string(fileOpens) + " (a backup put back beside the log of a later run): move the log (and " +
             file + "-shm) away from the file, or put back the file it was written for; nothing is read or "
             "written until then";
  }

  if (!whose.empty() && (!site.empty() || held == 1)) {
    std::string keyId;
    const int kept = ReadSiteRegistryId(whose, keyId, &why);
    if (kept < 0) return "The identity of site " + whose + " cannot be read: " + why;
    const std::string folder = site.empty() ? mailFolder : MailFolderOf(whose);
    if (held == 0 && kept == 0 && dbId == keyId && !SameName(dbSite, whose)) {
      if (adopting) return std::string();
      return "Database file " + file + " is that of " + Named(dbSite, dbId) + ", and site " + whose +
             "'s key keeps the same id: if " + whose + " is " + dbSite + " renamed (its key copied under the new "
             "name), take the database as " + whose + "'s with " + AdoptAdvice(whose) +
             "; otherwise put back the site's own database; nothing of this one is used or written";
    }
    if (held == 0 && (!SameName(dbSite, whose) || (kept == 0 && dbId != keyId)))
      return "Database file " + file + " is that of " + Named(dbSite, dbId) + ", not of " +
             Named(whose, kept == 0 ? keyId : std::string("none kept")) +
             " (a backup restored into the wrong site, or the database of another installation): put back the "
             "site's own database" + GenericDatabase::RestoreAdvice(file) + FreshSiteAdvice(whose, folder) +
             "; nothing of this one is used or written";
    if (held == 0 && kept == 1)
      return "Database file " + file + " is that of " + Named(dbSite, dbId) + ", but site " + whose +
             "'s key " + KeyPathOf(whose) + " keeps no id (" + kSiteIdValue +
             "): the database may be another installation's, or that of a site of this name removed before; if "
             "it is this site's own, store its id as the text value " + kSiteIdValue + " of that key" +
             FreshSiteAdvice(whose, folder);
    if (held == 1 && kept == 0) {
      if (adopting) return std::string();
      return "Database file " + file + " holds no site identity, yet " + Named(whose, keyId) +
             " has given its database one: it is not the database as the site left it (its record " +
             SiteRecord::kTableName + " emptied or gone, with the record of its tables, so a table lost with it "
             "could not be told; another's database; or a backup an older version took during the site's first "
             "run): put back the site's own database" + GenericDatabase::RestoreAdvice(file) +
             "; if this is the backup of the site's first run, take it as the site's with " + AdoptAdvice(whose) +
             FreshSiteAdvice(whose, folder);
    }
    return std::string();
  }
  if (held == 1) return std::string();

  // Only the folder is known, and the database names its site: one of this installation whose mail
  // folder is this one.
  std::string keyId;
  const int kept = ReadSiteRegistryId(dbSite, keyId, &why);
  if (kept < 0) return "The identity of site " + dbSite + " cannot be read: " + why;
  if (kept == 1 || keyId != dbId)
    return "Database file " + file + " is that of " + Named(dbSite, dbId) + ", which is not " +
           (kept == 1 ? "a site of this installation" : Named(dbSite, keyId) + " of this installation") +
           ": nothing of it is used or written";
  const std::string folder = MailFolderOf(dbSite);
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
  KeepOpenCount(site);
  return 0;
}

int AdoptSiteDatabase(const std::string& site, std::string* why) {
  auto refuse = [why](const std::string& text) {
    if (why) *why = text;
    return -1;
  };
  std::string keyId, dbSite, dbId, reason;
  const int kept = ReadSiteRegistryId(site, keyId, &reason);
  if (kept < 0) return refuse("the identity of site " + site + " cannot be read: " + reason);
  if (kept == 1)
    return refuse("site " + site + "'s key " + KeyPathOf(site) + " keeps no id (" + kSiteIdValue +
                  "): there is nothing to take the database as; its start records one");
  const int held = SiteRecord::ReadIdentity(dbSite, dbId, &reason);
  if (held < 0) return refuse(reason);
  if (held == 0) {
    if (dbId != keyId)
      return refuse("the database is that of " + Named(dbSite, dbId) + ", not of " + Named(site, keyId) +
                    ": it is another site's, and is not taken");
    if (SameName(dbSite, site)) return 0;
    std::string otherId;
    if (ReadSiteRegistryId(dbSite, otherId, nullptr) == 0 && otherId == dbId)
      return refuse("site " + dbSite + " still has the id " + dbId +
                    ": two sites cannot share one database; remove the key of the site that is not to keep it");
    if (SiteRecord::RenameIdentity(site) != 0) return refuse("the site's name cannot be written into its database");
  } else {
    // A database without an identity is taken only with its record of tables, so that every table the
    // site made is known to be there (the check of the database has looked at each).
    std::vector<std::string> tables;
    if (SiteRecord::RecordedTables(tables, &reason) != 0) return refuse(reason);
    if (tables.empty())
      return refuse("the database holds no record of the tables the site made (" + std::string(SiteRecord::kTableName) +
                    " is empty or gone), so a table lost with it could not be told: put back the site's own "
                    "database from its backup");
    if (SiteRecord::RecordIdentity(site, keyId) != 0)
      return refuse("the identity of site " + site + " cannot be recorded in its database");
  }
  KeepOpenCount(site);
  return 0;
}
