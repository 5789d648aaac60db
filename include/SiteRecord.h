// SiteRecord: the site's own record inside its database (table M_SiteRecord): which tables the site
// has made, each with the number of fields it had when last opened, and the site's identity (its name
// and the id drawn when its database was first opened, which the site's registry key keeps too).
// A table that is recorded but gone was lost, never new: it is not made anew. A database made before
// the record existed gets one at its first open: every table there then is recorded.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "GenericDatabase.h"

class SiteRecord : public GenericDatabase {
 public:
  static constexpr const char* kTableName = "M_SiteRecord";

  SiteRecord();
  const DbFieldInfo* FieldList() override;
  bool IsRecorded() const override { return false; }

  // Whether the table of that name (in the current table folder) is recorded as made: 0 it is (its
  // recorded field count into *fields when given), 1 it is not (or there is no record yet), -1 the
  // record cannot be read (*why says why).
  static int TableMade(const std::string& table, int* fields, std::string* why);
  // Why a program does not go on when a table recorded as made is not in databaseFile.
  static std::string TableGone(const std::string& table, const std::string& databaseFile);
  // The names of every table recorded as made, into *tables: 0 (none when there is no record yet),
  // -1 the record cannot be read (*why says why).
  static int RecordedTables(std::vector<std::string>& tables, std::string* why);
  // Records the table as made with that many fields (the record table made when not there): 0 or -1.
  static int RecordTable(const std::string& table, int fields);

  // The site identity the database holds: 0 with its name and id, 1 none, -1 unreadable (*why).
  static int ReadIdentity(std::string& site, std::string& id, std::string* why);
  // The last time the site saw (seconds since 1970, as text; SiteClock): 0 with it, 1 none, -1
  // unreadable (*why). RecordLastSeen writes it: 0 or -1.
  static int ReadLastSeen(std::string& seconds, std::string* why);
  static int RecordLastSeen(const std::string& seconds);

  // Records the site identity when the database holds none; then counts this open beside it (see
  // SiteIdentity.h): 0, or -1.
  static int RecordIdentity(const std::string& site, const std::string& id);
  // The count of opens beside the identity: 0 with it (0 when none counted), -1 unreadable.
  static int ReadOpens(int64_t& opens);
  // Gives the identity (and its count of opens) the site name `site`: 0, or -1.
  static int RenameIdentity(const std::string& site);

 private:
  static int Walk(const char* filter, int absent, std::string* why,
                  const std::function<int(DBFRecord*, AutoRelate4set&)>& walk);
  // The VALUE of the record (kind, name): 0 found, 1 none (or no record table), -1 unreadable.
  static int Lookup(const char* kind, const std::string& name, std::string* value, std::string* foundName,
                    std::string* why);
  static int Put(const char* kind, const std::string& name, const std::string& value);
};
