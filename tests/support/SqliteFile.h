// SqliteFile: a site database file handled past the table kit, as another program or a bad disk
// would, for the tests of what the kit and the site make of it.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>

// Runs SQL on the database file through a connection of its own.
inline void RunSql(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db));
  char* error = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error))
      << sql << ": " << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// Overwrites one page of an SQLite table's records with 0xff bytes, as a bad disk block would: the
// page `pagesPastRoot` after the table's root page. The file must not be open for writing elsewhere.
inline void SpoilTablePage(const std::string& database, const std::string& table, long pagesPastRoot) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(database.c_str(), &handle));
  sqlite3_stmt* st = nullptr;
  const std::string sql =
      "SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM sqlite_master WHERE name=?1";
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(handle, sql.c_str(), -1, &st, nullptr));
  sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  const int rc = sqlite3_step(st);
  const long root = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
  const long pageSize = rc == SQLITE_ROW ? sqlite3_column_int64(st, 1) : 0;
  sqlite3_finalize(st);
  sqlite3_close(handle);
  ASSERT_EQ(SQLITE_ROW, rc) << "no table " << table;
  FILE* f = std::fopen(database.c_str(), "r+b");
  ASSERT_NE(nullptr, f);
  // Pages count from 1: page n starts at (n - 1) * pageSize.
  std::fseek(f, (root - 1 + pagesPastRoot) * pageSize, SEEK_SET);
  const std::string garbage(static_cast<size_t>(pageSize), '\xff');
  std::fwrite(garbage.data(), 1, garbage.size(), f);
  std::fclose(f);
}
