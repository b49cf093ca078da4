// Join shapes that once ran out of memory or fell to nested loops, beside
// SQLite on the same data and indexes in one run, every statement sent as
// SQL text through a client's connection (this engine's `Connection`,
// SQLite's prepared statements), from a hot page cache, on one core.
//
// The tables (ROZ_BENCH_N scales g, h and t; default 50,000):
//   t40, t200, t1000  40, 200 and 1,000 rows: id INTEGER PRIMARY KEY, v INTEGER
//   g  N rows: id INTEGER PRIMARY KEY, a INTEGER (pseudo-random below N), s TEXT
//   h  4N rows: id INTEGER PRIMARY KEY, a INTEGER (pseudo-random below 4N),
//      with the index h_a on a
//   t  4N rows: id INTEGER PRIMARY KEY, a INTEGER, b INTEGER (pseudo-random
//      below 4N), with the index t_b on b
//   o  4N rows: id INTEGER PRIMARY KEY, a INTEGER, s TEXT, with the index o_s
//      on s
//   k  N rows: id INTEGER PRIMARY KEY, a INTEGER (pseudo-random below N),
//      with the index k_a on a
// Workloads: cross joins of three to five copies cut by LIMIT 1; joins whose
// ON equates a key with an expression of the other side (INNER and LEFT),
// against the primary key for a few hundred or thousand left rows and
// against an indexed column for every row (beside a join on two columns);
// and an index range whose upper
// bound is a constant expression, beside the same range written folded;
// ordered index walks with LIMIT, ascending and descending, over o and k.
// The rows named "txn:" run again inside a write transaction on both
// engines (BEGIN, then updates, deletes and inserts that move rows in the
// order of o_s and k_a and change the keys the join reads), rolled back
// after them: ordered walks, a covering walk under a parameter bound and a
// keyed join reading the transaction's own changes.
// Before the timed runs, each cross join runs once at every table size with
// the growth of the resident high-water mark printed: it must stay flat.
// Ratios are the median of paired blocks' ratios (bench_statements.h);
// ROZ_BENCH_ONLY=text runs the workloads whose name holds the text,
// ROZ_BENCH_ONLY_OURS=1 this engine alone.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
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
using bench::status_kib;
using bench::StatementParam;
using bench::StatementWorkload;
using sql::Value;

constexpr const char* kProgram = "bench_sql_join_shapes";

// One table: its DDL, its indexes and its rows (integers, or text where a
// column's values are given as text).
struct Table {
  std::string name;
  std::string create;
  std::vector<std::string> indexes;
  std::size_t columns = 0;
  std::vector<std::vector<std::int64_t>> ints;  // per row
  std::vector<std::string> texts;                // the last column's, when it is TEXT
};

std::vector<Table> make_tables(std::size_t n) {
  std::mt19937_64 rng(29);
  std::vector<Table> out;
  for (std::size_t size : {40, 200, 1000}) {
    Table t{"t" + std::to_string(size), "", {}, 2, {}, {}};
    t.create = "CREATE TABLE " + t.name + " (id INTEGER PRIMARY KEY, v INTEGER)";
    for (std::size_t i = 0; i < size; ++i) t.ints.push_back({static_cast<std::int64_t>(i), static_cast<std::int64_t>(rng() % 100)});
    out.push_back(std::move(t));
  }
  Table g{"g", "CREATE TABLE g (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)", {}, 3, {}, {}};
  for (std::size_t i = 0; i < n; ++i) {
    g.ints.push_back({static_cast<std::int64_t>(i), static_cast<std::int64_t>(rng() % n)});
    g.texts.push_back("s" + std::to_string(rng() % 100000));
  }
  out.push_back(std::move(g));
  Table h{"h", "CREATE TABLE h (id INTEGER PRIMARY KEY, a INTEGER)", {"CREATE INDEX h_a ON h (a)"}, 2, {}, {}};
  for (std::size_t i = 0; i < 4 * n; ++i) h.ints.push_back({static_cast<std::int64_t>(i), static_cast<std::int64_t>(rng() % (4 * n))});
  out.push_back(std::move(h));
  Table t{"t", "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)", {"CREATE INDEX t_b ON t (b)"}, 3, {}, {}};
  for (std::size_t i = 0; i < 4 * n; ++i) {
    t.ints.push_back({static_cast<std::int64_t>(i), static_cast<std::int64_t>(rng() % 1000),
                      static_cast<std::int64_t>(rng() % (4 * n))});
  }
  out.push_back(std::move(t));
  Table o{"o", "CREATE TABLE o (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)", {"CREATE INDEX o_s ON o (s)"}, 3, {}, {}};
  for (std::size_t i = 0; i < 4 * n; ++i) {
    o.ints.push_back({static_cast<std::int64_t>(i), static_cast<std::int64_t>(rng() % (4 * n))});
    o.texts.push_back("s" + std::to_string(1'000'000 + rng() % 9'000'000));
  }
  out.push_back(std::move(o));
  Table k{"k", "CREATE TABLE k (id INTEGER PRIMARY KEY, a INTEGER)", {"CREATE INDEX k_a ON k (a)"}, 2, {}, {}};
  for (std::size_t i = 0; i < n; ++i) k.ints.push_back({static_cast<std::int64_t>(i), static_cast<std::int64_t>(rng() % n)});
  out.push_back(std::move(k));
  return out;
}

std::string insert_sql(const Table& t, bool sqlite) {
  std::string sql = "INSERT INTO " + t.name + " VALUES (";
  for (std::size_t c = 0; c < t.columns; ++c) sql += (c ? ", " : "") + (sqlite ? std::string("?") : "$" + std::to_string(c + 1));
  return sql + ")";
}

std::vector<StatementParam> below(std::int64_t base, int i) { return {base + i % 16}; }

// An upper bound that moves through k's values from run to run.
std::vector<StatementParam> bound(int i) { return {std::int64_t{50'000} - (i * 7919) % 40'000}; }

std::vector<StatementWorkload> workloads() {
  auto few = [](int i) { return below(600, i); };
  auto more = [](int i) { return below(2000, i); };
  auto every = [](int i) { return std::vector<StatementParam>{std::int64_t{-1} - i}; };
  return {
      {"cross t40 x4 LIMIT 1", "SELECT * FROM t40 a, t40 b, t40 c, t40 d LIMIT 1", 200, nullptr},
      {"cross t40 x5 LIMIT 1", "SELECT * FROM t40 a, t40 b, t40 c, t40 d, t40 e LIMIT 1", 200, nullptr},
      {"cross t200 x3 LIMIT 1", "SELECT * FROM t200 a, t200 b, t200 c LIMIT 1", 200, nullptr},
      {"cross t1000 x4 LIMIT 1", "SELECT * FROM t1000 a, t1000 b, t1000 c, t1000 d LIMIT 1", 200, nullptr},
      {"ON y.id = x.a * 3, 600 left",
       "SELECT count(y.s) FROM g x JOIN g y ON y.id = x.a * 3 WHERE x.id < $1", 200, few},
      {"LEFT ON y.id = x.a * 3, 600 left",
       "SELECT count(y.s) FROM g x LEFT JOIN g y ON y.id = x.a * 3 WHERE x.id < $1", 200, few},
      {"ON y.id = x.id + 1, 2000 left",
       "SELECT count(*) FROM g x JOIN g y ON y.id = x.id + 1 WHERE x.id < $1", 200, more},
      {"LEFT ON y.id = x.id + 1, 2000 left",
       "SELECT count(*) FROM g x LEFT JOIN g y ON y.id = x.id + 1 WHERE x.id < $1", 200, more},
      {"ON y.id = x.a (columns), 2000 left",
       "SELECT count(*) FROM g x JOIN g y ON y.id = x.a WHERE x.id < $1", 200, more},
      {"ON y.a = x.a + 1, all of h", "SELECT count(*) FROM h x JOIN h y ON y.a = x.a + 1 WHERE x.id > $1", 5, every},
      {"LEFT ON y.a = x.a + 1, all of h",
       "SELECT count(*) FROM h x LEFT JOIN h y ON y.a = x.a + 1 WHERE x.id > $1", 5, every},
      {"range b < 1000 + 5000", "SELECT count(*), sum(a) FROM t WHERE b >= 1000 AND b < 1000 + 5000", 200, nullptr},
      {"range b < 6000 (written folded)", "SELECT count(*), sum(a) FROM t WHERE b >= 1000 AND b < 6000", 200, nullptr},
      {"o ORDER BY s DESC LIMIT 25", "SELECT * FROM o ORDER BY s DESC LIMIT 25", 2000, nullptr},
      {"o ORDER BY s LIMIT 25", "SELECT * FROM o ORDER BY s LIMIT 25", 2000, nullptr},
      {"k a < $1 ORDER BY a DESC LIMIT 30", "SELECT a FROM k WHERE a < $1 ORDER BY a DESC LIMIT 30", 2000, bound},
  };
}

// The statements of the write transaction, before its workloads.
constexpr const char* kWrites[] = {
    "BEGIN",
    "UPDATE o SET s = 'z' || s WHERE id % 997 = 0",
    "UPDATE o SET s = 'a' || s WHERE id % 991 = 0",
    "DELETE FROM o WHERE id % 983 = 0",
    "INSERT INTO o VALUES (-1, 1, 'zzz'), (-2, 2, 'zzy'), (-3, 3, 'a')",
    "UPDATE k SET a = a + 1000 WHERE id % 101 = 0",
    "DELETE FROM k WHERE id % 103 = 0",
    "INSERT INTO k VALUES (-1, 49999), (-2, 12345)",
    "UPDATE g SET a = (a * 7) % 1000 WHERE id % 97 = 0",
    "DELETE FROM g WHERE id % 89 = 0",
};

// The workloads run again inside the write transaction, named as there.
std::vector<StatementWorkload> write_workloads() {
  static constexpr std::string_view kNames[] = {"o ORDER BY s DESC LIMIT 25", "o ORDER BY s LIMIT 25",
                                                "k a < $1 ORDER BY a DESC LIMIT 30",
                                                "ON y.id = x.a (columns), 2000 left", "ON y.id = x.a * 3, 600 left"};
  std::vector<StatementWorkload> out;
  for (StatementWorkload& w : workloads()) {
    if (std::find(std::begin(kNames), std::end(kNames), w.name) == std::end(kNames)) continue;
    w.name = "txn: " + w.name;
    out.push_back(std::move(w));
  }
  return out;
}

template <typename T, typename E>
T ok(std::expected<T, E> r) {
  if (!r) bench::fail(kProgram, r.error().message());
  return std::move(*r);
}

sql::Connection load_ours(const std::vector<Table>& tables, const std::string& dir) {
  auto database = bench::create_database(kProgram, dir, "sql_join_shapes.db", core::SyncMode::Normal);
  auto connection = ok(sql::Connection::open(database));
  ok(connection.execute(roz::bench::kBumpTable));
  ok(connection.execute(roz::bench::kBumpRow));
  for (const Table& t : tables) {
    ok(connection.execute(t.create));
    bench::insert_rows(kProgram, connection, insert_sql(t, false), t.ints.size(), [&](std::size_t i) {
      std::vector<Value> row;
      for (std::int64_t v : t.ints[i]) row.push_back(Value::integer(v));
      if (!t.texts.empty()) row.push_back(Value::text(t.texts[i]));
      return row;
    });
    for (const std::string& index : t.indexes) ok(connection.execute(index));
    ok(connection.query("SELECT count(*) FROM " + t.name + " WHERE id > -1"));
  }
  return connection;
}

#ifdef ROZ_BENCH_HAVE_SQLITE
sqlite3* load_sqlite(const std::vector<Table>& tables, const std::string& dir) {
  sqlite3* db = bench::sqlite_open_fresh(kProgram, dir + "/sql_join_shapes.sqlite", "NORMAL");
  bench::sqlite_exec(kProgram, db, roz::bench::kBumpTable);
  bench::sqlite_exec(kProgram, db, roz::bench::kBumpRow);
  for (const Table& t : tables) {
    bench::sqlite_exec(kProgram, db, t.create);
    sqlite3_stmt* insert = nullptr;
    const std::string sql = insert_sql(t, true);
    bench::sqlite_check(kProgram, sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr), db, "prepare");
    bench::sqlite_exec(kProgram, db, "BEGIN");
    for (std::size_t i = 0; i < t.ints.size(); ++i) {
      int at = 1;
      for (std::int64_t v : t.ints[i]) sqlite3_bind_int64(insert, at++, v);
      if (!t.texts.empty()) sqlite3_bind_text(insert, at, t.texts[i].c_str(), -1, SQLITE_TRANSIENT);
      bench::sqlite_check(kProgram, sqlite3_step(insert), db, "insert");
      sqlite3_reset(insert);
    }
    bench::sqlite_exec(kProgram, db, "COMMIT");
    sqlite3_finalize(insert);
    for (const std::string& index : t.indexes) bench::sqlite_exec(kProgram, db, index);
  }
  bench::sqlite_exec(kProgram, db, "ANALYZE");
  return db;
}
#endif

// Each LIMIT 1 cross join once per table size, with the growth of the
// resident high-water mark over the run.
void print_cross_join_memory(sql::Connection& connection) {
  std::printf("\nLIMIT 1 cross joins, one run each: peak resident growth\n");
  std::printf("%-56s %14s\n", "statement", "peak RSS +MiB");
  for (const char* table : {"t40", "t200", "t1000"}) {
    for (int copies : {3, 4, 5}) {
      std::string sql = "SELECT * FROM ";
      for (int c = 0; c < copies; ++c) sql += std::string(c ? ", " : "") + table + " " + static_cast<char>('a' + c);
      sql += " LIMIT 1";
      std::ofstream("/proc/self/clear_refs") << "5";
      const long before = status_kib("VmRSS");
      ok(connection.query(sql));
      std::printf("%-56s %14.1f\n", sql.c_str(), static_cast<double>(status_kib("VmHWM") - before) / 1024.0);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  roz::bench::answer_help(argc, argv, "Join shapes that once ran out of memory or fell to nested loops, beside SQLite.",
                          {}, {{"ROZ_BENCH_N", "rows of the scaled tables (default 50000)"}},
                          roz::bench::kStatementEnv);
  const std::size_t n = env_size("ROZ_BENCH_N", 50'000);
  const std::string dir = bench::bench_directory("roz_bench_sql_join_shapes");
  const std::vector<Table> tables = make_tables(n);
  std::printf("%s: g %zu rows, h and t %zu rows, files in %s\n", kProgram, n, 4 * n, dir.c_str());
  auto connection = load_ours(tables, dir);
  bench::PeerDb db = nullptr;
#ifdef ROZ_BENCH_HAVE_SQLITE
  if (env_size("ROZ_BENCH_ONLY_OURS", 0) == 0) db = load_sqlite(tables, dir);
#endif
  print_cross_join_memory(connection);
  const auto all = workloads();
  auto results = bench::statement_results(db, "SQLite", all.size());
  std::vector<std::vector<std::string>> plans;
  bench::run_statements(kProgram, connection, db, all, results, plans);
  const auto in_txn = write_workloads();
  auto txn_results = bench::statement_results(db, "SQLite", in_txn.size());
  std::vector<std::vector<std::string>> txn_plans;
  for (const char* sql : kWrites) {
    ok(connection.execute(sql));
#ifdef ROZ_BENCH_HAVE_SQLITE
    if (db != nullptr) bench::sqlite_exec(kProgram, db, sql);
#endif
  }
  bench::run_statements(kProgram, connection, db, in_txn, txn_results, txn_plans);
  ok(connection.execute("ROLLBACK"));
#ifdef ROZ_BENCH_HAVE_SQLITE
  if (db != nullptr) bench::sqlite_exec(kProgram, db, "ROLLBACK");
#endif
  bench::close_peer(db);
  bench::print_statement_results("join shapes", all, results, plans);
  bench::print_statement_results("inside a write transaction", in_txn, txn_results, txn_plans);
  std::filesystem::remove_all(dir);
  return 0;
}
