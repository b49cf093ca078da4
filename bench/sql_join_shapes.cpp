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
// and, of fixed sizes, tables whose joins fan out far past what a LIMIT
// keeps before the first row survives:
//   s  20 rows (i, 1000 + i, 3), the last (19, 3, 3); m 500 rows (i, i);
//   b  2,000 rows (i, i % 30, i % 50)
//   t1 300 rows (i, i % 7); t2 2,000 rows id, a = i % 40 + 1, b = i % 50,
//      r = a, s TEXT, with the indexes t2_ab on (a, b) and t2_s on s;
//   t3 20 rows (i, 1 + i % 40, 1000 + i), the last (19, 1, 0)
// Workloads: cross joins of three to five copies cut by LIMIT 1; the
// fan-out joins cut by LIMIT beside the same joins whole; joins whose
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
// the growth of the resident high-water mark printed: it must stay flat;
// then random joins over the fixed tables (ROZ_BENCH_SEED, printed; 30 of
// them, ROZ_BENCH_JOIN_QUERIES) run cut by LIMIT and whole, each compared
// with the whole join's rows, with the time the cut took against the
// whole join's: it must not be more by more than a small constant.
// Ratios are the median of paired blocks' ratios (bench_statements.h);
// ROZ_BENCH_ONLY=text runs the workloads whose name holds the text,
// ROZ_BENCH_ONLY_OURS=1 this engine alone.
#include <algorithm>
#include <chrono>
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

// The fixed tables of the fan-out joins (see the head of the file).
std::vector<Table> fan_out_tables() {
  std::vector<Table> out;
  Table s{"s", "CREATE TABLE s (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)", {}, 3, {}, {}};
  for (std::int64_t i = 0; i < 20; ++i) s.ints.push_back({i, i < 19 ? 1000 + i : 3, 3});
  out.push_back(std::move(s));
  Table m{"m", "CREATE TABLE m (id INTEGER PRIMARY KEY, a INTEGER)", {}, 2, {}, {}};
  for (std::int64_t i = 0; i < 500; ++i) m.ints.push_back({i, i});
  out.push_back(std::move(m));
  Table b{"b", "CREATE TABLE b (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)", {}, 3, {}, {}};
  for (std::int64_t i = 0; i < 2000; ++i) b.ints.push_back({i, i % 30, i % 50});
  out.push_back(std::move(b));
  Table t1{"t1", "CREATE TABLE t1 (id INTEGER PRIMARY KEY, a INTEGER)", {}, 2, {}, {}};
  for (std::int64_t i = 0; i < 300; ++i) t1.ints.push_back({i, i % 7});
  out.push_back(std::move(t1));
  Table t2{"t2", "CREATE TABLE t2 (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, r INTEGER, s TEXT)",
           {"CREATE INDEX t2_ab ON t2 (a, b)", "CREATE INDEX t2_s ON t2 (s)"}, 5, {}, {}};
  for (std::int64_t i = 0; i < 2000; ++i) {
    t2.ints.push_back({i, i % 40 + 1, i % 50, i % 40 + 1});
    t2.texts.push_back("s" + std::to_string(i % 10));
  }
  out.push_back(std::move(t2));
  Table t3{"t3", "CREATE TABLE t3 (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)", {}, 3, {}, {}};
  for (std::int64_t i = 0; i < 19; ++i) t3.ints.push_back({i, 1 + i % 40, 1000 + i});
  t3.ints.push_back({19, 1, 0});
  out.push_back(std::move(t3));
  return out;
}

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
  for (Table& t : fan_out_tables()) out.push_back(std::move(t));
  return out;
}

std::string insert_sql(const Table& t, bool sqlite) {
  std::string sql = "INSERT INTO " + t.name + " VALUES (";
  for (std::size_t c = 0; c < t.columns; ++c) sql += (c ? ", " : "") + (sqlite ? std::string("?") : "$" + std::to_string(c + 1));
  return sql + ")";
}

// The fan-out joins, without their LIMIT.
constexpr const char* kFanOutS =
    "SELECT x.id, y.id, z.id, w.id FROM s x CROSS JOIN m y CROSS JOIN s z JOIN b w ON w.b = x.b AND w.a = x.a";
constexpr const char* kFanOutT1 =
    "SELECT * FROM t1 a0, t2 a1 JOIN t2 a2 ON a2.id = a1.a * -3 JOIN t2 a3 ON a3.a = a2.r";
constexpr const char* kFanOutT3 =
    "SELECT a0.id, a3.id, a5.id FROM t3 a0 CROSS JOIN t2 a3 JOIN t2 a5 ON a5.b = a0.b AND a5.a = a0.a";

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
      {"fan-out s x m x s JOIN b on two keys LIMIT 1", std::string(kFanOutS) + " LIMIT 1", 20, nullptr},
      {"fan-out s x m x s JOIN b on two keys, whole", kFanOutS, 20, nullptr},
      {"fan-out t1, t2 JOIN t2 ON id = a * -3 JOIN t2 LIMIT 100", std::string(kFanOutT1) + " LIMIT 100", 20, nullptr},
      {"fan-out t1, t2 JOIN t2 ON id = a * -3 JOIN t2, whole", kFanOutT1, 20, nullptr},
      {"fan-out t3 x t2 JOIN t2 ON index (a, b) LIMIT 1", std::string(kFanOutT3) + " LIMIT 1", 20, nullptr},
      {"fan-out t3 x t2 JOIN t2 ON index (a, b), whole", kFanOutT3, 20, nullptr},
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

// A random join over the fixed tables, without its LIMIT, whose whole
// result stays below 600,000 rows by the tables' sizes and the most rows a
// key value holds.
struct RandomJoin {
  std::string whole;
  std::int64_t limit = 0;
  std::int64_t offset = 0;
};

RandomJoin random_join(std::mt19937_64& rng) {
  struct Source {
    const char* table;
    double rows;
    std::vector<std::pair<const char*, double>> columns;  // integer columns, with the most rows a value holds
  };
  const std::vector<Source> sources = {
      {"s", 20, {{"id", 1}, {"a", 1}, {"b", 20}}},
      {"m", 500, {{"id", 1}, {"a", 1}}},
      {"b", 2000, {{"id", 1}, {"a", 67}, {"b", 40}}},
      {"t1", 300, {{"id", 1}, {"a", 43}}},
      {"t2", 2000, {{"id", 1}, {"a", 50}, {"b", 40}, {"r", 50}}},
      {"t3", 20, {{"id", 1}, {"a", 1}, {"b", 1}}},
  };
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const char* exprs[] = {"", "", " * -3", " + 1", " % 7"};
  for (;;) {
    const std::size_t count = 2 + pick(3);
    std::vector<std::size_t> chosen;
    double estimate = 1;
    std::string sql;
    std::string from;
    bool fits = true;
    for (std::size_t j = 0; j < count && fits; ++j) {
      const std::size_t t = pick(sources.size());
      const Source& src = sources[t];
      const std::string alias = "q" + std::to_string(j);
      if (j == 0) {
        from = std::string(src.table) + " " + alias;
        estimate = src.rows;
        chosen.push_back(t);
        continue;
      }
      const int kind = static_cast<int>(pick(10));
      if (kind < 3) {
        from += " CROSS JOIN " + std::string(src.table) + " " + alias;
        estimate *= src.rows;
      } else {
        const auto& [column, most] = src.columns[pick(src.columns.size())];
        const std::size_t other = pick(j);
        const Source& left = sources[chosen[other]];
        const char* left_column = left.columns[pick(left.columns.size())].first;
        from += std::string(kind < 8 ? " JOIN " : " LEFT JOIN ") + src.table + " " + alias + " ON " + alias + "." +
                column + " = q" + std::to_string(other) + "." + left_column + exprs[pick(std::size(exprs))];
        if (pick(3) == 0) {
          const auto& second = src.columns[pick(src.columns.size())];
          from += std::string(pick(2) == 0 ? " AND " : " AND NOT ") + alias + "." + second.first + " = q" +
                  std::to_string(pick(j)) + ".id";
        }
        estimate *= most;
      }
      chosen.push_back(t);
      fits = estimate <= 600'000;
    }
    if (!fits) continue;
    sql = "SELECT * FROM " + from;
    // A filter of the first table alone, or a condition over two tables
    // that no row meets, so that the cut join goes through all the whole
    // join's rows.
    const std::size_t where = pick(4);
    if (where == 0) sql += " WHERE q0.id % 3 = " + std::to_string(pick(3));
    if (where == 1) sql += " WHERE q0.id + q" + std::to_string(count - 1) + ".id < 0";
    RandomJoin out;
    out.whole = std::move(sql);
    const std::int64_t limits[] = {1, 10, 100, 1000};
    out.limit = limits[pick(std::size(limits))];
    out.offset = pick(3) == 0 ? static_cast<std::int64_t>(pick(500)) : 0;
    return out;
  }
}

// The rows of one run of `sql`, formatted, and the seconds it took; the
// snapshot is new for each run, so no run is answered from a cached result.
std::pair<std::vector<std::string>, double> timed_rows(sql::Connection& connection, const std::string& sql) {
  ok(connection.execute(bench::kBump));
  const auto start = std::chrono::steady_clock::now();
  auto result = ok(connection.query(sql));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<std::string> rows;
  for (const auto& row : result.rows) {
    std::string line;
    for (const Value& v : row) line += (v.is_null() ? std::string("NULL") : sql::format_value(v)) + "|";
    rows.push_back(std::move(line));
  }
  return {std::move(rows), seconds};
}

// Random joins cut by LIMIT against the same joins whole: the rows must be
// the whole join's, sliced, and the time no more than the whole join's
// plus a little.
void print_limit_differential(sql::Connection& connection) {
  const std::uint64_t seed = env_size("ROZ_BENCH_SEED", 105);
  const std::size_t queries = env_size("ROZ_BENCH_JOIN_QUERIES", 30);
  std::mt19937_64 rng(seed);
  std::printf("\nrandom joins cut by LIMIT against the whole join (ROZ_BENCH_SEED=%llu), best of 3 runs each\n",
              static_cast<unsigned long long>(seed));
  std::printf("%10s %10s %8s  %s\n", "whole ms", "LIMIT ms", "ratio", "statement");
  std::vector<double> ratios;
  for (std::size_t q = 0; q < queries; ++q) {
    const RandomJoin join = random_join(rng);
    const std::string cut =
        join.whole + " LIMIT " + std::to_string(join.limit) + " OFFSET " + std::to_string(join.offset);
    double whole_best = 1e30;
    double cut_best = 1e30;
    std::vector<std::string> whole_rows;
    std::vector<std::string> cut_rows;
    for (int run = 0; run < 3; ++run) {
      auto [w, ws] = timed_rows(connection, join.whole);
      auto [c, cs] = timed_rows(connection, cut);
      whole_best = std::min(whole_best, ws);
      cut_best = std::min(cut_best, cs);
      whole_rows = std::move(w);
      cut_rows = std::move(c);
    }
    const std::size_t from = std::min(whole_rows.size(), static_cast<std::size_t>(join.offset));
    const std::size_t to = std::min(whole_rows.size(), from + static_cast<std::size_t>(join.limit));
    if (!std::equal(cut_rows.begin(), cut_rows.end(), whole_rows.begin() + static_cast<std::ptrdiff_t>(from),
                    whole_rows.begin() + static_cast<std::ptrdiff_t>(to)) ||
        cut_rows.size() != to - from) {
      bench::fail(kProgram, "the rows of " + cut + " are not the whole join's");
    }
    ratios.push_back(cut_best / whole_best);
    std::printf("%10.3f %10.3f %8.2f  %s\n", whole_best * 1e3, cut_best * 1e3, ratios.back(), cut.c_str());
  }
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) {
    std::printf("LIMIT / whole time: median %.2f, max %.2f over %zu statements\n", ratios[ratios.size() / 2],
                ratios.back(), ratios.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  roz::bench::answer_help(argc, argv, "Join shapes that once ran out of memory or fell to nested loops, beside SQLite.",
                          {}, {{"ROZ_BENCH_N", "rows of the scaled tables (default 50000)"},
                               {"ROZ_BENCH_SEED", "seed of the random LIMIT joins (default 105)"},
                               {"ROZ_BENCH_JOIN_QUERIES", "how many random LIMIT joins run (default 30; 0: none)"}},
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
  if (env_size("ROZ_BENCH_JOIN_QUERIES", 30) > 0) print_limit_differential(connection);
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
