// Message files that no record holds, set apart in a folder of their own; those a record holds again,
// taken back (see OrphanMessageFiles.h).
#include "OrphanMessageFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <tuple>

#include "DeletionNotes.h"
#include "FileSync.h"
#include "GenericDatabase.h"
#include "MailEnvelope.h"
#include "MessageId.h"
#include "SpareMessageFiles.h"
#include "SystemInfo.h"
#include "TextUtil.h"
#include "TraceLog.h"
#include "tier3/GuardedChange.h"

namespace {

using IdKey = std::tuple<uint32_t, uint32_t, uint32_t>;

// The id a message file's name gives: "B%08X%08X%08X.EML" exactly.
bool ParseFileName(const char* name, MessageId* id) {
  if (std::strlen(name) != 29 || name[0] != 'B' || std::strcmp(name + 25, ".EML") != 0) return false;
  uint32_t words[3];
  for (int w = 0; w < 3; ++w) {
    uint32_t value = 0;
    for (int i = 0; i < 8; ++i) {
      const char c = name[1 + w * 8 + i];
      int digit;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else
        return false;
      value = value << 4 | uint32_t(digit);
    }
    words[w] = value;
  }
  *id = MessageId(words[0], words[1], words[2]);
  return true;
}

// The message files of a folder with their ids: 0, 1 when the folder does not exist, -1 when it cannot
// be read (also part way: a listing cut short is no listing of every file).
int ListMessageFiles(const std::string& folder, std::vector<std::pair<std::string, MessageId>>& files) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return errno == ENOENT ? 1 : -1;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    MessageId id;
    if (ParseFileName(entry->d_name, &id)) files.emplace_back(entry->d_name, id);
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) {
    files.clear();
    errno = error;
    return -1;
  }
  return 0;
}

// Adds the ids of every record of the table: 0, or -1.
int CollectIds(GenericDatabase& table, std::set<IdKey>& ids) {
  int column = -1;
  const DbFieldInfo* fields = table.FieldList();
  for (int i = 0; fields[i].name; ++i)
    if (std::strcmp(fields[i].name, "MSGID1") == 0) column = i;
  if (column < 0) return -1;
  AutoReadLock hold(table);
  return storeops::Guarded([&] {
    BorrowedCursor cursor(&table, table.OpenHandle());
    if (!cursor) CursorOpenFailed();
    int rc;
    for (rc = cursor->First(nullptr); rc == 0; rc = cursor->Next(nullptr))
      ids.insert({uint32_t(cursor->GetLong(column)), uint32_t(cursor->GetLong(column + 1)),
                  uint32_t(cursor->GetLong(column + 2))});
    WalkResult(rc);
    cursor->EndScan();
    return 0;
  });
}

// The ids every holder table's records hold: 0, or -1 (traced).
int HeldIds(const std::vector<GenericDatabase*>& holders, std::set<IdKey>& held) {
  for (GenericDatabase* table : holders) {
    if (CollectIds(*table, held) != 0) {
      TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot read table %s: message files that no record holds are left where they are",
               table->TableName().c_str());
      return -1;
    }
  }
  return 0;
}

bool Holds(const std::set<IdKey>& held, const MessageId& id) { return held.count({id.MSGID1, id.MSGID2, id.MSGID3}) > 0; }

// Moves a file without ever replacing one: 0 moved, 1 the target exists, -1 another failure (errno).
int MoveWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno == EEXIST) return 1;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without that rename: a second name, then the first one goes.
  if (::link(from.c_str(), to.c_str()) != 0) return errno == EEXIST ? 1 : -1;
  if (::unlink(from.c_str()) != 0) {
    const int error = errno;
    ::unlink(to.c_str());
    errno = error;
    return -1;
  }
  return 0;
}

}  // namespace

int SetApartOrphanMessageFiles(const std::string& spool, const std::string& orphans,
                               const std::vector<GenericDatabase*>& holders) {
  // The files first, then the records: a file listed whose store commits meanwhile is in the records
  // read after it (its MessageFile lives until the store has returned).
  std::vector<std::pair<std::string, MessageId>> files;
  if (ListMessageFiles(spool, files) != 0) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot read the folder %s for message files that no record holds", spool.c_str());
    return -1;
  }
  std::erase_if(files, [](const auto& file) { return MessageFileInUse(file.second); });
  if (files.empty()) return 0;
  // A holder made at this open, not found, says nothing of the files: the records that held them
  // may be in a table that could not be read, or in a database restored later.
  for (GenericDatabase* table : holders)
    if (table->MadeAtOpen()) {
      TraceLog(TRACE_CORE, TRACE_WARNING,
               "Table %s was made at this start: message files that no record holds are left where they are",
               table->TableName().c_str());
      return -1;
    }
  std::set<IdKey> held;
  if (HeldIds(holders, held) != 0) return -1;
  std::erase_if(files, [&held](const auto& file) { return Holds(held, file.second) || MessageFileInUse(file.second); });
  // Spares that an engine made ahead and never wrote hold nothing: they go.
  int spares = 0;
  std::erase_if(files, [&](const auto& file) {
    struct stat st;
    const std::string path = spool + file.first;
    if (::lstat(path.c_str(), &st) != 0 || !SpareMessageFiles::IsUnwrittenSpare(st)) return false;
    if (::unlink(path.c_str()) != 0) return false;
    ++spares;
    return true;
  });
  if (spares > 0)
    TraceLog(TRACE_CORE, TRACE_INFO, "Removed %d unused spare message file%s from %s", spares, spares == 1 ? "" : "s",
             spool.c_str());
  if (files.empty()) return 0;
  // The folder's own entry reaches the disk before any file is moved into it.
  const bool existed = SystemInfo::IsFolder(orphans);
  std::string parent;
  if (!SystemInfo::CreateFolderPath(orphans.c_str()) ||
      (!existed && (SystemInfo::FolderOfPath(orphans.substr(0, orphans.size() - 1).c_str(), parent) < 0 ||
                    SyncFolder(parent) != 0))) {
    TraceAndWarn(TRACE_ERROR, "Cannot make the folder " + orphans + " (" + std::strerror(errno) +
                                  "): " + std::to_string(files.size()) +
                                  " message files that no record holds stay in " + spool);
    return -1;
  }
  int moved = 0, failed = 0;
  std::string firstFailure;
  for (const auto& [name, id] : files) {
    const int rc = MoveWithoutReplacing(spool + name, orphans + name);
    if (rc == 0) {
      ++moved;
    } else if (rc == 1) {
      TraceAndWarn(TRACE_WARNING, "Message file " + name + " of " + spool + " is held by no record, and " +
                                      orphans + " holds a file of that name already: it stays where it is");
    } else {
      // Each in the trace; the system log hears of them once (a read-only or full disk fails them all).
      const std::string why = std::strerror(errno);
      TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot move %s%s to %s (%s)", spool.c_str(), name.c_str(),
               orphans.c_str(), why.c_str());
      if (failed++ == 0) firstFailure = name + ": " + why;
    }
  }
  if (failed > 0)
    TraceAndWarn(TRACE_ERROR, "Cannot move " + std::to_string(failed) + " message file" +
                                  (failed == 1 ? "" : "s") + " that no record holds from " + spool + " to " +
                                  orphans + " (the first, " + firstFailure + "): they stay where they are");
  if (moved == 0) return 0;
  SyncFolder(orphans);
  SyncFolder(spool);
  TraceAndWarn(TRACE_WARNING,
               "Set apart " + std::to_string(moved) + " message file" + (moved == 1 ? "" : "s") +
                   " that no record holds in " + orphans +
                   ": put each back with qmaildrop, or restore the database it belongs to, or remove it");
  return moved;
}

int TakeBackHeldMessageFiles(const std::string& spool, const std::string& orphans,
                             const std::vector<GenericDatabase*>& holders) {
  std::vector<std::pair<std::string, MessageId>> files;
  if (const int rc = ListMessageFiles(orphans, files); rc != 0) {
    if (rc > 0) return 0;
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot read the folder %s", orphans.c_str());
    return -1;
  }
  if (files.empty()) return 0;
  std::set<IdKey> held;
  if (HeldIds(holders, held) != 0) return -1;
  int moved = 0, failed = 0;
  for (const auto& [name, id] : files) {
    if (!Holds(held, id)) continue;
    const int rc = MoveWithoutReplacing(orphans + name, spool + name);
    if (rc == 0) {
      ++moved;
    } else if (rc < 0) {
      ++failed;
      TraceAndWarn(TRACE_ERROR,
                   "Cannot move " + orphans + name + " back to " + spool + " (" + std::strerror(errno) + ")");
    }
  }
  if (moved > 0) {
    SyncFolder(spool);
    SyncFolder(orphans);
    TraceAndWarn(TRACE_WARNING, "Took back " + std::to_string(moved) + " message file" +
                                    (moved == 1 ? "" : "s") + " from " + orphans + " into " + spool +
                                    ": records hold them again");
  }
  // A file that records hold and that stays set apart is not a lost file: the caller must not take
  // its records for those of mail that is gone.
  return failed > 0 ? -1 : moved;
}

int RemoveDeletedMessageFiles(const std::string& spool, DeletionNotes& notes,
                              const std::vector<GenericDatabase*>& holders) {
  std::vector<MessageId> noted;
  if (notes.ReadAll(noted) != 0) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot read table %s: files of deleted messages are left where they are",
             notes.TableName().c_str());
    return -1;
  }
  if (noted.empty()) return 0;
  // A record that holds the id again (its database restored from a backup) keeps the file.
  std::set<IdKey> held;
  if (HeldIds(holders, held) != 0) return -1;
  int removed = 0, failed = 0;
  for (const MessageId& id : noted) {
    if (Holds(held, id)) {
      notes.Drop(id);
      continue;
    }
    const std::string path = spool + "B" + [&] {
      char text[32];
      return std::string(id.Format(text));
    }() + ".EML";
    if (::unlink(path.c_str()) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      ++failed;
      TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot remove %s, whose message was deleted (%s)", path.c_str(),
               std::strerror(errno));
      continue;  // its note stays: tried again at the next start
    }
    notes.Drop(id);
  }
  if (removed > 0) {
    SyncFolder(spool);
    TraceLog(TRACE_CORE, TRACE_INFO,
             "Removed %d message file%s of %s whose deletion was committed before the site last ended", removed,
             removed == 1 ? "" : "s", spool.c_str());
  }
  return failed > 0 ? -1 : removed;
}
