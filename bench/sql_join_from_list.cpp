// Joins written as a FROM list with their conditions in WHERE, beside
// SQLite on the same data in one run, every statement sent as SQL text
// through a client's connection, from a hot page cache, on one core.
//
// The tables f1 .. f8 (ROZ_BENCH_N rows each; default 2,000): id INTEGER
// PRIMARY KEY, a INTEGER (an id of the table before, pseudo-random), x
// INTEGER (0 .. 9), and g1 .. g8 of 100 rows alike (the tables of the
// shapes a public suite joins by many in every order). Workloads: chains
// of 3, 5 and 8 tables joined by a = id, the last table filtered (x = 1),
// written in order, backwards and shuffled; a star of 5 around f1; the
// 8-table chain cut by LIMIT 10; over g1 .. g8, the 8-table chain with
// three tables filtered by IN lists and four others crossed in; then shapes
// that join by their conditions only when planned so: a link whose table is
// LEFT-joined, a WHERE that reads no table (false), a LATERAL source after
// two linked tables (SQLite, which has no LATERAL, runs the join it
// stands for), a RIGHT JOIN whose padded rows the WHERE drops, and join
// equalities inside an OR or an IN list. Before the
// timed runs each statement runs once with the growth of the resident
// high-water mark printed: it must stay small beside the tables.
// Ratios are the median of paired blocks' ratios (bench_statements.h);
// ROZ_BENCH_ONLY=text runs the workloads whose name holds the text,
// ROZ_BENCH_ONLY_OURS=1 this engine alone.
#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
using bench::status_kib;
using bench::StatementWorkload;
using sql::Value;

constexpr const char* kProgram = "bench_sql_join_from_list";

struct Table {
  std::string name;
  std::vector<std::array<std::int64_t, 3>> rows;
};

std::vector<Table> make_tables(std::size_t n) {
  std::mt19937_64 rng(146);
  std::vector<Table> out;
  for (const char* prefix : {"f", "g"}) {
    const std::size_t size = prefix[0] == 'f' ? n : 100;
    for (int t = 1; t <= 8; ++t) {
      Table table{prefix + std::to_string(t), {}};
      for (std::size_t i = 0; i < size; ++i) {
        table.rows.push_back({static_cast<std::int64_t>(i), static_cast<std::int64_t>(rng() % size),
                              static_cast<std::int64_t>(rng() % 10)});
      }
      out.push_back(std::move(table));
    }
  }
  return out;
}

std::string create_sql(const Table& t) {
  return "CREATE TABLE " + t.name + " (id INTEGER PRIMARY KEY, a INTEGER, x INTEGER)";
}

// The chain over `order` (table numbers), each table's a naming the id of
// the one before it in number, the last in number filtered.
std::string chain(const char* prefix, const std::vector<int>& order, const std::string& select = "count(*)") {
  std::string from;
  int last = 0;
  for (int t : order) {
    from += std::string(from.empty() ? "" : ", ") + prefix + std::to_string(t);
    last = std::max(last, t);
  }
  std::string where;
  for (int t = 2; t <= last; ++t) {
    where += std::string(where.empty() ? "" : " AND ") + prefix + std::to_string(t - 1) + ".id = " + prefix +
             std::to_string(t) + ".a";
  }
  return "SELECT " + select + " FROM " + from + " WHERE " + where + " AND " + prefix + std::to_string(last) + ".x = 1";
}

std::vector<StatementWorkload> workloads() {
  return {
      {"3 tables, in order", chain("f", {1, 2, 3}), 50, nullptr},
      {"3 tables, backwards", chain("f", {3, 2, 1}), 50, nullptr},
      {"5 tables, in order", chain("f", {1, 2, 3, 4, 5}), 50, nullptr},
      {"5 tables, shuffled", chain("f", {4, 1, 5, 3, 2}), 50, nullptr},
      {"5 tables, star around f1",
       "SELECT count(*) FROM f2, f3, f1, f5, f4 WHERE f2.a = f1.id AND f3.a = f1.id AND f4.a = f1.id AND f5.a = f1.id "
       "AND f1.x = 1",
       50, nullptr},
      {"8 tables, in order", chain("f", {1, 2, 3, 4, 5, 6, 7, 8}), 50, nullptr},
      {"8 tables, shuffled", chain("f", {6, 2, 8, 1, 4, 7, 3, 5}), 50, nullptr},
      {"8 tables, shuffled, LIMIT 10", chain("f", {6, 2, 8, 1, 4, 7, 3, 5}, "f1.id, f8.id") + " LIMIT 10", 200,
       nullptr},
      {"8 small tables, 3 filtered, 4 crossed in",
       "SELECT count(*) FROM g8, g7, g1, g4, g5, g2, g6, g3 WHERE g5.x IN (1, 2) AND g7.x IN (3, 4) AND g4.x = 5 "
       "AND g8.id = 9 AND g6.x = 6 AND g1.id = g2.a AND g2.id = g3.a AND g3.x IN (7, 8)",
       50, nullptr},
      // Shapes that must join by their conditions rather than cross.
      {"link through a LEFT JOIN", "SELECT count(*) FROM f1, f2 LEFT JOIN f3 ON f2.a = f3.id WHERE f3.a = f1.id AND f1.x < 5",
       20, nullptr},
      {"constant false", "SELECT count(*) FROM f1, f2 WHERE 1 = 0", 50, nullptr},
      {"constant false, every column", "SELECT * FROM f1, f2 WHERE 1 = 0", 50, nullptr},
      {"NOT EXISTS of another table", "SELECT count(*) FROM f1, f2, f3 WHERE NOT EXISTS (SELECT 1 FROM f4)", 50,
       nullptr},
      {"LATERAL after two linked tables",
       "SELECT count(*) FROM f1, f2, LATERAL (SELECT f2.x + 1 AS k) l WHERE f1.a = f2.id AND l.k > 1", 20, nullptr,
       false, "SELECT count(*) FROM f1, f2 WHERE f1.a = f2.id AND f2.x + 1 > 1", nullptr},
      {"RIGHT JOIN the WHERE makes inner",
       "SELECT count(*) FROM f1 CROSS JOIN f2 RIGHT JOIN f3 ON f2.id = f3.a WHERE f1.id = f2.a", 20, nullptr},
      {"equality in every branch of an OR",
       "SELECT count(*) FROM f1, f2 WHERE (f1.a = f2.id AND f2.x = 1) OR (f1.a = f2.id AND f1.x = 2)", 20, nullptr},
      {"IN of one column", "SELECT count(*) FROM f1, f2 WHERE f1.a IN (f2.id)", 20, nullptr},
  };
}

template <typename T, typename E>
T ok(std::expected<T, E> r) {
  if (!r) bench::fail(kProgram, r.error().message());
  return std::move(*r);
}

sql::Connection load_ours(const std::vector<Table>& tables, const std::string& dir) {
  auto database = bench::create_database(kProgram, dir, "sql_join_from_list.db", core::SyncMode::Normal);
  auto connection = ok(sql::Connection::open(database));
  ok(connection.execute(roz::bench::kBumpTable));
  ok(connection.execute(roz::bench::kBumpRow));
  for (const Table& t : tables) {
    ok(connection.execute(create_sql(t)));
    bench::insert_rows(kProgram, connection, "INSERT INTO " + t.name + " VALUES ($1, $2, $3)", t.rows.size(),
                       [&](std::size_t i) {
                         return std::vector<Value>{Value::integer(t.rows[i][0]), Value::integer(t.rows[i][1]),
                                                   Value::integer(t.rows[i][2])};
                       });
  }
  return connection;
}

#ifdef ROZ_BENCH_HAVE_SQLITE
sqlite3* load_sqlite(const std::vector<Table>& tables, const std::string& dir) {
  sqlite3* db = bench::sqlite_open_fresh(kProgram, dir + "/sql_join_from_list.sqlite", "NORMAL");
  bench::sqlite_exec(kProgram, db, roz::bench::kBumpTable);
  bench::sqlite_exec(kProgram, db, roz::bench::kBumpRow);
  for (const Table& t : tables) {
    bench::sqlite_exec(kProgram, db, create_sql(t));
    sqlite3_stmt* insert = nullptr;
    const std::string sql = "INSERT INTO " + t.name + " VALUES (?, ?, ?)";
    bench::sqlite_check(kProgram, sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr), db, "prepare");
    bench::sqlite_exec(kProgram, db, "BEGIN");
    for (const auto& row : t.rows) {
      for (int c = 0; c < 3; ++c) sqlite3_bind_int64(insert, c + 1, row[static_cast<std::size_t>(c)]);
      bench::sqlite_check(kProgram, sqlite3_step(insert), db, "insert");
      sqlite3_reset(insert);
    }
    bench::sqlite_exec(kProgram, db, "COMMIT");
    sqlite3_finalize(insert);
  }
  bench::sqlite_exec(kProgram, db, "ANALYZE");
  return db;
}
#endif

// Each workload once, with its first row and the growth of the resident
// high-water mark over the run.
void print_memory(sql::Connection& connection, const std::vector<StatementWorkload>& all) {
  std::printf("\none run each: first value, peak resident growth\n");
  std::printf("%-44s %12s %14s\n", "workload", "first value", "peak RSS +MiB");
  for (const StatementWorkload& w : all) {
    if (!bench::statement_selected(w)) continue;
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS");
    auto result = ok(connection.query(w.sql));
    const std::string first = result.rows.empty() ? "-" : sql::format_value(result.rows[0][0]);
    std::printf("%-44s %12s %14.1f\n", w.name.c_str(), first.c_str(),
                static_cast<double>(status_kib("VmHWM") - before) / 1024.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  roz::bench::answer_help(argc, argv, "Joins written as a FROM list with WHERE conditions, beside SQLite.", {},
                          {{"ROZ_BENCH_N", "rows of each of f1 .. f8 (default 2000)"}}, roz::bench::kStatementEnv);
  const std::size_t n = env_size("ROZ_BENCH_N", 2'000);
  const std::string dir = bench::bench_directory("roz_bench_sql_join_from_list");
  const std::vector<Table> tables = make_tables(n);
  std::printf("%s: f1 .. f8 %zu rows each, g1 .. g8 100 rows each, files in %s\n", kProgram, n, dir.c_str());
  auto connection = load_ours(tables, dir);
  bench::PeerDb db = nullptr;
#ifdef ROZ_BENCH_HAVE_SQLITE
  if (env_size("ROZ_BENCH_ONLY_OURS", 0) == 0) db = load_sqlite(tables, dir);
#endif
  const auto all = workloads();
  print_memory(connection, all);
  auto results = bench::statement_results(db, "SQLite", all.size());
  std::vector<std::vector<std::string>> plans;
  bench::run_statements(kProgram, connection, db, all, results, plans);
  bench::close_peer(db);
  bench::print_statement_results("FROM-list joins", all, results, plans);
  std::filesystem::remove_all(dir);
  return 0;
}
