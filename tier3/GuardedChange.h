// Table operations of the store's classes under the error rule of the table layer: a kit failure
// is reported ("DBF Error [%d]") and becomes -1; a change runs in the shared write scope.
#pragma once
#include "DatabaseContext.h"
#include "GenericDatabase.h"
#include "MessageId.h"
#include "sqlQueryClass.h"
#include "tier3/TableChange.h"

namespace storeops {

template <class Body>
int Guarded(Body&& body) {
  try {
    return body();
  } catch (const GDatabaseException& e) {
    ReportDbfError(e);
  }
  return -1;
}

template <class Body>
int Change(ReaderWriterSync& table, Body&& body) {
  return RunTableChange(table, [&] { return Guarded(body); });
}

// Deletes every record of the message (a purge): 0 when one went, 1 none, -1.
inline int DeleteMessageRecords(GenericDatabase& table, const MessageId& id) {
  sqlQueryClass q;
  q.Format("MSGID1=%ld .AND. MSGID2=%ld .AND. MSGID3=%ld", static_cast<int32_t>(id.MSGID1),
           static_cast<int32_t>(id.MSGID2), static_cast<int32_t>(id.MSGID3));
  int32_t count = 0;
  const int rc = RunTableChange(table, [&] { return table.DeleteMatching(q.Text(), &count); });
  if (rc < 0) return rc;
  return count > 0 ? 0 : 1;
}

}  // namespace storeops
