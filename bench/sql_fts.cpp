// Inverted-index reads of the SQL engine: full-text queries answered from the
// full-text index beside SQLite FTS5 on the same documents in one run, and
// JSONB containment with and without a GIN index.
//
// Documents: N rows (ROZ_BENCH_N, default 100,000) of 40 words drawn from a
// vocabulary of 20,000 with Zipf-like frequencies (the i-th word has weight
// 1/i), kept as a TSVECTOR under the simple configuration with a full-text
// index; SQLite holds the same texts in an FTS5 table. Queries are pairs of
// words of ranks 2 to 400, each workload reported as queries per second and
// the rows each returns:
//   ranked top-10     SELECT id, ts_rank(body, q) ... WHERE body @@ q
//                     ORDER BY 2 DESC LIMIT 10, q = 'a & b' (SQLite: MATCH
//                     'a b' ORDER BY rank LIMIT 10, its bm25 ranking)
//   AND keys          SELECT id ... WHERE body @@ 'a & b' (MATCH 'a b')
//   phrase keys       SELECT id ... WHERE body @@ 'a <-> b' (MATCH '"a b"')
// JSONB: N rows of {"tag": "t<k>", "n": i, "list": [..]} with 1000 tags;
// SELECT * WHERE doc @> '{"tag": "t<k>"}' through a jsonb_ops GIN index, a
// jsonb_path_ops one, and a table without an index (full scan).
// Files go under ROZ_BENCH_DIR (default $TMPDIR or /tmp); ROZ_BENCH_ONLY_OURS=1
// runs this engine alone.
#include <algorithm>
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
#include "sql/encoding/key_encoding.h"
#include "sql/encoding/row_format.h"
#include "sql/executor/inverted/fts_index_select.h"
#include "sql/executor/scan/scan.h"
#include "sql/frontend/parse_statement.h"
#include "sql/fts/text_search_functions.h"
#include "sql/json/json_convert.h"
#include "sql/schema/index_fill.h"
#include "sql/schema/index_key_plan.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

#ifdef ROZ_BENCH_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace {

using namespace roz;
using sql::Value;

constexpr const char* kProgram = "bench_sql_fts";
constexpr std::size_t kWords = 40;
constexpr std::size_t kVocabulary = 20'000;
constexpr std::size_t kQueries = 40;
constexpr int kFtsWorkloads = 3;
const char* const kFtsNames[kFtsWorkloads] = {"ranked top-10 (a & b)", "AND keys (a & b)", "phrase keys (a <-> b)"};

using bench::env_size;
using bench::seconds_of;

template <typename T, typename E>
T ok(std::expected<T, E> r) {
  if (!r) bench::fail(kProgram, r.error().message());
  return std::move(*r);
}
template <typename E>
void ok(std::expected<void, E> r) {
  if (!r) bench::fail(kProgram, r.error().message());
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

using Result = bench::EngineResult;

// This engine ------------------------------------------------------------------

sql::ColumnDef column(const char* name, sql::ValueKind kind, std::uint16_t position) {
  sql::ColumnDef c;
  c.name = name;
  c.data_type = kind;
  c.position = position;
  return c;
}

sql::IndexDef inverted_index(const char* name, sql::IndexKind kind) {
  sql::IndexDef index;
  index.name = name;
  index.kind = kind;
  index.keys.emplace_back(sql::IndexKeyColumn{1});
  return index;
}

sql::TableSchema table(const char* name, sql::ValueKind kind, std::vector<sql::IndexDef> indexes) {
  return ok(sql::TableSchema::create(
      name, {column("id", sql::ValueKind::Integer, 0), column(kind == sql::ValueKind::Jsonb ? "doc" : "body", kind, 1)},
      {0}, std::move(indexes), {}, {}, {}));
}

sql::SelectStmt select_of(const std::string& text) {
  auto statement = ok(sql::parse_statement(text, false));
  return std::move(statement.as<sql::SelectQuery>().body.as<sql::SelectStmt>());
}

// Writes the rows in batches, then fills the table's indexes.
void load(txn::TxnManager& m, const sql::TableSchema& t, std::size_t n, const std::function<Value(std::size_t)>& body) {
  const auto name = txn::name_bytes(t.name);
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> value;
  for (std::size_t start = 0; start < n; start += 10'000) {
    auto w = ok(m.begin_write());
    if (start == 0) ok(w->create_table(name));
    for (std::size_t i = start; i < std::min(n, start + 10'000); ++i) {
      key.clear();
      sql::encode_key_value(Value::integer(static_cast<std::int64_t>(i)), key);
      const Value row[] = {body(i)};
      ok(sql::encode_row(row, value));
      ok(w->insert(name, key, value));
    }
    ok(txn::WriteTxn::commit(std::move(*w)));
  }
  for (const sql::IndexDef& index : t.indexes) {
    auto w = ok(m.begin_write());
    const std::string tree = sql::index_tree_name(t.name, index.name);
    ok(w->create_table(txn::name_bytes(tree)));
    ok(sql::fill_index(ok(sql::IndexKeyPlan::compile(t, index, nullptr)), *w, tree));
    ok(txn::WriteTxn::commit(std::move(*w)));
  }
}

std::uint64_t answered_rows(sql::FusedOutcome outcome) {
  auto answer = ok(std::move(outcome));
  if (!answer) bench::fail(kProgram, "the full-text strategy declined");
  return answer->rows.size();
}

Result run_ours(const Data& d, txn::TxnManager& m) {
  Result result("rozaradiz", kFtsWorkloads);
  const sql::TableSchema docs =
      table("docs", sql::ValueKind::TsVector, {inverted_index("words", sql::IndexKind::fts(sql::IndexKind::kFtsSimple))});
  load(m, docs, d.texts.size(), [&](std::size_t i) {
    return ok(sql::fts::to_tsvector(sql::IndexKind::kFtsSimple, d.texts[i], nullptr));
  });
  std::vector<sql::SelectStmt> statements[kFtsWorkloads];
  for (const auto& [a, b] : d.pairs) {
    const std::string both = "to_tsquery('simple', '" + a + " & " + b + "')";
    statements[0].push_back(select_of("SELECT id, ts_rank(body, " + both + ") FROM docs WHERE body @@ " + both +
                                      " ORDER BY 2 DESC LIMIT 10"));
    statements[1].push_back(select_of("SELECT id FROM docs WHERE body @@ " + both));
    statements[2].push_back(select_of("SELECT id FROM docs WHERE body @@ to_tsquery('simple', '" + a + " <-> " + b + "')"));
  }
  txn::ReadTxn r = m.begin_read();
  for (int w = 0; w < kFtsWorkloads; ++w) {
    auto strategy = w == 0 ? sql::execute_ranked_fts_topk : sql::index_only_fts_select;
    for (const sql::SelectStmt& s : statements[w]) answered_rows(strategy(r, docs, s));  // the hot cache
    std::uint64_t rows = 0;
    const std::size_t rounds = 5;
    result.ops[w] = static_cast<double>(rounds * kQueries) / seconds_of([&] {
      for (std::size_t round = 0; round < rounds; ++round) {
        for (const sql::SelectStmt& s : statements[w]) rows += answered_rows(strategy(r, docs, s));
      }
    });
    result.rows[w] = rows / (rounds * kQueries);
  }
  return result;
}

// JSONB containment through each index and without one.
void run_jsonb(std::size_t n, txn::TxnManager& m) {
  auto document = [](std::size_t i) {
    const std::string text = R"({"tag": "t)" + std::to_string(i * 7919 % 1000) + R"(", "n": )" + std::to_string(i) +
                             R"(, "list": [)" + std::to_string(i % 10) + ", " + std::to_string(i % 17) + "]}";
    return ok(sql::json::jsonb_value_from_text(text, nullptr));
  };
  const sql::TableSchema tables[] = {
      table("ops", sql::ValueKind::Jsonb, {inverted_index("g", sql::IndexKind::gin(sql::GinOpClass::JsonbOps))}),
      table("paths", sql::ValueKind::Jsonb, {inverted_index("g", sql::IndexKind::gin(sql::GinOpClass::JsonbPathOps))}),
      table("plain", sql::ValueKind::Jsonb, {}),
  };
  const char* const labels[] = {"GIN jsonb_ops", "GIN jsonb_path_ops", "no index (full scan)"};
  std::printf("\n%-34s %14s %10s\n", "JSONB doc @> '{\"tag\": ...}'", "queries/s", "rows/query");
  for (std::size_t i = 0; i < 3; ++i) {
    const sql::TableSchema& t = tables[i];
    load(m, t, n, document);
    std::vector<sql::SelectStmt> statements;
    for (std::size_t q = 0; q < kQueries; ++q) {
      statements.push_back(select_of(std::string("SELECT * FROM ") + t.name + R"( WHERE doc @> CAST('{"tag": "t)" +
                                     std::to_string(q * 37 % 1000) + R"("}' AS JSONB))"));
    }
    txn::ReadTxn r = m.begin_read();
    auto query = [&](const sql::SelectStmt& s) {
      const sql::Expr* where = &*s.where_clause;
      return ok(sql::scan_table(r, t, where, std::nullopt, sql::plan_table_access(t, where, true))).rows.size();
    };
    for (const sql::SelectStmt& s : statements) query(s);
    std::uint64_t rows = 0;
    const std::size_t rounds = i == 2 ? 1 : 20;
    const double seconds = seconds_of([&] {
      for (std::size_t round = 0; round < rounds; ++round) {
        for (const sql::SelectStmt& s : statements) rows += query(s);
      }
    });
    std::printf("%-34s %14.1f %10llu\n", labels[i], static_cast<double>(rounds * kQueries) / seconds,
                static_cast<unsigned long long>(rows / (rounds * kQueries)));
  }
}

// SQLite FTS5 ------------------------------------------------------------------

#ifdef ROZ_BENCH_HAVE_SQLITE
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    bench::fail(kProgram, std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

Result run_sqlite(const Data& d, const std::string& dir) {
  Result result("SQLite FTS5", kFtsWorkloads);
  const std::string path = dir + "/sql_fts.sqlite";
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db, "open");
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA cache_size=-524288",
                          "CREATE VIRTUAL TABLE docs USING fts5(body)", "BEGIN"}) {
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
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
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  check(sqlite3_exec(db, "INSERT INTO docs(docs) VALUES ('optimize')", nullptr, nullptr, nullptr), db, "optimize");
  const char* const texts[kFtsWorkloads] = {
      "SELECT rowid, rank FROM docs WHERE docs MATCH ? ORDER BY rank LIMIT 10",
      "SELECT rowid FROM docs WHERE docs MATCH ?",
      "SELECT rowid FROM docs WHERE docs MATCH ?",
  };
  for (int w = 0; w < kFtsWorkloads; ++w) {
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db, texts[w], -1, &stmt, nullptr), db, texts[w]);
    std::vector<std::string> matches;
    for (const auto& [a, b] : d.pairs) matches.push_back(w == 2 ? "\"" + a + " " + b + "\"" : a + " " + b);
    auto run = [&](const std::string& match) {
      sqlite3_bind_text(stmt, 1, match.c_str(), static_cast<int>(match.size()), SQLITE_STATIC);
      std::uint64_t rows = 0;
      int rc;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        (void)sqlite3_column_int64(stmt, 0);
        if (w == 0) (void)sqlite3_column_double(stmt, 1);
        ++rows;
      }
      check(rc, db, "step");
      sqlite3_reset(stmt);
      return rows;
    };
    for (const std::string& m : matches) run(m);
    std::uint64_t rows = 0;
    const std::size_t rounds = 5;
    result.ops[w] = static_cast<double>(rounds * kQueries) / seconds_of([&] {
      for (std::size_t round = 0; round < rounds; ++round) {
        for (const std::string& m : matches) rows += run(m);
      }
    });
    result.rows[w] = rows / (rounds * kQueries);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return result;
}
#endif

}  // namespace

int main() {
  const std::size_t n = env_size("ROZ_BENCH_N", 100'000);
  const std::string dir = bench::bench_directory("roz_bench_sql_fts");
  std::printf("%s: %zu documents of %zu words, %zu query pairs, files in %s\n", kProgram, n, kWords, kQueries,
              dir.c_str());
  const Data data(n);
  const auto m = bench::create_manager(kProgram, dir + "/sql_fts.db", txn::SyncMode::Normal, 65536);
  std::vector<Result> results{run_ours(data, *m)};
#ifdef ROZ_BENCH_HAVE_SQLITE
  if (env_size("ROZ_BENCH_ONLY_OURS", 0) == 0) results.push_back(run_sqlite(data, dir));
#endif
  bench::print_comparison("workload (queries/s)", "rows/q", kFtsNames, results);
  run_jsonb(n, *m);
  std::filesystem::remove_all(dir);
  return 0;
}
