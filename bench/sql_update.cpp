// UPDATE and DELETE through a client's connection beside SQLite in one run,
// with statements with parameters (SQLite's prepared) and one sync per
// commit (this engine's full mode, SQLite's WAL with synchronous=FULL).
//
// Each workload runs on a fresh table t (id INTEGER PRIMARY KEY, n INTEGER
// NOT NULL, tag TEXT) of ROZ_BENCH_N rows (default 100,000), in one
// transaction, reported as rows changed per second:
//   range update          UPDATE t SET n = n + 1 WHERE id BETWEEN 1 AND N
//   range update + index  the same with a secondary index on tag
//   update by key         ROZ_BENCH_N statements UPDATE t SET n = n + 1
//                         WHERE id = $1, keys in random order
//   update by filter      UPDATE t SET n = n + 1 WHERE n > 0 AND tag = 'x'
//                         (every row, found by reading each one)
//   delete half           DELETE FROM t WHERE id % 2 = 0
// After each workload the table's count and sum of n must be what the
// statements leave; "rows" is the count.
//
// The engines run in ROZ_BENCH_ROUNDS rounds (default 21): each round opens
// a fresh database on both and runs every workload in turn, each workload
// building its table on both engines (untimed) and then timing one engine's
// run and the other's back to back, the one that opens alternating
// (bench_rounds.h). The ratio printed is the median of the rounds' ratios,
// the rates each engine's median. Files go under ROZ_BENCH_DIR (default
// $TMPDIR or /tmp); ROZ_BENCH_ONLY_OURS=1 runs this engine alone.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_connection.h"
#include "bench_help.h"
#include "bench_report.h"
#include "bench_rounds.h"
#include "bench_sqlite.h"
#include "sql/connection/connection.h"

namespace {

using namespace roz;
using bench::env_size;
using sql::Value;
using Result = bench::EngineResult;

constexpr const char* kProgram = "bench_sql_update";

enum class Kind { Range, ByKey, Filter, DeleteHalf };

struct Workload {
  const char* name;
  Kind kind;
  bool index;
};

const Workload kWorkloads[] = {
    {"range update", Kind::Range, false},
    {"range update + index", Kind::Range, true},
    {"update by key", Kind::ByKey, false},
    {"update by filter", Kind::Filter, false},
    {"delete half", Kind::DeleteHalf, false},
};
constexpr std::size_t kCount = std::size(kWorkloads);
const char* const kNames[kCount] = {kWorkloads[0].name, kWorkloads[1].name, kWorkloads[2].name, kWorkloads[3].name,
                                    kWorkloads[4].name};

struct Data {
  std::size_t n;
  std::vector<std::int64_t> keys;  // 1..n in random order

  explicit Data(std::size_t rows) : n(rows), keys(rows) {
    for (std::size_t i = 0; i < rows; ++i) keys[i] = static_cast<std::int64_t>(i + 1);
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(7));
  }
  std::string range_sql(const std::string& table) const {
    return "UPDATE " + table + " SET n = n + 1 WHERE id BETWEEN 1 AND " + std::to_string(n);
  }
  // Rows the workload changes, and the count and sum of n it leaves (every
  // row starts with n = 1).
  std::size_t changed(const Workload& w) const { return w.kind == Kind::DeleteHalf ? n / 2 : n; }
  std::pair<std::int64_t, std::int64_t> expected(const Workload& w) const {
    const auto rows = static_cast<std::int64_t>(n);
    if (w.kind == Kind::DeleteHalf) return {rows - rows / 2, rows - rows / 2};
    return {rows, 2 * rows};
  }
};


std::string table_sql(const std::string& table) {
  return "CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, tag TEXT)";
}

std::string by_key_sql(const std::string& table, const char* placeholder) {
  return "UPDATE " + table + " SET n = n + 1 WHERE id = " + placeholder;
}

std::string filter_sql(const std::string& table) {
  return "UPDATE " + table + " SET n = n + 1 WHERE n > 0 AND tag = 'x'";
}

std::string delete_sql(const std::string& table) { return "DELETE FROM " + table + " WHERE id % 2 = 0"; }

template <typename T, typename E>
T ok(std::expected<T, E> r) {
  if (!r) bench::fail(kProgram, r.error().message());
  return std::move(*r);
}

void check_totals(const char* engine, const Workload& w, std::pair<std::int64_t, std::int64_t> got,
                  std::pair<std::int64_t, std::int64_t> expected) {
  if (got != expected) {
    bench::fail(kProgram, std::string(engine) + " " + w.name + ": count and sum " + std::to_string(got.first) + ", " +
                              std::to_string(got.second) + ", expected " + std::to_string(expected.first) + ", " +
                              std::to_string(expected.second));
  }
}

// This engine ------------------------------------------------------------------

// One round's database; open() starts it afresh.
class Ours {
 public:
  Ours(const Data& d, const std::string& dir)
      : d_(d), c_(kProgram, dir, "sql_update.db", core::SyncMode::Full) {}

  void open() { c_.open(); }
  void close() { c_.close(); }

  bench::RoundSide side(std::size_t w, Result& result) {
    const Workload& work = kWorkloads[w];
    const std::string table = "t" + std::to_string(w);
    const std::string by_key = by_key_sql(table, "$1");
    return {[this, &work, table] {
              sql::Connection& c = *c_;
              ok(c.execute(table_sql(table)));
              if (work.index) ok(c.execute("CREATE INDEX " + table + "_tag ON " + table + " (tag)"));
              const std::string insert = "INSERT INTO " + table + " VALUES ($1, 1, 'x')";
              ok(c.execute("BEGIN"));
              for (std::size_t id = 1; id <= d_.n; ++id) {
                const Value key[] = {Value::integer(static_cast<std::int64_t>(id))};
                ok(c.execute_params(insert, key));
              }
              ok(c.execute("COMMIT"));
            },
            [this, &work, table, by_key] {
              sql::Connection& c = *c_;
              ok(c.execute("BEGIN"));
              switch (work.kind) {
                case Kind::Range: ok(c.execute(d_.range_sql(table))); break;
                case Kind::Filter: ok(c.execute(filter_sql(table))); break;
                case Kind::DeleteHalf: ok(c.execute(delete_sql(table))); break;
                case Kind::ByKey:
                  for (std::int64_t k : d_.keys) {
                    const Value key[] = {Value::integer(k)};
                    ok(c.execute_params(by_key, key));
                  }
                  break;
              }
              ok(c.execute("COMMIT"));
            },
            [this, &work, table, &result, w] {
              const auto totals = ok(c_->query("SELECT count(*), sum(n) FROM " + table));
              result.rows[w] = static_cast<std::uint64_t>(totals.rows[0][0].as_integer());
              check_totals(result.engine, work, {totals.rows[0][0].as_integer(), totals.rows[0][1].as_integer()},
                           d_.expected(work));
            }};
  }

 private:
  const Data& d_;
  bench::RoundConnection c_;
};

// SQLite -----------------------------------------------------------------------

#ifdef ROZ_BENCH_HAVE_SQLITE
class Peer {
 public:
  Peer(const Data& d, const std::string& dir) : d_(d), db_(kProgram, dir + "/sql_update.sqlite", "FULL") {}

  void open() { db_.open(); }
  void close() { db_.close(); }

  bench::RoundSide side(std::size_t w, Result& result) {
    const Workload& work = kWorkloads[w];
    const std::string table = "t" + std::to_string(w);
    return {[this, &work, table] {
              exec(table_sql(table));
              if (work.index) exec("CREATE INDEX " + table + "_tag ON " + table + " (tag)");
              sqlite3_stmt* insert = prepare("INSERT INTO " + table + " VALUES (?, 1, 'x')");
              exec("BEGIN");
              for (std::size_t id = 1; id <= d_.n; ++id) run_keyed(insert, static_cast<std::int64_t>(id), "insert");
              exec("COMMIT");
              sqlite3_finalize(insert);
              by_key_ = prepare(by_key_sql(table, "?"));
            },
            [this, &work, table] {
              exec("BEGIN");
              switch (work.kind) {
                case Kind::Range: exec(d_.range_sql(table)); break;
                case Kind::Filter: exec(filter_sql(table)); break;
                case Kind::DeleteHalf: exec(delete_sql(table)); break;
                case Kind::ByKey:
                  for (std::int64_t k : d_.keys) run_keyed(by_key_, k, "update");
                  break;
              }
              exec("COMMIT");
            },
            [this, &work, table, &result, w] {
              sqlite3_finalize(by_key_);
              by_key_ = nullptr;
              sqlite3_stmt* totals = prepare("SELECT count(*), sum(n) FROM " + table);
              db_.check(sqlite3_step(totals), "count");
              result.rows[w] = static_cast<std::uint64_t>(sqlite3_column_int64(totals, 0));
              check_totals(result.engine, work, {sqlite3_column_int64(totals, 0), sqlite3_column_int64(totals, 1)},
                           d_.expected(work));
              sqlite3_finalize(totals);
            }};
  }

 private:
  void exec(const std::string& sql) { db_.exec(sql); }
  sqlite3_stmt* prepare(const std::string& sql) { return db_.prepare(sql); }
  void run_keyed(sqlite3_stmt* stmt, std::int64_t key, const char* what) {
    sqlite3_bind_int64(stmt, 1, key);
    db_.check(sqlite3_step(stmt), what);
    sqlite3_reset(stmt);
  }

  const Data& d_;
  std::string path_;
  bench::SqliteRoundDb db_;
  sqlite3_stmt* by_key_ = nullptr;  // prepared untimed, before the timed part
};
#else
using Peer = bench::NoPeer;
#endif

}  // namespace

int main(int argc, char** argv) {
  roz::bench::answer_help(argc, argv, "UPDATE and DELETE beside SQLite, one sync per commit.", {},
                          {{"ROZ_BENCH_N", "rows (default 100000)"}, {"ROZ_BENCH_ROUNDS", "rounds (default 21)"}},
                          roz::bench::kRoundsEnv);
  const Data data(env_size("ROZ_BENCH_N", 100'000));
  const std::size_t rounds = bench::bench_rounds(21);
  const std::string dir = bench::bench_directory("roz_bench_sql_update");
  std::printf("%s: tables of %zu rows, each workload in one transaction, %zu rounds, files in %s\n", kProgram, data.n,
              rounds, dir.c_str());
  const auto ops = [&](std::size_t w) { return static_cast<double>(data.changed(kWorkloads[w])); };
  const auto results = bench::compare_in_rounds<Ours, Peer>(rounds, kCount, data, dir, ops);
  bench::print_comparison("workload (rows/s)", "rows", kNames, results);
  std::filesystem::remove_all(dir);
  return 0;
}
