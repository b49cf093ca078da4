// Sorting, grouping and window functions of the SQL engine beside SQLite on
// the same data in one run, every statement sent as SQL text through a
// client's connection (this engine's `Connection`, SQLite's prepared
// statements), from a hot page cache.
//
// The table: N rows (ROZ_BENCH_N, default 1,000,000) of id INTEGER PRIMARY
// KEY, g INTEGER (id mod 1000), b INTEGER (pseudo-random below 1,000,000) and
// s TEXT (12 characters), loaded in transactions of 10,000 INSERTs with
// parameters. Workloads, each reported as operations per second and the rows
// they return (each repetition binds another bound below every id, so no
// repetition can be answered from a cache of an earlier one's result):
//   ORDER BY b            a full sort, every row returned
//   ORDER BY s LIMIT 10   a bounded sort on a text key
//   GROUP BY g            COUNT(*), SUM, MIN, MAX and AVG of b per group
//   window                ROW_NUMBER() and a running SUM(b) per g ordered by b
// Both engines use a page cache of ROZ_BENCH_CACHE_PAGES pages (default
// 65536) and commit the load with a sync per commit (this engine's normal
// mode, SQLite's WAL with synchronous=NORMAL). Files go under ROZ_BENCH_DIR
// (default $TMPDIR or /tmp); ROZ_BENCH_ONLY_OURS=1 runs this engine alone.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_connection.h"
#include "bench_help.h"
#include "bench_sqlite.h"
#include "sql/connection/connection.h"

namespace {

using namespace roz;
using bench::env_size;
using bench::seconds_of;
using sql::Value;

constexpr const char* kProgram = "bench_sql_order";
constexpr int kWorkloads = 4;
const char* const kNames[kWorkloads] = {"ORDER BY b", "ORDER BY s LIMIT 10", "GROUP BY g, 5 aggregates",
                                        "ROW_NUMBER, SUM OVER"};
const char* const kQueries[kWorkloads] = {
    "SELECT id, b FROM t WHERE id > $1 ORDER BY b",
    "SELECT * FROM t WHERE id > $1 ORDER BY s LIMIT 10",
    "SELECT g, count(*), sum(b), min(b), max(b), avg(b) FROM t WHERE id > $1 GROUP BY g",
    "SELECT id, row_number() OVER (PARTITION BY g ORDER BY b), sum(b) OVER (PARTITION BY g ORDER BY b) FROM t "
    "WHERE id > $1",
};
const int kRepeats[kWorkloads] = {3, 5, 5, 3};

struct Data {
  std::size_t n;
  std::vector<std::int64_t> b;
  std::vector<std::string> s;

  explicit Data(std::size_t rows) : n(rows) {
    std::mt19937_64 rng(11);
    b.resize(n);
    s.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      b[i] = static_cast<std::int64_t>(rng() % 1'000'000);
      s[i] = "text-" + std::to_string(1'000'000 + rng() % 9'000'000);
    }
  }
};

struct Result {
  const char* engine;
  double load_seconds = 0;
  double ops[kWorkloads] = {};
  std::uint64_t rows[kWorkloads] = {};
};

template <typename T, typename E>
T ok(std::expected<T, E> r) {
  if (!r) bench::fail(kProgram, r.error().message());
  return std::move(*r);
}

// This engine ------------------------------------------------------------------

Result run_ours(const Data& d, const std::string& dir) {
  Result result{"rozaradiz"};
  auto database = bench::create_database(kProgram, dir, "sql_order.db", core::SyncMode::Normal);
  auto connection = ok(sql::Connection::open(database));
  ok(connection.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, b INTEGER, s TEXT)"));
  result.load_seconds = seconds_of([&] {
    for (std::size_t start = 0; start < d.n; start += 10'000) {
      ok(connection.execute("BEGIN"));
      for (std::size_t i = start; i < std::min(d.n, start + 10'000); ++i) {
        const Value row[] = {Value::integer(static_cast<std::int64_t>(i)),
                             Value::integer(static_cast<std::int64_t>(i % 1000)), Value::integer(d.b[i]),
                             Value::text(d.s[i])};
        ok(connection.execute_params("INSERT INTO t VALUES ($1, $2, $3, $4)", row));
      }
      ok(connection.execute("COMMIT"));
    }
  });
  ok(connection.query("SELECT count(*) FROM t WHERE s > ''"));  // the hot cache
  for (int w = 0; w < kWorkloads; ++w) {
    std::uint64_t rows = 0;
    result.ops[w] = kRepeats[w] / seconds_of([&] {
                      for (int i = 0; i < kRepeats[w]; ++i) {
                        const Value bound[] = {Value::integer(-1 - i)};
                        rows += ok(connection.query(kQueries[w], bound)).rows.size();
                      }
                    });
    result.rows[w] = rows / kRepeats[w];
  }
  return result;
}

// SQLite -----------------------------------------------------------------------

#ifdef ROZ_BENCH_HAVE_SQLITE
void check(int rc, sqlite3* db, const char* what) { bench::sqlite_check(kProgram, rc, db, what); }
std::uint64_t drain(sqlite3* db, sqlite3_stmt* stmt) { return bench::sqlite_drain(kProgram, db, stmt); }

Result run_sqlite(const Data& d, const std::string& dir) {
  Result result{"SQLite"};
  const std::string path = dir + "/sql_order.sqlite";
  sqlite3* db = bench::sqlite_open_fresh(kProgram, path, "NORMAL");
  for (const char* sql : {"CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, b INTEGER, s TEXT)"}) {
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
  }
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &insert, nullptr), db, "prepare");
  result.load_seconds = seconds_of([&] {
    for (std::size_t start = 0; start < d.n; start += 10'000) {
      check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
      for (std::size_t i = start; i < std::min(d.n, start + 10'000); ++i) {
        sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
        sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(i % 1000));
        sqlite3_bind_int64(insert, 3, d.b[i]);
        sqlite3_bind_text(insert, 4, d.s[i].c_str(), static_cast<int>(d.s[i].size()), SQLITE_STATIC);
        check(sqlite3_step(insert), db, "insert");
        sqlite3_reset(insert);
      }
      check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    }
  });
  sqlite3_finalize(insert);
  sqlite3_stmt* warm = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT count(*) FROM t WHERE s > ''", -1, &warm, nullptr), db, "prepare");
  drain(db, warm);
  sqlite3_finalize(warm);
  for (int w = 0; w < kWorkloads; ++w) {
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db, kQueries[w], -1, &stmt, nullptr), db, kQueries[w]);
    std::uint64_t rows = 0;
    result.ops[w] = kRepeats[w] / seconds_of([&] {
                      for (int i = 0; i < kRepeats[w]; ++i) {
                        sqlite3_bind_int64(stmt, 1, -1 - i);
                        rows += drain(db, stmt);
                      }
                    });
    result.rows[w] = rows / kRepeats[w];
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return result;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  roz::bench::answer_help(argc, argv, "Sorting, grouping and window functions beside SQLite.", {},
                          {{"ROZ_BENCH_N", "rows (default 1000000)"},
                           roz::bench::kOnlyOursEnv,
                           roz::bench::kCacheEnv,
                           roz::bench::kDirectoryEnv});
  const std::size_t n = env_size("ROZ_BENCH_N", 1'000'000);
  const std::string dir = bench::bench_directory("roz_bench_sql_order");
  std::printf("%s: %zu rows, files in %s\n", kProgram, n, dir.c_str());
  const Data data(n);
  std::vector<Result> results{run_ours(data, dir)};
#ifdef ROZ_BENCH_HAVE_SQLITE
  if (env_size("ROZ_BENCH_ONLY_OURS", 0) == 0) results.push_back(run_sqlite(data, dir));
#endif
  std::printf("\n%-26s", "workload (ops/s)");
  for (const Result& r : results) std::printf(" %14s %10s", r.engine, "rows/op");
  if (results.size() > 1) std::printf("   vs %s", results[1].engine);
  std::printf("\n%-26s", "load (rows/s)");
  for (const Result& r : results) std::printf(" %14.0f %10s", static_cast<double>(n) / r.load_seconds, "");
  if (results.size() > 1) std::printf("   %8.2fx", results[1].load_seconds / results[0].load_seconds);
  std::printf("\n");
  for (int w = 0; w < kWorkloads; ++w) {
    std::printf("%-26s", kNames[w]);
    for (const Result& r : results) std::printf(" %14.2f %10llu", r.ops[w], static_cast<unsigned long long>(r.rows[w]));
    if (results.size() > 1) std::printf("   %8.2fx", results[0].ops[w] / results[1].ops[w]);
    std::printf("\n");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
