#include "sql/executor/inverted/fts_index_select.h"

#include <gtest/gtest.h>

#include <random>

#include "sql/executor/executor_fixture.h"
#include "sql/executor/query/query.h"
#include "sql/executor/query_fixture.h"
#include "sql/executor/scan_fixture.h"
#include "sql/frontend/parse_statement.h"
#include "sql/fts/fts_test_util.h"
#include "sql/fts/tsvector.h"

namespace roz::sql {
namespace {

using namespace testing;

IndexDef words_index() {
  IndexDef index = index_on("words", {"2"});
  index.kind = IndexKind::fts(IndexKind::kFtsEnglish);
  return index;
}

// docs (id key) and pairs ((tenant, id) key) with a full-text index on
// body; plain_docs and plain_pairs hold the same rows without one.
class FtsIndexSelect : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937_64 rng(11);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
    const char* const words[] = {"cat", "dog", "quick", "brown", "fox", "bird"};
    std::vector<Row> rows;
    for (int id = -5; id < 55; ++id) {
      fts::TsVectorBuilder vector;
      for (int p = 1, n = 1 + pick(7); p <= n; ++p) {
        ASSERT_TRUE(vector.add_position(words[pick(6)], static_cast<std::uint16_t>(p), static_cast<std::uint8_t>(pick(4))));
      }
      rows.push_back({Value::integer(id % 3), Value::integer(id), Value::tsvector(fts::encode_tsvector(std::move(vector)))});
    }
    rows.push_back({Value::integer(0), Value::integer(99), Value::null()});
    const std::vector<ColumnDef> columns = {column("tenant", ValueKind::Integer), column("id", ValueKind::Integer),
                                            column("body", ValueKind::TsVector)};
    db_.create(table_of("docs", columns, {1}, {words_index()}), rows);
    db_.create(table_of("plain_docs", columns, {1}), rows);
    db_.create(table_of("pairs", columns, {0, 1}, {words_index()}), rows);
    db_.create(table_of("plain_pairs", columns, {0, 1}), rows);
  }

  // The strategy's outcome for the statement: "declined", "ERROR ..." or the
  // result.
  std::string outcome(FusedOutcome (*strategy)(txn::ReadTxn&, const TableSchema&, const SelectStmt&),
                      std::string_view sql, buffer::SharedCancelToken token = nullptr) {
    const SelectStmt select = select_of(sql);
    txn::ReadTxn r = db_.database().begin_read();
    if (token) r.set_cancel_token(token);
    auto out = strategy(r, *db_.schema().get_table(select.from), select);
    if (!out) return "ERROR " + out.error().message();
    if (!*out) return "declined";
    return show(**out);
  }

  // The same statement over the table without an index, which the general
  // path answers.
  std::string general(std::string sql) {
    for (const char* table : {"docs", "pairs"}) {
      const std::string from = std::string(" FROM ") + table;
      if (auto at = sql.find(from); at != std::string::npos) sql.replace(at, from.size(), " FROM plain_" + std::string(table));
    }
    return db_.run(sql);
  }

  QueryDb db_;
};

TEST_F(FtsIndexSelect, IndexOnlyAnswersAsTheGeneralPath) {
  const char* const answered[] = {
      "SELECT id FROM docs WHERE body @@ to_tsquery('cat & dog')",
      "SELECT id FROM docs WHERE body @@ to_tsquery('cat & dog') ORDER BY id DESC LIMIT 2 OFFSET 1",
      "SELECT id FROM docs WHERE body @@ to_tsquery('quick <-> brown')",
      "SELECT d.id FROM docs AS d WHERE body @@ to_tsquery('cat <2> dog') ORDER BY d.id DESC",
      "SELECT id FROM docs WHERE body @@ to_tsquery('(quick <-> brown) <-> fox')",
      "SELECT id AS a, id AS b FROM docs WHERE body @@ to_tsquery('bird') LIMIT 3",
      "SELECT id FROM docs WHERE body @@ to_tsquery('cat') LIMIT -1",
      "SELECT id FROM docs WHERE body @@ to_tsquery('cat') ORDER BY id LIMIT 4 OFFSET -5",
      "SELECT id FROM docs WHERE body @@ to_tsquery('cat') ORDER BY id DESC, id LIMIT 0 + 3 OFFSET 2",
      "SELECT id FROM docs WHERE body @@ to_tsquery('cat') ORDER BY id DESC OFFSET 1000",
      "SELECT id, tenant FROM pairs WHERE body @@ to_tsquery('cat & dog')",
      "SELECT id, tenant FROM pairs WHERE body @@ to_tsquery('cat & dog') ORDER BY id DESC LIMIT 2 OFFSET 1",
      "SELECT tenant, id FROM pairs WHERE body @@ to_tsquery('fox <-> cat') ORDER BY tenant DESC, id",
  };
  for (const char* sql : answered) {
    const std::string through_index = outcome(index_only_fts_select, sql);
    EXPECT_NE(through_index, "declined") << sql;
    EXPECT_EQ(through_index, general(sql)) << sql;
    // The dispatch takes the same answer.
    EXPECT_EQ(db_.run(sql), through_index) << sql;
  }
  // A lexeme without entries answers before LIMIT is evaluated.
  EXPECT_EQ(outcome(index_only_fts_select, "SELECT id FROM docs WHERE body @@ to_tsquery('zebra & cat') LIMIT 'x'"),
            "id: ");
  EXPECT_EQ(outcome(index_only_fts_select, "SELECT id FROM docs WHERE body @@ to_tsquery('cat') LIMIT 'x'"),
            "ERROR type mismatch: expected INTEGER, got TEXT");
}

TEST_F(FtsIndexSelect, IndexOnlyDeclinesOtherShapes) {
  const char* const declined[] = {
      "SELECT id, body FROM docs WHERE body @@ to_tsquery('cat')",
      "SELECT * FROM docs WHERE body @@ to_tsquery('cat')",
      "SELECT id + 1 FROM docs WHERE body @@ to_tsquery('cat')",
      "SELECT COUNT(*) FROM docs WHERE body @@ to_tsquery('cat')",
      "SELECT DISTINCT id FROM docs WHERE body @@ to_tsquery('cat')",
      "SELECT id FROM docs WHERE body @@ to_tsquery('cat') AND id > 3",
      "SELECT id FROM docs WHERE body @@ to_tsquery('cat | dog')",
      "SELECT id FROM docs WHERE body @@ to_tsquery('!cat')",
      "SELECT id FROM docs WHERE body @@ to_tsquery('ca:* & dog')",
      "SELECT id FROM docs WHERE body @@ to_tsquery('cat:A')",
      "SELECT id FROM docs WHERE body @@ to_tsquery('cat') ORDER BY 1",
      "SELECT id FROM docs WHERE body @@ to_tsquery('cat') ORDER BY tenant",
      "SELECT id FROM pairs WHERE body @@ to_tsquery('cat') ORDER BY tenant",
      "SELECT id FROM docs",
  };
  for (const char* sql : declined) {
    EXPECT_EQ(outcome(index_only_fts_select, sql), "declined") << sql;
    EXPECT_EQ(db_.run(sql), general(sql)) << sql;
  }
  auto token = std::make_shared<buffer::CancelToken>();
  token->cancel();
  EXPECT_EQ(outcome(index_only_fts_select, "SELECT id, body FROM docs", token),
            "ERROR the operation was cancelled");
}

// (id, rank) pairs of a result "id, r: 1, 0.5; 2, 0.25".
std::vector<std::pair<std::string, double>> ranked_rows(const std::string& shown_result) {
  std::vector<std::pair<std::string, double>> out;
  const std::size_t colon = shown_result.find(": ");
  if (colon == std::string::npos) return out;
  std::string rest = shown_result.substr(colon + 2);
  std::size_t start = 0;
  while (start < rest.size()) {
    std::size_t end = rest.find("; ", start);
    if (end == std::string::npos) end = rest.size();
    const std::string row = rest.substr(start, end - start);
    const std::size_t comma = row.find(", ");
    out.emplace_back(row.substr(0, comma), std::stod(row.substr(comma + 2)));
    start = end + 2;
  }
  return out;
}

TEST_F(FtsIndexSelect, RankedTopKAnswersAsTheGeneralPath) {
  struct Case {
    const char* sql;
    const char* general;  // ties spelled out for the general path
  };
  const Case cases[] = {
      {"SELECT id, ts_rank(body, to_tsquery('cat & dog')) FROM docs WHERE body @@ to_tsquery('cat & dog') "
       "ORDER BY 2 DESC LIMIT 10",
       "SELECT id, ts_rank(body, to_tsquery('cat & dog')) FROM docs WHERE body @@ to_tsquery('cat & dog') "
       "ORDER BY 2 DESC, id LIMIT 10"},
      {"SELECT ts_rank(body, to_tsquery('fox & fox')) AS r, id FROM docs WHERE body @@ to_tsquery('fox & bird') "
       "ORDER BY r LIMIT 4",
       "SELECT ts_rank(body, to_tsquery('fox & fox')) AS r, id FROM docs WHERE body @@ to_tsquery('fox & bird') "
       "ORDER BY r, id LIMIT 4"},
      {"SELECT id, ts_rank(body, to_tsquery('cat')) FROM docs WHERE body @@ to_tsquery('cat & quick & brown') "
       "ORDER BY 2 DESC LIMIT 1",
       "SELECT id, ts_rank(body, to_tsquery('cat')) FROM docs WHERE body @@ to_tsquery('cat & quick & brown') "
       "ORDER BY 2 DESC, id LIMIT 1"},
      {"SELECT id, ts_rank(body, to_tsquery('cat')) FROM docs WHERE body @@ to_tsquery('cat & zebra') "
       "ORDER BY 2 DESC LIMIT 3",
       "SELECT id, ts_rank(body, to_tsquery('cat')) FROM docs WHERE body @@ to_tsquery('cat & zebra') "
       "ORDER BY 2 DESC LIMIT 3"},
  };
  for (const Case& c : cases) {
    const std::string through_index = outcome(execute_ranked_fts_topk, c.sql);
    ASSERT_NE(through_index, "declined") << c.sql;
    const std::string expected = general(c.general);
    EXPECT_EQ(through_index.substr(0, through_index.find(':')), expected.substr(0, expected.find(':'))) << c.sql;
    const auto got = ranked_rows(through_index);
    const auto want = ranked_rows(expected);
    ASSERT_EQ(got.size(), want.size()) << c.sql << "\n" << through_index << "\n" << expected;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, want[i].first) << c.sql;
      EXPECT_NEAR(got[i].second, want[i].second, 1e-6) << c.sql;
    }
    EXPECT_EQ(db_.run(c.sql), through_index);
  }
  EXPECT_EQ(outcome(execute_ranked_fts_topk,
                    "SELECT id, ts_rank(body, to_tsquery('cat')) FROM docs WHERE body @@ to_tsquery('cat & dog') "
                    "ORDER BY 3 LIMIT 2"),
            "ERROR invalid value: ORDER BY position 3 out of range");
}

// A fixed table, the vectors PostgreSQL 15's to_tsvector('simple', ...) and
// setweight give for the texts noted. The ranks come from counts and
// weights alone; PostgreSQL's ts_rank also weighs how close the lexemes of
// an AND query stand, so it orders 'cat & dog' as 11 9 6 5 3 13 12 2 7 1 and
// 'cat' as 11 12 5 9 2 6 7 1 3 4.
TEST(FtsRankedTopK, FixedTable) {
  const char* const vectors[] = {
      "cat:1 dog:2",                                    // 1 cat dog
      "cat:1,2 dog:3",                                  // 2 cat cat dog
      "cat:1 dog:2,3,4",                                // 3 cat dog dog dog
      "cat:1 x:2,3,4,5,6,7 dog:8",                      // 4 cat x x x x x x dog
      "dog:1 cat:2,3,4,5",                              // 5 dog cat cat cat cat
      "cat:1,3 dog:2,4",                                // 6 cat dog cat dog
      "cat:1,5 bird:2,4 dog:3",                         // 7 cat bird dog bird cat
      "dog:1",                                          // 8 dog
      "cat:1,2,3 dog:4,5,6",                            // 9 cat cat cat dog dog dog
      "a:1 b:2 c:3 cat:4 d:5 e:6 f:7 dog:8 g:9 h:10",  // 10 a b c cat d e f dog g h
      "cat:1A dog:2A",                                  // 11 setweight('cat dog', 'A')
      "cat:1B x:2 dog:3",                               // 12 setweight('cat', 'B') || 'x dog'
      "dog:1C,2C cat:3",                                // 13 setweight('dog dog', 'C') || 'cat'
      "bird:1,3 cat:2",                                 // 14 bird cat bird
  };
  std::vector<Row> rows;
  for (std::size_t i = 0; i < std::size(vectors); ++i) {
    rows.push_back({Value::integer(static_cast<std::int64_t>(i + 1)), Value::tsvector(fts::testing::tsv(vectors[i]))});
  }
  QueryDb db;
  IndexDef index = index_on("words", {"1"});
  index.kind = IndexKind::fts(IndexKind::kFtsSimple);
  const std::vector<ColumnDef> columns = {column("id", ValueKind::Integer), column("body", ValueKind::TsVector)};
  db.create(table_of("docs", columns, {0}, {index}), rows);
  db.create(table_of("plain", columns, {0}), rows);
  struct Case {
    const char* query;
    const char* ids;
  };
  const Case cases[] = {{"cat & dog", "11 9 5 13 3 12 6 2 7 1"}, {"cat", "11 5 9 12 2 6 7 1 3 4"}};
  for (const Case& c : cases) {
    const std::string q = std::string("to_tsquery('simple', '") + c.query + "')";
    const std::string sql = "SELECT id, ts_rank(body, " + q + ") FROM docs WHERE body @@ " + q + " ORDER BY 2 DESC LIMIT 10";
    const SelectStmt select = select_of(sql);
    txn::ReadTxn r = db.database().begin_read();
    auto through_index = execute_ranked_fts_topk(r, *db.schema().get_table("docs"), select);
    ASSERT_TRUE(through_index.has_value() && through_index->has_value()) << sql;
    std::string ids;
    for (const Row& row : (*through_index)->rows) ids += (ids.empty() ? "" : " ") + std::to_string(row[0].as_integer());
    EXPECT_EQ(ids, c.ids) << c.query;
    // The general path, ties spelled out, within 1e-6.
    const auto want = ranked_rows(db.run("SELECT id, ts_rank(body, " + q + ") FROM plain WHERE body @@ " + q +
                                         " ORDER BY 2 DESC, id LIMIT 10"));
    ASSERT_EQ(want.size(), (*through_index)->rows.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(want[i].first, std::to_string((*through_index)->rows[i][0].as_integer()));
      EXPECT_NEAR(want[i].second, (*through_index)->rows[i][1].as_real(), 1e-6);
    }
  }
}

TEST_F(FtsIndexSelect, RankedTopKDeclinesOtherShapes) {
  const char* const where = " FROM docs WHERE body @@ to_tsquery('cat & dog')";
  const std::string declined[] = {
      std::string("SELECT id, ts_rank(body, to_tsquery('cat & bird'))") + where + " ORDER BY 2 DESC LIMIT 3",
      std::string("SELECT id, ts_rank(body, to_tsquery('cat | dog'))") + where + " ORDER BY 2 DESC LIMIT 3",
      std::string("SELECT id, ts_rank(body, to_tsquery('cat:*'))") + where + " ORDER BY 2 DESC LIMIT 3",
      std::string("SELECT id, ts_rank(body, to_tsquery('cat:A'))") + where + " ORDER BY 2 DESC LIMIT 3",
      std::string("SELECT id, ts_rank(body, to_tsquery('cat'))") + where + " ORDER BY 2 DESC LIMIT 0",
      std::string("SELECT id, ts_rank(body, to_tsquery('cat'))") + where + " ORDER BY 2 DESC LIMIT 3 OFFSET 1",
      std::string("SELECT id, ts_rank(body, to_tsquery('cat'))") + where + " ORDER BY id LIMIT 3",
      std::string("SELECT id, ts_rank(body, to_tsquery('cat'))") + where + " ORDER BY 2 DESC, id LIMIT 3",
      std::string("SELECT id, ts_rank(body, to_tsquery('cat')), ts_rank(body, to_tsquery('dog'))") + where +
          " ORDER BY 2 LIMIT 3",
      std::string("SELECT tenant, ts_rank(body, to_tsquery('cat'))") + where + " ORDER BY 2 LIMIT 3",
      std::string("SELECT *") + where + " ORDER BY 2 LIMIT 3",
      "SELECT id, ts_rank(body, to_tsquery('cat')) FROM pairs WHERE body @@ to_tsquery('cat') ORDER BY 2 LIMIT 3",
      "SELECT id, ts_rank(body, to_tsquery('cat')) FROM docs WHERE body @@ to_tsquery('cat <-> dog') "
      "ORDER BY 2 LIMIT 3",
  };
  for (const std::string& sql : declined) EXPECT_EQ(outcome(execute_ranked_fts_topk, sql), "declined") << sql;
}

}  // namespace
}  // namespace roz::sql
