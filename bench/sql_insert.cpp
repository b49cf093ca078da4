// INSERT through a client's connection beside SQLite in one run, both with a
// device sync at every commit (this engine's full mode, SQLite's WAL with
// synchronous=FULL) and statements with parameters (SQLite's prepared).
//
// Workloads, each reported as rows per second:
//   ascending keys        N rows (ROZ_BENCH_N, default 1,000,000) in one
//                         transaction into t (id INTEGER PRIMARY KEY, a
//                         INTEGER, s TEXT), keys 0, 1, 2, ...
//   random keys           the same rows, keys in a pseudo-random order
//   ascending + index     as the first, with an index on a
//   random + index        as the second, with an index on a
//   INSERT ... SELECT     every row of the first table copied into a table
//                         of the same shape in one statement
//   single-row commits    ROZ_BENCH_COMMITS rows (default 2,000), each its
//                         own transaction
// Files go under ROZ_BENCH_DIR (default $TMPDIR or /tmp);
// ROZ_BENCH_ONLY_OURS=1 runs this engine alone.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench_connection.h"
#include "bench_sqlite.h"
#include "sql/connection/connection.h"

namespace {

using namespace roz;
using bench::env_size;
using bench::seconds_of;
using sql::Value;

constexpr const char* kProgram = "bench_sql_insert";
constexpr int kWorkloads = 6;
const char* const kNames[kWorkloads] = {"ascending keys",   "random keys",       "ascending + index",
                                        "random + index",   "INSERT ... SELECT", "single-row commits"};

struct Data {
  std::size_t n;
  std::size_t commits;
  std::vector<std::int64_t> shuffled;
  std::vector<std::string> s;

  Data(std::size_t rows, std::size_t single) : n(rows), commits(single), shuffled(rows), s(rows) {
    std::iota(shuffled.begin(), shuffled.end(), 0);
    std::mt19937_64 rng(5);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (std::size_t i = 0; i < n; ++i) s[i] = "text-" + std::to_string(1'000'000 + rng() % 9'000'000);
  }
  std::int64_t key(bool random, std::size_t i) const {
    return random ? shuffled[i] : static_cast<std::int64_t>(i);
  }
};

struct Result {
  const char* engine;
  double rows_per_second[kWorkloads] = {};
};

template <typename T, typename E>
T ok(std::expected<T, E> r) {
  if (!r) bench::fail(kProgram, r.error().message());
  return std::move(*r);
}

// This engine ------------------------------------------------------------------

Result run_ours(const Data& d, const std::string& dir) {
  Result result{"rozaradiz"};
  auto database = bench::create_database(kProgram, dir, "sql_insert.db", core::SyncMode::Full);
  auto c = ok(sql::Connection::open(database));
  const auto load = [&](int w, const std::string& table, bool random, bool indexed) {
    ok(c.execute("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)"));
    if (indexed) ok(c.execute("CREATE INDEX " + table + "_a ON " + table + " (a)"));
    const std::string insert = "INSERT INTO " + table + " VALUES ($1, $2, $3)";
    result.rows_per_second[w] = static_cast<double>(d.n) / seconds_of([&] {
                                  ok(c.execute("BEGIN"));
                                  for (std::size_t i = 0; i < d.n; ++i) {
                                    const std::int64_t id = d.key(random, i);
                                    const Value row[] = {Value::integer(id), Value::integer(id % 1000),
                                                         Value::text(d.s[i])};
                                    ok(c.execute_params(insert, row));
                                  }
                                  ok(c.execute("COMMIT"));
                                });
  };
  load(0, "t0", false, false);
  load(1, "t1", true, false);
  load(2, "t2", false, true);
  load(3, "t3", true, true);
  ok(c.execute("CREATE TABLE copy (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)"));
  result.rows_per_second[4] =
      static_cast<double>(d.n) / seconds_of([&] { ok(c.execute("INSERT INTO copy SELECT * FROM t0")); });
  ok(c.execute("CREATE TABLE single (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)"));
  result.rows_per_second[5] = static_cast<double>(d.commits) / seconds_of([&] {
                                for (std::size_t i = 0; i < d.commits; ++i) {
                                  const Value row[] = {Value::integer(static_cast<std::int64_t>(i)),
                                                       Value::integer(1), Value::text(d.s[i % d.n])};
                                  ok(c.execute_params("INSERT INTO single VALUES ($1, $2, $3)", row));
                                }
                              });
  return result;
}

// SQLite -----------------------------------------------------------------------

#ifdef ROZ_BENCH_HAVE_SQLITE
void check(int rc, sqlite3* db, const char* what) { bench::sqlite_check(kProgram, rc, db, what); }

Result run_sqlite(const Data& d, const std::string& dir) {
  Result result{"SQLite"};
  const std::string path = dir + "/sql_insert.sqlite";
  sqlite3* db = bench::sqlite_open_fresh(kProgram, path, "FULL");
  const auto exec = [&](const std::string& sql) { check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, sql.c_str()); };
  const auto timed_insert = [&](const std::string& table, std::size_t rows, bool random, bool one_transaction) {
    sqlite3_stmt* insert = nullptr;
    const std::string sql = "INSERT INTO " + table + " VALUES (?, ?, ?)";
    check(sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr), db, "prepare");
    const double seconds = seconds_of([&] {
      if (one_transaction) exec("BEGIN");
      for (std::size_t i = 0; i < rows; ++i) {
        const std::int64_t id = d.key(random, i);
        sqlite3_bind_int64(insert, 1, id);
        sqlite3_bind_int64(insert, 2, one_transaction ? id % 1000 : 1);
        const std::string& s = d.s[i % d.n];
        sqlite3_bind_text(insert, 3, s.c_str(), static_cast<int>(s.size()), SQLITE_STATIC);
        check(sqlite3_step(insert), db, "insert");
        sqlite3_reset(insert);
      }
      if (one_transaction) exec("COMMIT");
    });
    sqlite3_finalize(insert);
    return static_cast<double>(rows) / seconds;
  };
  const char* tables[] = {"t0", "t1", "t2", "t3"};
  for (int w = 0; w < 4; ++w) {
    exec(std::string("CREATE TABLE ") + tables[w] + " (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)");
    if (w >= 2) exec(std::string("CREATE INDEX ") + tables[w] + "_a ON " + tables[w] + " (a)");
    result.rows_per_second[w] = timed_insert(tables[w], d.n, w % 2 == 1, true);
  }
  exec("CREATE TABLE copy (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)");
  result.rows_per_second[4] = static_cast<double>(d.n) / seconds_of([&] { exec("INSERT INTO copy SELECT * FROM t0"); });
  exec("CREATE TABLE single (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)");
  result.rows_per_second[5] = timed_insert("single", d.commits, false, false);
  sqlite3_close(db);
  return result;
}
#endif

}  // namespace

int main() {
  const Data data(env_size("ROZ_BENCH_N", 1'000'000), env_size("ROZ_BENCH_COMMITS", 2'000));
  const std::string dir = bench::bench_directory("roz_bench_sql_insert");
  std::printf("%s: %zu rows, %zu single-row commits, a sync per commit, files in %s\n", kProgram, data.n,
              data.commits, dir.c_str());
  std::vector<Result> results{run_ours(data, dir)};
#ifdef ROZ_BENCH_HAVE_SQLITE
  if (env_size("ROZ_BENCH_ONLY_OURS", 0) == 0) results.push_back(run_sqlite(data, dir));
#endif
  std::printf("\n%-22s", "workload (rows/s)");
  for (const Result& r : results) std::printf(" %14s", r.engine);
  if (results.size() > 1) std::printf("   vs %s", results[1].engine);
  std::printf("\n");
  for (int w = 0; w < kWorkloads; ++w) {
    std::printf("%-22s", kNames[w]);
    for (const Result& r : results) std::printf(" %14.0f", r.rows_per_second[w]);
    if (results.size() > 1) std::printf("   %8.2fx", results[0].rows_per_second[w] / results[1].rows_per_second[w]);
    std::printf("\n");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
