// The check of a site's database before a program opens its tables (see SiteDatabaseCheck.h).
#include "SiteDatabaseCheck.h"

#include <dirent.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "FileSync.h"
#include "GenericDatabase.h"
#include "MailBox.h"
#include "SiteFolders.h"
#include "SiteIdentity.h"
#include "SiteRecord.h"
#include "TextUtil.h"
#include "UserBase.h"
#include "platform/xbase/XbaseEngine.h"

namespace xb = XbaseEngine;

namespace {

// What a program that makes nothing says after the file's or table's state.
constexpr char kNothingMade[] =
    ": no database or table is made here, since a new site cannot be told from a lost one: start the site, "
    "or add a mailbox with qsite add-mailbox, to make its tables";

// Errors that say the place cannot be written, whatever the file holds.
bool NotWritable(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// The database file's folder or the file itself cannot be read and written: why, else empty.
std::string PlaceTrouble(const std::string& file) {
  const std::string folder = FolderOfFile(file);
  const char* advice =
      " (its permissions, chattr -i, a read-write mount); the file is not damaged, do not restore it";
  if (::access(folder.c_str(), R_OK | W_OK | X_OK) != 0 && NotWritable(errno))
    return "Database folder " + folder + " cannot be written (" + std::strerror(errno) +
           "): the site writes beside its database file, so make the folder writable for it" + advice;
  if (::access(file.c_str(), R_OK | W_OK) != 0 && NotWritable(errno))
    return "Database file " + file + " cannot be read and written (" + std::strerror(errno) +
           "): make it readable and writable for the site" + advice;
  return std::string();
}

// The other processes of this machine that have the file, or its write-ahead files, open (as far as
// /proc lets this process see them): "process 123 (sqlite3)". Their descriptors' links are compared
// with the files' paths, so that no file system behind another descriptor is asked anything.
std::vector<std::string> ProcessesHolding(const std::string& file) {
  const std::string names[] = {file, file + "-wal", file + "-shm"};
  std::vector<std::string> holders;
  DIR* proc = ::opendir("/proc");
  if (!proc) return holders;
  const std::string own = std::to_string(::getpid());
  while (const dirent* process = ::readdir(proc)) {
    if (!AllDigits(process->d_name) || own == process->d_name) continue;
    const std::string fdFolder = std::string("/proc/") + process->d_name + "/fd";
    DIR* fds = ::opendir(fdFolder.c_str());
    if (!fds) continue;
    bool holds = false;
    while (const dirent* fd = ::readdir(fds)) {
      char target[4096];
      const ssize_t n = ::readlink((fdFolder + "/" + fd->d_name).c_str(), target, sizeof target);
      if (n <= 0 || size_t(n) >= sizeof target) continue;
      const std::string link(target, size_t(n));
      for (const std::string& name : names) holds = holds || link == name;
      if (holds) break;
    }
    ::closedir(fds);
    if (!holds) continue;
    std::string name;
    std::ifstream comm(std::string("/proc/") + process->d_name + "/comm");
    std::getline(comm, name);
    holders.push_back(std::string("process ") + process->d_name + (name.empty() ? "" : " (" + name + ")"));
  }
  ::closedir(proc);
  return holders;
}

std::string HeldMessage(const std::string& file) {
  std::string who;
  for (const std::string& holder : ProcessesHolding(file)) who += (who.empty() ? "" : ", ") + holder;
  if (who.empty()) who = "no process of this machine that could be looked at has it open";
  return "Database file " + file + " is held by another program, which keeps it locked (" + who +
         "): it cannot be used until that program lets it go; the file is not damaged, do not restore it";
}

// The reason of the last failure on the thread's context.
std::string KitMessage() {
  const char* message = xb::LastMessage(CurrentDatabaseContext()->kit);
  return message && *message ? message : "see the trace log";
}

}  // namespace

std::string DatabaseFileTrouble(const std::string& databaseFile, int kitCode) {
  if (kitCode >= 0) return std::string();
  const int rc = xb::SqliteResultOf(kitCode);
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return HeldMessage(databaseFile);
  return PlaceTrouble(databaseFile);
}

std::string CheckSiteDatabase(const std::vector<GenericDatabase*>& tables, const SiteDatabaseUse& use) {
  UserBase accounts;
  MailBox entries;
  const GenericDatabase* core[] = {&accounts, &entries};
  const std::string file = xb::DatabaseFileFor(accounts.TablePath());
  const std::string folder = FolderOfFile(file);
  const std::string restore = GenericDatabase::RestoreAdvice(file);
  // A database (or a part of it) that is not there: made for a new site, else lost.
  auto notThere = [&](const std::string& what) -> std::string {
    switch (use.kind) {
      case SiteDatabaseUse::kNewSite: return std::string();
      case SiteDatabaseUse::kMadeSite:
        return what + ", yet site " + use.site + " has made its tables" + restore + use.startAnew;
      case SiteDatabaseUse::kFolderOnly:
        return what + kNothingMade + ", or, if it had them," + restore.substr(1);
    }
    return std::string();
  };
  // A file that is there but cannot be read as the site's database.
  auto unreadable = [&](const std::string& what) -> std::string {
    if (use.kind == SiteDatabaseUse::kMadeSite)
      return what + ", yet site " + use.site + " has made its tables" + restore + use.startAnew;
    return what + restore;
  };

  struct stat st {};
  const bool folderThere = ::stat(folder.c_str(), &st) == 0;
  if (!folderThere && errno != ENOENT && errno != ENOTDIR)
    return "Database folder " + folder + " cannot be reached (" + std::strerror(errno) +
           "): make it and the folders above it readable for the site; the file is not damaged, do not "
           "restore it";
  if (!folderThere || !S_ISDIR(st.st_mode)) {
    // A folder that is not there is a disk that is not mounted as often as a lost one.
    const std::string what = "Database folder " + folder + " is missing";
    switch (use.kind) {
      case SiteDatabaseUse::kNewSite: return std::string();
      case SiteDatabaseUse::kMadeSite:
        return what + ", yet site " + use.site +
               " has made its tables: if its mail folder lies on a disk that is not mounted, mount it (or "
               "set "
               "the site's MailPath to where its mail folder is); nothing is made in its place";
      case SiteDatabaseUse::kFolderOnly:
        return what + " (if the mail folder lies on a disk that is not mounted, mount it)" + kNothingMade;
    }
    return std::string();
  }
  if (std::string trouble = PlaceTrouble(file); !trouble.empty()) return trouble;
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return notThere("Database file " + file + " is missing");
    return "Database file " + file + " cannot be read (" + std::strerror(errno) + ")";
  }
  if (S_ISREG(st.st_mode) && st.st_size == 0) return notThere("Database file " + file + " is empty");

  ReadingDatabaseScope reading;
  xb::Context* kit = CurrentDatabaseContext()->kit;
  // Another database in its place (a valid file of other tables, or of none) would start the site
  // without its accounts and mailboxes.
  std::string missing;
  for (const GenericDatabase* table : core) {
    xb::ErrorCode(kit) = 0;
    const int exists = xb::TableExists(kit, table->TablePath().c_str());
    if (exists < 0) {
      if (std::string trouble = DatabaseFileTrouble(file, xb::ErrorCode(kit)); !trouble.empty())
        return trouble;
      return unreadable("Database file " + file + " cannot be read as a database (" + KitMessage() + ")");
    }
    if (exists == 0) missing += (missing.empty() ? "" : ", ") + table->TableName();
  }
  if (!missing.empty() && use.kind != SiteDatabaseUse::kNewSite)
    return notThere("Database file " + file + " lacks the site's tables " + missing);

  for (GenericDatabase* table : tables) {
    const int state = table->Probe();
    if (state < 0) return table->OpenFailure();
    if (std::string lost = table->MadeTableTrouble(state); !lost.empty()) return lost;
    if (state == 1 && use.kind == SiteDatabaseUse::kFolderOnly)
      return "Table " + table->TableName() + " of database file " + file + " does not exist" + kNothingMade;
  }

  // Every table the site has made must be there, whether this program uses it or not: one that is
  // gone was lost, and a program that went on would act on the site's mail without it.
  std::vector<std::string> recorded;
  std::string recordTrouble;
  if (SiteRecord::RecordedTables(recorded, &recordTrouble) != 0)
    return unreadable("Database file " + file + ": " + recordTrouble);
  for (const std::string& name : recorded) {
    xb::ErrorCode(kit) = 0;
    const int exists = xb::TableExists(kit, (folder + "/" + name).c_str());
    if (exists < 0) return unreadable("Database file " + file + " cannot be read as a database (" + KitMessage() + ")");
    if (exists == 0) return SiteRecord::TableGone(name, file);
  }

  // What the tables' catalog does not show: a damaged page, or a write-ahead log laid over a file
  // that is not the one it was written for.
  std::string problem;
  xb::ErrorCode(kit) = 0;
  const int checked = xb::QuickCheck(kit, accounts.TablePath().c_str(), problem);
  if (checked == 1)
    return unreadable("Database file " + file + " fails SQLite's quick check (" + problem + ")");
  if (checked < 0) {
    if (std::string trouble = DatabaseFileTrouble(file, xb::ErrorCode(kit)); !trouble.empty()) return trouble;
    return unreadable("Database file " + file + " cannot be read as a database (" + KitMessage() + ")");
  }

  // A database (or a write-ahead log beside it) of another site or installation.
  if (std::string other = CheckSiteIdentity(file, use.siteName, MailFolder, use.adopting); !other.empty()) return other;

  // The message files of a site that has made its tables: a folder made anew in place of a lost one (a
  // disk not mounted, a folder moved away) would take the site's new mail while its records name files
  // that are elsewhere. Checked where the site's folders are those of this database.
  if (use.kind != SiteDatabaseUse::kNewSite && !SpoolFolder.empty() && folder + "/" == DBFolder) {
    const std::string spool = SpoolFolder.substr(0, SpoolFolder.size() - 1);  // a file there shows too
    const bool there = ::stat(spool.c_str(), &st) == 0;
    if ((there && !S_ISDIR(st.st_mode)) || (!there && errno == ENOENT)) {
      const std::string owner = use.kind == SiteDatabaseUse::kMadeSite
                                    ? ", yet site " + use.site + " has made its tables"
                                    : " beside the site's database file " + file;
      return "Message folder " + SpoolFolder + (there ? " is not a folder" : " is missing") + owner +
             ": if it lies on a disk that is not mounted, mount it, or put the folder back where it was; "
             "nothing is made in its place (should its messages be lost for good, make it anew as an empty "
             "folder)";
    }
  }
  return std::string();
}

std::string LastChangeTrouble(const std::string& tablePath) {
  xb::Context* kit = CurrentDatabaseContext()->kit;
  if (std::string trouble = DatabaseFileTrouble(xb::DatabaseFileFor(tablePath), xb::ErrorCode(kit)); !trouble.empty())
    return trouble;
  return KitMessage();
}
