// Joins and correlated subqueries of the SQL engine beside SQLite on the
// same data in one run, every statement sent as SQL text through a client's
// connection (this engine's `Connection`, SQLite's prepared statements),
// from a hot page cache.
//
// The tables, at first without an index on k:
//   big   N rows (ROZ_BENCH_N, default 1,000,000): id INTEGER PRIMARY KEY,
//         k INTEGER (pseudo-random below M), v INTEGER
//   small M = N / 10 rows: id INTEGER PRIMARY KEY, k INTEGER (a permutation
//         of 0 .. M-1), w INTEGER
//   inner M rows: id INTEGER PRIMARY KEY, k INTEGER (pseudo-random below
//         2M, so about 40% of small's keys have a match), v INTEGER
// Workloads, each reported as operations per second and the rows they
// return (each repetition binds another bound, so no repetition is answered
// from a cached result of an earlier one):
//   equi-join          big JOIN small ON big.k = small.k, counted and summed
//   correlated EXISTS  small rows with an inner row of the same k
//   correlated scalar  per small row the largest inner v of its k
// and after CREATE INDEX inner_k ON inner_t (k) on both engines, the
// correlated subqueries again over every small row (EXISTS, NOT EXISTS,
// IN, the scalar max) and over 1% of them (EXISTS, the scalar max).
// SQLite's plan for each statement is printed with the results: it has no
// hash join, so it answers by nested loops, over an automatic index where
// its planner builds one; without the index its correlated subqueries scan
// the inner table once per outer row, which takes minutes at the default
// sizes, so those run once (ROZ_BENCH_SECONDS, default 2, bounds each
// engine's timed part of a workload after its first repetition). The
// engines take turns in blocks of about 0.1 s (at least one repetition);
// the ratio is the median of the paired blocks' ratios (bench_statements.h). Both engines use a page
// cache of ROZ_BENCH_CACHE_PAGES pages (default 65536) and commit the load
// with a sync per commit. Files go under ROZ_BENCH_DIR (default $TMPDIR or
// /tmp); ROZ_BENCH_ONLY_OURS=1 runs this engine alone, ROZ_BENCH_ONLY=text
// the workloads whose name holds the text.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_connection.h"
#include "bench_help.h"
#include "bench_report.h"
#include "bench_sqlite.h"
#include "bench_statements.h"
#include "sql/connection/connection.h"

namespace {

using namespace roz;
using bench::env_size;
using bench::StatementParam;
using bench::StatementWorkload;
using sql::Value;

constexpr const char* kProgram = "bench_sql_join";
constexpr const char* kIndex = "CREATE INDEX inner_k ON inner_t (k)";

struct Table {
  const char* name;
  std::vector<std::int64_t> k;
  std::vector<std::int64_t> v;
};

struct Data {
  std::vector<Table> tables;
  std::size_t m = 0;

  explicit Data(std::size_t n) : m(std::max<std::size_t>(1, n / 10)) {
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

const std::string kExists =
    "SELECT count(*) FROM small WHERE small.id > $1 AND EXISTS (SELECT 1 FROM inner_t WHERE inner_t.k = small.k)";
const std::string kScalar =
    "SELECT small.id, (SELECT max(inner_t.v) FROM inner_t WHERE inner_t.k = small.k) FROM small WHERE small.id > $1";

// A bound below every id, another in each repetition.
std::vector<StatementParam> below_every_id(int i) { return {std::int64_t{-1} - i}; }

// The workloads before the index on inner_t.k, and after it.
std::vector<StatementWorkload> unindexed_workloads() {
  return {
      {"equi-join N x N/10",
       "SELECT count(*), sum(small.w) FROM big JOIN small ON big.k = small.k WHERE big.id > $1", 3, below_every_id},
      {"correlated EXISTS", kExists, 3, below_every_id},
      {"correlated scalar", kScalar, 3, below_every_id},
  };
}

std::vector<StatementWorkload> indexed_workloads(const Data& d) {
  const auto one_percent = static_cast<std::int64_t>(std::max<std::size_t>(d.m / 100, 1));
  auto below_one_percent = [one_percent](int i) { return std::vector<StatementParam>{one_percent + i % 16}; };
  std::string exists_few = kExists;
  exists_few.replace(exists_few.find("small.id > $1"), 13, "small.id < $1");
  std::string scalar_few = kScalar;
  scalar_few.replace(scalar_few.find("small.id > $1"), 13, "small.id < $1");
  return {
      {"EXISTS, index on k", kExists, 200, below_every_id},
      {"NOT EXISTS, index on k",
       "SELECT count(*) FROM small WHERE small.id > $1 AND NOT EXISTS (SELECT 1 FROM inner_t WHERE inner_t.k = "
       "small.k)",
       200, below_every_id},
      {"IN, index on k",
       "SELECT count(*) FROM small WHERE small.id > $1 AND small.w IN (SELECT inner_t.v FROM inner_t WHERE "
       "inner_t.k = small.k)",
       200, below_every_id},
      {"scalar max, index on k", kScalar, 100, below_every_id},
      {"EXISTS, index, 1% outer", exists_few, 2000, below_one_percent},
      {"scalar max, index, 1% outer", scalar_few, 2000, below_one_percent},
  };
}

template <typename T, typename E>
T ok(std::expected<T, E> r) {
  if (!r) bench::fail(kProgram, r.error().message());
  return std::move(*r);
}

std::string create_sql(const Table& t) {
  return std::string("CREATE TABLE ") + t.name + " (id INTEGER PRIMARY KEY, k INTEGER, " +
         (std::string(t.name) == "small" ? "w" : "v") + " INTEGER)";
}

// The loaded tables, without the index, their pages in the cache.
sql::Connection load_ours(const Data& d, const std::string& dir) {
  auto database = bench::create_database(kProgram, dir, "sql_join.db", core::SyncMode::Normal);
  auto connection = ok(sql::Connection::open(database));
  ok(connection.execute(roz::bench::kBumpTable));
  ok(connection.execute(roz::bench::kBumpRow));
  for (const Table& t : d.tables) {
    ok(connection.execute(create_sql(t)));
    bench::insert_rows(kProgram, connection, std::string("INSERT INTO ") + t.name + " VALUES ($1, $2, $3)",
                       t.k.size(), [&](std::size_t i) {
                         return std::vector<Value>{Value::integer(static_cast<std::int64_t>(i)),
                                                   Value::integer(t.k[i]), Value::integer(t.v[i])};
                       });
    ok(connection.query(std::string("SELECT count(*) FROM ") + t.name + " WHERE k > -1 OR k IS NULL"));
  }
  return connection;
}

#ifdef ROZ_BENCH_HAVE_SQLITE
void check(int rc, sqlite3* db, const char* what) { bench::sqlite_check(kProgram, rc, db, what); }

sqlite3* load_sqlite(const Data& d, const std::string& dir) {
  sqlite3* db = bench::sqlite_open_fresh(kProgram, dir + "/sql_join.sqlite", "NORMAL");
  bench::sqlite_exec(kProgram, db, roz::bench::kBumpTable);
  bench::sqlite_exec(kProgram, db, roz::bench::kBumpRow);
  for (const Table& t : d.tables) {
    bench::sqlite_exec(kProgram, db, create_sql(t));
    sqlite3_stmt* insert = nullptr;
    const std::string sql = std::string("INSERT INTO ") + t.name + " VALUES (?, ?, ?)";
    check(sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr), db, "prepare");
    for (std::size_t start = 0; start < t.k.size(); start += 10'000) {
      bench::sqlite_exec(kProgram, db, "BEGIN");
      for (std::size_t i = start; i < std::min(t.k.size(), start + 10'000); ++i) {
        sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
        sqlite3_bind_int64(insert, 2, t.k[i]);
        sqlite3_bind_int64(insert, 3, t.v[i]);
        check(sqlite3_step(insert), db, "insert");
        sqlite3_reset(insert);
      }
      bench::sqlite_exec(kProgram, db, "COMMIT");
    }
    sqlite3_finalize(insert);
  }
  return db;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  roz::bench::answer_help(argc, argv, "Joins and correlated subqueries beside SQLite.", {},
                          {{"ROZ_BENCH_N", "rows (default 1000000)"}}, roz::bench::kStatementEnv);
  const std::size_t n = env_size("ROZ_BENCH_N", 1'000'000);
  const std::string dir = bench::bench_directory("roz_bench_sql_join");
  const Data data(n);
  std::printf("%s: %zu x %zu rows, files in %s\n", kProgram, n, data.m, dir.c_str());
  auto connection = load_ours(data, dir);
  bench::PeerDb db = nullptr;
#ifdef ROZ_BENCH_HAVE_SQLITE
  if (env_size("ROZ_BENCH_ONLY_OURS", 0) == 0) db = load_sqlite(data, dir);
#endif
  const auto unindexed = unindexed_workloads();
  const auto indexed = indexed_workloads(data);
  auto unindexed_results = bench::statement_results(db, "SQLite", unindexed.size());
  auto indexed_results = bench::statement_results(db, "SQLite", indexed.size());
  std::vector<std::vector<std::string>> unindexed_plans;
  std::vector<std::vector<std::string>> indexed_plans;
  bench::run_statements(kProgram, connection, db, unindexed, unindexed_results, unindexed_plans);
  ok(connection.execute(kIndex));
#ifdef ROZ_BENCH_HAVE_SQLITE
  if (db != nullptr) bench::sqlite_exec(kProgram, db, kIndex);
#endif
  bench::run_statements(kProgram, connection, db, indexed, indexed_results, indexed_plans);
  bench::close_peer(db);
  bench::print_statement_results("no index on inner_t.k", unindexed, unindexed_results, unindexed_plans);
  bench::print_statement_results("index inner_k on k", indexed, indexed_results, indexed_plans);
  std::filesystem::remove_all(dir);
  return 0;
}
