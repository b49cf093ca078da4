// SQLite, the peer of the SQL benchmarks: a result-code check that ends the
// program, and a statement stepped to its end with every column of every
// row read, so both engines hand out the same values.
#pragma once

#ifdef ROZ_BENCH_HAVE_SQLITE
#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "bench_db.h"

namespace roz::bench {

inline void sqlite_check(const char* program, int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) fail(program, std::string(what) + ": " + sqlite3_errmsg(db));
}

inline std::uint64_t sqlite_drain(const char* program, sqlite3* db, sqlite3_stmt* stmt) {
  std::uint64_t rows = 0;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_TEXT: (void)sqlite3_column_text(stmt, c); break;
        case SQLITE_FLOAT: (void)sqlite3_column_double(stmt, c); break;
        default: (void)sqlite3_column_int64(stmt, c);
      }
    }
    ++rows;
  }
  sqlite_check(program, rc, db, "step");
  sqlite3_reset(stmt);
  return rows;
}

}  // namespace roz::bench
#endif
