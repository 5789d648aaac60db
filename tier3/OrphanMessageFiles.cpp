// RemoveOrphanMessageFiles: message files of the SPOOL folder that no table holds.
#include "OrphanMessageFiles.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <tuple>

#include "GenericDatabase.h"
#include "MailEnvelope.h"
#include "MessageId.h"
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

}  // namespace

int RemoveOrphanMessageFiles(const std::string& folder, const std::vector<GenericDatabase*>& holders) {
  // The files first, then the records: a file listed whose store commits meanwhile is in the records
  // read after it (its MessageFile lives until the store has returned).
  std::vector<MessageId> candidates;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot read the folder %s for orphan message files", folder.c_str());
    return -1;
  }
  while (dirent* entry = ::readdir(dir)) {
    MessageId id;
    if (ParseFileName(entry->d_name, &id) && !MessageFileInUse(id)) candidates.push_back(id);
  }
  ::closedir(dir);
  if (candidates.empty()) return 0;
  // A holder made at this open, not found, says nothing of the files: the records that held them
  // may be in a table that could not be read, or in a database restored later.
  for (GenericDatabase* table : holders)
    if (table->MadeAtOpen()) {
      TraceLog(TRACE_CORE, TRACE_WARNING,
               "Table %s was made at this start: message files that no record holds are kept",
               table->TableName().c_str());
      return -1;
    }

  std::set<IdKey> held;
  for (GenericDatabase* table : holders) {
    if (CollectIds(*table, held) != 0) {
      TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot read table %s: orphan message files left", table->TableName().c_str());
      return -1;
    }
  }
  int removed = 0;
  for (const MessageId& id : candidates) {
    if (held.count({id.MSGID1, id.MSGID2, id.MSGID3}) || MessageFileInUse(id)) continue;
    id.DeleteFile();
    HeapText path(id.FilePath());
    if (path && ::access(path.get(), F_OK) != 0) ++removed;
  }
  if (removed) TraceLog(TRACE_CORE, TRACE_INFO, "Removed %d message files that no record holds", removed);
  return removed;
}
