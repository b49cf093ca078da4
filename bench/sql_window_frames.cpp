// Window frames that run to the end of the partition, beside SQLite, at
// growing table sizes: the time of each query should grow with the rows, not
// with their square.
//
// For each size N (ROZ_BENCH_SIZES, default 10000,20000,40000,80000) a table
// of id INTEGER PRIMARY KEY, g INTEGER (id mod 10), b INTEGER (pseudo-random
// below 1,000,000) is loaded in transactions of 10,000 INSERTs, and each
// query runs ROZ_BENCH_REPEATS times (default 3) through a client's
// connection (this engine's `Connection`, SQLite's prepared statements),
// every row of the result read:
//   ROWS CURRENT ROW .. UNBOUNDED FOLLOWING   SUM(b) OVER (ORDER BY id)
//   ROWS 5 FOLLOWING .. UNBOUNDED FOLLOWING   COUNT(b) OVER (PARTITION BY g ORDER BY id)
//   RANGE CURRENT ROW .. UNBOUNDED FOLLOWING  SUM(b) OVER (ORDER BY g)
//   ROWS CURRENT ROW .. UNBOUNDED FOLLOWING   MAX(b) OVER (ORDER BY id)
// The report gives milliseconds per query for each engine, their ratio, and
// how much each engine's time grew from the size before (2.0 when linear, as
// the sizes double). Files go under ROZ_BENCH_DIR (default $TMPDIR or /tmp);
// ROZ_BENCH_ONLY_OURS=1 runs this engine alone.
#include <cstdio>
#include <random>
#include <sstream>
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

constexpr const char* kProgram = "bench_sql_window_frames";
constexpr int kQueries = 4;
const char* const kNames[kQueries] = {"SUM, ROWS CURRENT..END", "COUNT, ROWS 5 FOLLOWING..END",
                                      "SUM, RANGE CURRENT..END", "MAX, ROWS CURRENT..END"};
const char* const kSql[kQueries] = {
    "SELECT id, sum(b) OVER (ORDER BY id ROWS BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING) FROM t",
    "SELECT id, count(b) OVER (PARTITION BY g ORDER BY id ROWS BETWEEN 5 FOLLOWING AND UNBOUNDED FOLLOWING) FROM t",
    "SELECT id, sum(b) OVER (ORDER BY g RANGE BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING) FROM t",
    "SELECT id, max(b) OVER (ORDER BY id ROWS BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING) FROM t",
};

std::vector<std::int64_t> values(std::size_t n) {
  std::mt19937_64 rng(17);
  std::vector<std::int64_t> b(n);
  for (std::int64_t& v : b) v = static_cast<std::int64_t>(rng() % 1'000'000);
  return b;
}

// Milliseconds per query, by query.
struct Times {
  double ms[kQueries] = {};
};

template <typename T, typename E>
T ok(std::expected<T, E> r) {
  if (!r) bench::fail(kProgram, r.error().message());
  return std::move(*r);
}

Times run_ours(const std::vector<std::int64_t>& b, const std::string& dir, std::size_t repeats) {
  auto database = bench::create_database(kProgram, dir, "window_frames.db", core::SyncMode::Normal);
  auto connection = ok(sql::Connection::open(database));
  ok(connection.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, b INTEGER)"));
  bench::insert_rows(kProgram, connection, "INSERT INTO t VALUES ($1, $2, $3)", b.size(), [&b](std::size_t i) {
    return std::vector<Value>{Value::integer(static_cast<std::int64_t>(i)),
                              Value::integer(static_cast<std::int64_t>(i % 10)), Value::integer(b[i])};
  });
  Times t;
  for (int q = 0; q < kQueries; ++q) {
    std::size_t rows = 0;
    const double seconds = seconds_of([&] {
      for (std::size_t i = 0; i < repeats; ++i) rows += ok(connection.query(kSql[q])).rows.size();
    });
    if (rows != repeats * b.size()) bench::fail(kProgram, std::string("wrong row count for ") + kNames[q]);
    t.ms[q] = seconds * 1000 / static_cast<double>(repeats);
  }
  return t;
}

#ifdef ROZ_BENCH_HAVE_SQLITE
Times run_sqlite(const std::vector<std::int64_t>& b, const std::string& dir, std::size_t repeats) {
  sqlite3* db = bench::sqlite_open_fresh(kProgram, dir + "/window_frames.sqlite", "NORMAL");
  const auto check = [db](int rc, const char* what) { bench::sqlite_check(kProgram, rc, db, what); };
  check(sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, b INTEGER)", nullptr, nullptr, nullptr),
        "create");
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &insert, nullptr), "prepare");
  for (std::size_t start = 0; start < b.size(); start += 10'000) {
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin");
    for (std::size_t i = start; i < std::min(b.size(), start + 10'000); ++i) {
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
      sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(i % 10));
      sqlite3_bind_int64(insert, 3, b[i]);
      check(sqlite3_step(insert), "insert");
      sqlite3_reset(insert);
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
  }
  sqlite3_finalize(insert);
  Times t;
  for (int q = 0; q < kQueries; ++q) {
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db, kSql[q], -1, &stmt, nullptr), kSql[q]);
    const double seconds = seconds_of([&] {
      for (std::size_t i = 0; i < repeats; ++i) bench::sqlite_drain(kProgram, db, stmt);
    });
    sqlite3_finalize(stmt);
    t.ms[q] = seconds * 1000 / static_cast<double>(repeats);
  }
  sqlite3_close(db);
  return t;
}
#endif

std::vector<std::size_t> sizes_from_environment() {
  const char* given = std::getenv("ROZ_BENCH_SIZES");
  std::istringstream in(given != nullptr ? given : "10000,20000,40000,80000");
  std::vector<std::size_t> sizes;
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) sizes.push_back(std::stoul(item));
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  roz::bench::answer_help(argc, argv, "Window frames to the end of the partition beside SQLite, by table size.", {},
                          {{"ROZ_BENCH_SIZES", "table sizes, comma-separated (default 10000,20000,40000,80000)"},
                           {"ROZ_BENCH_REPEATS", "runs of each query per size (default 3)"},
                           roz::bench::kOnlyOursEnv,
                           roz::bench::kCacheEnv,
                           roz::bench::kDirectoryEnv});
  const std::vector<std::size_t> sizes = sizes_from_environment();
  const std::size_t repeats = env_size("ROZ_BENCH_REPEATS", 3);
  const std::string dir = bench::bench_directory("roz_bench_sql_window_frames");
  bool with_sqlite = false;
#ifdef ROZ_BENCH_HAVE_SQLITE
  with_sqlite = env_size("ROZ_BENCH_ONLY_OURS", 0) == 0;
#endif
  std::printf("%s: %zu runs per query, files in %s\n", kProgram, repeats, dir.c_str());
  std::vector<Times> ours, sqlite;
  for (std::size_t n : sizes) {
    const std::vector<std::int64_t> b = values(n);
    ours.push_back(run_ours(b, dir, repeats));
#ifdef ROZ_BENCH_HAVE_SQLITE
    if (with_sqlite) sqlite.push_back(run_sqlite(b, dir, repeats));
#endif
  }
  for (int q = 0; q < kQueries; ++q) {
    std::printf("\n%s\n%10s %14s %8s", kNames[q], "rows", "rozaradiz ms", "growth");
    if (with_sqlite) std::printf(" %14s %8s %12s", "SQLite ms", "growth", "vs SQLite");
    std::printf("\n");
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const auto growth = [&](const std::vector<Times>& t) { return i == 0 ? 0.0 : t[i].ms[q] / t[i - 1].ms[q]; };
      std::printf("%10zu %14.2f %8.2f", sizes[i], ours[i].ms[q], growth(ours));
      if (with_sqlite) std::printf(" %14.2f %8.2f %11.2fx", sqlite[i].ms[q], growth(sqlite), ours[i].ms[q] / sqlite[i].ms[q]);
      std::printf("\n");
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
