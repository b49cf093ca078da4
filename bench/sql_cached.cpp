// Repeated statements through the SQL connection, cached against uncached,
// beside SQLite with and without prepared statements, on the same data in
// one run.
//
// The table: N rows (ROZ_BENCH_N, default 100,000) of id INTEGER PRIMARY
// KEY, a INTEGER, b INTEGER. Workloads, in operations per second:
//   point SELECT        SELECT a, b FROM t WHERE id = ?, random ids
//   INSERT              INSERT INTO t VALUES (?, ?, ?), new ids, in
//                       transactions of 10,000 statements
//   UPDATE by key       UPDATE t SET a = a + 1 WHERE id = ?, random ids,
//                       in transactions of 10,000 statements
//   range UPDATE        UPDATE t SET b = b + 1 WHERE id >= ? AND id < ?,
//                       100 rows a statement, counted in rows per second
//   DELETE by key       DELETE FROM t WHERE id = ?, random ids, in
//                       transactions of 10,000 statements
// "cached" runs one parameterised text, which the statement cache keeps with
// its compiled plan (the point read; the trivial INSERT program; the
// key-targeted UPDATE and DELETE; the in-place range rewrite); "uncached"
// writes the values into the text, so each text is new to the statement
// cache. An INSERT text with literals takes the connection's literal-INSERT
// path, which parses once and runs the general INSERT path; a point SELECT,
// UPDATE or DELETE whose WHERE gives the key as integers, and the range
// UPDATE whose WHERE compares the key with integers, take the literal-key
// path, which runs the one cached parameterised text with its plan. SQLite
// runs a prepared statement with bound values, and sqlite3_exec of the
// literal text.
// Files go under ROZ_BENCH_DIR (default $TMPDIR or /tmp).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_db.h"
#include "core/builder.h"
#include "sql/connection/connection.h"
#include "sql/schema/schema_cache.h"
#include "txn/named_tables.h"

#ifdef ROZ_BENCH_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace {

using namespace roz;
using sql::Value;

constexpr const char* kProgram = "bench_sql_cached";
constexpr std::size_t kBatch = 10'000;

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

double per_second(std::size_t ops, const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(ops) / s;
}

template <typename T, typename E>
T ok(std::expected<T, E> r) {
  if (!r) bench::fail(kProgram, r.error().message());
  return std::move(*r);
}
template <typename E>
void ok(std::expected<void, E> r) {
  if (!r) bench::fail(kProgram, r.error().message());
}

struct Rates {
  double select_cached = 0;
  double select_uncached = 0;
  double insert_cached = 0;
  double insert_uncached = 0;
  double update_cached = 0;
  double update_uncached = 0;
  double range_cached = 0;
  double range_uncached = 0;
  double delete_cached = 0;
  double delete_uncached = 0;
};

constexpr std::int64_t kRange = 100;

std::vector<std::int64_t> probes(std::size_t n, std::size_t count) {
  std::mt19937_64 rng(11);
  std::vector<std::int64_t> out(count);
  for (auto& p : out) p = static_cast<std::int64_t>(rng() % n);
  return out;
}

std::string insert_text(std::int64_t id) {
  return "INSERT INTO t VALUES (" + std::to_string(id) + ", " + std::to_string(id % 97) + ", " +
         std::to_string(id * 3) + ")";
}

// This engine ------------------------------------------------------------------

std::shared_ptr<core::Database> create_database(const std::string& path) {
  std::filesystem::remove(path);
  core::DatabaseBuilder b;
  b.path = path;
  b.argon2_profile = core::Argon2Profile::Iot;
  b.sync_mode = txn::SyncMode::Normal;
  static constexpr std::uint8_t kPass[] = {'b', 'e', 'n', 'c', 'h'};
  b.passphrase(kPass);
  b.audit.enabled = false;
  return ok(std::move(b).create());
}

void create_table(core::Database& db) {
  std::vector<sql::ColumnDef> columns(3);
  const char* names[] = {"id", "a", "b"};
  for (std::size_t i = 0; i < 3; ++i) {
    columns[i].name = names[i];
    columns[i].data_type = sql::ValueKind::Integer;
    columns[i].position = static_cast<std::uint16_t>(i);
  }
  columns[0].nullable = false;
  auto table = ok(sql::TableSchema::create("t", std::move(columns), {0}, {}, {}, {}, {}));
  auto w = ok(db.begin_write());
  ok(sql::save_table_schema(w, table));
  ok(w.create_table(txn::name_bytes("t")));
  ok(std::move(w).commit());
}

void run_batched(sql::Connection& c, std::size_t count, const std::function<void(std::size_t)>& one) {
  for (std::size_t start = 0; start < count; start += kBatch) {
    ok(c.execute("BEGIN"));
    for (std::size_t i = start; i < std::min(count, start + kBatch); ++i) one(i);
    ok(c.execute("COMMIT"));
  }
}

Rates run_ours(std::size_t n, const std::string& dir) {
  auto db = create_database(dir + "/sql_cached.roz");
  create_table(*db);
  auto c = ok(sql::Connection::open(db));
  Rates rates;
  const std::string insert = "INSERT INTO t VALUES ($1, $2, $3)";
  rates.insert_cached = per_second(n, [&] {
    run_batched(c, n, [&](std::size_t i) {
      const auto id = static_cast<std::int64_t>(i);
      const Value row[] = {Value::integer(id), Value::integer(id % 97), Value::integer(id * 3)};
      ok(c.execute_params(insert, row));
    });
  });
  const std::size_t more = std::min<std::size_t>(n, 50'000);
  rates.insert_uncached = per_second(more, [&] {
    run_batched(c, more, [&](std::size_t i) { ok(c.execute(insert_text(static_cast<std::int64_t>(n + i)))); });
  });
  const auto ids = probes(n, 200'000);
  const std::string select = "SELECT a, b FROM t WHERE id = $1";
  rates.select_cached = per_second(ids.size(), [&] {
    for (std::int64_t id : ids) {
      const Value param[] = {Value::integer(id)};
      ok(c.execute_params(select, param));
    }
  });
  const std::size_t fewer = 50'000;
  rates.select_uncached = per_second(fewer, [&] {
    for (std::size_t i = 0; i < fewer; ++i) {
      ok(c.execute("SELECT a, b FROM t WHERE id = " + std::to_string(ids[i])));
    }
  });
  const std::string update = "UPDATE t SET a = a + 1 WHERE id = $1";
  rates.update_cached = per_second(ids.size(), [&] {
    run_batched(c, ids.size(), [&](std::size_t i) {
      const Value param[] = {Value::integer(ids[i])};
      ok(c.execute_params(update, param));
    });
  });
  rates.update_uncached = per_second(fewer, [&] {
    run_batched(c, fewer, [&](std::size_t i) {
      ok(c.execute("UPDATE t SET a = a + 1 WHERE id = " + std::to_string(ids[i])));
    });
  });
  const std::string range = "UPDATE t SET b = b + 1 WHERE id >= $1 AND id < $2";
  const std::size_t ranges = 2'000;
  rates.range_cached = per_second(ranges * kRange, [&] {
    run_batched(c, ranges, [&](std::size_t i) {
      const Value bounds[] = {Value::integer(ids[i]), Value::integer(ids[i] + kRange)};
      ok(c.execute_params(range, bounds));
    });
  });
  rates.range_uncached = per_second(ranges * kRange, [&] {
    run_batched(c, ranges, [&](std::size_t i) {
      ok(c.execute("UPDATE t SET b = b + 1 WHERE id >= " + std::to_string(ids[i]) + " AND id < " +
                   std::to_string(ids[i] + kRange)));
    });
  });
  // Deletes take the ids in two halves, so that each finds its row.
  const std::size_t deletes = std::min<std::size_t>(n / 2, 50'000);
  rates.delete_cached = per_second(deletes, [&] {
    run_batched(c, deletes, [&](std::size_t i) {
      const Value param[] = {Value::integer(static_cast<std::int64_t>(2 * i))};
      ok(c.execute_params("DELETE FROM t WHERE id = $1", param));
    });
  });
  rates.delete_uncached = per_second(deletes, [&] {
    run_batched(c, deletes,
                [&](std::size_t i) { ok(c.execute("DELETE FROM t WHERE id = " + std::to_string(2 * i + 1))); });
  });
  return rates;
}

// SQLite -----------------------------------------------------------------------

#ifdef ROZ_BENCH_HAVE_SQLITE
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    bench::fail(kProgram, std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

void exec(sqlite3* db, const std::string& sql) { check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, "exec"); }

void batched(sqlite3* db, std::size_t count, const std::function<void(std::size_t)>& one) {
  for (std::size_t start = 0; start < count; start += kBatch) {
    exec(db, "BEGIN");
    for (std::size_t i = start; i < std::min(count, start + kBatch); ++i) one(i);
    exec(db, "COMMIT");
  }
}

Rates run_sqlite(std::size_t n, const std::string& dir) {
  const std::string path = dir + "/sql_cached.sqlite";
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db, "open");
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "PRAGMA synchronous=NORMAL");
  exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)");
  Rates rates;
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &insert, nullptr), db, "prepare");
  rates.insert_cached = per_second(n, [&] {
    batched(db, n, [&](std::size_t i) {
      const auto id = static_cast<sqlite3_int64>(i);
      sqlite3_bind_int64(insert, 1, id);
      sqlite3_bind_int64(insert, 2, id % 97);
      sqlite3_bind_int64(insert, 3, id * 3);
      check(sqlite3_step(insert), db, "insert");
      sqlite3_reset(insert);
    });
  });
  sqlite3_finalize(insert);
  const std::size_t more = std::min<std::size_t>(n, 50'000);
  rates.insert_uncached = per_second(more, [&] {
    batched(db, more, [&](std::size_t i) { exec(db, insert_text(static_cast<std::int64_t>(n + i))); });
  });
  const auto ids = probes(n, 200'000);
  sqlite3_stmt* select = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT a, b FROM t WHERE id = ?", -1, &select, nullptr), db, "prepare");
  rates.select_cached = per_second(ids.size(), [&] {
    for (std::int64_t id : ids) {
      sqlite3_bind_int64(select, 1, id);
      while (sqlite3_step(select) == SQLITE_ROW) {
        (void)sqlite3_column_int64(select, 0);
        (void)sqlite3_column_int64(select, 1);
      }
      sqlite3_reset(select);
    }
  });
  sqlite3_finalize(select);
  const std::size_t fewer = 50'000;
  rates.select_uncached = per_second(fewer, [&] {
    for (std::size_t i = 0; i < fewer; ++i) exec(db, "SELECT a, b FROM t WHERE id = " + std::to_string(ids[i]));
  });
  auto prepared = [&](const char* sql) {
    sqlite3_stmt* statement = nullptr;
    check(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), db, "prepare");
    return statement;
  };
  auto step = [&](sqlite3_stmt* statement) {
    check(sqlite3_step(statement), db, "step");
    sqlite3_reset(statement);
  };
  sqlite3_stmt* update = prepared("UPDATE t SET a = a + 1 WHERE id = ?");
  rates.update_cached = per_second(ids.size(), [&] {
    batched(db, ids.size(), [&](std::size_t i) {
      sqlite3_bind_int64(update, 1, ids[i]);
      step(update);
    });
  });
  sqlite3_finalize(update);
  rates.update_uncached = per_second(fewer, [&] {
    batched(db, fewer, [&](std::size_t i) { exec(db, "UPDATE t SET a = a + 1 WHERE id = " + std::to_string(ids[i])); });
  });
  sqlite3_stmt* range = prepared("UPDATE t SET b = b + 1 WHERE id >= ? AND id < ?");
  const std::size_t ranges = 2'000;
  rates.range_cached = per_second(ranges * kRange, [&] {
    batched(db, ranges, [&](std::size_t i) {
      sqlite3_bind_int64(range, 1, ids[i]);
      sqlite3_bind_int64(range, 2, ids[i] + kRange);
      step(range);
    });
  });
  sqlite3_finalize(range);
  rates.range_uncached = per_second(ranges * kRange, [&] {
    batched(db, ranges, [&](std::size_t i) {
      exec(db, "UPDATE t SET b = b + 1 WHERE id >= " + std::to_string(ids[i]) + " AND id < " +
                   std::to_string(ids[i] + kRange));
    });
  });
  const std::size_t deletes = std::min<std::size_t>(n / 2, 50'000);
  sqlite3_stmt* del = prepared("DELETE FROM t WHERE id = ?");
  rates.delete_cached = per_second(deletes, [&] {
    batched(db, deletes, [&](std::size_t i) {
      sqlite3_bind_int64(del, 1, static_cast<sqlite3_int64>(2 * i));
      step(del);
    });
  });
  sqlite3_finalize(del);
  rates.delete_uncached = per_second(deletes, [&] {
    batched(db, deletes, [&](std::size_t i) { exec(db, "DELETE FROM t WHERE id = " + std::to_string(2 * i + 1)); });
  });
  sqlite3_close(db);
  return rates;
}
#endif

}  // namespace

int main() {
  const std::size_t n = env_size("ROZ_BENCH_N", 100'000);
  const std::string dir = bench::bench_directory("roz_bench_sql_cached");
  std::printf("%s: %zu rows, files in %s\n\n", kProgram, n, dir.c_str());
  const Rates ours = run_ours(n, dir);
#ifdef ROZ_BENCH_HAVE_SQLITE
  const Rates sqlite = run_sqlite(n, dir);
#else
  const Rates sqlite{};
#endif
  std::printf("%-26s %14s %14s %10s\n", "workload (ops/s)", "rozaradiz", "SQLite", "vs SQLite");
  auto line = [](const char* name, double a, double b) {
    std::printf("%-26s %14.0f %14.0f %9.2fx\n", name, a, b, b > 0 ? a / b : 0.0);
  };
  line("point SELECT, cached", ours.select_cached, sqlite.select_cached);
  line("point SELECT, uncached", ours.select_uncached, sqlite.select_uncached);
  line("INSERT, cached", ours.insert_cached, sqlite.insert_cached);
  line("INSERT, uncached", ours.insert_uncached, sqlite.insert_uncached);
  line("UPDATE by key, cached", ours.update_cached, sqlite.update_cached);
  line("UPDATE by key, uncached", ours.update_uncached, sqlite.update_uncached);
  line("range UPDATE rows, cached", ours.range_cached, sqlite.range_cached);
  line("range UPDATE rows, uncached", ours.range_uncached, sqlite.range_uncached);
  line("DELETE by key, cached", ours.delete_cached, sqlite.delete_cached);
  line("DELETE by key, uncached", ours.delete_uncached, sqlite.delete_uncached);
  std::printf(
      "\ncached vs uncached here: point SELECT %.2fx, INSERT %.2fx, UPDATE %.2fx, range UPDATE %.2fx, DELETE %.2fx\n",
      ours.select_cached / ours.select_uncached, ours.insert_cached / ours.insert_uncached,
      ours.update_cached / ours.update_uncached, ours.range_cached / ours.range_uncached,
      ours.delete_cached / ours.delete_uncached);
  std::filesystem::remove_all(dir);
  return 0;
}
