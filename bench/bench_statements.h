// Workloads of SQL text run the way a client runs them, on both engines of a
// comparison: this engine through `Connection::query` with `$N` parameters,
// SQLite through one prepared statement per workload, rebound per
// repetition.
//
// A repetition must never be answered from a cache of an earlier one's
// result: a workload with parameters binds other values in each repetition;
// one without parameters (a user's `SELECT count(*) FROM t`) has a one-row
// commit to the side table `bench_bump` between its repetitions, outside the
// timed part, so the snapshot it reads is always new. Rows that this engine
// answers on its worker pool say "pool" in their name: SQLite answers them
// on one thread. Under a narrower CPU set than the machine's (taskset), the
// program runs itself once more on every core for those rows alone
// (`rerun_pool_rows_on_all_cores`), unless ROZ_BENCH_ALL_CORES=0.
//
// Both engines' repetitions of a workload are timed in alternating blocks of
// about 0.1 s, each engine running as many blocks as the other; the ratio
// is the median of the ratios of the paired blocks, the rates each engine's
// over all its blocks (bench_interleave.h). Repetition i binds the same
// values on both engines.
//
// ROZ_BENCH_SECONDS (default 2) bounds each engine's timed part of one
// workload;
// ROZ_BENCH_ONLY=text runs only the workloads whose name holds the text.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "bench_db.h"
#include "bench_interleave.h"
#include "bench_report.h"
#include "sql/connection/connection.h"
#include "sql/types/display.h"

#include "bench_sqlite.h"

namespace roz::bench {

using StatementParam = std::variant<std::int64_t, std::string>;

struct StatementWorkload {
  std::string name;
  std::string sql;
  int repeats;
  // The parameters of repetition i; none: the statement takes none.
  std::function<std::vector<StatementParam>(int)> params;
  bool pool = false;
  // SQLite's text and parameters where they differ (a full-text query).
  std::string sqlite_sql;
  std::function<std::vector<StatementParam>(int)> sqlite_params;
};

inline constexpr const char* kBumpTable = "CREATE TABLE bench_bump (id INTEGER PRIMARY KEY, n INTEGER)";
inline constexpr const char* kBumpRow = "INSERT INTO bench_bump VALUES (1, 0)";
inline constexpr const char* kBump = "UPDATE bench_bump SET n = n + 1 WHERE id = 1";

// The second run on every core: it runs only the pool rows.
inline bool pool_pass() { return env_size("ROZ_BENCH_POOL_PASS", 0) != 0; }

// Whether workload `w` runs in this pass.
inline bool statement_selected(const StatementWorkload& w) {
  const char* only = std::getenv("ROZ_BENCH_ONLY");
  if (only != nullptr && w.name.find(only) == std::string::npos) return false;
  return !pool_pass() || w.pool;
}

inline std::vector<sql::Value> statement_values(const std::vector<StatementParam>& params) {
  std::vector<sql::Value> values;
  for (const StatementParam& p : params) {
    values.push_back(std::holds_alternative<std::string>(p) ? sql::Value::text(std::get<std::string>(p))
                                                            : sql::Value::integer(std::get<std::int64_t>(p)));
  }
  return values;
}

// This engine's side of `workload`; `plan` gets its EXPLAIN lines joined.
// `connection` must hold the bump table.
inline TimedSide statement_side_ours(const char* program, sql::Connection& connection,
                                     const StatementWorkload& workload, std::string& plan) {
  auto check = [program](auto r) {
    if (!r) fail(program, r.error().message());
    return std::move(*r);
  };
  const std::vector<sql::Value> first = statement_values(workload.params ? workload.params(0) : std::vector<StatementParam>{});
  const auto explained = check(connection.query("EXPLAIN " + workload.sql, first));
  for (const auto& row : explained.rows) {
    plan += (plan.empty() ? "" : "; ") + (row.empty() ? std::string() : sql::format_value(row.front()));
  }
  return {[&, check](int i) -> std::uint64_t {
            const auto values = workload.params ? statement_values(workload.params(i)) : std::vector<sql::Value>{};
            return check(connection.query(workload.sql, values)).rows.size();
          },
          [&, check] {
            if (!workload.params) check(connection.execute(kBump));
          }};
}

#ifdef ROZ_BENCH_HAVE_SQLITE
using PeerDb = sqlite3*;

inline void sqlite_bind_params(sqlite3_stmt* stmt, const std::vector<StatementParam>& params) {
  for (std::size_t p = 0; p < params.size(); ++p) {
    const int at = static_cast<int>(p) + 1;
    if (const auto* text = std::get_if<std::string>(&params[p])) {
      sqlite3_bind_text(stmt, at, text->c_str(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_int64(stmt, at, std::get<std::int64_t>(params[p]));
    }
  }
}

inline void sqlite_exec(const char* program, sqlite3* db, const std::string& sql) {
  sqlite_check(program, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, sql.c_str());
}

// The same on SQLite: one prepared statement per workload, finalized with
// the side; `plan` gets its EXPLAIN QUERY PLAN details. `db` must hold the
// bump table.
inline TimedSide statement_side_sqlite(const char* program, sqlite3* db, const StatementWorkload& workload,
                                       std::string& plan) {
  const std::string& sql = workload.sqlite_sql.empty() ? workload.sql : workload.sqlite_sql;
  const auto& params = workload.sqlite_params ? workload.sqlite_params : workload.params;
  sqlite3_stmt* explain = nullptr;
  const std::string text = "EXPLAIN QUERY PLAN " + sql;
  sqlite_check(program, sqlite3_prepare_v2(db, text.c_str(), -1, &explain, nullptr), db, text.c_str());
  while (sqlite3_step(explain) == SQLITE_ROW) {
    plan += (plan.empty() ? "" : "; ") + std::string(reinterpret_cast<const char*>(sqlite3_column_text(explain, 3)));
  }
  sqlite3_finalize(explain);
  sqlite3_stmt* prepared = nullptr;
  sqlite_check(program, sqlite3_prepare_v2(db, sql.c_str(), -1, &prepared, nullptr), db, sql.c_str());
  const std::shared_ptr<sqlite3_stmt> stmt(prepared, sqlite3_finalize);
  return {[program, db, stmt, &params](int i) {
            if (params) sqlite_bind_params(stmt.get(), params(i));
            return sqlite_drain(program, db, stmt.get());
          },
          [program, db, &params] {
            if (!params) sqlite_exec(program, db, kBump);
          }};
}
#else
using PeerDb = std::nullptr_t;
#endif

// Each workload timed on this engine's connection and, unless `db` is null,
// on SQLite's beside it in alternating blocks (bench_interleave.h), the
// first block this engine's for even workloads and SQLite's for odd ones.
// `results` holds one row per engine (SQLite's second); plans[e] gets
// engine e's plan of each workload (empty for a workload that did not run).
inline void run_statements(const char* program, sql::Connection& connection, [[maybe_unused]] PeerDb db,
                           const std::vector<StatementWorkload>& workloads, std::vector<EngineResult>& results,
                           std::vector<std::vector<std::string>>& plans) {
  const std::size_t engines = db == nullptr ? 1 : 2;
  if (results.size() != engines) fail(program, "one result row per engine");
  plans.assign(engines, std::vector<std::string>(workloads.size()));
  for (std::size_t w = 0; w < workloads.size(); ++w) {
    const StatementWorkload& workload = workloads[w];
    if (!statement_selected(workload)) continue;
    std::vector<TimedSide> sides{statement_side_ours(program, connection, workload, plans[0][w])};
#ifdef ROZ_BENCH_HAVE_SQLITE
    if (db != nullptr) sides.push_back(statement_side_sqlite(program, db, workload, plans[1][w]));
#endif
    measure_interleaved(sides, results, w, workload.repeats, w % engines);
  }
}

// One empty result row for this engine and, unless `db` is null, one for
// SQLite under the name `peer`.
inline std::vector<EngineResult> statement_results(PeerDb db, const char* peer, std::size_t workloads) {
  std::vector<EngineResult> results{EngineResult("rozaradiz", workloads)};
  if (db != nullptr) results.emplace_back(peer, workloads);
  return results;
}

inline void close_peer([[maybe_unused]] PeerDb db) {
#ifdef ROZ_BENCH_HAVE_SQLITE
  if (db != nullptr) sqlite3_close(db);
#endif
}

// The table of a comparison and the plans of both engines, for the
// workloads that ran.
inline void print_statement_results(const char* heading, const std::vector<StatementWorkload>& workloads,
                                    const std::vector<EngineResult>& results,
                                    const std::vector<std::vector<std::string>>& plans) {
  std::vector<const char*> names;
  std::vector<std::size_t> ran;
  for (std::size_t w = 0; w < workloads.size(); ++w) {
    if (!statement_selected(workloads[w])) continue;
    names.push_back(workloads[w].name.c_str());
    ran.push_back(w);
  }
  std::vector<EngineResult> shown;
  for (const EngineResult& r : results) {
    EngineResult s(r.engine, ran.size());
    for (std::size_t i = 0; i < ran.size(); ++i) {
      s.ops[i] = r.ops[ran[i]];
      s.rows[i] = r.rows[ran[i]];
      s.ratio[i] = r.ratio[ran[i]];
    }
    shown.push_back(std::move(s));
  }
  print_comparison(heading, "rows/op", names, shown);
  std::printf("\nplans:\n");
  for (std::size_t w : ran) {
    for (std::size_t e = 0; e < plans.size() && e < results.size(); ++e) {
      std::printf("  %-30s %s: %s\n", e == 0 ? workloads[w].name.c_str() : "", results[e].engine, plans[e][w].c_str());
    }
  }
}

// After a pass under a CPU set narrower than the machine's: the program
// again, on every core, for the pool rows only (ROZ_BENCH_POOL_PASS=1).
// Returns when there is nothing to rerun; replaces the process otherwise.
inline void rerun_pool_rows_on_all_cores(const std::vector<StatementWorkload>& workloads) {
  if (pool_pass() || env_size("ROZ_BENCH_ALL_CORES", 1) == 0) return;
  bool any = false;
  for (const StatementWorkload& w : workloads) any = any || (w.pool && statement_selected(w));
  cpu_set_t set;
  CPU_ZERO(&set);
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  if (!any || sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) >= cores) return;
  CPU_ZERO(&set);
  for (long c = 0; c < cores && c < CPU_SETSIZE; ++c) CPU_SET(static_cast<int>(c), &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) return;
  std::printf("\nthe pool rows again, on all %ld cores:\n", cores);
  std::fflush(stdout);
  setenv("ROZ_BENCH_POOL_PASS", "1", 1);
  execl("/proc/self/exe", "/proc/self/exe", static_cast<char*>(nullptr));
  std::perror("rerun on all cores");
}

}  // namespace roz::bench
