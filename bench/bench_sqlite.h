// SQLite, the peer of the SQL benchmarks: a result-code check that ends the
// program, a fresh database set up the same way for every benchmark, and a
// statement stepped to its end with every column of every row read, so both
// engines hand out the same values.
#pragma once

#ifdef ROZ_BENCH_HAVE_SQLITE
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "bench_db.h"

namespace roz::bench {

inline void sqlite_check(const char* program, int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) fail(program, std::string(what) + ": " + sqlite3_errmsg(db));
}

// A new database at `path` (any old file removed) in WAL mode with the given
// synchronous setting ("FULL" or "NORMAL") and, unless `default_cache`, a
// page cache of the bytes this engine's cache holds: ROZ_BENCH_CACHE_PAGES
// pages of 8 KiB.
inline sqlite3* sqlite_open_fresh(const char* program, const std::string& path, const char* synchronous,
                                  bool default_cache = false) {
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  sqlite_check(program, sqlite3_open(path.c_str(), &db), db, "open");
  std::string pragmas = std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=") + synchronous;
  if (!default_cache) pragmas += "; PRAGMA cache_size=-" + std::to_string(env_size("ROZ_BENCH_CACHE_PAGES", 65536) * 8);
  sqlite_check(program, sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr), db, pragmas.c_str());
  return db;
}

// The database of a benchmark round: every open() starts it afresh (as
// sqlite_open_fresh), the object or close() closes it.
class SqliteRoundDb {
 public:
  SqliteRoundDb(const char* program, std::string path, const char* synchronous, bool default_cache = false)
      : program_(program), path_(std::move(path)), synchronous_(synchronous), default_cache_(default_cache) {}
  SqliteRoundDb(const SqliteRoundDb&) = delete;
  SqliteRoundDb& operator=(const SqliteRoundDb&) = delete;
  ~SqliteRoundDb() { close(); }

  void open() {
    close();
    db_ = sqlite_open_fresh(program_, path_, synchronous_, default_cache_);
  }
  void close() {
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
  }
  sqlite3* get() const { return db_; }
  void check(int rc, const char* what) const { sqlite_check(program_, rc, db_, what); }
  void exec(const std::string& sql) const { check(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), sql.c_str()); }
  sqlite3_stmt* prepare(const std::string& sql) const {
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), sql.c_str());
    return stmt;
  }

 private:
  const char* program_;
  std::string path_;
  const char* synchronous_;
  bool default_cache_;
  sqlite3* db_ = nullptr;
};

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
