// A fresh file database for the benchmarks that run SQL through a client's
// connection: the side files of an earlier run removed, a cheap key
// derivation, the page cache and durability asked for, and region keys
// when encrypted memory regions are to be measured.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_db.h"
#include "core/builder.h"
#include "core/database.h"
#include "sql/connection/connection.h"

namespace roz::bench {

inline std::shared_ptr<core::Database> create_database(const char* program, const std::string& dir,
                                                       const std::string& stem, core::SyncMode mode,
                                                       bool region_keys = false) {
  remove_files_of(dir, stem);
  core::DatabaseBuilder builder;
  builder.path = dir + "/" + stem;
  builder.cache_size = env_size("ROZ_BENCH_CACHE_PAGES", 65536);
  builder.sync_mode = mode;
  builder.region_keys = region_keys;
  builder.kdf = core::KdfKind::Pbkdf2HmacSha256;
  const std::string passphrase = "bench";
  builder.passphrase({reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()});
  auto database = std::move(builder).create();
  if (!database) fail(program, database.error().message());
  return std::move(*database);
}

// The database of a benchmark round, made by create_database afresh at
// every open() and reached through one connection; the object or close()
// closes both.
class RoundConnection {
 public:
  RoundConnection(const char* program, std::string dir, std::string stem, core::SyncMode mode)
      : program_(program), dir_(std::move(dir)), stem_(std::move(stem)), mode_(mode) {}

  void open() {
    close();
    database_ = create_database(program_, dir_, stem_, mode_);
    auto c = sql::Connection::open(database_);
    if (!c) fail(program_, c.error().message());
    connection_.emplace(std::move(*c));
  }
  void close() {
    connection_.reset();
    database_.reset();
  }
  sql::Connection& operator*() { return *connection_; }
  sql::Connection* operator->() { return &*connection_; }

 private:
  const char* program_;
  std::string dir_;
  std::string stem_;
  core::SyncMode mode_;
  std::shared_ptr<core::Database> database_;
  std::optional<sql::Connection> connection_;
};

// Runs `insert` (SQL with $N parameters) for rows 0 .. count-1 with the
// values `row(i)`, in transactions of 10,000 rows, as a client loads a table.
inline void insert_rows(const char* program, sql::Connection& connection, std::string_view insert, std::size_t count,
                        const std::function<std::vector<sql::Value>(std::size_t)>& row) {
  auto check = [&](auto r) {
    if (!r) fail(program, r.error().message());
  };
  for (std::size_t start = 0; start < count; start += 10'000) {
    check(connection.execute("BEGIN"));
    for (std::size_t i = start; i < std::min(count, start + 10'000); ++i) {
      check(connection.execute_params(insert, row(i)));
    }
    check(connection.execute("COMMIT"));
  }
}

}  // namespace roz::bench
