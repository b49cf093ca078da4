// Joins and correlated subqueries of the SQL engine beside SQLite on the
// same data in one run, every statement sent as SQL text through a client's
// connection (this engine's `Connection`, SQLite's prepared statements),
// from a hot page cache.
//
// The tables, none with an index on k:
//   big   N rows (ROZ_BENCH_N, default 1,000,000): id INTEGER PRIMARY KEY,
//         k INTEGER (pseudo-random below M), v INTEGER
//   small M = N / 10 rows: id INTEGER PRIMARY KEY, k INTEGER (a permutation
//         of 0 .. M-1), w INTEGER
//   inner M rows: id INTEGER PRIMARY KEY, k INTEGER (pseudo-random below
//         2M, so about 40% of small's keys have a match), v INTEGER
// Workloads, each reported as operations per second and the rows they
// return (each repetition binds another bound below every id, so no
// repetition is answered from a cached result of an earlier one):
//   equi-join          big JOIN small ON big.k = small.k, counted and summed
//   correlated EXISTS  small rows with an inner row of the same k
//   correlated scalar  per small row the largest inner v of its k
// SQLite's plan for each statement is printed with the results: it has no
// hash join, so it answers by nested loops, over an automatic index where
// its planner builds one; its correlated subqueries scan the inner table
// once per outer row, which takes minutes at the default sizes, so SQLite
// runs each of those workloads once. Both engines use a page cache of
// ROZ_BENCH_CACHE_PAGES pages (default 65536) and commit the load with a
// sync per commit. Files go under ROZ_BENCH_DIR (default $TMPDIR or /tmp);
// ROZ_BENCH_ONLY_OURS=1 runs this engine alone.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_connection.h"
#include "bench_report.h"
#include "sql/connection/connection.h"

#include "bench_sqlite.h"

namespace {

using namespace roz;
using bench::env_size;
using bench::seconds_of;
using sql::Value;

constexpr const char* kProgram = "bench_sql_join";
constexpr int kWorkloads = 3;
const char* const kNames[kWorkloads] = {"equi-join N x N/10", "correlated EXISTS", "correlated scalar"};
const char* const kQueries[kWorkloads] = {
    "SELECT count(*), sum(small.w) FROM big JOIN small ON big.k = small.k WHERE big.id > $1",
    "SELECT count(*) FROM small WHERE small.id > $1 AND EXISTS (SELECT 1 FROM inner_t WHERE inner_t.k = small.k)",
    "SELECT small.id, (SELECT max(inner_t.v) FROM inner_t WHERE inner_t.k = small.k) FROM small WHERE small.id > $1",
};
const int kRepeats[kWorkloads] = {3, 3, 3};
const int kSqliteRepeats[kWorkloads] = {3, 1, 1};

struct Table {
  const char* name;
  std::vector<std::int64_t> k;
  std::vector<std::int64_t> v;
};

struct Data {
  std::vector<Table> tables;

  explicit Data(std::size_t n) {
    const std::size_t m = std::max<std::size_t>(1, n / 10);
    std::mt19937_64 rng(17);
    Table big{"big", {}, {}};
    for (std::size_t i = 0; i < n; ++i) {
      big.k.push_back(static_cast<std::int64_t>(rng() % m));
      big.v.push_back(static_cast<std::int64_t>(rng() % 1000));
    }
    Table small{"small", {}, {}};
    for (std::size_t i = 0; i < m; ++i) small.k.push_back(static_cast<std::int64_t>(i));
    std::shuffle(small.k.begin(), small.k.end(), rng);
    for (std::size_t i = 0; i < m; ++i) small.v.push_back(static_cast<std::int64_t>(rng() % 1000));
    Table inner{"inner_t", {}, {}};
    for (std::size_t i = 0; i < m; ++i) {
      inner.k.push_back(static_cast<std::int64_t>(rng() % (2 * m)));
      inner.v.push_back(static_cast<std::int64_t>(rng() % 1000));
    }
    tables = {std::move(big), std::move(small), std::move(inner)};
  }
};

template <typename T, typename E>
T ok(std::expected<T, E> r) {
  if (!r) bench::fail(kProgram, r.error().message());
  return std::move(*r);
}

std::string create_sql(const Table& t) {
  return std::string("CREATE TABLE ") + t.name + " (id INTEGER PRIMARY KEY, k INTEGER, " +
         (std::string(t.name) == "small" ? "w" : "v") + " INTEGER)";
}

bench::EngineResult run_ours(const Data& d, const std::string& dir) {
  bench::EngineResult result("rozaradiz", kWorkloads);
  auto database = bench::create_database(kProgram, dir, "sql_join.db", core::SyncMode::Normal);
  auto connection = ok(sql::Connection::open(database));
  for (const Table& t : d.tables) {
    ok(connection.execute(create_sql(t)));
    const std::string insert = std::string("INSERT INTO ") + t.name + " VALUES ($1, $2, $3)";
    for (std::size_t start = 0; start < t.k.size(); start += 10'000) {
      ok(connection.execute("BEGIN"));
      for (std::size_t i = start; i < std::min(t.k.size(), start + 10'000); ++i) {
        const Value row[] = {Value::integer(static_cast<std::int64_t>(i)), Value::integer(t.k[i]),
                             Value::integer(t.v[i])};
        ok(connection.execute_params(insert, row));
      }
      ok(connection.execute("COMMIT"));
    }
    ok(connection.query(std::string("SELECT count(*) FROM ") + t.name + " WHERE k > -1 OR k IS NULL"));
  }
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

#ifdef ROZ_BENCH_HAVE_SQLITE
void check(int rc, sqlite3* db, const char* what) { bench::sqlite_check(kProgram, rc, db, what); }

bench::EngineResult run_sqlite(const Data& d, const std::string& dir, std::vector<std::string>& plans) {
  bench::EngineResult result("SQLite", kWorkloads);
  const std::string path = dir + "/sql_join.sqlite";
  sqlite3* db = bench::sqlite_open_fresh(kProgram, path, "NORMAL");
  for (const Table& t : d.tables) {
    check(sqlite3_exec(db, create_sql(t).c_str(), nullptr, nullptr, nullptr), db, "create");
    sqlite3_stmt* insert = nullptr;
    const std::string sql = std::string("INSERT INTO ") + t.name + " VALUES (?, ?, ?)";
    check(sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr), db, "prepare");
    for (std::size_t start = 0; start < t.k.size(); start += 10'000) {
      check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
      for (std::size_t i = start; i < std::min(t.k.size(), start + 10'000); ++i) {
        sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
        sqlite3_bind_int64(insert, 2, t.k[i]);
        sqlite3_bind_int64(insert, 3, t.v[i]);
        check(sqlite3_step(insert), db, "insert");
        sqlite3_reset(insert);
      }
      check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    }
    sqlite3_finalize(insert);
  }
  for (int w = 0; w < kWorkloads; ++w) {
    sqlite3_stmt* explain = nullptr;
    const std::string sql = std::string("EXPLAIN QUERY PLAN ") + kQueries[w];
    check(sqlite3_prepare_v2(db, sql.c_str(), -1, &explain, nullptr), db, "explain");
    std::string plan;
    while (sqlite3_step(explain) == SQLITE_ROW) {
      plan += std::string(plan.empty() ? "" : "; ") + reinterpret_cast<const char*>(sqlite3_column_text(explain, 3));
    }
    sqlite3_finalize(explain);
    plans.push_back(std::move(plan));
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db, kQueries[w], -1, &stmt, nullptr), db, kQueries[w]);
    std::uint64_t rows = 0;
    result.ops[w] = kSqliteRepeats[w] / seconds_of([&] {
                      for (int i = 0; i < kSqliteRepeats[w]; ++i) {
                        sqlite3_bind_int64(stmt, 1, -1 - i);
                        rows += bench::sqlite_drain(kProgram, db, stmt);
                      }
                    });
    result.rows[w] = rows / kSqliteRepeats[w];
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return result;
}
#endif

}  // namespace

int main() {
  const std::size_t n = env_size("ROZ_BENCH_N", 1'000'000);
  const std::string dir = bench::bench_directory("roz_bench_sql_join");
  std::printf("%s: %zu x %zu rows, files in %s\n", kProgram, n, std::max<std::size_t>(1, n / 10), dir.c_str());
  const Data data(n);
  std::vector<bench::EngineResult> results{run_ours(data, dir)};
  std::vector<std::string> plans;
#ifdef ROZ_BENCH_HAVE_SQLITE
  if (env_size("ROZ_BENCH_ONLY_OURS", 0) == 0) results.push_back(run_sqlite(data, dir, plans));
#endif
  bench::print_comparison("workload", "rows/op", kNames, results);
  if (!plans.empty()) {
    std::printf("\nSQLite has no hash join and runs nested loops; its plans here:\n");
    for (int w = 0; w < kWorkloads; ++w) std::printf("  %-20s %s\n", kNames[w], plans[w].c_str());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
