// Upserts through a client's connection beside SQLite in one run: counters
// on hot keys, INSERT ... ON CONFLICT (k) DO UPDATE SET n = n + 1, with
// statements with parameters (SQLite's prepared) and one sync per commit
// (this engine's full mode, SQLite's WAL with synchronous=FULL).
//
// Workloads, each ROZ_BENCH_N upserts (default 1,000,000) in one
// transaction over ROZ_BENCH_KEYS hot keys (default 10,000) drawn at
// random, reported as upserts per second:
//   counter               c (k INTEGER PRIMARY KEY, n INTEGER NOT NULL),
//                         SET n = n + 1, counted in the stored bytes
//   counter + index       the same with a secondary index on a column the
//                         update leaves alone
//   counter + excluded    SET n = c.n + excluded.n
//   do nothing            ON CONFLICT (k) DO NOTHING
// After each workload the sum of the counters must equal the number of
// upserts (the count of keys for DO NOTHING); "rows" is the table's row
// count.
//
// The engines run in ROZ_BENCH_ROUNDS rounds (default 11): each round opens
// a fresh database on both and runs every workload in turn on a new empty
// table, timing one engine's run and the other's back to back, the one that
// opens alternating (bench_rounds.h). The ratio printed is the median of the
// rounds' ratios, the rates each engine's median. Files go under
// ROZ_BENCH_DIR (default $TMPDIR or /tmp); ROZ_BENCH_ONLY_OURS=1 runs this
// engine alone.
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

constexpr const char* kProgram = "bench_sql_upsert";

struct Workload {
  const char* name;
  bool index;
  const char* action;  // after ON CONFLICT (k)
  bool counts;         // the counters add up to the number of upserts
};

const Workload kWorkloads[] = {
    {"counter", false, "DO UPDATE SET n = n + 1", true},
    {"counter + index", true, "DO UPDATE SET n = n + 1", true},
    {"counter + excluded", false, "DO UPDATE SET n = c.n + excluded.n", true},
    {"do nothing", false, "DO NOTHING", false},
};
constexpr std::size_t kCount = std::size(kWorkloads);
const char* const kNames[kCount] = {kWorkloads[0].name, kWorkloads[1].name, kWorkloads[2].name, kWorkloads[3].name};

struct Data {
  std::size_t n;
  std::size_t keys;
  std::vector<std::int64_t> sequence;

  Data(std::size_t upserts, std::size_t hot) : n(upserts), keys(hot), sequence(upserts) {
    std::mt19937_64 rng(11);
    for (std::int64_t& k : sequence) k = static_cast<std::int64_t>(rng() % keys);
  }
  // What the counters add up to after a workload, when every key was hit.
  std::int64_t expected_sum(const Workload& w) const {
    return static_cast<std::int64_t>(w.counts ? n : keys);
  }
};

std::string table_sql(const std::string& table) {
  return "CREATE TABLE " + table + " (k INTEGER PRIMARY KEY, n INTEGER NOT NULL, tag TEXT)";
}

std::string upsert_sql(const std::string& table, const Workload& w, const char* placeholder) {
  std::string action = w.action;
  // "c.n" names the stored row under the table's own name.
  for (std::size_t at; (at = action.find("c.n")) != std::string::npos;) action.replace(at, 1, table);
  return "INSERT INTO " + table + " VALUES (" + placeholder + ", 1, 'x') ON CONFLICT (k) " + action;
}

template <typename T, typename E>
T ok(std::expected<T, E> r) {
  if (!r) bench::fail(kProgram, r.error().message());
  return std::move(*r);
}

void check_sum(const char* engine, const Workload& w, std::int64_t sum, std::int64_t expected) {
  if (sum != expected) {
    bench::fail(kProgram, std::string(engine) + " " + w.name + ": counters add up to " + std::to_string(sum) +
                              ", expected " + std::to_string(expected));
  }
}

// This engine ------------------------------------------------------------------

// One round's database; open() starts it afresh.
class Ours {
 public:
  Ours(const Data& d, const std::string& dir)
      : d_(d), c_(kProgram, dir, "sql_upsert.db", core::SyncMode::Full) {}

  void open() { c_.open(); }
  void close() { c_.close(); }

  bench::RoundSide side(std::size_t w, Result& result) {
    const Workload& work = kWorkloads[w];
    const std::string table = "c" + std::to_string(w);
    const std::string upsert = upsert_sql(table, work, "$1");
    return {[this, &work, table] {
              ok(c_->execute(table_sql(table)));
              if (work.index) ok(c_->execute("CREATE INDEX " + table + "_tag ON " + table + " (tag)"));
            },
            [this, upsert] {
              sql::Connection& c = *c_;
              ok(c.execute("BEGIN"));
              for (std::int64_t k : d_.sequence) {
                const Value key[] = {Value::integer(k)};
                ok(c.execute_params(upsert, key));
              }
              ok(c.execute("COMMIT"));
            },
            [this, &work, table, &result, w] {
              const auto totals = ok(c_->query("SELECT count(*), sum(n) FROM " + table));
              result.rows[w] = static_cast<std::uint64_t>(totals.rows[0][0].as_integer());
              check_sum(result.engine, work, totals.rows[0][1].as_integer(), d_.expected_sum(work));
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
  Peer(const Data& d, const std::string& dir) : d_(d), db_(kProgram, dir + "/sql_upsert.sqlite", "FULL") {}

  void open() { db_.open(); }
  void close() { db_.close(); }

  bench::RoundSide side(std::size_t w, Result& result) {
    const Workload& work = kWorkloads[w];
    const std::string table = "c" + std::to_string(w);
    return {[this, &work, table] {
              exec(table_sql(table));
              if (work.index) exec("CREATE INDEX " + table + "_tag ON " + table + " (tag)");
              upsert_ = db_.prepare(upsert_sql(table, work, "?"));
            },
            [this] {
              exec("BEGIN");
              for (std::int64_t k : d_.sequence) {
                sqlite3_bind_int64(upsert_, 1, k);
                db_.check(sqlite3_step(upsert_), "upsert");
                sqlite3_reset(upsert_);
              }
              exec("COMMIT");
            },
            [this, &work, table, &result, w] {
              sqlite3_finalize(upsert_);
              upsert_ = nullptr;
              sqlite3_stmt* totals = db_.prepare("SELECT count(*), sum(n) FROM " + table);
              db_.check(sqlite3_step(totals), "count");
              result.rows[w] = static_cast<std::uint64_t>(sqlite3_column_int64(totals, 0));
              check_sum(result.engine, work, sqlite3_column_int64(totals, 1), d_.expected_sum(work));
              sqlite3_finalize(totals);
            }};
  }

 private:
  void exec(const std::string& sql) { db_.exec(sql); }

  const Data& d_;
  std::string path_;
  bench::SqliteRoundDb db_;
  sqlite3_stmt* upsert_ = nullptr;  // prepared untimed, before the timed part
};
#else
using Peer = bench::NoPeer;
#endif

}  // namespace

int main(int argc, char** argv) {
  roz::bench::answer_help(
      argc, argv, "Upserts on hot keys (INSERT ... ON CONFLICT DO UPDATE) beside SQLite, one sync per commit.", {},
      {{"ROZ_BENCH_N", "upserts (default 1000000)"},
       {"ROZ_BENCH_KEYS", "distinct keys (default 10000)"},
       {"ROZ_BENCH_ROUNDS", "rounds (default 11)"}},
      roz::bench::kRoundsEnv);
  const Data data(env_size("ROZ_BENCH_N", 1'000'000), env_size("ROZ_BENCH_KEYS", 10'000));
  const std::size_t rounds = bench::bench_rounds(11);
  const std::string dir = bench::bench_directory("roz_bench_sql_upsert");
  std::printf("%s: %zu upserts over %zu hot keys per workload, one transaction, %zu rounds, files in %s\n", kProgram,
              data.n, data.keys, rounds, dir.c_str());
  const auto ops = [&](std::size_t) { return static_cast<double>(data.n); };
  const auto results = bench::compare_in_rounds<Ours, Peer>(rounds, kCount, data, dir, ops);
  bench::print_comparison("workload (upserts/s)", "rows", kNames, results);
  std::filesystem::remove_all(dir);
  return 0;
}
