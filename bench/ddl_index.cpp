// CREATE INDEX on a populated table beside SQLite on the same data in one
// run: the build of a B-tree index over an INTEGER column and of a full-text
// index over a TEXT column, each timed from the statement to its durable
// commit.
//
// The table: N rows (ROZ_BENCH_N, default 1,000,000) of id INTEGER PRIMARY
// KEY, a INTEGER (pseudo-random below 1,000,000) and body TEXT (eight words
// drawn from a vocabulary of 5,000 letter-only words). This engine runs the
// statements as SQL text through a client's `Connection` on an encrypted file
// database in normal sync mode with a page cache of ROZ_BENCH_CACHE_PAGES
// pages (default 65536); SQLite runs CREATE INDEX over a rowid table and, for
// the text, fills an external-content FTS5 table with its 'rebuild' command,
// in WAL mode with synchronous=NORMAL and the same cache size. Files go under
// ROZ_BENCH_DIR (default $TMPDIR or /tmp); ROZ_BENCH_ONLY_OURS=1 runs this
// engine alone.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_connection.h"
#include "bench_db.h"
#include "bench_help.h"
#include "bench_sqlite.h"
#include "sql/connection/connection.h"

namespace {

using namespace roz;
using sql::Value;

constexpr const char* kProgram = "bench_ddl_index";
constexpr int kWorkloads = 2;
const char* const kNames[kWorkloads] = {"CREATE INDEX (a)", "full-text index (body)"};

using bench::env_size;
using bench::seconds_of;

// A letter-only word for `n`, so that every tokeniser sees one word.
std::string word(std::size_t n) {
  std::string out;
  do {
    out.push_back(static_cast<char>('a' + n % 26));
    n /= 26;
  } while (n != 0);
  return out + "x";
}

struct Data {
  std::size_t n;
  std::vector<std::int64_t> a;
  std::vector<std::string> body;

  explicit Data(std::size_t rows) : n(rows) {
    std::mt19937_64 rng(11);
    std::vector<std::string> vocabulary;
    for (std::size_t i = 0; i < 5000; ++i) vocabulary.push_back(word(i + 26 * 26));
    a.resize(n);
    body.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      a[i] = static_cast<std::int64_t>(rng() % 1'000'000);
      for (int w = 0; w < 8; ++w) {
        if (w != 0) body[i] += ' ';
        body[i] += vocabulary[rng() % vocabulary.size()];
      }
    }
  }
};

struct Result {
  const char* engine;
  double seconds[kWorkloads] = {};
  bool ran = false;
};

// This engine ------------------------------------------------------------------

template <typename T, typename E>
T ok(std::expected<T, E> r) {
  if (!r) bench::fail(kProgram, r.error().message());
  return std::move(*r);
}
Result run_ours(const Data& d, const std::string& dir) {
  Result result{"rozaradiz"};
  auto database = bench::create_database(kProgram, dir, "ddl_index.db", core::SyncMode::Normal);
  auto connection = ok(sql::Connection::open(database));
  ok(connection.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, body TEXT)"));
  bench::insert_rows(kProgram, connection, "INSERT INTO t VALUES ($1, $2, $3)", d.n, [&](std::size_t i) {
    return std::vector<Value>{Value::integer(static_cast<std::int64_t>(i)), Value::integer(d.a[i]),
                              Value::text(d.body[i])};
  });
  result.seconds[0] = seconds_of([&] { ok(connection.execute("CREATE INDEX ix_a ON t (a)")); });
  result.seconds[1] = seconds_of([&] { ok(connection.execute("CREATE INDEX ix_body ON t USING fts (body)")); });
  result.ran = true;
  return result;
}

// SQLite -----------------------------------------------------------------------

#ifdef ROZ_BENCH_HAVE_SQLITE
void check(int rc, sqlite3* db, const char* what) { bench::sqlite_check(kProgram, rc, db, what); }

Result run_sqlite(const Data& d, const std::string& dir) {
  Result result{"SQLite"};
  const std::string path = dir + "/ddl_index.sqlite";
  sqlite3* db = bench::sqlite_open_fresh(kProgram, path, "NORMAL");
  for (const char* sql : {"CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, body TEXT)", "BEGIN"}) {
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
  }
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &insert, nullptr), db, "prepare");
  for (std::size_t i = 0; i < d.n; ++i) {
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
    sqlite3_bind_int64(insert, 2, d.a[i]);
    sqlite3_bind_text(insert, 3, d.body[i].c_str(), static_cast<int>(d.body[i].size()), SQLITE_STATIC);
    check(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  auto exec = [&](const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); };
  result.seconds[0] = seconds_of([&] { exec("CREATE INDEX ix_a ON t (a)"); });
  result.seconds[1] = seconds_of([&] {
    exec("BEGIN");
    exec("CREATE VIRTUAL TABLE ix_body USING fts5(body, content='t', content_rowid='id')");
    exec("INSERT INTO ix_body(ix_body) VALUES ('rebuild')");
    exec("COMMIT");
  });
  sqlite3_close(db);
  result.ran = true;
  return result;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  roz::bench::answer_help(argc, argv, "CREATE INDEX (B-tree and full-text) on a populated table beside SQLite.", {},
                          {{"ROZ_BENCH_N", "rows (default 1000000)"},
                           {"ROZ_BENCH_ONLY_OURS", "set: run this engine only, no peer"},
                           roz::bench::kCacheEnv,
                           roz::bench::kDirectoryEnv});
  const std::size_t n = env_size("ROZ_BENCH_N", 1'000'000);
  const std::string dir = bench::bench_directory("roz_bench_ddl_index");
  const bool only_ours = std::getenv("ROZ_BENCH_ONLY_OURS") != nullptr;

  const Data d(n);
  std::vector<Result> results;
  results.push_back(run_ours(d, dir));
#ifdef ROZ_BENCH_HAVE_SQLITE
  if (!only_ours) results.push_back(run_sqlite(d, dir));
#else
  if (!only_ours) std::printf("SQLite not found at build time: this engine alone\n");
#endif
  std::filesystem::remove_all(dir);

  std::printf("index builds over %zu rows, seconds (rows per second)\n", n);
  std::printf("%-24s", "");
  for (const Result& r : results) std::printf("%26s", r.engine);
  if (results.size() > 1) std::printf("   vs %s", results[1].engine);
  std::printf("\n");
  for (int w = 0; w < kWorkloads; ++w) {
    std::printf("%-24s", kNames[w]);
    for (const Result& r : results) {
      std::printf("%12.3f (%10.0f/s)", r.seconds[w], static_cast<double>(n) / r.seconds[w]);
    }
    // As speed: the peer's time over this engine's.
    if (results.size() > 1) std::printf("   %8.2fx", results[1].seconds[w] / results[0].seconds[w]);
    std::printf("\n");
  }
  return 0;
}
