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
//
// The engines run in ROZ_BENCH_ROUNDS rounds (default 7): each round opens a
// fresh database on both and runs the workloads in the order above, each
// on one engine and then on the other back to back, the one that opens
// alternating (bench_rounds.h). The ratio printed is the median of the
// rounds' ratios, the rates each engine's median. Files go under
// ROZ_BENCH_DIR (default $TMPDIR or /tmp); ROZ_BENCH_ONLY_OURS=1 runs this
// engine alone.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <numeric>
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

constexpr const char* kProgram = "bench_sql_insert";
constexpr std::size_t kWorkloads = 6;
const char* const kNames[kWorkloads] = {"ascending keys",   "random keys",       "ascending + index",
                                        "random + index",   "INSERT ... SELECT", "single-row commits"};
constexpr std::size_t kCopy = 4;
constexpr std::size_t kSingle = 5;
// The tables of the loads, of the copy and of the single-row commits.
const char* const kTables[kWorkloads] = {"t0", "t1", "t2", "t3", "copy", "single"};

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
  // Rows workload w inserts.
  double rows(std::size_t w) const { return static_cast<double>(w == kSingle ? commits : n); }
};

// The loads: keys in random order for the odd ones, an index for 2 and 3.
bool random_keys(std::size_t w) { return w % 2 == 1; }
bool indexed(std::size_t w) { return w == 2 || w == 3; }

std::string table_sql(std::size_t w) {
  return std::string("CREATE TABLE ") + kTables[w] + " (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)";
}
std::string index_sql(std::size_t w) {
  return std::string("CREATE INDEX ") + kTables[w] + "_a ON " + kTables[w] + " (a)";
}

template <typename T, typename E>
T ok(std::expected<T, E> r) {
  if (!r) bench::fail(kProgram, r.error().message());
  return std::move(*r);
}

// This engine ------------------------------------------------------------------

class Ours {
 public:
  Ours(const Data& d, const std::string& dir) : d_(d), c_(kProgram, dir, "sql_insert.db", core::SyncMode::Full) {}

  void open() { c_.open(); }
  void close() { c_.close(); }

  bench::RoundSide side(std::size_t w, Result&) {
    return {[this, w] {
              ok(c_->execute(table_sql(w)));
              if (indexed(w)) ok(c_->execute(index_sql(w)));
            },
            [this, w] {
              sql::Connection& c = *c_;
              if (w == kCopy) {
                ok(c.execute("INSERT INTO copy SELECT * FROM t0"));
              } else if (w == kSingle) {
                for (std::size_t i = 0; i < d_.commits; ++i) {
                  const Value row[] = {Value::integer(static_cast<std::int64_t>(i)), Value::integer(1),
                                       Value::text(d_.s[i % d_.n])};
                  ok(c.execute_params("INSERT INTO single VALUES ($1, $2, $3)", row));
                }
              } else {
                const std::string insert = std::string("INSERT INTO ") + kTables[w] + " VALUES ($1, $2, $3)";
                ok(c.execute("BEGIN"));
                for (std::size_t i = 0; i < d_.n; ++i) {
                  const std::int64_t id = d_.key(random_keys(w), i);
                  const Value row[] = {Value::integer(id), Value::integer(id % 1000), Value::text(d_.s[i])};
                  ok(c.execute_params(insert, row));
                }
                ok(c.execute("COMMIT"));
              }
            },
            {}};
  }

 private:
  const Data& d_;
  bench::RoundConnection c_;
};

// SQLite -----------------------------------------------------------------------

#ifdef ROZ_BENCH_HAVE_SQLITE
class Peer {
 public:
  Peer(const Data& d, const std::string& dir) : d_(d), db_(kProgram, dir + "/sql_insert.sqlite", "FULL") {}

  void open() { db_.open(); }
  void close() { db_.close(); }

  bench::RoundSide side(std::size_t w, Result&) {
    return {[this, w] {
              db_.exec(table_sql(w));
              if (indexed(w)) db_.exec(index_sql(w));
              if (w != kCopy) insert_ = db_.prepare(std::string("INSERT INTO ") + kTables[w] + " VALUES (?, ?, ?)");
            },
            [this, w] {
              if (w == kCopy) {
                db_.exec("INSERT INTO copy SELECT * FROM t0");
              } else {
                insert(w == kSingle ? d_.commits : d_.n, random_keys(w), w != kSingle);
              }
            },
            [this] {
              sqlite3_finalize(insert_);
              insert_ = nullptr;
            }};
  }

 private:
  void insert(std::size_t rows, bool random, bool one_transaction) {
    if (one_transaction) db_.exec("BEGIN");
    for (std::size_t i = 0; i < rows; ++i) {
      const std::int64_t id = d_.key(random, i);
      sqlite3_bind_int64(insert_, 1, id);
      sqlite3_bind_int64(insert_, 2, one_transaction ? id % 1000 : 1);
      const std::string& s = d_.s[i % d_.n];
      sqlite3_bind_text(insert_, 3, s.c_str(), static_cast<int>(s.size()), SQLITE_STATIC);
      db_.check(sqlite3_step(insert_), "insert");
      sqlite3_reset(insert_);
    }
    if (one_transaction) db_.exec("COMMIT");
  }

  const Data& d_;
  bench::SqliteRoundDb db_;
  sqlite3_stmt* insert_ = nullptr;  // prepared untimed, before the timed part
};
#else
using Peer = bench::NoPeer;
#endif

}  // namespace

int main(int argc, char** argv) {
  roz::bench::answer_help(argc, argv, "INSERT beside SQLite, one device sync per commit.", {},
                          {{"ROZ_BENCH_N", "rows (default 1000000)"},
                           {"ROZ_BENCH_COMMITS", "single-row commits (default 2000)"},
                           {"ROZ_BENCH_ROUNDS", "rounds (default 7)"}},
                          roz::bench::kRoundsEnv);
  const Data data(env_size("ROZ_BENCH_N", 1'000'000), env_size("ROZ_BENCH_COMMITS", 2'000));
  const std::size_t rounds = bench::bench_rounds(7);
  const std::string dir = bench::bench_directory("roz_bench_sql_insert");
  std::printf("%s: %zu rows, %zu single-row commits, a sync per commit, %zu rounds, files in %s\n", kProgram, data.n,
              data.commits, rounds, dir.c_str());
  const auto ops = [&](std::size_t w) { return data.rows(w); };
  const auto results = bench::compare_in_rounds<Ours, Peer>(rounds, kWorkloads, data, dir, ops);
  std::printf("\n%-22s", "workload (rows/s)");
  for (const Result& r : results) std::printf(" %14s", r.engine);
  if (results.size() > 1) std::printf("   vs %s", results[1].engine);
  std::printf("\n");
  for (std::size_t w = 0; w < kWorkloads; ++w) {
    std::printf("%-22s", kNames[w]);
    for (const Result& r : results) std::printf(" %14.0f", r.ops[w]);
    if (results.size() > 1) std::printf("   %8.2fx", results[0].ratio[w]);
    std::printf("\n");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
