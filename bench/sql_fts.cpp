// Inverted-index reads of the SQL engine: full-text queries answered from the
// full-text index beside SQLite FTS5 on the same documents in one run, and
// JSONB containment with and without a GIN index, every statement sent as
// SQL text through a client's connection (this engine's `Connection` with
// `$N` parameters, SQLite's prepared statements; bench_statements.h).
//
// Documents: N rows (ROZ_BENCH_N, default 100,000) of 40 words drawn from a
// vocabulary of 20,000 with Zipf-like frequencies (the i-th word has weight
// 1/i), kept as a TSVECTOR under the simple configuration with a full-text
// index; SQLite holds the same texts in an FTS5 table. Queries are pairs of
// words of ranks 2 to 400, 40 pairs taken in turn, each workload reported
// as queries per second and the rows each returns:
//   ranked top-10     SELECT id, ts_rank(body, q) ... WHERE body @@ q
//                     ORDER BY 2 DESC LIMIT 10, q = to_tsquery('simple',
//                     'a & b') (SQLite: MATCH 'a b' ORDER BY rank LIMIT 10,
//                     its bm25 ranking)
//   AND keys          SELECT id ... WHERE body @@ 'a & b' (MATCH 'a b')
//   phrase keys       SELECT id ... WHERE body @@ 'a <-> b' (MATCH '"a b"')
// JSONB (this engine alone): N rows of {"tag": "t<k>", "n": i, "list": [..]}
// with 1000 tags; SELECT * WHERE doc @> $1 through a jsonb_ops GIN index, a
// jsonb_path_ops one, and a table without an index (full scan).
// Both engines use a page cache of ROZ_BENCH_CACHE_PAGES pages (default
// 65536). Files go under ROZ_BENCH_DIR (default $TMPDIR or /tmp);
// ROZ_BENCH_ONLY_OURS=1 runs this engine alone.
#include <algorithm>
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
#include "sql/connection/connection.h"

namespace {

using namespace roz;
using bench::StatementParam;
using bench::StatementWorkload;
using sql::Value;

constexpr const char* kProgram = "bench_sql_fts";
constexpr std::size_t kWords = 40;
constexpr std::size_t kVocabulary = 20'000;
constexpr std::size_t kQueries = 40;

using bench::env_size;

template <typename T, typename E>
T ok(std::expected<T, E> r) {
  if (!r) bench::fail(kProgram, r.error().message());
  return std::move(*r);
}

// The i-th word of the vocabulary: letters only, so every tokeniser reads
// it as one word.
std::string word(std::size_t i) {
  std::string w = "q";
  for (std::size_t n = i + 1; n > 0; n /= 26) w.push_back(static_cast<char>('a' + n % 26));
  return w;
}

struct Data {
  std::vector<std::string> texts;
  std::vector<std::pair<std::string, std::string>> pairs;

  explicit Data(std::size_t n) {
    std::mt19937_64 rng(11);
    std::vector<double> cumulative(kVocabulary);
    double total = 0;
    for (std::size_t i = 0; i < kVocabulary; ++i) cumulative[i] = total += 1.0 / static_cast<double>(i + 1);
    std::uniform_real_distribution<double> uniform(0, total);
    texts.resize(n);
    for (std::string& text : texts) {
      for (std::size_t w = 0; w < kWords; ++w) {
        const auto at = std::lower_bound(cumulative.begin(), cumulative.end(), uniform(rng)) - cumulative.begin();
        text += (w ? " " : "") + word(static_cast<std::size_t>(at));
      }
    }
    for (std::size_t q = 0; q < kQueries; ++q) pairs.emplace_back(word(2 + rng() % 399), word(2 + rng() % 399));
  }
};

// The query text of repetition i, from the pair it takes: `join` between
// the words, each word wrapped in `quote`... as each engine's syntax wants.
std::function<std::vector<StatementParam>(int)> pair_query(const Data& d, const char* open, const char* join,
                                                           const char* close) {
  const auto* data = &d;
  return [data, open, join, close](int i) {
    const auto& [a, b] = data->pairs[static_cast<std::size_t>(i) % kQueries];
    return std::vector<StatementParam>{std::string(open) + a + join + b + close};
  };
}

std::vector<StatementWorkload> fts_workloads(const Data& d) {
  const int repeats = 5 * kQueries;
  std::vector<StatementWorkload> list = {
      {"ranked top-10 (a & b)",
       "SELECT id, ts_rank(body, to_tsquery('simple', $1)) FROM docs WHERE body @@ to_tsquery('simple', $1) "
       "ORDER BY 2 DESC LIMIT 10",
       repeats, pair_query(d, "", " & ", "")},
      {"AND keys (a & b)", "SELECT id FROM docs WHERE body @@ to_tsquery('simple', $1)", repeats,
       pair_query(d, "", " & ", "")},
      {"phrase keys (a <-> b)", "SELECT id FROM docs WHERE body @@ to_tsquery('simple', $1)", repeats,
       pair_query(d, "", " <-> ", "")},
  };
  const char* const sqlite_sql[] = {"SELECT rowid, rank FROM docs WHERE docs MATCH $1 ORDER BY rank LIMIT 10",
                                    "SELECT rowid FROM docs WHERE docs MATCH $1",
                                    "SELECT rowid FROM docs WHERE docs MATCH $1"};
  for (std::size_t w = 0; w < list.size(); ++w) {
    list[w].sqlite_sql = sqlite_sql[w];
    list[w].sqlite_params = w == 2 ? pair_query(d, "\"", " ", "\"") : pair_query(d, "", " ", "");
  }
  return list;
}

// This engine ------------------------------------------------------------------

void load_ours(const Data& d, sql::Connection& connection) {
  for (const char* sql :
       {"CREATE TABLE docs (id INTEGER PRIMARY KEY, body TSVECTOR)", roz::bench::kBumpTable, roz::bench::kBumpRow}) {
    ok(connection.execute(sql));
  }
  bench::insert_rows(kProgram, connection, "INSERT INTO docs VALUES ($1, to_tsvector('simple', $2))",
                     d.texts.size(), [&](std::size_t i) {
                       return std::vector<Value>{Value::integer(static_cast<std::int64_t>(i)), Value::text(d.texts[i])};
                     });
  ok(connection.execute("CREATE INDEX words ON docs USING fts (body) WITH (config = 'simple')"));
}

// JSONB containment through each index and without one.
void run_jsonb(std::size_t n, sql::Connection& connection) {
  const char* const tables[] = {"ops", "paths", "plain"};
  const char* const indexes[] = {"CREATE INDEX ops_g ON ops USING gin (doc)",
                                 "CREATE INDEX paths_g ON paths USING gin (doc) WITH (ops = 'jsonb_path_ops')", nullptr};
  std::vector<StatementWorkload> list;
  for (std::size_t t = 0; t < 3; ++t) {
    const std::string name = tables[t];
    ok(connection.execute("CREATE TABLE " + name + " (id INTEGER PRIMARY KEY, doc JSONB)"));
    bench::insert_rows(kProgram, connection, "INSERT INTO " + name + " VALUES ($1, CAST($2 AS JSONB))", n,
                       [](std::size_t i) {
                         const std::string text = R"({"tag": "t)" + std::to_string(i * 7919 % 1000) + R"(", "n": )" +
                                                  std::to_string(i) + R"(, "list": [)" + std::to_string(i % 10) +
                                                  ", " + std::to_string(i % 17) + "]}";
                         return std::vector<Value>{Value::integer(static_cast<std::int64_t>(i)), Value::text(text)};
                       });
    if (indexes[t] != nullptr) ok(connection.execute(indexes[t]));
    list.push_back({t == 0 ? "GIN jsonb_ops" : t == 1 ? "GIN jsonb_path_ops" : "no index (full scan)",
                    "SELECT * FROM " + name + " WHERE doc @> CAST($1 AS JSONB)", t == 2 ? 40 : 800, [](int i) {
                      return std::vector<StatementParam>{R"({"tag": "t)" + std::to_string(i * 37 % 1000) + R"("})"};
                    }});
  }
  auto results = bench::statement_results(nullptr, "", list.size());
  std::vector<std::vector<std::string>> plans;
  bench::run_statements(kProgram, connection, nullptr, list, results, plans);
  bench::print_statement_results("JSONB doc @> $1 (queries/s)", list, results, plans);
}

// SQLite FTS5 ------------------------------------------------------------------

#ifdef ROZ_BENCH_HAVE_SQLITE
void check(int rc, sqlite3* db, const char* what) { bench::sqlite_check(kProgram, rc, db, what); }

sqlite3* load_sqlite(const Data& d, const std::string& dir) {
  sqlite3* db = bench::sqlite_open_fresh(kProgram, dir + "/sql_fts.sqlite", "NORMAL");
  for (const char* sql :
       {"CREATE VIRTUAL TABLE docs USING fts5(body)", roz::bench::kBumpTable, roz::bench::kBumpRow, "BEGIN"}) {
    bench::sqlite_exec(kProgram, db, sql);
  }
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO docs (rowid, body) VALUES (?, ?)", -1, &insert, nullptr), db, "prepare");
  for (std::size_t i = 0; i < d.texts.size(); ++i) {
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
    sqlite3_bind_text(insert, 2, d.texts[i].c_str(), static_cast<int>(d.texts[i].size()), SQLITE_STATIC);
    check(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  bench::sqlite_exec(kProgram, db, "COMMIT");
  bench::sqlite_exec(kProgram, db, "INSERT INTO docs(docs) VALUES ('optimize')");
  return db;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  roz::bench::answer_help(argc, argv,
                          "Full-text queries beside SQLite FTS5, and JSONB containment with and without a GIN index.",
                          {}, {{"ROZ_BENCH_N", "documents (default 100000)"}}, roz::bench::kStatementEnv);
  const std::size_t n = env_size("ROZ_BENCH_N", 100'000);
  const std::string dir = bench::bench_directory("roz_bench_sql_fts");
  std::printf("%s: %zu documents of %zu words, %zu query pairs, files in %s\n", kProgram, n, kWords, kQueries,
              dir.c_str());
  const Data data(n);
  auto database = bench::create_database(kProgram, dir, "sql_fts.db", core::SyncMode::Normal);
  auto connection = ok(sql::Connection::open(database));
  load_ours(data, connection);
  bench::PeerDb db = nullptr;
#ifdef ROZ_BENCH_HAVE_SQLITE
  if (env_size("ROZ_BENCH_ONLY_OURS", 0) == 0) db = load_sqlite(data, dir);
#endif
  const auto list = fts_workloads(data);
  auto results = bench::statement_results(db, "SQLite FTS5", list.size());
  std::vector<std::vector<std::string>> plans;
  bench::run_statements(kProgram, connection, db, list, results, plans);
  bench::close_peer(db);
  bench::print_statement_results("workload (queries/s)", list, results, plans);
  run_jsonb(n, connection);
  std::filesystem::remove_all(dir);
  return 0;
}
