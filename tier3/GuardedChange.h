// Table operations of the store's classes under the error rule of the table layer: a kit failure
// is reported ("DBF Error [%d]") and becomes -1; a change runs in the shared write scope.
#pragma once
#include "DatabaseContext.h"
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

}  // namespace storeops
