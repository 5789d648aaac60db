// The site's record of its tables and identity (see SiteRecord.h).
#include "SiteRecord.h"

#include <cstdlib>
#include <functional>

#include "DatabaseContext.h"
#include "TraceLog.h"
#include "tier3/TableChange.h"
#include "platform/xbase/XbaseEngine.h"
#include "sqlQueryClass.h"

namespace xb = XbaseEngine;

namespace {
// Column indexes in FieldList's order. KIND tells the records apart: TABLE records hold a table's
// name and field count, SITE the site's name and id, OPENED the site's name and its count of
// opens, and CLOCK the last-seen seconds under LASTSEEN.
enum Column { cKIND = 0, cNAME, cVALUE };
constexpr char kTableKind[] = "TABLE";
constexpr char kSiteKind[] = "SITE";
constexpr char kOpenKind[] = "OPENED";
constexpr char kClockKind[] = "CLOCK";
constexpr char kLastSeenName[] = "LASTSEEN";
constexpr int kNameWidth = 254;  // a site name (up to 241 characters) or a table name
}  // namespace

SiteRecord::SiteRecord() : GenericDatabase(kTableName) {}

const DbFieldInfo* SiteRecord::FieldList() {
  static const DbFieldInfo fields[] = {
      {"KIND", 'C', 8, 0, 0},
      {"NAME", 'C', kNameWidth, 0, 0},
      {"VALUE", 'C', 64, 0, 0},
      {nullptr, 0, 0, 0, 0},
  };
  return fields;
}

// Walks the records of the site's record that the filter selects: walk's result, `absent` when the
// record's table is not there, or -1 (why says so) when it cannot be read.
int SiteRecord::Walk(const char* filter, int absent, std::string* why,
                     const std::function<int(DBFRecord*, AutoRelate4set&)>& walk) {
  SiteRecord record;
  DatabaseContext* ctx = CurrentDatabaseContext();
  xb::ErrorCode(ctx->kit) = 0;
  const int exists = xb::TableExists(ctx->kit, record.TablePath().c_str());
  // The caller chooses what a missing table means: Lookup passes 1, nothing found, and
  // RecordedTables passes 0, so a missing table reads as an empty list.
  if (exists == 0) return absent;
  auto fail = [&](const std::string& reason) {
    if (why) *why = "the site's record " + std::string(kTableName) + " cannot be read (" + reason + ")";
    xb::ErrorCode(ctx->kit) = 0;
    return -1;
  };
  // A negative answer means existence could not be told; fail clears the error code so the next
  // call starts clean.
  if (exists < 0) return fail(xb::LastMessage(ctx->kit));
  try {
    BorrowedCursor cursor(&record, record.OpenHandle());
    if (!cursor) return fail(xb::LastMessage(ctx->kit));
    AutoRelate4set relation;
    relation.Init(cursor.get(), filter);
    return walk(cursor.get(), relation);
  } catch (const GDatabaseException& e) {
    ReportDbfError(e);
    return fail("code " + std::to_string(e.code));
  }
}

int SiteRecord::Lookup(const char* kind, const std::string& name, std::string* value, std::string* foundName,
                       std::string* why) {
  sqlQueryClass q;
  // An empty name selects by kind alone, so the first record of that kind is taken whatever it
  // names; ReadIdentity and ReadOpens rely on this because the site name is what they read.
  const char* filter = name.empty() ? q.Format("KIND=%s", kind)
                                    : q.Format("KIND=%s .AND. NAME=%p", kind, name.c_str(), kNameWidth);
  return Walk(filter, 1, why, [&](DBFRecord* cursor, AutoRelate4set& relation) {
    // Returns 1 when no record matches, or 0 after copying the first match's value and name.
    if (WalkResult(cursor->First(relation)) != 0) return 1;
    if (value) cursor->GetStdString(cVALUE, *value);
    if (foundName) cursor->GetStdString(cNAME, *foundName);
    return 0;
  });
}

int SiteRecord::Put(const char* kind, const std::string& name, const std::string& value) {
  SiteRecord record;
  // Creates the table when it is missing; a record of this kind and name is then updated in place,
  // otherwise a new one is appended.
  if (record.OpenOrCreate() != 0) return -1;
  try {
    BorrowedCursor cursor(&record, record.OpenHandle());
    if (!cursor) CursorOpenFailed();
    sqlQueryClass q;
    AutoRelate4set relation;
    relation.Init(cursor.get(), q.Format("KIND=%s .AND. NAME=%p", kind, name.c_str(), kNameWidth));
    if (WalkResult(cursor->First(relation)) == 0) {
      if (cursor->LockForUpdate() != 0) CursorOpenFailed();
      cursor->SetText(cVALUE, value.c_str());
      return cursor->Write() == 0 ? 0 : -1;
    }
    relation.Free();
    if (cursor->AppendStart() != 0) CursorOpenFailed();
    cursor->SetText(cKIND, kind);
    cursor->SetText(cNAME, name.c_str());
    cursor->SetText(cVALUE, value.c_str());
    if (cursor->Append() != 0) CursorOpenFailed();
    return 0;
  } catch (const GDatabaseException& e) {
    ReportDbfError(e);
    return -1;
  }
}

std::string SiteRecord::TableGone(const std::string& table, const std::string& databaseFile) {
  // Names the sqlite3 command that deletes the table's TABLE record, the one way offered to have
  // it made anew.
  return "Table " + table + " of database file " + databaseFile +
         " was made by the site and is gone (the site's record of its tables names it): nothing is made in its "
         "place" + RestoreAdvice(databaseFile) + " (only to have it made anew, empty, remove its record: sqlite3 " +
         databaseFile + " \"DELETE FROM " + kTableName + " WHERE KIND='TABLE' AND NAME='" + table + "'\")";
}

int SiteRecord::RecordedTables(std::vector<std::string>& tables, std::string* why) {
  tables.clear();
  sqlQueryClass q;
  return Walk(q.Format("KIND=%s", kTableKind), 0, why, [&](DBFRecord* cursor, AutoRelate4set& relation) {
    int rc;
    std::string name;
    // Collects the NAME of each TABLE record in the order the walk yields them.
    for (rc = cursor->First(relation); rc == 0; rc = cursor->Next(relation)) {
      cursor->GetStdString(cNAME, name);
      tables.push_back(name);
    }
    WalkResult(rc);
    return 0;
  });
}

int SiteRecord::TableMade(const std::string& table, int* fields, std::string* why) {
  std::string value;
  const int found = Lookup(kTableKind, table, &value, nullptr, why);
  // The VALUE text is the field count, so "12" gives 12; fields is left alone when the table has
  // no record.
  if (found == 0 && fields) *fields = std::atoi(value.c_str());
  return found;
}

int SiteRecord::RecordTable(const std::string& table, int fields) {
  if (Put(kTableKind, table, std::to_string(fields)) == 0) return 0;
  TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot record table %s in %s", table.c_str(), kTableName);
  return -1;
}

int SiteRecord::ReadLastSeen(std::string& seconds, std::string* why) {
  return Lookup(kClockKind, kLastSeenName, &seconds, nullptr, why);
}

int SiteRecord::RecordLastSeen(const std::string& seconds) { return Put(kClockKind, kLastSeenName, seconds); }

int SiteRecord::ReadIdentity(std::string& site, std::string& id, std::string* why) {
  // The identity is the first SITE record: its NAME is the site, its VALUE the id.
  return Lookup(kSiteKind, std::string(), &id, &site, why);
}

int SiteRecord::RecordIdentity(const std::string& site, const std::string& id) {
  std::string known, knownId;
  const int read = ReadIdentity(known, knownId, nullptr);
  // An identity already held is kept as it is, even under another name; only a database holding
  // none gets this site and id. Either way, known is the name the open count is filed under.
  if (read < 0 || (read == 1 && Put(kSiteKind, site, id) != 0)) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot record the identity of site %s in %s", site.c_str(), kTableName);
    return -1;
  }
  if (read == 1) known = site;
  // Each open counts itself beside the identity, on the identity's page: the write-ahead log of
  // this run starts with that page, so a log left beside another site's file shows whose it is.
  std::string opens;
  // A missing OPENED record reads as an empty string, which atoll makes 0, so the first open
  // writes 1; a stored "41" becomes "42".
  if (Lookup(kOpenKind, known, &opens, nullptr, nullptr) < 0) return -1;
  return Put(kOpenKind, known, std::to_string(std::atoll(opens.c_str()) + 1)) == 0 ? 0 : -1;
}

int SiteRecord::ReadOpens(int64_t& opens) {
  opens = 0;
  std::string value;
  // Takes the first OPENED record whatever site it names; none gives 0 with success, and only an
  // unreadable record gives -1.
  const int read = Lookup(kOpenKind, std::string(), &value, nullptr, nullptr);
  if (read < 0) return -1;
  if (read == 0) opens = std::atoll(value.c_str());
  return 0;
}

int SiteRecord::RenameIdentity(const std::string& site) {
  SiteRecord record;
  if (record.OpenOrCreate() != 0) return -1;
  sqlQueryClass q;
  // Rewrites NAME to the new site in each record of the kind that names another, so the SITE
  // record and its OPENED count move together.
  auto rename = [&](const char* kind) {
    return RewriteMatching(record, q.Format("KIND=%s .AND. NAME<>%p", kind, site.c_str(), kNameWidth),
                           [&](DBFRecord* cursor) { cursor->SetText(cNAME, site.c_str()); });
  };
  const int32_t renamed = rename(kSiteKind);
  const int32_t counted = rename(kOpenKind);
  return renamed < 0 || counted < 0 ? -1 : 0;
}
