// Reads whose speed depends on the plan, beside SQLite on the same data and
// indexes in one run, every statement sent as SQL text with parameters
// through a client's connection (this engine's `Connection`, SQLite's
// prepared statements), from a hot page cache.
//
// The tables:
//   t  N rows (ROZ_BENCH_N, default 1,000,000): id INTEGER PRIMARY KEY,
//      a INTEGER (pseudo-random below 1000, indexed by t_a), b INTEGER
//      (pseudo-random below N, indexed by t_b), g INTEGER (id mod 100,000),
//      s TEXT (12 characters)
//   j  3,000 rows: id INTEGER PRIMARY KEY, x INTEGER (pseudo-random)
// Workloads, each reported as operations per second and the rows they
// return. Every repetition binds other values, so no repetition can be
// answered from a cache of an earlier one's result; the table's row count
// is never read from the catalog.
//   ORDER BY b LIMIT 10         the first rows in index order, with a WHERE
//   ORDER BY b DESC LIMIT 10    the same from the index's end
//   range COUNT, SUM (~1000)    aggregates over a range of the index on b
//   join filter (200 x 200)     a non-equi self-join whose WHERE keeps 200
//                               rows of each side
//   ORDER BY s LIMIT 10 WHERE   a bounded sort on an unindexed text key
//   ORDER BY a+b, id LIMIT 10   a bounded sort on an expression
//   GROUP BY g (100k groups)    COUNT(*) and SUM(b) per group
//   LIKE '%nnn%' count          a substring match over every row
//   ORDER BY b, all rows        every row in the order of the index on b,
//                               whose entries hold the columns read
//   ORDER BY b, b < $1 (1%)     the rows of a range of that index, in order
//   filtered scan (1%)          every row tested, 1% of them returned
//   index scan a = $1           ~N/1000 rows found through the index on a
//   ORDER BY s, all rows        a whole sort on an unindexed text key
//   ORDER BY a, s DESC          a whole sort on two keys, every row
//   GROUP BY g + 0              100k groups of an expression (no stream path)
// Run it pinned to one core (taskset -c N) to compare one thread with
// SQLite's one: this engine's scans may otherwise spread over its worker
// pool. The plans of both engines are printed after the table. Both use a
// page cache of ROZ_BENCH_CACHE_PAGES pages (default 65536). Files go under
// ROZ_BENCH_DIR (default $TMPDIR or /tmp). Both engines' repetitions of a
// workload are timed in alternating blocks of about 0.1 s, each engine
// running as many blocks as the other and repetition i binding the same
// values on both; the ratio is the median of the paired blocks' ratios, the
// rates each engine's over all its blocks (bench_interleave.h).
// ROZ_BENCH_ONLY_OURS=1 runs this engine alone, ROZ_BENCH_SECONDS (default
// 2) bounds each engine's timed part of one workload, ROZ_BENCH_ONLY=text runs only the workloads whose name holds
// the text (the others show 0).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_connection.h"
#include "bench_help.h"
#include "bench_interleave.h"
#include "bench_report.h"
#include "bench_sqlite.h"
#include "sql/connection/connection.h"
#include "sql/types/display.h"

namespace {

using namespace roz;
using bench::env_size;
using sql::Value;

constexpr const char* kProgram = "bench_sql_plans";

// One parameter of one repetition: an integer, or a text when `text` is set.
struct Param {
  std::int64_t integer = 0;
  std::string text;
  bool is_text = false;
};

struct Workload {
  const char* name;
  const char* sql;
  int repeats;
  // The parameters of repetition i.
  std::vector<Param> (*params)(std::size_t n, int i);
};

std::vector<Param> negative_bound(std::size_t, int i) { return {Param{-1 - i}}; }
std::vector<Param> b_range(std::size_t n, int i) {
  const auto start = static_cast<std::int64_t>((static_cast<std::uint64_t>(i) * 7919 * 1000) % std::max<std::size_t>(n, 1));
  return {Param{start}, Param{start + static_cast<std::int64_t>(std::max<std::size_t>(n / 1000, 1))}};
}
std::vector<Param> join_bound(std::size_t, int i) { return {Param{200 + i}}; }
std::vector<Param> one_percent(std::size_t n, int i) { return {Param{static_cast<std::int64_t>(n / 100) + i}}; }
std::vector<Param> g_bound(std::size_t, int i) { return {Param{1000 + i}}; }
std::vector<Param> a_value(std::size_t, int i) { return {Param{(i * 37) % 1000}}; }
std::vector<Param> like_pattern(std::size_t, int i) {
  return {Param{0, "%" + std::to_string(123 + i) + "%", true}};
}

const Workload kWorkloads[] = {
    {"ORDER BY b LIMIT 10", "SELECT * FROM t WHERE id > $1 ORDER BY b LIMIT 10", 2000, negative_bound},
    {"ORDER BY b DESC LIMIT 10", "SELECT * FROM t WHERE id > $1 ORDER BY b DESC LIMIT 10", 2000, negative_bound},
    {"range COUNT, SUM (~1000)", "SELECT count(*), sum(a) FROM t WHERE b >= $1 AND b < $2", 2000, b_range},
    {"join filter (200 x 200)",
     "SELECT count(*) FROM j a JOIN j b ON a.x < b.x WHERE a.id < $1 AND b.id < 200", 1000, join_bound},
    {"ORDER BY s LIMIT 10 WHERE", "SELECT * FROM t WHERE a <> $1 ORDER BY s LIMIT 10", 20, negative_bound},
    {"ORDER BY a+b, id LIMIT 10", "SELECT * FROM t WHERE id > $1 ORDER BY a + b, id LIMIT 10", 20, negative_bound},
    {"GROUP BY g (100k groups)", "SELECT g, count(*), sum(b) FROM t WHERE id > $1 GROUP BY g", 10, negative_bound},
    {"LIKE '%nnn%' count", "SELECT count(*) FROM t WHERE s LIKE $1", 20, like_pattern},
    {"ORDER BY b, all rows", "SELECT id, b FROM t WHERE id > $1 ORDER BY b", 5, negative_bound},
    {"ORDER BY b, b < $1 (1%)", "SELECT * FROM t WHERE b < $1 ORDER BY b", 200, one_percent},
    {"filtered scan (1%)", "SELECT * FROM t WHERE g < $1", 50, g_bound},
    {"index scan a = $1", "SELECT * FROM t WHERE a = $1", 2000, a_value},
    {"ORDER BY s, all rows", "SELECT id, s FROM t WHERE id > $1 ORDER BY s", 5, negative_bound},
    {"ORDER BY a, s DESC, all rows", "SELECT id, a, s FROM t WHERE id > $1 ORDER BY a, s DESC", 5, negative_bound},
    {"GROUP BY g + 0 (100k, hash)", "SELECT g + 0, count(*), sum(b) FROM t WHERE id > $1 GROUP BY g + 0", 10,
     negative_bound},
};
constexpr std::size_t kCount = std::size(kWorkloads);

struct Data {
  std::size_t n;
  std::vector<std::int64_t> a, b;
  std::vector<std::string> s;
  std::vector<std::int64_t> x;

  explicit Data(std::size_t rows) : n(rows) {
    std::mt19937_64 rng(23);
    for (std::size_t i = 0; i < n; ++i) {
      a.push_back(static_cast<std::int64_t>(rng() % 1000));
      b.push_back(static_cast<std::int64_t>(rng() % std::max<std::size_t>(n, 1)));
      s.push_back("text-" + std::to_string(1'000'000 + rng() % 9'000'000));
    }
    for (int i = 0; i < 3000; ++i) x.push_back(static_cast<std::int64_t>(rng() % 1'000'000));
  }
};

const char* const kSchema[] = {
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, g INTEGER, s TEXT)",
    "CREATE INDEX t_b ON t (b)",
    "CREATE INDEX t_a ON t (a)",
    "CREATE TABLE j (id INTEGER PRIMARY KEY, x INTEGER)",
};

template <typename T, typename E>
T ok(std::expected<T, E> r) {
  if (!r) bench::fail(kProgram, r.error().message());
  return std::move(*r);
}

// Whether ROZ_BENCH_ONLY lets workload `w` run.
bool selected(std::size_t w) {
  const char* only = std::getenv("ROZ_BENCH_ONLY");
  return only == nullptr || std::string_view(kWorkloads[w].name).find(only) != std::string_view::npos;
}

std::vector<Value> values_of(const std::vector<Param>& params) {
  std::vector<Value> values;
  for (const Param& p : params) values.push_back(p.is_text ? Value::text(p.text) : Value::integer(p.integer));
  return values;
}

// The loaded tables, their pages in the cache.
sql::Connection load_ours(const Data& d, const std::string& dir) {
  auto database = bench::create_database(kProgram, dir, "sql_plans.db", core::SyncMode::Normal);
  auto connection = ok(sql::Connection::open(database));
  for (const char* sql : kSchema) ok(connection.execute(sql));
  for (std::size_t start = 0; start < d.n; start += 10'000) {
    ok(connection.execute("BEGIN"));
    for (std::size_t i = start; i < std::min(d.n, start + 10'000); ++i) {
      const Value row[] = {Value::integer(static_cast<std::int64_t>(i)), Value::integer(d.a[i]),
                           Value::integer(d.b[i]), Value::integer(static_cast<std::int64_t>(i % 100'000)),
                           Value::text(d.s[i])};
      ok(connection.execute_params("INSERT INTO t VALUES ($1, $2, $3, $4, $5)", row));
    }
    ok(connection.execute("COMMIT"));
  }
  ok(connection.execute("BEGIN"));
  for (std::size_t i = 0; i < d.x.size(); ++i) {
    const Value row[] = {Value::integer(static_cast<std::int64_t>(i)), Value::integer(d.x[i])};
    ok(connection.execute_params("INSERT INTO j VALUES ($1, $2)", row));
  }
  ok(connection.execute("COMMIT"));
  ok(connection.query("SELECT count(*) FROM t WHERE s > ''"));  // the hot cache
  return connection;
}

// This engine's side of workload `w`; `plan` gets its EXPLAIN lines joined.
bench::TimedSide side_ours(const Data& d, sql::Connection& connection, std::size_t w, std::string& plan) {
  const std::vector<Value> first = values_of(kWorkloads[w].params(d.n, 0));
  const auto explained = ok(connection.query(std::string("EXPLAIN ") + kWorkloads[w].sql, first));
  for (const auto& row : explained.rows) {
    plan += std::string(plan.empty() ? "" : "; ") + (row.empty() ? std::string() : sql::format_value(row.front()));
  }
  return {[&d, &connection, w](int i) -> std::uint64_t {
            const std::vector<Value> bound = values_of(kWorkloads[w].params(d.n, i));
            return ok(connection.query(kWorkloads[w].sql, bound)).rows.size();
          },
          {}};
}

#ifdef ROZ_BENCH_HAVE_SQLITE
void check(int rc, sqlite3* db, const char* what) { bench::sqlite_check(kProgram, rc, db, what); }

void bind_all(sqlite3_stmt* stmt, const std::vector<Param>& params) {
  for (std::size_t p = 0; p < params.size(); ++p) {
    const int at = static_cast<int>(p) + 1;
    if (params[p].is_text) {
      sqlite3_bind_text(stmt, at, params[p].text.c_str(), static_cast<int>(params[p].text.size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_int64(stmt, at, params[p].integer);
    }
  }
}

sqlite3* load_sqlite(const Data& d, const std::string& dir) {
  sqlite3* db = bench::sqlite_open_fresh(kProgram, dir + "/sql_plans.sqlite", "NORMAL");
  for (const char* sql : kSchema) check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?, ?)", -1, &insert, nullptr), db, "prepare");
  for (std::size_t start = 0; start < d.n; start += 10'000) {
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    for (std::size_t i = start; i < std::min(d.n, start + 10'000); ++i) {
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
      sqlite3_bind_int64(insert, 2, d.a[i]);
      sqlite3_bind_int64(insert, 3, d.b[i]);
      sqlite3_bind_int64(insert, 4, static_cast<sqlite3_int64>(i % 100'000));
      sqlite3_bind_text(insert, 5, d.s[i].c_str(), static_cast<int>(d.s[i].size()), SQLITE_STATIC);
      check(sqlite3_step(insert), db, "insert");
      sqlite3_reset(insert);
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  }
  sqlite3_finalize(insert);
  check(sqlite3_prepare_v2(db, "INSERT INTO j VALUES (?, ?)", -1, &insert, nullptr), db, "prepare");
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  for (std::size_t i = 0; i < d.x.size(); ++i) {
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
    sqlite3_bind_int64(insert, 2, d.x[i]);
    check(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
  }
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_finalize(insert);
  sqlite3_stmt* warm = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT count(*) FROM t WHERE s > ''", -1, &warm, nullptr), db, "prepare");
  bench::sqlite_drain(kProgram, db, warm);
  sqlite3_finalize(warm);
  return db;
}

// SQLite's side of workload `w`, its statement finalized with the side;
// `plan` gets its EXPLAIN QUERY PLAN details.
bench::TimedSide side_sqlite(const Data& d, sqlite3* db, std::size_t w, std::string& plan) {
  sqlite3_stmt* explain = nullptr;
  const std::string sql = std::string("EXPLAIN QUERY PLAN ") + kWorkloads[w].sql;
  check(sqlite3_prepare_v2(db, sql.c_str(), -1, &explain, nullptr), db, "explain");
  while (sqlite3_step(explain) == SQLITE_ROW) {
    plan += std::string(plan.empty() ? "" : "; ") + reinterpret_cast<const char*>(sqlite3_column_text(explain, 3));
  }
  sqlite3_finalize(explain);
  sqlite3_stmt* prepared = nullptr;
  check(sqlite3_prepare_v2(db, kWorkloads[w].sql, -1, &prepared, nullptr), db, kWorkloads[w].sql);
  const std::shared_ptr<sqlite3_stmt> stmt(prepared, sqlite3_finalize);
  return {[&d, db, w, stmt](int i) {
            bind_all(stmt.get(), kWorkloads[w].params(d.n, i));
            return bench::sqlite_drain(kProgram, db, stmt.get());
          },
          {}};
}
#endif

}  // namespace

int main(int argc, char** argv) {
  roz::bench::answer_help(argc, argv, "Reads whose speed depends on the plan, beside SQLite.", {},
                          {{"ROZ_BENCH_N", "rows (default 1000000)"},
                           {"ROZ_BENCH_ONLY", "run only workloads whose name contains this text"}},
                          roz::bench::kRoundsEnv);
  const std::size_t n = env_size("ROZ_BENCH_N", 1'000'000);
  const std::string dir = bench::bench_directory("roz_bench_sql_plans");
  std::printf("%s: %zu rows, files in %s\n", kProgram, n, dir.c_str());
  const Data data(n);
  auto connection = load_ours(data, dir);
  std::vector<bench::EngineResult> results{bench::EngineResult("rozaradiz", kCount)};
#ifdef ROZ_BENCH_HAVE_SQLITE
  sqlite3* db = nullptr;
  if (env_size("ROZ_BENCH_ONLY_OURS", 0) == 0) {
    db = load_sqlite(data, dir);
    results.emplace_back("SQLite", kCount);
  }
#endif
  std::vector<std::string> our_plans(kCount);
  std::vector<std::string> sqlite_plans(results.size() > 1 ? kCount : 0);
  for (std::size_t w = 0; w < kCount; ++w) {
    if (!selected(w)) continue;
    std::vector<bench::TimedSide> sides{side_ours(data, connection, w, our_plans[w])};
#ifdef ROZ_BENCH_HAVE_SQLITE
    if (db != nullptr) sides.push_back(side_sqlite(data, db, w, sqlite_plans[w]));
#endif
    bench::measure_interleaved(sides, results, w, kWorkloads[w].repeats, w % sides.size());
  }
#ifdef ROZ_BENCH_HAVE_SQLITE
  if (db != nullptr) sqlite3_close(db);
#endif
  std::vector<const char*> names;
  for (const Workload& w : kWorkloads) names.push_back(w.name);
  bench::print_comparison("workload", "rows/op", names, results);
  std::printf("\nplans:\n");
  for (std::size_t w = 0; w < kCount; ++w) {
    std::printf("  %-26s ours: %s\n", kWorkloads[w].name, our_plans[w].c_str());
    if (w < sqlite_plans.size()) std::printf("  %-26s SQLite: %s\n", "", sqlite_plans[w].c_str());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
