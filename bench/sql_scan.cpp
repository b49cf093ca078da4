// Single-table reads of the SQL engine beside SQLite on the same data in one
// run, every statement sent as SQL text through a client's connection (this
// engine's `Connection` with `$N` parameters, SQLite's prepared statements;
// bench_statements.h), from a hot page cache; and the cold-cache walk of the
// leaves beside the ceiling of the page path (one AES-256-CTR and one
// HMAC-SHA256 pass per page).
//
// The table: N rows (ROZ_BENCH_N, default 1,000,000) of id INTEGER PRIMARY
// KEY, a INTEGER (id mod 1000, indexed), b INTEGER (pseudo-random below
// 1,000,000) and s TEXT (12 characters). Workloads, each reported as
// operations per second and the rows they return:
//   full scan             SELECT * FROM t, every row decoded
//   filtered scan (1%)    WHERE b < $1 (about 1%)
//   pk point reads        WHERE id = $1, random ids
//   pk range reads        WHERE id BETWEEN $1 AND $1 + 99
//   index scan            WHERE a = $1 (N/1000 rows each)
//   ORDER BY b LIMIT 10   the bounded sort over the table
//   COUNT(*), SUM(b) / MIN(b), MAX(b)   over the whole table on this
//                         engine's worker pool ("pool" rows: SQLite scans on
//                         one thread), and over WHERE id > $1 (every row, on
//                         one thread)
//   COUNT(*) catalog      the table's row count from the catalog entry
//   AVG(b)                never split over shards
//   GROUP BY a, 5 aggs    COUNT(*), SUM, MIN, MAX and AVG of b per a
//   SELECT a, b           two columns of every row
// Run it pinned to one core (taskset -c N) to compare one thread with
// SQLite's one: the pool rows then run again on every core (see
// bench_statements.h). Both engines use a page cache of ROZ_BENCH_CACHE_PAGES
// pages (default 65536). Files go under ROZ_BENCH_DIR (default $TMPDIR or
// /tmp); ROZ_BENCH_ONLY_OURS=1 runs this engine alone.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_connection.h"
#include "bench_db.h"
#include "bench_help.h"
#include "bench_report.h"
#include "bench_sqlite.h"
#include "bench_statements.h"
#include "platform/aes_ctr.h"
#include "platform/hmac_sha256.h"
#include "platform/worker_pool.h"
#include "sql/connection/connection.h"
#include "sql/encoding/key_encoding.h"
#include "sql/encoding/row_format.h"
#include "sql/executor/scan/table_walk.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace {

using namespace roz;
using bench::StatementParam;
using bench::StatementWorkload;
using sql::Value;

constexpr const char* kProgram = "bench_sql_scan";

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

const char* const kSchema[] = {
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, s TEXT)",
    "CREATE INDEX ix_a ON t (a)",
    roz::bench::kBumpTable,
    roz::bench::kBumpRow,
};

std::vector<StatementWorkload> workloads(const Data& d) {
  const auto below_every_id = [](int i) { return std::vector<StatementParam>{std::int64_t{-1} - i}; };
  const auto* data = &d;
  return {
      {"full scan", "SELECT * FROM t", 3, nullptr},
      {"filtered scan (1%)", "SELECT * FROM t WHERE b < $1", 10,
       [](int i) { return std::vector<StatementParam>{std::int64_t{10'000} + i}; }},
      {"pk point reads", "SELECT * FROM t WHERE id = $1", static_cast<int>(d.probes.size()),
       [data](int i) { return std::vector<StatementParam>{data->probes[static_cast<std::size_t>(i)]}; }},
      {"pk range reads (100)", "SELECT * FROM t WHERE id BETWEEN $1 AND $2", static_cast<int>(d.probes.size() / 10),
       [data](int i) {
         const std::int64_t start = data->probes[static_cast<std::size_t>(i)];
         return std::vector<StatementParam>{start, start + 99};
       }},
      {"index scan (a = $1)", "SELECT * FROM t WHERE a = $1", 200,
       [](int i) { return std::vector<StatementParam>{std::int64_t{i} * 7 % 1000}; }},
      {"ORDER BY b LIMIT 10", "SELECT * FROM t ORDER BY b LIMIT 10", 10, nullptr},
      {"COUNT(*), SUM(b) pool", "SELECT count(*), sum(b) FROM t", 10, nullptr, true},
      {"COUNT(*) catalog count", "SELECT count(*) FROM t", 1000, nullptr},
      {"COUNT, SUM id > $1", "SELECT count(*), sum(b) FROM t WHERE id > $1", 10, below_every_id},
      {"MIN, MAX id > $1", "SELECT min(b), max(b) FROM t WHERE id > $1", 10, below_every_id},
      {"MIN, MAX pool", "SELECT min(b), max(b) FROM t", 10, nullptr, true},
      {"AVG(b)", "SELECT avg(b) FROM t", 10, nullptr},
      {"GROUP BY a, 5 aggs", "SELECT a, count(*), sum(b), min(b), max(b), avg(b) FROM t GROUP BY a", 5, nullptr},
      {"SELECT a, b", "SELECT a, b FROM t", 3, nullptr},
  };
}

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

// The loaded table, its pages in the cache.
sql::Connection load_ours(const Data& d, const std::string& dir) {
  auto database = bench::create_database(kProgram, dir, "sql_scan.db", core::SyncMode::Normal);
  auto connection = ok(sql::Connection::open(database));
  for (const char* sql : kSchema) ok(connection.execute(sql));
  bench::insert_rows(kProgram, connection, "INSERT INTO t VALUES ($1, $2, $3, $4)", d.n, [&](std::size_t i) {
    const auto id = static_cast<std::int64_t>(i);
    return std::vector<Value>{Value::integer(id), Value::integer(id % 1000), Value::integer(d.b[i]),
                              Value::text(d.s[i])};
  });
  ok(connection.query("SELECT count(*) FROM t WHERE s > ''"));  // the hot cache
  return connection;
}

// The cold-cache walk of every leaf: each page read from the file,
// authenticated and decrypted (rows are not decoded), beside the bare crypto
// passes over as many pages. It walks the stored tree below the SQL layer,
// so it loads the rows the same way.
void cold_scan(const Data& d, const std::string& dir) {
  const auto m = bench::create_manager(kProgram, dir + "/sql_scan_cold.db", txn::SyncMode::Normal, 64);
  const auto name = txn::name_bytes("t");
  {
    auto w = ok(m->begin_write());
    ok(w->create_table(name));
    ok(txn::WriteTxn::commit(std::move(*w)));
  }
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> value;
  for (std::size_t start = 0; start < d.n; start += 10'000) {
    auto w = ok(m->begin_write());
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
  txn::ReadTxn probe = m->begin_read();
  const std::size_t leaves = ok(probe.leaf_pages(name)).size();
  txn::ReadTxn r = m->begin_read();
  std::uint64_t cells = 0;
  const double scan = seconds_of([&] {
    ok(sql::full_scan_walk(r, "t", [&](sql::Bytes, sql::Bytes) -> std::expected<bool, sql::SqlError> {
      ++cells;
      return true;
    }));
  });
  if (cells != d.n) bench::fail(kProgram, "the cold walk missed rows");
  std::array<std::uint8_t, 32> aes_key{};
  platform::Aes256Ctr aes(aes_key);
  const platform::HmacSha256 prepared(aes_key);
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

sqlite3* load_sqlite(const Data& d, const std::string& dir) {
  sqlite3* db = bench::sqlite_open_fresh(kProgram, dir + "/sql_scan.sqlite", "NORMAL");
  for (const char* sql : kSchema) bench::sqlite_exec(kProgram, db, sql);
  bench::sqlite_exec(kProgram, db, "BEGIN");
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
  bench::sqlite_exec(kProgram, db, "COMMIT");
  bench::sqlite_exec(kProgram, db, "SELECT count(*) FROM t WHERE s > ''");
  return db;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  roz::bench::answer_help(
      argc, argv,
      "Single-table reads beside SQLite, and the cold-cache walk of the leaves beside the page path's ceiling.", {},
      {{"ROZ_BENCH_N", "rows (default 1000000)"}}, roz::bench::kStatementEnv);
  const std::size_t n = env_size("ROZ_BENCH_N", 1'000'000);
  const std::string dir = bench::bench_directory("roz_bench_sql_scan");
  std::printf("%s: %zu rows, worker pool of %u threads, files in %s\n", kProgram, n,
              platform::WorkerPool::shared().concurrency(), dir.c_str());
  const Data data(n);
  const auto list = workloads(data);
  auto connection = load_ours(data, dir);
  bench::PeerDb db = nullptr;
#ifdef ROZ_BENCH_HAVE_SQLITE
  if (env_size("ROZ_BENCH_ONLY_OURS", 0) == 0) db = load_sqlite(data, dir);
#endif
  std::vector<Result> results = bench::statement_results(db, "SQLite", list.size());
  std::vector<std::vector<std::string>> plans;
  bench::run_statements(kProgram, connection, db, list, results, plans);
  bench::close_peer(db);
  bench::print_statement_results("workload (ops/s)", list, results, plans);
  if (!bench::pool_pass()) cold_scan(data, dir);
  std::filesystem::remove_all(dir);
  bench::rerun_pool_rows_on_all_cores(list);
  return 0;
}
