// Repeated statements through the SQL connection, cached against uncached,
// beside SQLite with and without prepared statements, on the same data in
// one run.
//
// The table: N rows (ROZ_BENCH_N, default 100,000) of id INTEGER PRIMARY
// KEY, a INTEGER, b INTEGER. Workloads, in operations per second:
//   INSERT              INSERT INTO t VALUES (?, ?, ?), new ids, in
//                       transactions of 10,000 statements
//   point SELECT        SELECT a, b FROM t WHERE id = ?, random ids
//   UPDATE by key       UPDATE t SET a = a + 1 WHERE id = ?, random ids,
//                       in transactions of 10,000 statements
//   range UPDATE        UPDATE t SET b = b + 1 WHERE id >= ? AND id < ?,
//                       100 rows a statement, counted in rows per second
//   DELETE by key       DELETE FROM t WHERE id = ?, random ids, in
//                       transactions of 10,000 statements
// "cached" runs one parameterised text, which the statement cache keeps with
// its compiled plan (the point read; the trivial INSERT program; the
// key-targeted UPDATE and DELETE; the in-place range rewrite); "uncached"
// writes the values into the text, so each text is new to the statement
// cache. An INSERT text with literals takes the connection's literal-INSERT
// path, which parses once and runs the general INSERT path; a point SELECT,
// UPDATE or DELETE whose WHERE gives the key as integers, and the range
// UPDATE whose WHERE compares the key with integers, take the literal-key
// path, which runs the one cached parameterised text with its plan. SQLite
// runs a prepared statement with bound values, and sqlite3_exec of the
// literal text.
//
// The engines run in ROZ_BENCH_ROUNDS rounds (default 31): each round
// creates a fresh database on both and runs the workloads in the order
// above, each workload on one engine and then on the other back to back,
// the one that opens alternating (bench_rounds.h). The ratio printed is the
// median of the rounds' ratios, the rates each engine's median.
// Files go under ROZ_BENCH_DIR (default $TMPDIR or /tmp).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_db.h"
#include "bench_help.h"
#include "bench_report.h"
#include "bench_rounds.h"
#include "bench_sqlite.h"
#include "core/builder.h"
#include "sql/connection/connection.h"
#include "sql/schema/schema_cache.h"
#include "txn/named_tables.h"

namespace {

using namespace roz;
using bench::env_size;
using sql::Value;

constexpr const char* kProgram = "bench_sql_cached";
constexpr std::size_t kBatch = 10'000;
constexpr std::int64_t kRange = 100;

template <typename T, typename E>
T ok(std::expected<T, E> r) {
  if (!r) bench::fail(kProgram, r.error().message());
  return std::move(*r);
}
template <typename E>
void ok(std::expected<void, E> r) {
  if (!r) bench::fail(kProgram, r.error().message());
}

// The workloads in the order they run, each on what the earlier ones left.
enum Work : std::size_t {
  kInsertCached,
  kInsertUncached,
  kSelectCached,
  kSelectUncached,
  kUpdateCached,
  kUpdateUncached,
  kRangeCached,
  kRangeUncached,
  kDeleteCached,
  kDeleteUncached,
  kWorks
};

// What one round does, the same on both engines.
struct Plan {
  std::size_t n;
  std::size_t more;     // uncached INSERTs, of new ids from n on
  std::size_t fewer;    // uncached point statements
  std::size_t ranges;   // range UPDATEs of each kind
  std::size_t deletes;  // DELETEs of each kind; they take the ids in two halves, so that each finds its row
  std::vector<std::int64_t> ids;

  explicit Plan(std::size_t rows)
      : n(rows), more(std::min<std::size_t>(rows, 50'000)), fewer(50'000), ranges(2'000),
        deletes(std::min<std::size_t>(rows / 2, 50'000)) {
    std::mt19937_64 rng(11);
    ids.resize(200'000);
    for (auto& p : ids) p = static_cast<std::int64_t>(rng() % n);
  }
  // Statements workload w runs (rows, for the range UPDATEs).
  double ops(std::size_t w) const {
    const std::size_t range_rows = ranges * static_cast<std::size_t>(kRange);
    const std::size_t counts[kWorks] = {n,     more,       ids.size(), fewer,   ids.size(),
                                        fewer, range_rows, range_rows, deletes, deletes};
    return static_cast<double>(counts[w]);
  }
};

std::string insert_text(std::int64_t id) {
  return "INSERT INTO t VALUES (" + std::to_string(id) + ", " + std::to_string(id % 97) + ", " +
         std::to_string(id * 3) + ")";
}

std::string update_text(std::int64_t id) { return "UPDATE t SET a = a + 1 WHERE id = " + std::to_string(id); }

std::string range_text(std::int64_t from) {
  return "UPDATE t SET b = b + 1 WHERE id >= " + std::to_string(from) + " AND id < " + std::to_string(from + kRange);
}

// This engine ------------------------------------------------------------------

std::shared_ptr<core::Database> create_database(const std::string& dir, const std::string& stem) {
  bench::remove_files_of(dir, stem);
  core::DatabaseBuilder b;
  b.path = dir + "/" + stem;
  b.argon2_profile = core::Argon2Profile::Iot;
  b.sync_mode = txn::SyncMode::Normal;
  static constexpr std::uint8_t kPass[] = {'b', 'e', 'n', 'c', 'h'};
  b.passphrase(kPass);
  b.audit.enabled = false;
  return ok(std::move(b).create());
}

void create_table(core::Database& db) {
  std::vector<sql::ColumnDef> columns(3);
  const char* names[] = {"id", "a", "b"};
  for (std::size_t i = 0; i < 3; ++i) {
    columns[i].name = names[i];
    columns[i].data_type = sql::ValueKind::Integer;
    columns[i].position = static_cast<std::uint16_t>(i);
  }
  columns[0].nullable = false;
  auto table = ok(sql::TableSchema::create("t", std::move(columns), {0}, {}, {}, {}, {}));
  auto w = ok(db.begin_write());
  ok(sql::save_table_schema(w, table));
  ok(w.create_table(txn::name_bytes("t")));
  ok(std::move(w).commit());
}

// One round's database; open() starts it afresh.
class Ours {
 public:
  Ours(const Plan& p, std::string dir) : p_(p), dir_(std::move(dir)) {}

  void open() {
    close();
    database_ = create_database(dir_, "sql_cached.roz");
    create_table(*database_);
    c_.emplace(ok(sql::Connection::open(database_)));
  }
  void close() {
    c_.reset();
    database_.reset();
  }

  bench::RoundSide side(std::size_t w, bench::EngineResult&) { return {{}, work(w), {}}; }

 private:
  std::function<void()> work(std::size_t w) {
    switch (w) {
      case kInsertCached:
        return [this] {
          batched(p_.n, [&](std::size_t i) {
            const auto id = static_cast<std::int64_t>(i);
            const Value row[] = {Value::integer(id), Value::integer(id % 97), Value::integer(id * 3)};
            ok(c_->execute_params("INSERT INTO t VALUES ($1, $2, $3)", row));
          });
        };
      case kInsertUncached:
        return [this] {
          batched(p_.more, [&](std::size_t i) { ok(c_->execute(insert_text(static_cast<std::int64_t>(p_.n + i)))); });
        };
      case kSelectCached:
        return [this] {
          for (std::int64_t id : p_.ids) {
            const Value param[] = {Value::integer(id)};
            ok(c_->execute_params("SELECT a, b FROM t WHERE id = $1", param));
          }
        };
      case kSelectUncached:
        return [this] {
          for (std::size_t i = 0; i < p_.fewer; ++i) {
            ok(c_->execute("SELECT a, b FROM t WHERE id = " + std::to_string(p_.ids[i])));
          }
        };
      case kUpdateCached:
        return [this] {
          batched(p_.ids.size(), [&](std::size_t i) {
            const Value param[] = {Value::integer(p_.ids[i])};
            ok(c_->execute_params("UPDATE t SET a = a + 1 WHERE id = $1", param));
          });
        };
      case kUpdateUncached:
        return [this] { batched(p_.fewer, [&](std::size_t i) { ok(c_->execute(update_text(p_.ids[i]))); }); };
      case kRangeCached:
        return [this] {
          batched(p_.ranges, [&](std::size_t i) {
            const Value bounds[] = {Value::integer(p_.ids[i]), Value::integer(p_.ids[i] + kRange)};
            ok(c_->execute_params("UPDATE t SET b = b + 1 WHERE id >= $1 AND id < $2", bounds));
          });
        };
      case kRangeUncached:
        return [this] { batched(p_.ranges, [&](std::size_t i) { ok(c_->execute(range_text(p_.ids[i]))); }); };
      case kDeleteCached:
        return [this] {
          batched(p_.deletes, [&](std::size_t i) {
            const Value param[] = {Value::integer(static_cast<std::int64_t>(2 * i))};
            ok(c_->execute_params("DELETE FROM t WHERE id = $1", param));
          });
        };
      default:
        return [this] {
          batched(p_.deletes,
                  [&](std::size_t i) { ok(c_->execute("DELETE FROM t WHERE id = " + std::to_string(2 * i + 1))); });
        };
    }
  }

  void batched(std::size_t count, const std::function<void(std::size_t)>& one) {
    for (std::size_t start = 0; start < count; start += kBatch) {
      ok(c_->execute("BEGIN"));
      for (std::size_t i = start; i < std::min(count, start + kBatch); ++i) one(i);
      ok(c_->execute("COMMIT"));
    }
  }

  const Plan& p_;
  std::string dir_;
  std::shared_ptr<core::Database> database_;
  std::optional<sql::Connection> c_;
};

// SQLite -----------------------------------------------------------------------

#ifdef ROZ_BENCH_HAVE_SQLITE
class Peer {
 public:
  Peer(const Plan& p, const std::string& dir) : p_(p), db_(kProgram, dir + "/sql_cached.sqlite", "NORMAL", true) {}
  ~Peer() { close(); }

  // The statements are prepared here, untimed.
  void open() {
    close();
    db_.open();
    exec("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)");
    insert_ = db_.prepare("INSERT INTO t VALUES (?, ?, ?)");
    select_ = db_.prepare("SELECT a, b FROM t WHERE id = ?");
    update_ = db_.prepare("UPDATE t SET a = a + 1 WHERE id = ?");
    range_ = db_.prepare("UPDATE t SET b = b + 1 WHERE id >= ? AND id < ?");
    delete_ = db_.prepare("DELETE FROM t WHERE id = ?");
  }
  void close() {
    if (db_.get() == nullptr) return;
    for (sqlite3_stmt* s : {insert_, select_, update_, range_, delete_}) sqlite3_finalize(s);
    db_.close();
  }

  bench::RoundSide side(std::size_t w, bench::EngineResult&) { return {{}, work(w), {}}; }

 private:
  std::function<void()> work(std::size_t w) {
    switch (w) {
      case kInsertCached:
        return [this] {
          batched(p_.n, [&](std::size_t i) {
            const auto id = static_cast<sqlite3_int64>(i);
            sqlite3_bind_int64(insert_, 1, id);
            sqlite3_bind_int64(insert_, 2, id % 97);
            sqlite3_bind_int64(insert_, 3, id * 3);
            step(insert_);
          });
        };
      case kInsertUncached:
        return [this] {
          batched(p_.more, [&](std::size_t i) { exec(insert_text(static_cast<std::int64_t>(p_.n + i))); });
        };
      case kSelectCached:
        return [this] {
          for (std::int64_t id : p_.ids) {
            sqlite3_bind_int64(select_, 1, id);
            while (sqlite3_step(select_) == SQLITE_ROW) {
              (void)sqlite3_column_int64(select_, 0);
              (void)sqlite3_column_int64(select_, 1);
            }
            sqlite3_reset(select_);
          }
        };
      case kSelectUncached:
        return [this] {
          for (std::size_t i = 0; i < p_.fewer; ++i) exec("SELECT a, b FROM t WHERE id = " + std::to_string(p_.ids[i]));
        };
      case kUpdateCached:
        return [this] {
          batched(p_.ids.size(), [&](std::size_t i) {
            sqlite3_bind_int64(update_, 1, p_.ids[i]);
            step(update_);
          });
        };
      case kUpdateUncached:
        return [this] { batched(p_.fewer, [&](std::size_t i) { exec(update_text(p_.ids[i])); }); };
      case kRangeCached:
        return [this] {
          batched(p_.ranges, [&](std::size_t i) {
            sqlite3_bind_int64(range_, 1, p_.ids[i]);
            sqlite3_bind_int64(range_, 2, p_.ids[i] + kRange);
            step(range_);
          });
        };
      case kRangeUncached:
        return [this] { batched(p_.ranges, [&](std::size_t i) { exec(range_text(p_.ids[i])); }); };
      case kDeleteCached:
        return [this] {
          batched(p_.deletes, [&](std::size_t i) {
            sqlite3_bind_int64(delete_, 1, static_cast<sqlite3_int64>(2 * i));
            step(delete_);
          });
        };
      default:
        return [this] {
          batched(p_.deletes, [&](std::size_t i) { exec("DELETE FROM t WHERE id = " + std::to_string(2 * i + 1)); });
        };
    }
  }

  void exec(const std::string& sql) { db_.check(sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr), "exec"); }
  void step(sqlite3_stmt* statement) {
    db_.check(sqlite3_step(statement), "step");
    sqlite3_reset(statement);
  }
  void batched(std::size_t count, const std::function<void(std::size_t)>& one) {
    for (std::size_t start = 0; start < count; start += kBatch) {
      exec("BEGIN");
      for (std::size_t i = start; i < std::min(count, start + kBatch); ++i) one(i);
      exec("COMMIT");
    }
  }

  const Plan& p_;
  bench::SqliteRoundDb db_;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  sqlite3_stmt* range_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
};
#endif

}  // namespace

int main(int argc, char** argv) {
  roz::bench::answer_help(
      argc, argv, "Repeated statements, cached against uncached, beside SQLite with and without prepared statements.",
      {}, {{"ROZ_BENCH_N", "rows (default 100000)"}, {"ROZ_BENCH_ROUNDS", "rounds (default 31)"}},
      roz::bench::kRoundsEnv);
  const Plan plan(env_size("ROZ_BENCH_N", 100'000));
  const std::size_t rounds = bench::bench_rounds(31);
  const std::string dir = bench::bench_directory("roz_bench_sql_cached");
  std::printf("%s: %zu rows, %zu rounds, files in %s\n\n", kProgram, plan.n, rounds, dir.c_str());
  std::vector<bench::EngineResult> results{bench::EngineResult("rozaradiz", kWorks)};
  Ours ours(plan, dir);
  const auto ops = [&](std::size_t w) { return plan.ops(w); };
#ifdef ROZ_BENCH_HAVE_SQLITE
  Peer peer(plan, dir);
  results.emplace_back("SQLite", kWorks);
  bench::run_rounds(rounds, ours, &peer, results, ops);
#else
  bench::run_rounds(rounds, ours, static_cast<Ours*>(nullptr), results, ops);
#endif
  const std::vector<double>& mine = results[0].ops;
  auto theirs = [&](std::size_t w) { return results.size() > 1 ? results[1].ops[w] : 0.0; };
  std::printf("%-26s %14s %14s %10s\n", "workload (ops/s)", "rozaradiz", "SQLite", "vs SQLite");
  auto line = [&](const char* name, std::size_t w) {
    std::printf("%-26s %14.0f %14.0f %9.2fx\n", name, mine[w], theirs(w), results[0].ratio[w]);
  };
  line("point SELECT, cached", kSelectCached);
  line("point SELECT, uncached", kSelectUncached);
  line("INSERT, cached", kInsertCached);
  line("INSERT, uncached", kInsertUncached);
  line("UPDATE by key, cached", kUpdateCached);
  line("UPDATE by key, uncached", kUpdateUncached);
  line("range UPDATE rows, cached", kRangeCached);
  line("range UPDATE rows, uncached", kRangeUncached);
  line("DELETE by key, cached", kDeleteCached);
  line("DELETE by key, uncached", kDeleteUncached);
  std::printf(
      "\ncached vs uncached here: point SELECT %.2fx, INSERT %.2fx, UPDATE %.2fx, range UPDATE %.2fx, DELETE %.2fx\n",
      mine[kSelectCached] / mine[kSelectUncached], mine[kInsertCached] / mine[kInsertUncached],
      mine[kUpdateCached] / mine[kUpdateUncached], mine[kRangeCached] / mine[kRangeUncached],
      mine[kDeleteCached] / mine[kDeleteUncached]);
  std::filesystem::remove_all(dir);
  return 0;
}
