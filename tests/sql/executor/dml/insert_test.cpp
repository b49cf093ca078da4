#include <gtest/gtest.h>

#include "sql/executor/dml/dml.h"
#include "sql/executor/dml_fixture.h"
#include "sql/executor/write/table_changes.h"

namespace roz::sql::testing {
namespace {

const DataType kInt = ValueKind::Integer;
const DataType kText = ValueKind::Text;

// t(id INTEGER PRIMARY KEY, a TEXT DEFAULT 'x' CHECK (length(a) < 5),
//   b INTEGER CONSTRAINT b_nonzero CHECK (b <> 0),
//   s INTEGER GENERATED ALWAYS AS (id * 10) STORED,
//   v INTEGER GENERATED ALWAYS AS (b + 1) VIRTUAL, CHECK (id < 1000))
TableSchema main_table() {
  TableSchema t =
      table_of("t",
               {column("id", kInt, false), with_check(with_default(column("a", kText), "'x'"), "length(a) < 5"),
                with_check(column("b", kInt), "b <> 0", "b_nonzero"),
                generated(column("s", kInt), "id * 10", GeneratedKind::Stored),
                generated(column("v", kInt), "b + 1", GeneratedKind::Virtual)},
               {0});
  t.check_constraints.push_back({std::nullopt, expr_of("id < 1000"), "id < 1000"});
  return t;
}

// u(k TEXT PRIMARY KEY COLLATE NOCASE, n INTEGER NOT NULL DEFAULT NULL, x INTEGER UNIQUE,
//   e TEXT, INDEX ix_lower ON (lower(e)), INDEX ix_partial ON (x) WHERE x > 10)
TableSchema index_table() {
  std::vector<IndexDef> indexes = {
      IndexDef::for_columns("__pk_u", std::vector<std::uint16_t>{0}, std::vector<Collation>{Collation::NoCase}, true),
      index_on("ux", {"2"}, true), index_on("ix_lower", {"expr:lower(e)"}),
      partial(index_on("ix_partial", {"2"}), "x > 10")};
  return table_of("u",
                  {collated(column("k", kText, false), Collation::NoCase),
                   with_default(column("n", kInt, false), "NULL"), column("x", kInt), column("e", kText)},
                  {0}, std::move(indexes));
}

TEST(Insert, RowPipeline) {
  const std::vector<DmlCase> cases = {
      {"defaults and generated columns", {}, "INSERT INTO t (id, b) VALUES (1, 5)", "1", {"1, 'x', 5, 10, 6"}},
      {"multi-row values, later target wins",
       {},
       "INSERT INTO t (id, b, b) VALUES (1, 5, 7), (2, 6, 8)",
       "2",
       {"1, 'x', 7, 10, 8", "2, 'x', 8, 20, 9"}},
      {"column names ignore case", {}, "INSERT INTO t (ID, A) VALUES (3, 'q')", "1", {"3, 'q', NULL, 30, NULL"}},
      {"values are converted to the column type",
       {},
       "INSERT INTO t (id, b) VALUES (4.7, true)",
       "1",
       {"4, 'x', 1, 40, 2"}},
      {"expressions are evaluated",
       {},
       "INSERT INTO t (id, a) VALUES (2 + 3, upper('ab'))",
       "1",
       {"5, 'AB', NULL, 50, NULL"}},
      {"RETURNING *",
       {},
       "INSERT INTO t (id, b) VALUES (1, 5), (2, 6) RETURNING *",
       "id, a, b, s, v: 1, 'x', 5, 10, 6; 2, 'x', 6, 20, 7",
       {"1, 'x', 5, 10, 6", "2, 'x', 6, 20, 7"}},
      {"RETURNING expressions",
       {},
       "INSERT INTO t (id, b) VALUES (1, 5) RETURNING id + 1, v AS w, new.s",
       "id + 1, w, new.s: 2, 6, 10",
       {"1, 'x', 5, 10, 6"}},
      {"RETURNING OLD.* and NEW.*",
       {},
       "INSERT INTO t (id) VALUES (7) RETURNING old.*, new.id",
       "id, a, b, s, v, new.id: NULL, NULL, NULL, NULL, NULL, 7",
       {"7, 'x', NULL, 70, NULL"}},
      {"generated column without a column list",
       {},
       "INSERT INTO t VALUES (1, 'a', 2)",
       "ERROR cannot insert into generated column 's'",
       {}},
      {"generated column named",
       {},
       "INSERT INTO t (id, v) VALUES (1, 2)",
       "ERROR cannot insert into generated column 'v'",
       {}},
      {"unknown column", {}, "INSERT INTO t (id, nosuch) VALUES (1, 2)", "ERROR column 'nosuch' not found", {}},
      {"unknown table", {}, "INSERT INTO nosuch VALUES (1)", "ERROR table 'nosuch' not found", {}},
      {"a short row after a good one",
       {},
       "INSERT INTO t (id) VALUES (1), (2, 3)",
       "ERROR invalid value: expected 1 values, got 2",
       {"1, 'x', NULL, 10, NULL"}},
      {"unbound parameter", {}, "INSERT INTO t (id) VALUES ($2)", "ERROR parse error: unbound parameter $2", {}},
      {"named column CHECK", {}, "INSERT INTO t (id, b) VALUES (1, 0)", "ERROR CHECK constraint failed: b_nonzero", {}},
      {"unnamed column CHECK",
       {},
       "INSERT INTO t (id, a) VALUES (1, 'long text')",
       "ERROR CHECK constraint failed: a",
       {}},
      {"unnamed table CHECK", {}, "INSERT INTO t (id) VALUES (1000)", "ERROR CHECK constraint failed: id < 1000", {}},
      {"CHECK on NULL passes", {}, "INSERT INTO t (id, a, b) VALUES (1, NULL, NULL)", "1", {"1, NULL, NULL, 10, NULL"}},
      {"a NULL INTEGER key takes the next key", {}, "INSERT INTO t (id) VALUES (NULL)", "1", {"1, 'x', NULL, 10, NULL"}},
      {"a string constant that does not read as INTEGER",
       {},
       "INSERT INTO t (id, b) VALUES (1, 'abc')",
       "ERROR invalid value: cannot cast 'abc' to INTEGER",
       {}},
      {"type mismatch",
       {},
       "INSERT INTO t (id, b) VALUES (1, CAST('7' AS TEXT))",
       "ERROR type mismatch: expected INTEGER, got TEXT",
       {}},
      {"duplicate key within one statement",
       {},
       "INSERT INTO t (id) VALUES (1), (1)",
       "ERROR duplicate primary key",
       {"1, 'x', NULL, 10, NULL"}},
      {"duplicate key of an earlier statement",
       {"INSERT INTO t (id, b) VALUES (1, 1)"},
       "INSERT INTO t (id, b) VALUES (1, 2)",
       "ERROR duplicate primary key",
       {"1, 'x', 1, 10, 2"}},
  };
  run_dml_cases(cases, main_table, "t");
}

TEST(Insert, IndexEntries) {
  const std::vector<DmlCase> cases = {
      {"a DEFAULT of NULL into a NOT NULL column",
       {},
       "INSERT INTO u (k) VALUES ('a')",
       "ERROR NOT NULL constraint failed: n",
       {}},
      {"unique index: two NULLs",
       {},
       "INSERT INTO u (k, n) VALUES ('a', 1), ('b', 1)",
       "2",
       {"'a', 1, NULL, NULL", "'b', 1, NULL, NULL"}},
      {"unique index: a second value",
       {"INSERT INTO u (k, n, x) VALUES ('a', 1, 5)"},
       "INSERT INTO u (k, n, x) VALUES ('b', 1, 5)",
       "ERROR unique constraint violated on index 'ux'",
       {"'a', 1, 5, NULL", "'b', 1, 5, NULL"}},
      {"primary key equality under NOCASE",
       {"INSERT INTO u (k, n) VALUES ('A', 1)"},
       "INSERT INTO u (k, n) VALUES ('a', 2)",
       "ERROR duplicate primary key",
       {"'A', 1, NULL, NULL", "'a', 2, NULL, NULL"}},
      {"partial and expression indexes",
       {},
       "INSERT INTO u (k, n, x, e) VALUES ('a', 1, 5, 'Q'), ('b', 1, 50, 'r'), ('c', 1, NULL, NULL)",
       "3",
       {"'a', 1, 5, 'Q'", "'b', 1, 50, 'r'", "'c', 1, NULL, NULL"}},
  };
  run_dml_cases(cases, index_table, "u");
}

// The rows written before a failing unique index stay, as the statement's
// other writes do: the caller marks the transaction failed. The entry of
// the row already holding the key is not touched.
TEST(Insert, UniqueViolationLeavesThePresentEntry) {
  DmlFixture f;
  f.add_table(index_table());
  ASSERT_EQ(f.run("INSERT INTO u (k, n, x) VALUES ('a', 1, 5)"), "1");
  const Entries before = f.entries("__idx_u_ux");
  EXPECT_EQ(f.run("INSERT INTO u (k, n, x) VALUES ('b', 1, 5)"), "ERROR unique constraint violated on index 'ux'");
  EXPECT_EQ(f.entries("__idx_u_ux"), before);
}

TEST(Insert, KeyAndValueSizes) {
  DmlFixture f;
  f.add_table(table_of("k", {column("id", kText, false), column("body", kText)}, {0}));
  // A TEXT key is its tag, the bytes and a terminator.
  const auto insert = [&](std::size_t key_length, std::size_t body_length) {
    return f.run("INSERT INTO k VALUES ($1, $2)",
                 {Value::text(std::string(key_length, 'k')), Value::text(std::string(body_length, 'b'))});
  };
  EXPECT_EQ(insert(2046, 1), "1");
  EXPECT_EQ(insert(2047, 1), "ERROR key too large: encoded size 2049 exceeds limit 2048");
  EXPECT_EQ(f.txn().state(), txn::WriteTxnState::Active);
  // Rows of 1920 and 1921 encoded bytes: inline, then an overflow chain.
  EXPECT_EQ(insert(1, 1912), "1");
  EXPECT_EQ(insert(2, 1913), "1");
  const auto rows = f.rows("k");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], "'" + std::string(1, 'k') + "', '" + std::string(1912, 'b') + "'");
  EXPECT_EQ(rows[1], "'" + std::string(2, 'k') + "', '" + std::string(1913, 'b') + "'");
}

TEST(Insert, TableChangeBookkeeping) {
  DmlFixture f;
  f.add_table(main_table());
  f.add_table(index_table());
  ASSERT_EQ(f.run("INSERT INTO t (id) VALUES (10), (5)"), "2");
  EXPECT_EQ(f.schema().appended_tables().at("t"), 5);
  ASSERT_EQ(f.run("INSERT INTO t (id) VALUES (3)"), "1");
  ASSERT_EQ(f.run("INSERT INTO t (id) VALUES (7)"), "1");
  EXPECT_EQ(f.schema().appended_tables().at("t"), 3);
  f.schema().mark_table_dirty("T");
  ASSERT_EQ(f.run("INSERT INTO t (id) VALUES (1)"), "1");
  EXPECT_FALSE(f.schema().appended_tables().contains("t"));
  EXPECT_TRUE(f.schema().dirty_tables().contains("t"));
  // A TEXT key: dirty once a row is written, untouched by a failed one.
  EXPECT_EQ(f.run("INSERT INTO u (k) VALUES ('a')"), "ERROR NOT NULL constraint failed: n");
  EXPECT_FALSE(f.schema().dirty_tables().contains("u"));
  ASSERT_EQ(f.run("INSERT INTO u (k, n) VALUES ('a', 1)"), "1");
  EXPECT_TRUE(f.schema().dirty_tables().contains("u"));
}

TEST(Insert, AnnSegmentIsDroppedAtTheStart) {
  DmlFixture f;
  IndexDef ann = index_on("emb_ann", {"1"});
  ann.kind = IndexKind::ann(AnnMetric::L2);
  f.add_table(table_of("e", {column("id", kInt, false), column("emb", DataType::vector(2))}, {0}, {ann}));
  // No segment persisted yet: not an error.
  ASSERT_EQ(f.run("INSERT INTO e VALUES (1, CAST('[1, 2]' AS VECTOR(2)))"), "1");
  ASSERT_TRUE(f.txn().create_table(txn::name_bytes(ann_segment_table_name("e"))));
  // Dropped even by a statement that then fails on its first row.
  EXPECT_EQ(f.run("INSERT INTO e VALUES (1, CAST('[1, 2]' AS VECTOR(2)))"), "ERROR duplicate primary key");
  EXPECT_TRUE(
      f.txn().table_len(txn::name_bytes(ann_segment_table_name("e"))).error().is<io::StorageError::TableNotFound>());
  EXPECT_TRUE(f.entries(index_tree_name("e", "emb_ann")).empty());
}

// A cached plan's facts replace the statement's own work: the fill list
// supplies the values (parameters converted only when their type differs),
// its NOT NULL list is checked, the key is encoded from the integer, the
// row from the template, and the row is not reset between rows.
TEST(Insert, PreparedPlan) {
  DmlFixture f;
  f.add_table(table_of("p", {column("id", kInt, false), column("a", kText), column("b", kInt, false)}, {0}));
  PreparedInsert plan;
  plan.target = {0, 1, 2};
  plan.not_null = {2};
  plan.integer_key = true;
  plan.keep_row = true;
  plan.fill.emplace();
  plan.fill->push_back({PreparedInsert::FillEntry::Parameter{0, kInt}, 0});
  plan.fill->push_back({PreparedInsert::FillEntry::Literal{Value::text("z")}, 1});
  plan.fill->push_back({PreparedInsert::FillEntry::Parameter{1, kInt}, 2});
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(encode_row(std::vector<Value>{Value::text("z"), Value::integer(0)}, bytes));
  // header, bitmap, the text cell (tag, length, 'z'), then b's tag and payload.
  plan.row_template = RowTemplate{bytes, {{1, 2 + 1 + 6 + 1}}};

  auto stmt = parse_statement("INSERT INTO p VALUES ($1, 'z', $2)", false);
  ASSERT_TRUE(stmt.has_value());
  const auto run = [&](std::vector<Value> params) {
    ScratchLease lease;
    auto r = execute_insert(f.txn(), f.schema(), stmt->as<InsertStmt>(), params, lease.scratch(), &plan, {});
    return r ? std::to_string(r->affected()->count) : "ERROR " + r.error().message();
  };
  EXPECT_EQ(run({Value::integer(5), Value::real(7.9)}), "1");
  EXPECT_EQ(run({Value::integer(-3), Value::integer(8)}), "1");
  EXPECT_EQ(run({Value::integer(6), Value::null()}), "ERROR NOT NULL constraint failed: b");
  EXPECT_EQ(run({Value::integer(5), Value::integer(1)}), "ERROR duplicate primary key");
  EXPECT_EQ(f.rows("p"), (std::vector<std::string>{"-3, 'z', 8", "5, 'z', 7"}));
}

TEST(Insert, NestedStatementsTakeTheirOwnScratch) {
  RowScratch* shared = nullptr;
  {
    ScratchLease outer;
    EXPECT_TRUE(outer.is_shared());
    shared = &outer.scratch();
    outer.scratch().key_bytes.assign({1, 2, 3});
    outer.scratch().spare_bytes.resize(4096);
    {
      ScratchLease inner;
      EXPECT_FALSE(inner.is_shared());
      EXPECT_TRUE(inner.scratch().key_bytes.empty());
      EXPECT_GE(inner.scratch().row_bytes.capacity(), 256u);
    }
    EXPECT_EQ(outer.scratch().key_bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  }
  ScratchLease again;
  EXPECT_EQ(&again.scratch(), shared);
  EXPECT_EQ(again.scratch().spare_bytes.capacity(), 0u);
}

}  // namespace
}  // namespace roz::sql::testing
