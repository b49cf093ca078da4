// Cached INSERT plans against the full INSERT path: random single-row
// inserts with INTEGER, NULL, REAL and TEXT parameters give the same
// outcomes, and afterwards the table and index B-trees hold the same bytes;
// which statements get a program; the row template's layout.
#include "sql/planner/compiled_insert.h"

#include <gtest/gtest.h>

#include <random>

#include "sql/planner/row_template.h"
#include "sql/planner/write_fixture.h"
#include "support/seed.h"

namespace roz::sql {
namespace {

using namespace testing;

using Db = WriteDb;

// id INTEGER PRIMARY KEY, n INTEGER NOT NULL, s TEXT, g = n * 3 + 1 STORED,
// h = id + n STORED, with indexes on (n) and (n, id).
TableSchema program_table() {
  return table_of("t",
                  {column("id", ValueKind::Integer, false), column("n", ValueKind::Integer, false),
                   column("s", ValueKind::Text),
                   generated(column("g", ValueKind::Integer), "n * 3 + 1", GeneratedKind::Stored),
                   generated(column("h", ValueKind::Integer), "id + n", GeneratedKind::Stored)},
                  {0}, {index_on("ix_n", {"1"}), index_on("ix_n_id", {"1", "0"})});
}

Value parameter(std::mt19937_64& rng) {
  switch (rng() % 12) {
    case 0: return Value::null();
    case 1: return Value::real(2.0);
    case 2: return Value::text("7");
    case 3: return Value::integer(std::numeric_limits<std::int64_t>::max() / 2);
    default: return Value::integer(static_cast<std::int64_t>(rng() % 40) - 5);
  }
}

TEST(CompiledInsert, AgreesWithTheFullPath) {
  const std::uint64_t seed = roz::test::storage_seed("CompiledInsert");
  std::mt19937_64 rng(seed);
  const TableSchema t = program_table();
  struct Shape {
    const char* sql;
    int parameters;
  };
  const Shape shapes[] = {{"INSERT INTO t (id, n, s) VALUES ($1, $2, 'lit')", 2},
                          {"INSERT INTO t (n, id, s) VALUES ($2, $1, NULL)", 2},
                          {"INSERT INTO t (s, id, n) VALUES ('x', $1, $1)", 1}};
  for (int round = 0; round < roz::test::rounds(3); ++round) {
    Db cached;
    Db full;
    cached.create({t});
    full.create({t});
    for (const Shape& shape : shapes) {
      const Statement statement = parsed(shape.sql);
      auto plan = build_insert_plan(*cached.cache, *statement.get_if<InsertStmt>());
      ASSERT_NE(plan, nullptr) << shape.sql;
      for (int run = 0; run < 25; ++run) {
        std::vector<Value> params;
        for (int p = 0; p < shape.parameters; ++p) params.push_back(parameter(rng));
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + shape.sql + " with (" + shown(params) + ")");
        EXPECT_EQ(cached.run(statement, params, plan.get()), full.run(statement, params, nullptr));
      }
    }
    for (const char* tree : {"t", "__idx_t_ix_n", "__idx_t_ix_n_id"}) {
      EXPECT_EQ(cached.entries(tree), full.entries(tree)) << tree << " (seed " << seed << ")";
    }
    EXPECT_FALSE(cached.entries("t").empty());
  }
}

TEST(CompiledInsert, ProgramRunsAndDeclines) {
  Db db;
  db.create({program_table()});
  const Statement statement = parsed("INSERT INTO t (id, n, s) VALUES ($1, $2, 'x')");
  auto plan = build_insert_plan(*db.cache, *statement.get_if<InsertStmt>());
  ASSERT_NE(plan, nullptr);
  // CopyParam for n, then one op per stored generated column.
  ASSERT_EQ(plan->program().ops.size(), 3u);
  EXPECT_EQ(plan->program().ops[1].code, PatchOp::Code::ScaleParam);
  EXPECT_EQ(plan->program().ops[2].code, PatchOp::Code::AddParams);
  EXPECT_EQ(plan->program().key_param, 0);
  EXPECT_FALSE(plan->time_independent());
  struct Case {
    std::vector<Value> params;
    const char* outcome;
  };
  for (const Case& c : {
           Case{{Value::integer(1), Value::integer(2)}, "affected 1"},
           Case{{Value::integer(1), Value::integer(3)}, "ERROR duplicate primary key"},
           Case{{Value::integer(2), Value::integer(4611686018427387904)}, "ERROR integer overflow"},
           Case{{Value::integer(3), Value::null()}, "ERROR NOT NULL constraint failed: n"},
           // A NULL key declines the program; the full path gives it the next key.
           Case{{Value::null(), Value::integer(1)}, "affected 1"},
       }) {
    EXPECT_EQ(db.run(statement, c.params, plan.get()), c.outcome) << shown(c.params);
  }
  ExecContext read_only{*db.db, *db.cache, nullptr, nullptr, nullptr, {}, 0};
  auto refused = plan->execute(read_only, statement);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "unsupported: cannot execute mutating statement inside a read-only transaction");
  ExecContext write_context{*db.db, *db.cache, nullptr, nullptr, nullptr, {}, 0};
  auto wrong = plan->execute(write_context, parsed("SELECT 1"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "unsupported: CompiledInsert received non-INSERT statement");
}

TEST(CompiledInsert, WhichStatementsGetAProgram) {
  Db db;
  db.create({program_table(),
             table_of("k", {column("id", ValueKind::Integer), column("a", ValueKind::Integer)}, {0}),
             table_of("d", {column("id", ValueKind::Integer), with_default(column("a", ValueKind::Integer), "0")}, {0}),
             table_of("u", {column("id", ValueKind::Integer), column("a", ValueKind::Integer)}, {0},
                      {index_on("ux_a", {"1"}, true)}),
             table_of("c2", {column("x", ValueKind::Integer), column("y", ValueKind::Integer)}, {0, 1}),
             table_of("w",
                      {column("id", ValueKind::Integer),
                       generated(column("g", ValueKind::Integer), "1 + a * 3", GeneratedKind::Stored),
                       column("a", ValueKind::Integer)},
                      {0})});
  struct Case {
    const char* sql;
    bool program;
  };
  for (const Case& c : {
           Case{"INSERT INTO k VALUES ($1, $2)", true},
           Case{"INSERT INTO k VALUES ($1, 5)", true},
           Case{"INSERT INTO k VALUES (1, $1)", false},          // a literal key
           Case{"INSERT INTO k VALUES ($1, $2 + 1)", false},     // an expression
           Case{"INSERT INTO k VALUES ($1, $2), ($3, $4)", false},
           Case{"INSERT INTO k VALUES ($1, $2) RETURNING id", false},
           Case{"INSERT INTO k VALUES ($1, $2) ON CONFLICT DO NOTHING", false},
           Case{"INSERT INTO k (id) VALUES ($1)", false},        // a column neither given nor computed
           Case{"INSERT INTO t (id, n) VALUES ($1, $2)", false},
           Case{"INSERT INTO t (id, n, s) VALUES ($1, 4, NULL)", false},  // index key from a literal
           Case{"INSERT INTO k (id, nope) VALUES ($1, $2)", false},
           Case{"INSERT INTO k VALUES ($1, $257)", false},
           Case{"INSERT INTO t (id, s) VALUES ($1, $2)", false},  // TEXT parameter; n missing
           Case{"INSERT INTO t (id, n, g) VALUES ($1, $2, $3)", false},
           Case{"INSERT INTO d (id) VALUES ($1)", false},
           Case{"INSERT INTO d VALUES ($1, $2)", false},
           Case{"INSERT INTO u VALUES ($1, $2)", false},
           Case{"INSERT INTO c2 VALUES ($1, $2)", false},
           Case{"INSERT INTO w (id, a) VALUES ($1, $2)", false},  // 1 + a * 3 is no known shape
           Case{"INSERT INTO nope VALUES ($1)", false},
       }) {
    const Statement statement = parsed(c.sql);
    EXPECT_EQ(build_insert_plan(*db.cache, *statement.get_if<InsertStmt>()) != nullptr, c.program) << c.sql;
  }
  const Statement statement = parsed("INSERT INTO k VALUES ($1, $2)");
  EXPECT_TRUE(build_insert_plan(*db.cache, *statement.get_if<InsertStmt>())->time_independent());
}

TEST(RowTemplate, Layout) {
  auto empty = build_row_template({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(roz::test::to_hex(empty->bytes), "0080");
  std::vector<TemplateSlot> nine = unset_slots(9);
  nine[8] = TemplateNull{};
  nine[1] = Value::null();
  nine[2] = Value::integer(7);
  auto built = build_row_template(nine);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->bytes[2], 0x02);
  EXPECT_EQ(built->bytes[3], 0x01);
  ASSERT_EQ(built->patches.size(), 6u);
  EXPECT_EQ(built->patches[0].slot, 0u);
  EXPECT_EQ(built->patches[0].offset, 2u + 2 + 1);
  EXPECT_EQ(built->patches[1].offset, 2u + 2 + 1 + 9 + 9);
  // The reserved fields written give what the row encoder writes.
  std::vector<std::uint8_t> expected;
  std::vector<Value> values(9, Value::integer(0));
  values[1] = Value::null();
  values[2] = Value::integer(7);
  values[8] = Value::null();
  ASSERT_TRUE(encode_row(values, expected).has_value());
  EXPECT_EQ(built->bytes, expected);
  EXPECT_TRUE(build_row_template(unset_slots(32767)).has_value());
  auto too_wide = build_row_template(unset_slots(32768));
  ASSERT_FALSE(too_wide.has_value());
  EXPECT_EQ(too_wide.error().message(), "invalid value: encoded row exceeds 32767 physical columns");
}

}  // namespace
}  // namespace roz::sql
