// Single-table reads of the SQL engine beside SQLite on the same data in one
// run: the table scans, access paths and fused paths of a SELECT, from a hot
// page cache, and the cold-cache walk of the leaves beside the ceiling
// of the page path (one AES-256-CTR and one HMAC-SHA256 pass per page).
//
// The table: N rows (ROZ_BENCH_N, default 1,000,000) of id INTEGER PRIMARY
// KEY, a INTEGER (id mod 1000, indexed), b INTEGER (pseudo-random below
// 1,000,000) and s TEXT (12 characters). Workloads, each reported as
// operations per second and the rows they return:
//   full scan             every row decoded
//   filtered scan         WHERE b < 10000 (1%), tested on the stored bytes
//   pk point reads        WHERE id = $1, random ids
//   pk range reads        WHERE id BETWEEN $1 AND $1 + 99
//   index scan            WHERE a = $1 (N/1000 rows each)
//   ORDER BY b LIMIT 10   the TOPK scan
//   COUNT(*), SUM(b)      the stream aggregate (parallel over leaf shards)
// and the aggregates: COUNT(*) from the catalog's entry count, COUNT(*) and
// SUM(b), MIN(b) and MAX(b) each on one thread and on the worker pool
// (SQLite runs the same statement for both: it scans on one thread), AVG(b)
// (never split over shards) and GROUP BY a with COUNT(*), SUM, MIN, MAX and
// AVG of b (the stream GROUP BY); and SELECT a, b FROM t read straight from
// the stored entries (the direct projection).
// This engine reads through the planner and the scans with a page cache of
// ROZ_BENCH_CACHE_PAGES pages (default 65536); SQLite uses prepared
// statements over a rowid table with an index on a and the same cache size.
// Files go under ROZ_BENCH_DIR (default $TMPDIR or /tmp); ROZ_BENCH_ONLY_OURS=1
// runs this engine alone.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_db.h"
#include "bench_report.h"
#include "platform/aes_ctr.h"
#include "platform/hmac_sha256.h"
#include "platform/worker_pool.h"
#include "sql/encoding/key_encoding.h"
#include "sql/encoding/row_format.h"
#include "sql/eval/session_cells.h"
#include "sql/executor/scan/catalog_count.h"
#include "sql/executor/scan/direct_projection.h"
#include "sql/executor/scan/scan.h"
#include "sql/executor/scan/stream_aggregate.h"
#include "sql/executor/scan/stream_group_by.h"
#include "sql/executor/scan/table_walk.h"
#include "sql/executor/scan/topk.h"
#include "sql/frontend/parse_statement.h"
#include "sql/schema/index_fill.h"
#include "sql/schema/index_key_plan.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

#include "bench_sqlite.h"

namespace {

using namespace roz;
using sql::Value;

constexpr const char* kProgram = "bench_sql_scan";
constexpr int kWorkloads = 14;
const char* const kNames[kWorkloads] = {"full scan",           "filtered scan (1%)",  "pk point reads",
                                        "pk range reads (100)", "index scan (a = $1)", "ORDER BY b LIMIT 10",
                                        "COUNT(*), SUM(b)",    "COUNT(*) catalog",    "COUNT, SUM 1 thread",
                                        "MIN, MAX 1 thread",   "MIN, MAX pool",       "AVG(b)",
                                        "GROUP BY a, 5 aggs",  "SELECT a, b direct"};
// The statements of the aggregate workloads, from index 7 on.
const char* const kAggregates[] = {"SELECT count(*) FROM t", "SELECT count(*), sum(b) FROM t",
                                   "SELECT min(b), max(b) FROM t", "SELECT min(b), max(b) FROM t",
                                   "SELECT avg(b) FROM t",
                                   "SELECT a, count(*), sum(b), min(b), max(b), avg(b) FROM t GROUP BY a",
                                   "SELECT a, b FROM t"};

using bench::env_size;
using bench::seconds_of;

struct Data {
  std::size_t n;
  std::vector<std::int64_t> b;
  std::vector<std::string> s;
  std::vector<std::int64_t> probes;  // ids for the point and range reads

  explicit Data(std::size_t rows) : n(rows) {
    std::mt19937_64 rng(7);
    b.resize(n);
    s.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      b[i] = static_cast<std::int64_t>(rng() % 1'000'000);
      s[i] = "text-" + std::to_string(1'000'000 + rng() % 9'000'000);
    }
    probes.resize(std::min<std::size_t>(n, 100'000));
    for (auto& p : probes) p = static_cast<std::int64_t>(rng() % n);
  }
};

using Result = bench::EngineResult;

// This engine ------------------------------------------------------------------

template <typename T, typename E>
T ok(std::expected<T, E> r) {
  if (!r) bench::fail(kProgram, r.error().message());
  return std::move(*r);
}
template <typename E>
void ok(std::expected<void, E> r) {
  if (!r) bench::fail(kProgram, r.error().message());
}

sql::TableSchema schema() {
  std::vector<sql::ColumnDef> columns(4);
  const char* names[] = {"id", "a", "b", "s"};
  const sql::ValueKind kinds[] = {sql::ValueKind::Integer, sql::ValueKind::Integer, sql::ValueKind::Integer,
                                  sql::ValueKind::Text};
  for (std::size_t i = 0; i < 4; ++i) {
    columns[i].name = names[i];
    columns[i].data_type = kinds[i];
    columns[i].position = static_cast<std::uint16_t>(i);
  }
  sql::IndexDef by_a;
  by_a.name = "ix_a";
  by_a.keys.emplace_back(sql::IndexKeyColumn{1});
  return ok(sql::TableSchema::create("t", std::move(columns), {0}, {std::move(by_a)}, {}, {}, {}));
}

sql::SelectStmt select_of(const std::string& text) {
  auto statement = ok(sql::parse_statement(text, false));
  return std::move(statement.as<sql::SelectQuery>().body.as<sql::SelectStmt>());
}

void load(txn::TxnManager& m, const sql::TableSchema& t, const Data& d) {
  const auto name = txn::name_bytes("t");
  {
    auto w = ok(m.begin_write());
    ok(w->create_table(name));
    ok(txn::WriteTxn::commit(std::move(*w)));
  }
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> value;
  for (std::size_t start = 0; start < d.n; start += 10'000) {
    auto w = ok(m.begin_write());
    for (std::size_t i = start; i < std::min(d.n, start + 10'000); ++i) {
      key.clear();
      sql::encode_key_value(Value::integer(static_cast<std::int64_t>(i)), key);
      const Value row[] = {Value::integer(static_cast<std::int64_t>(i % 1000)), Value::integer(d.b[i]),
                           Value::text(d.s[i])};
      ok(sql::encode_row(row, value));
      ok(w->insert(name, key, value));
    }
    ok(txn::WriteTxn::commit(std::move(*w)));
  }
  auto w = ok(m.begin_write());
  const std::string tree = sql::index_tree_name("t", "ix_a");
  ok(w->create_table(txn::name_bytes(tree)));
  auto plan = ok(sql::IndexKeyPlan::compile(t, t.indexes.front(), nullptr));
  ok(sql::fill_index(plan, *w, tree));
  ok(txn::WriteTxn::commit(std::move(*w)));
}

std::uint64_t scan_rows(txn::ReadTxn& r, const sql::TableSchema& t, const sql::SelectStmt& select) {
  const sql::Expr* where = select.where_clause ? &*select.where_clause : nullptr;
  auto out = ok(sql::scan_table(r, t, where, std::nullopt, sql::plan_table_access(t, where, true)));
  return out.rows.size();
}

Result run_ours(const Data& d, const std::string& dir) {
  Result result("rozaradiz", kWorkloads);
  const auto m = bench::create_manager(kProgram, dir + "/sql_scan.db", txn::SyncMode::Normal,
                                       env_size("ROZ_BENCH_CACHE_PAGES", 65536));
  const sql::TableSchema t = schema();
  load(*m, t, d);
  txn::ReadTxn r = m->begin_read();
  const sql::SelectStmt full = select_of("SELECT * FROM t");
  const sql::SelectStmt filtered = select_of("SELECT * FROM t WHERE b < 10000");
  const sql::SelectStmt point = select_of("SELECT * FROM t WHERE id = $1");
  const sql::SelectStmt range = select_of("SELECT * FROM t WHERE id BETWEEN $1 AND $2");
  const sql::SelectStmt by_a = select_of("SELECT * FROM t WHERE a = $1");
  const sql::SelectStmt top = select_of("SELECT * FROM t ORDER BY b LIMIT 10");
  const sql::SelectStmt totals = select_of("SELECT count(*), sum(b) FROM t");
  scan_rows(r, t, full);  // the hot cache
  auto repeat = [&](int w, std::size_t times, const std::function<std::uint64_t(std::size_t)>& once) {
    std::uint64_t rows = 0;
    result.ops[w] = static_cast<double>(times) / seconds_of([&] {
      for (std::size_t i = 0; i < times; ++i) rows += once(i);
    });
    result.rows[w] = rows / times;
  };
  repeat(0, 3, [&](std::size_t) { return scan_rows(r, t, full); });
  repeat(1, 10, [&](std::size_t) { return scan_rows(r, t, filtered); });
  repeat(2, d.probes.size(), [&](std::size_t i) {
    sql::StatementCells cells;
    const Value params[] = {Value::integer(d.probes[i])};
    cells.set_parameters(params);
    return scan_rows(r, t, point);
  });
  repeat(3, d.probes.size() / 10, [&](std::size_t i) {
    sql::StatementCells cells;
    const Value params[] = {Value::integer(d.probes[i]), Value::integer(d.probes[i] + 99)};
    cells.set_parameters(params);
    return scan_rows(r, t, range);
  });
  repeat(4, 200, [&](std::size_t i) {
    sql::StatementCells cells;
    const Value params[] = {Value::integer(static_cast<std::int64_t>(i * 7 % 1000))};
    cells.set_parameters(params);
    return scan_rows(r, t, by_a);
  });
  const auto topk = ok(sql::plan_topk_scan(top, t));
  repeat(5, 10, [&](std::size_t) { return ok(sql::execute_topk_scan(*topk, t, top, r)).rows.size(); });
  platform::WorkerPool one_thread(1);
  auto aggregate = [&](int w, const char* sql, platform::WorkerPool& pool) {
    const sql::SelectStmt select = select_of(sql);
    const auto plan = ok(sql::plan_stream_aggregate(select, t, nullptr));
    if (!plan) bench::fail(kProgram, std::string("no stream aggregate for ") + sql);
    repeat(w, 10, [&](std::size_t) { return ok(sql::execute_stream_aggregate(r, select, t, *plan, pool)).rows.size(); });
  };
  aggregate(6, "SELECT count(*), sum(b) FROM t", platform::WorkerPool::shared());
  const sql::SchemaCache cache;
  sql::QueryContext context(r, cache);
  const sql::SelectStmt count_all = select_of(kAggregates[0]);
  repeat(7, 10000, [&](std::size_t) { return ok(sql::count_star_from_catalog(context, count_all, t))->rows.size(); });
  aggregate(8, kAggregates[1], one_thread);
  aggregate(9, kAggregates[2], one_thread);
  aggregate(10, kAggregates[3], platform::WorkerPool::shared());
  aggregate(11, kAggregates[4], one_thread);
  const sql::SelectStmt grouped = select_of(kAggregates[5]);
  const auto group_plan = ok(sql::plan_stream_group_by(grouped, t));
  if (!group_plan) bench::fail(kProgram, "no stream GROUP BY");
  repeat(12, 5, [&](std::size_t) { return ok(sql::execute_stream_group_by(r, t, *group_plan)).rows.size(); });
  const sql::SelectStmt projected = select_of(kAggregates[6]);
  repeat(13, 3, [&](std::size_t) {
    auto out = ok(sql::execute_direct_projection(r, projected, t));
    if (!out) bench::fail(kProgram, "no direct projection");
    return out->rows.size();
  });
  return result;
}

// The cold-cache walk of every leaf: each page read from the file,
// authenticated and decrypted (rows are not decoded), beside the bare crypto
// passes over as many pages.
void cold_scan(const Data& d, const std::string& dir) {
  const auto m = bench::create_manager(kProgram, dir + "/sql_scan_cold.db", txn::SyncMode::Normal, 64);
  const sql::TableSchema t = schema();
  load(*m, t, d);
  txn::ReadTxn probe = m->begin_read();
  const std::size_t leaves = ok(probe.leaf_pages(txn::name_bytes("t"))).size();
  txn::ReadTxn r = m->begin_read();
  std::uint64_t cells = 0;
  const double scan = seconds_of([&] {
    ok(sql::full_scan_walk(r, "t", [&](sql::Bytes, sql::Bytes) -> std::expected<bool, sql::SqlError> {
      ++cells;
      return true;
    }));
  });
  if (cells != d.n) bench::fail(kProgram, "the cold walk missed rows");
  std::array<std::uint8_t, 32> key{};
  platform::Aes256Ctr aes(key);
  const platform::HmacSha256 prepared(key);
  std::vector<std::uint8_t> body(8160, 0x5a);
  std::vector<std::uint8_t> out(8160);
  const std::array<std::uint8_t, 16> nonce{};
  const double crypto = seconds_of([&] {
    for (std::size_t i = 0; i < leaves; ++i) {
      aes.apply(nonce, body, out);
      platform::HmacSha256 mac = prepared;
      mac.update(nonce);
      mac.update(out);
      volatile auto tag = mac.finalize();
      (void)tag;
    }
  });
  std::printf("\ncold-cache leaf walk: %zu leaf pages, %.0f pages/s (page-path ceiling %.0f pages/s, %.0f%%)\n",
              leaves, leaves / scan, leaves / crypto, 100.0 * crypto / scan);
}

// SQLite -----------------------------------------------------------------------

#ifdef ROZ_BENCH_HAVE_SQLITE
void check(int rc, sqlite3* db, const char* what) { bench::sqlite_check(kProgram, rc, db, what); }
std::uint64_t drain(sqlite3* db, sqlite3_stmt* stmt) { return bench::sqlite_drain(kProgram, db, stmt); }

Result run_sqlite(const Data& d, const std::string& dir) {
  Result result("SQLite", kWorkloads);
  const std::string path = dir + "/sql_scan.sqlite";
  sqlite3* db = bench::sqlite_open_fresh(kProgram, path, "NORMAL");
  for (const char* sql : {"CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, s TEXT)", "BEGIN"}) {
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
  }
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &insert, nullptr), db, "prepare");
  for (std::size_t i = 0; i < d.n; ++i) {
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
    sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(i % 1000));
    sqlite3_bind_int64(insert, 3, d.b[i]);
    sqlite3_bind_text(insert, 4, d.s[i].c_str(), static_cast<int>(d.s[i].size()), SQLITE_STATIC);
    check(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  check(sqlite3_exec(db, "CREATE INDEX ix_a ON t (a)", nullptr, nullptr, nullptr), db, "index");
  auto prepare = [&](const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), db, sql);
    return stmt;
  };
  sqlite3_stmt* full = prepare("SELECT * FROM t");
  sqlite3_stmt* filtered = prepare("SELECT * FROM t WHERE b < 10000");
  sqlite3_stmt* point = prepare("SELECT * FROM t WHERE id = ?");
  sqlite3_stmt* range = prepare("SELECT * FROM t WHERE id BETWEEN ? AND ?");
  sqlite3_stmt* by_a = prepare("SELECT * FROM t WHERE a = ?");
  sqlite3_stmt* top = prepare("SELECT * FROM t ORDER BY b LIMIT 10");
  sqlite3_stmt* totals = prepare("SELECT count(*), sum(b) FROM t");
  drain(db, full);
  auto repeat = [&](int w, std::size_t times, const std::function<std::uint64_t(std::size_t)>& once) {
    std::uint64_t rows = 0;
    result.ops[w] = static_cast<double>(times) / seconds_of([&] {
      for (std::size_t i = 0; i < times; ++i) rows += once(i);
    });
    result.rows[w] = rows / times;
  };
  repeat(0, 3, [&](std::size_t) { return drain(db, full); });
  repeat(1, 10, [&](std::size_t) { return drain(db, filtered); });
  repeat(2, d.probes.size(), [&](std::size_t i) {
    sqlite3_bind_int64(point, 1, d.probes[i]);
    return drain(db, point);
  });
  repeat(3, d.probes.size() / 10, [&](std::size_t i) {
    sqlite3_bind_int64(range, 1, d.probes[i]);
    sqlite3_bind_int64(range, 2, d.probes[i] + 99);
    return drain(db, range);
  });
  repeat(4, 200, [&](std::size_t i) {
    sqlite3_bind_int64(by_a, 1, static_cast<sqlite3_int64>(i * 7 % 1000));
    return drain(db, by_a);
  });
  repeat(5, 10, [&](std::size_t) { return drain(db, top); });
  repeat(6, 10, [&](std::size_t) { return drain(db, totals); });
  std::vector<sqlite3_stmt*> aggregates;
  for (const char* sql : kAggregates) aggregates.push_back(prepare(sql));
  const std::size_t times[] = {10000, 10, 10, 10, 10, 5, 3};
  for (std::size_t i = 0; i < aggregates.size(); ++i) {
    repeat(static_cast<int>(7 + i), times[i], [&](std::size_t) { return drain(db, aggregates[i]); });
  }
  aggregates.insert(aggregates.end(), {full, filtered, point, range, by_a, top, totals});
  for (sqlite3_stmt* s : aggregates) sqlite3_finalize(s);
  sqlite3_close(db);
  return result;
}
#endif

}  // namespace

int main() {
  const std::size_t n = env_size("ROZ_BENCH_N", 1'000'000);
  const std::string dir = bench::bench_directory("roz_bench_sql_scan");
  std::printf("%s: %zu rows, worker pool of %u threads, files in %s\n", kProgram, n,
              platform::WorkerPool::shared().concurrency(), dir.c_str());
  const Data data(n);
  std::vector<Result> results{run_ours(data, dir)};
#ifdef ROZ_BENCH_HAVE_SQLITE
  if (env_size("ROZ_BENCH_ONLY_OURS", 0) == 0) results.push_back(run_sqlite(data, dir));
#endif
  bench::print_comparison("workload (ops/s)", "rows/op", kNames, results);
  cold_scan(data, dir);
  std::filesystem::remove_all(dir);
  return 0;
}
