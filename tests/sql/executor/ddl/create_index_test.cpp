#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "buffer/cancel_token.h"
#include "sql/executor/ddl_fixture.h"

namespace roz::sql::testing {
namespace {

class CreateIndexTest : public DdlTest {
 protected:
  void make_table() {
    ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, d INTERVAL, doc JSONB, body TEXT, "
       "v VECTOR(2), k TEXT, g INTEGER GENERATED ALWAYS AS (a * 2) VIRTUAL)");
    ok("CREATE TABLE u (id INTEGER PRIMARY KEY, a INTEGER)");
  }

  const IndexDef* index(std::string_view table_name, std::string_view name) {
    const TableSchema* t = table(table_name);
    return t != nullptr ? t->find_index(name) : nullptr;
  }
};

TEST_F(CreateIndexTest, Refusals) {
  make_table();
  ok("CREATE INDEX ia ON t (a)");
  struct Case {
    std::string sql;
    std::string outcome;
  };
  const Case cases[] = {
      {"CREATE INDEX x ON nosuch (a)", "ERROR table 'nosuch' not found"},
      {"CREATE INDEX IA ON t (b)", "ERROR index 'IA' already exists"},
      {"CREATE INDEX IF NOT EXISTS ia ON t (b)", "ok"},
      {"CREATE INDEX ia ON u (a)", "ok"},
      {"CREATE INDEX x ON t (nosuch)", "ERROR column 'nosuch' not found"},
      {"CREATE INDEX x ON t ((a + 1) COLLATE NOCASE)", "ERROR unsupported: expression index keys require BINARY "
                                                      "collation"},
      {"CREATE INDEX x ON t (G)", "ERROR unsupported: cannot CREATE INDEX on VIRTUAL generated column 'g'"},
      {"CREATE INDEX x ON t (d COLLATE NOCASE)", "ERROR unsupported: collations are not supported by type INTERVAL"},
      {"CREATE INDEX x ON t (a COLLATE NOCASE)", "ok"},
      {"CREATE INDEX y ON t USING ann (v) WITH (filters = 'V')",
       "ERROR unsupported: ANN filter column 'v' cannot also be the indexed vector column"},
      {"CREATE INDEX y ON t USING ann (v) WITH (filters = 'g')",
       "ERROR unsupported: ANN filter column 'g' cannot be a VIRTUAL generated column"},
      {"CREATE INDEX y ON t USING ann (v) WITH (filters = 'nosuch')", "ERROR column 'nosuch' not found"},
      {"CREATE INDEX y ON t USING gin (doc, a)", "ERROR unsupported: inverted index requires exactly one column key"},
      {"CREATE INDEX y ON t USING gin ((a + 1))",
       "ERROR unsupported: inverted index requires exactly one column key"},
      {"CREATE INDEX y ON t USING gin (b)", "ERROR unsupported: GIN index requires a JSON or JSONB column"},
      {"CREATE INDEX y ON t USING fts (a)", "ERROR unsupported: FTS index requires a TEXT or TSVECTOR column, got "
                                            "INTEGER"},
      {"CREATE INDEX y ON t USING ann (b)", "ERROR unsupported: ANN index requires a VECTOR column, got TEXT"},
      {"CREATE UNIQUE INDEX y ON t USING gin (doc)", "ERROR unsupported: UNIQUE not supported on inverted indexes"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.sql), c.outcome) << c.sql;

  // The front end drops WITH options of a B-tree; the executor still refuses
  // filters on one.
  auto statement = parse_statement("CREATE INDEX y ON t (a)", false);
  ASSERT_TRUE(statement.has_value());
  statement->as<CreateIndexStmt>().ann_filter_cols = {"b"};
  DdlContext ctx = context();
  auto refused = execute_ddl_statement(ctx, *statement);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "unsupported: WITH (filters = ...) is only valid for USING ann indexes");

  EXPECT_EQ(index_names("t"), "ia, x");
  EXPECT_EQ(index_names("u"), "ia");
  EXPECT_EQ(entries("__idx_u_ia"), 0);
  EXPECT_EQ(entries("__idx_t_y"), -1);
}

TEST_F(CreateIndexTest, DefinitionsOfEveryKind) {
  make_table();
  ok("CREATE INDEX I_Expr ON t ((a + 1), b COLLATE RTRIM, d) WHERE a > 0");
  ok("CREATE INDEX gi ON t USING gin (doc) WITH (ops = 'jsonb_path_ops')");
  ok("CREATE INDEX fi ON t USING fts (body) WITH (config = 'simple')");
  ok("CREATE INDEX ai ON t USING ann (v) WITH (metric = 'cosine', filters = 'k, a, K')");
  commit();
  const IndexDef* expr = index("t", "i_expr");
  ASSERT_NE(expr, nullptr);
  ASSERT_EQ(expr->keys.size(), 3u);
  EXPECT_EQ(std::get<IndexKeyExpression>(expr->keys[0]).sql, "a + 1");
  EXPECT_EQ(std::get<IndexKeyColumn>(expr->keys[1]).collation, Collation::Rtrim);
  EXPECT_EQ(std::get<IndexKeyColumn>(expr->keys[2]).collation, Collation::IntervalLength);
  EXPECT_EQ(expr->predicate_sql, "a > 0");
  EXPECT_EQ(index("t", "gi")->kind, IndexKind::gin(GinOpClass::JsonbPathOps));
  EXPECT_EQ(index("t", "fi")->kind, IndexKind::fts(IndexKind::kFtsSimple));
  EXPECT_EQ(index("t", "ai")->kind, IndexKind::ann(AnnMetric::Cosine));
  EXPECT_EQ(index("t", "ai")->ann_filter_cols, (std::vector<std::uint16_t>{7, 1}));
  for (const char* tree : {"__idx_t_i_expr", "__idx_t_gi", "__idx_t_fi", "__idx_t_ai"}) {
    EXPECT_EQ(entries(tree), 0) << tree;
  }
}

TEST_F(CreateIndexTest, FillsFromExistingRows) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, v VECTOR(2))");
  insert("t", "1, 5, 'x', '[1, 2]'");
  insert("t", "2, NULL, 'y', NULL");
  insert("t", "3, 5, NULL, '[3, 4]'");
  insert("t", "4, -1, 'z', '[5, 6]'");
  ok("CREATE INDEX plain ON t (a)");
  ok("CREATE INDEX part ON t (b) WHERE a > 0");
  ok("CREATE INDEX ann ON t USING ann (v)");
  ok("CREATE UNIQUE INDEX ub ON t (b, id)");
  EXPECT_EQ(entries("__idx_t_plain"), 4);
  EXPECT_EQ(entries("__idx_t_part"), 2);
  EXPECT_EQ(entries("__idx_t_ann"), 0);
  EXPECT_EQ(entries("__idx_t_ub"), 4);

  // Two NULLs are distinct keys; two equal values are not, and the failed
  // statement leaves neither an entry table nor a definition behind.
  insert("t", "5, 7, NULL, NULL");
  ok("CREATE UNIQUE INDEX ua ON t (b)");
  EXPECT_EQ(outcome("CREATE UNIQUE INDEX dup ON t (a)"), "ERROR unique constraint violated on index 'dup'");
  EXPECT_EQ(entries("__idx_t_dup"), -1);
  EXPECT_EQ(index_names("t"), "plain, part, ann, ub, ua");
  EXPECT_EQ(outcome("CREATE UNIQUE INDEX ua ON t (b)"), "ERROR index 'ua' already exists");
}

TEST_F(CreateIndexTest, FillsInvertedIndexesWithOneEntryPerDistinctTerm) {
  ok("CREATE TABLE d (id INTEGER PRIMARY KEY, body TEXT, doc JSONB)");
  insert("d", "1, 'quick quick fox', '{\"a\": 1}'");
  insert("d", "2, NULL, NULL");
  insert("d", "3, 'lazy dog', '{\"a\": 1, \"b\": [2, 2]}'");
  ok("CREATE INDEX fb ON d USING fts (body)");
  ok("CREATE INDEX gd ON d USING gin (doc) WITH (ops = 'jsonb_path_ops')");
  EXPECT_EQ(entries("__idx_d_fb"), 4);
  EXPECT_EQ(entries("__idx_d_gd"), 3);
}

TEST_F(CreateIndexTest, CancellationLeavesTheTableWithoutTheIndex) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
  insert("t", "1, 1");
  auto token = std::make_shared<buffer::CancelToken>();
  txn().set_cancel_token(token);
  token->cancel();
  EXPECT_EQ(outcome("CREATE INDEX i ON t (a)"), "ERROR the operation was cancelled");
  EXPECT_EQ(index_names("t"), "");
}

}  // namespace
}  // namespace roz::sql::testing
