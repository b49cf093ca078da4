// Cached UPDATE and DELETE plans against the general path: random
// statements over random tables and parameters (INTEGER, NULL, REAL, TEXT,
// values that overflow) give the same outcomes, and afterwards the tables'
// B-trees hold the same entries; which statements get a plan and what a
// plan refuses.
#include <gtest/gtest.h>

#include <random>

#include "sql/connection/connection.h"
#include "sql/executor/dml/range_update.h"
#include "sql/planner/compiled_delete.h"
#include "sql/planner/compiled_update.h"
#include "sql/planner/write_fixture.h"
#include "support/seed.h"
#include "support/sql_values.h"

namespace roz::sql {
namespace {

using namespace testing;
using Db = WriteDb;

// t: a single INTEGER key, NOT NULL and nullable integers, text and a
// stored generated column; c: a composite key whose first column is
// INTEGER, with a generated column reading the second; k: a TEXT key.
std::vector<TableSchema> tables() {
  return {table_of("t",
                   {column("id", ValueKind::Integer, false), column("n", ValueKind::Integer, false),
                    column("m", ValueKind::Integer), column("s", ValueKind::Text),
                    generated(column("g", ValueKind::Integer), "n * 2 + 1", GeneratedKind::Stored)},
                   {0}),
          table_of("c",
                   {column("a", ValueKind::Integer, false), column("b", ValueKind::Text, false),
                    column("n", ValueKind::Integer),
                    generated(column("g", ValueKind::Text), "b || '/' || n", GeneratedKind::Stored)},
                   {0, 1}),
          table_of("k", {column("k", ValueKind::Text, false), column("v", ValueKind::Integer)}, {0})};
}

std::string text_of(std::mt19937_64& rng) {
  // Now and then long enough for an overflow chain.
  const std::size_t length = rng() % 10 == 0 ? 2500 + rng() % 9000 : rng() % 40;
  return std::string(length, static_cast<char>('a' + rng() % 26));
}

void seed_rows(Db& a, Db& b, std::mt19937_64& rng) {
  auto insert = [&](const std::string& sql) {
    const Statement statement = parsed(sql);
    ASSERT_EQ(a.run(statement, {}, nullptr), b.run(statement, {}, nullptr)) << sql;
  };
  for (int id = 0; id < 60; ++id) {
    if (rng() % 4 == 0) continue;
    const std::string m = rng() % 5 == 0 ? "NULL" : std::to_string(static_cast<int>(rng() % 20) - 5);
    insert("INSERT INTO t (id, n, m, s) VALUES (" + std::to_string(id) + ", " + std::to_string(rng() % 30) + ", " + m +
           ", '" + text_of(rng) + "')");
  }
  for (int row = 0; row < 30; ++row) {
    insert("INSERT INTO c (a, b, n) VALUES (" + std::to_string(rng() % 8) + ", '" + std::string(1, 'p' + rng() % 4) +
           "', " + std::to_string(rng() % 10) + ") ON CONFLICT DO NOTHING");
  }
  for (const char* key : {"ant", "bee", "cat", "dog", "eel", "fox"}) {
    insert(std::string("INSERT INTO k VALUES ('") + key + "', " + std::to_string(rng() % 9) + ")");
  }
}

Value parameter(std::mt19937_64& rng) {
  switch (rng() % 16) {
    case 0: return Value::null();
    case 1: return Value::real(2.5);
    case 2: return Value::real(7.0);
    case 3: return Value::text("7");
    case 4: return Value::text("cat");
    case 5: return Value::text(std::string(1, static_cast<char>('p' + rng() % 4)));
    case 6: return Value::integer(std::numeric_limits<std::int64_t>::max() - 1);
    case 7: return Value::text(text_of(rng));
    default: return Value::integer(static_cast<std::int64_t>(rng() % 70) - 5);
  }
}

TEST(CompiledWrite, AgreesWithTheGeneralPath) {
  const std::uint64_t seed = roz::test::storage_seed("CompiledWrite");
  std::mt19937_64 rng(seed);
  struct Shape {
    const char* sql;
    int parameters;
  };
  const Shape shapes[] = {
      {"UPDATE t SET n = n + 1 WHERE id = $1", 1},
      {"UPDATE t SET n = n - $2, m = m * 3 WHERE id = $1", 2},
      {"UPDATE t SET m = $2, s = 'x' WHERE $1 = id", 2},
      {"UPDATE t SET m = n, n = m WHERE id >= $1 AND id < $2", 2},
      {"UPDATE t SET n = 3 * n, s = s || 'y' WHERE id BETWEEN $1 AND $2", 2},
      {"UPDATE t SET n = $2 + 0 WHERE id > $1 AND m = 2", 2},
      {"UPDATE t SET m = $1 WHERE m < 3", 1},
      {"UPDATE t SET m = m + 1", 0},
      {"UPDATE t SET n = n + $2 WHERE id = $1 RETURNING *", 2},
      {"UPDATE t SET s = NULL, m = $2 * m WHERE id = $1 RETURNING id, g AS twice, m", 2},
      {"UPDATE c SET n = n + $3 WHERE a = $1 AND b = $2", 3},
      {"UPDATE c SET n = $2 WHERE a = $1", 2},
      {"UPDATE c SET b = 'z' WHERE n = $1", 1},
      {"UPDATE k SET v = v * $2 WHERE k = $1", 2},
      {"UPDATE k SET v = 9 WHERE k > $1 AND k <= $2", 2},
      // Rows changing length on their key, into and out of overflow chains,
      // and a NOT NULL break there.
      {"UPDATE t SET s = $2, n = n + 1 WHERE id = $1", 2},
      {"UPDATE t SET n = $2 WHERE id = $1", 2},
      {"DELETE FROM t WHERE id = $1", 1},
      {"DELETE FROM t WHERE id = $1 RETURNING *", 1},
      {"DELETE FROM t WHERE id >= $1 AND id < $2", 2},
      {"DELETE FROM t WHERE $1 < id AND id <= 55", 1},
      {"DELETE FROM c WHERE a = $1", 1},
      {"DELETE FROM k WHERE k = $1", 1},
      {"DELETE FROM k WHERE k > $1 AND k <= $2", 2},
  };
  for (int round = 0; round < roz::test::rounds(4); ++round) {
    Db cached;
    Db general;
    cached.create(tables());
    general.create(tables());
    seed_rows(cached, general, rng);
    // A plan serves many runs, each with a statement parsed anew; now and
    // then the schema cache is restored at its own generation, which
    // replaces every table definition with an equal one.
    std::vector<SharedPlan> plans(std::size(shapes));
    for (int step = 0; step < 100; ++step) {
      // Mostly UPDATEs (listed first), so that the DELETEs leave rows.
      const std::size_t updates = 17;
      const std::size_t pick =
          rng() % 5 != 0 ? rng() % updates : updates + rng() % (std::size(shapes) - updates);
      const Shape& shape = shapes[pick];
      const Statement statement = parsed(shape.sql);
      if (rng() % 8 == 0) cached.cache->restore(cached.cache->snapshot());
      if (!plans[pick]) plans[pick] = plan_for(*cached.cache, statement);
      const SharedPlan& plan = plans[pick];
      std::vector<Value> params;
      for (int p = 0; p < shape.parameters; ++p) params.push_back(parameter(rng));
      SCOPED_TRACE("seed " + std::to_string(seed) + ": " + shape.sql + " with (" + shown(params) + ")");
      // The general path without the direct row rewrite, which the plans share.
      set_in_place_range_update(false);
      const std::string expected = general.run(statement, params, nullptr);
      set_in_place_range_update(true);
      EXPECT_EQ(cached.run(statement, params, plan.get()), expected);
    }
    for (const char* tree : {"t", "c", "k"}) {
      EXPECT_EQ(cached.entries(tree), general.entries(tree)) << tree << " (seed " << seed << ")";
    }
    auto report = cached.db->integrity_check(true, std::nullopt);
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->ok());
  }
}

TEST(CompiledWrite, WhichStatementsGetAPlan) {
  Db db;
  std::vector<TableSchema> all = tables();
  all.push_back(table_of("ix", {column("id", ValueKind::Integer), column("a", ValueKind::Integer)}, {0},
                         {index_on("ix_a", {"1"})}));
  all.push_back(table_of("ck", {column("id", ValueKind::Integer), with_check(column("a", ValueKind::Integer), "a > 0")},
                         {0}));
  all.push_back(table_of(
      "nc", {collated(column("k", ValueKind::Text), Collation::NoCase), column("v", ValueKind::Integer)}, {0}));
  db.create(all);
  struct Case {
    const char* sql;
    bool plan;
  };
  for (const Case& c : {
           Case{"UPDATE t SET n = n + 1 WHERE id = $1", true},
           Case{"UPDATE t SET n = 1", true},
           Case{"UPDATE t SET id = 5 WHERE id = $1", false},  // a key column
           Case{"UPDATE t SET g = 5 WHERE id = $1", false},   // a generated column
           Case{"UPDATE t SET nope = 5", false},
           Case{"UPDATE t SET n = (SELECT 1) WHERE id = $1", false},
           Case{"UPDATE t SET n = 1 WHERE id IN (SELECT id FROM k)", false},
           Case{"UPDATE t SET n = 1 WHERE id > $1 RETURNING id", false},  // RETURNING off the key
           Case{"UPDATE t SET n = 1 WHERE id = $1 RETURNING n + 1", false},
           Case{"UPDATE ix SET a = 1 WHERE id = $1", false},
           Case{"UPDATE ck SET a = 1 WHERE id = $1", false},
           Case{"UPDATE nope SET a = 1", false},
           Case{"DELETE FROM t WHERE id = $1", true},
           Case{"DELETE FROM t WHERE id = 3 RETURNING *", true},
           Case{"DELETE FROM t WHERE id > 2.5", true},
           Case{"DELETE FROM t WHERE id >= 1 AND id <= 5 RETURNING id", false},
           Case{"DELETE FROM t WHERE id BETWEEN 1 AND 5", false},  // no range of comparisons
           Case{"DELETE FROM t WHERE n = $1", false},
           Case{"DELETE FROM t", false},
           Case{"DELETE FROM c WHERE a = $1", false},  // a composite key
           Case{"DELETE FROM nc WHERE k = $1", false},
           Case{"DELETE FROM ix WHERE id = $1", false},
           Case{"DELETE FROM nope WHERE id = $1", false},
       }) {
    EXPECT_EQ(plan_for(*db.cache, parsed(c.sql)) != nullptr, c.plan) << c.sql;
  }
  const Statement composite = parsed("UPDATE c SET n = n - 1 WHERE a = $1 AND b = $2");
  auto update = build_update_plan(*db.cache, *composite.get_if<UpdateStmt>());
  ASSERT_NE(update, nullptr);
  EXPECT_FALSE(update->program().integer_key);  // the first key column alone is INTEGER
  EXPECT_FALSE(update->program().key_source);
  EXPECT_EQ(update->program().assignments[0].kind, AssignmentProgram::Kind::SubConstant);
  EXPECT_TRUE(update->time_independent());
  auto clocked = build_update_plan(*db.cache, *parsed("UPDATE t SET s = CAST(NOW() AS TEXT)").get_if<UpdateStmt>());
  ASSERT_NE(clocked, nullptr);
  EXPECT_FALSE(clocked->time_independent());
}

TEST(CompiledWrite, RunsAndRefuses) {
  Db db;
  db.create(tables());
  ASSERT_EQ(db.run(parsed("INSERT INTO t (id, n, m) VALUES (1, 4611686018427387903, NULL), (2, 5, 1)"), {}, nullptr),
            "affected 2");
  struct Case {
    const char* sql;
    std::vector<Value> params;
    const char* outcome;
  };
  for (const Case& c : {
           Case{"UPDATE t SET n = n + 1 WHERE id = $1", {Value::integer(3)}, "affected 0"},
           Case{"UPDATE t SET n = n + 1 WHERE id = $1", {Value::integer(1)}, "ERROR integer overflow"},
           Case{"UPDATE t SET n = m WHERE id = $1", {Value::integer(1)}, "ERROR NOT NULL constraint failed: n"},
           Case{"UPDATE t SET n = n * 2 WHERE id = $1", {Value::text("abc")}, "affected 0"},
           Case{"UPDATE t SET n = n + 1 WHERE id = $2",
                {Value::integer(1)},
                "ERROR parameter count mismatch: expected 2, got 1"},
           Case{"DELETE FROM t WHERE id = $1 RETURNING id, n", {Value::integer(3)}, "rows id n"},
           Case{"DELETE FROM t WHERE id > $1 AND id < $2", {Value::integer(2), Value::integer(1)}, "affected 0"},
           Case{"DELETE FROM t WHERE id > $1", {Value::real(0.5)}, "affected 2"},
       }) {
    const Statement statement = parsed(c.sql);
    auto plan = plan_for(*db.cache, statement);
    ASSERT_NE(plan, nullptr) << c.sql;
    EXPECT_EQ(db.run(statement, c.params, plan.get()), c.outcome) << c.sql;
  }
  for (const char* sql : {"UPDATE t SET n = 1 WHERE id = 1", "DELETE FROM t WHERE id = 1"}) {
    auto plan = plan_for(*db.cache, parsed(sql));
    ExecContext read_only{*db.db, *db.cache, nullptr, nullptr, nullptr, {}, 0};
    auto refused = plan->execute(read_only, parsed(sql));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "unsupported: cannot execute mutating statement inside a read-only transaction");
    auto wrong = plan->execute(read_only, parsed("SELECT 1"));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().message(), std::string("unsupported: Compiled") + (sql[0] == 'U' ? "Update" : "Delete") +
                                           " received non-" + (sql[0] == 'U' ? "UPDATE" : "DELETE") + " statement");
  }
}

// f: a range the in-place rewrite serves (NOT NULL and nullable INTEGERs
// computed by integer shapes), over many leaves of a three-level tree with
// rows in overflow chains.
TableSchema fixed_table() {
  return table_of("f",
                  {column("id", ValueKind::Integer, false), column("n", ValueKind::Integer, false),
                   column("m", ValueKind::Integer), column("s", ValueKind::Text)},
                  {0});
}

void fill_fixed(Db& db, int rows) {
  for (int start = 0; start < rows; start += 100) {
    std::string sql = "INSERT INTO f VALUES ";
    for (int id = start; id < start + 100; ++id) {
      const std::string m = id % 7 == 0 ? "NULL" : std::to_string(id % 13);
      const std::size_t length = id % 50 == 0 ? 3000 + id : 1200 + id % 300;
      sql += (id == start ? "(" : ", (") + std::to_string(id) + ", " + std::to_string(id % 11) + ", " + m + ", '" +
             std::string(length, static_cast<char>('a' + id % 26)) + "')";
    }
    ASSERT_EQ(db.run(parsed(sql), {}, nullptr), "affected 100");
  }
}

TEST(CompiledWrite, InPlaceRangeRewrite) {
  Db cached;
  Db general;
  for (Db* db : {&cached, &general}) {
    db->create({fixed_table()});
    fill_fixed(*db, 3000);
  }
  struct Run {
    const char* sql;
    std::vector<Value> params;
  };
  for (const Run& r : {
           Run{"UPDATE f SET n = n + $3, m = m * 2 WHERE id >= $1 AND id < $2",
               {Value::integer(100), Value::integer(2900), Value::integer(5)}},
           Run{"UPDATE f SET m = m - $2, n = 3 * n WHERE id > $1", {Value::integer(2500), Value::integer(1)}},
           Run{"UPDATE f SET n = n * 2 WHERE id BETWEEN $1 AND $2", {Value::integer(-5), Value::integer(40)}},
           Run{"UPDATE f SET n = n + 1 WHERE id > $1 AND id <= $1", {Value::integer(5)}},
       }) {
    const Statement statement = parsed(r.sql);
    auto plan = build_update_plan(*cached.cache, *statement.get_if<UpdateStmt>());
    ASSERT_NE(plan, nullptr) << r.sql;
    EXPECT_TRUE(plan->program().fixed_width) << r.sql;
    EXPECT_EQ(cached.run(statement, r.params, plan.get()), general.run(statement, r.params, nullptr)) << r.sql;
  }
  EXPECT_EQ(cached.entries("f"), general.entries("f"));
  auto report = cached.db->integrity_check(true, std::nullopt);
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->ok());

  // An overflow on the fifth row of the range: the four before it stay
  // rewritten in the transaction, which is failed.
  ASSERT_EQ(cached.run(parsed("UPDATE f SET n = 9223372036854775807 WHERE id = 1004"), {}, nullptr), "affected 1");
  const Statement bump = parsed("UPDATE f SET n = n + 1 WHERE id >= 1000 AND id < 1010");
  auto plan = build_update_plan(*cached.cache, *bump.get_if<UpdateStmt>());
  auto w = cached.db->begin_write();
  ASSERT_TRUE(w.has_value());
  ExecContext context{*cached.db, *cached.cache, &*w, nullptr, nullptr, {}, 0};
  auto failed = plan->execute(context, bump);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "integer overflow");
  EXPECT_EQ(w->state(), txn::WriteTxnState::Failed);
  EXPECT_GT(w->change_count(), 0u);
}

// The key-targeted UPDATE whose SET list is integers over the stored row
// (computed on the stored bytes once the plan has compiled it) against the
// general row path, through connections: between runs of the cached texts
// the schema changes (columns added and dropped, an index on a column no SET
// reads, a DDL that fails), transactions and savepoints are rolled back, and
// rows come and go. Outcomes, errors and every tree's entries are compared.
TEST(CompiledWrite, IntegerSetsByKeyAgreeAcrossSchemaChanges) {
  const std::uint64_t seed = roz::test::storage_seed("CompiledWrite.IntegerSetsByKeyAgreeAcrossSchemaChanges");
  std::mt19937_64 rng(seed);
  const char* const kUpdates[] = {
      "UPDATE p SET n = n + 1 WHERE id = $1",
      "UPDATE p SET n = n * 3, m = m - 7 WHERE id = $1",
      "UPDATE p SET m = n - m, n = m WHERE id = $1",  // NOT NULL break when m is NULL
      "UPDATE p SET n = n + 4611686018427387904 WHERE id = $1",
      "UPDATE p SET n = -n, m = id WHERE id = $1",
      "UPDATE p SET m = 5, m = m + 1, n = n - id WHERE $1 = id",
      "UPDATE p SET m = 3 + n, n = m - 9223372036854775807 WHERE id = $1",  // each reads the other's old value
      "UPDATE p SET n = n - 1, n = 2 + n WHERE id = $1",
  };
  const char* const kChanges[] = {
      "ALTER TABLE p ADD COLUMN x INTEGER DEFAULT 3",
      "ALTER TABLE p DROP COLUMN x",
      "ALTER TABLE p ADD COLUMN n INTEGER",  // fails: the name is taken
      "CREATE INDEX p_s ON p (s)",
      "DROP INDEX p_s",
      "BEGIN",
      "COMMIT",
      "ROLLBACK",
      "SAVEPOINT a",
      "ROLLBACK TO a",
      "RELEASE a",
  };
  auto fast_db = roz::test::memory_database();
  auto general_db = roz::test::memory_database();
  auto fast = Connection::open(fast_db);
  auto general = Connection::open(general_db);
  ASSERT_TRUE(fast.has_value() && general.has_value());
  auto shown_result = [](const std::expected<ExecutionResult, SqlError>& r) { return testing::outcome(r); };
  auto both = [&](const std::string& sql, std::span<const Value> params) {
    set_in_place_range_update(true);
    const std::string a = shown_result(fast->execute_params(sql, params));
    set_in_place_range_update(false);
    const std::string b = shown_result(general->execute_params(sql, params));
    set_in_place_range_update(true);
    EXPECT_EQ(a, b) << sql << " with (" << shown(std::vector<Value>(params.begin(), params.end())) << "), seed "
                    << seed;
  };
  auto trees = [](core::Database& db, Connection& c) {
    std::vector<std::string> names{"p"};
    auto table = c.table_schema("p");
    if (table && *table) {
      for (const auto& index : (*table)->indexes) names.push_back(index_tree_name("p", index.name));
    }
    txn::ReadTxn r = db.begin_read();
    std::string out;
    for (const std::string& name : names) {
      out += name + ":";
      auto walked = scan_catalog_table(r, name, [&](auto key, auto value) -> std::expected<void, SqlError> {
        out += " " + roz::test::to_hex(key) + "=" + roz::test::to_hex(value);
        return {};
      });
      EXPECT_TRUE(walked.has_value()) << name;
      out += "\n";
    }
    return out;
  };
  both("CREATE TABLE p (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, m INTEGER, s TEXT)", {});
  auto integer_near = [&]() -> std::int64_t {
    switch (rng() % 8) {
      case 0: return std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(rng() % 3);
      case 1: return std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(rng() % 3);
      default: return static_cast<std::int64_t>(rng() % 200) - 100;
    }
  };
  auto insert_row = [&](std::int64_t id) {
    const Value row[] = {Value::integer(id), Value::integer(integer_near()),
                         rng() % 4 == 0 ? Value::null() : Value::integer(integer_near()),
                         Value::text(std::string(rng() % 30, 'q'))};
    both("INSERT INTO p VALUES ($1, $2, $3, $4) ON CONFLICT (id) DO NOTHING", row);
  };
  for (std::int64_t id = 0; id < 40; ++id) insert_row(id);
  bool in_transaction = false;
  for (int step = 0; step < roz::test::rounds(800) && !::testing::Test::HasFailure(); ++step) {
    const std::size_t pick = rng() % 100;
    if (pick < 12) {
      const char* change = kChanges[rng() % std::size(kChanges)];
      const std::string text = change;
      if (text == "BEGIN") in_transaction = true;
      if (text == "COMMIT" || text == "ROLLBACK") in_transaction = false;
      both(text, {});
    } else if (pick < 20) {
      insert_row(static_cast<std::int64_t>(rng() % 50));
    } else if (pick < 24) {
      const Value key[] = {Value::integer(static_cast<std::int64_t>(rng() % 50))};
      both("DELETE FROM p WHERE id = $1", key);
    } else {
      Value key = Value::integer(static_cast<std::int64_t>(rng() % 50));
      if (rng() % 16 == 0) key = rng() % 2 == 0 ? Value::null() : Value::text("7");
      const Value params[] = {key};
      both(kUpdates[rng() % std::size(kUpdates)], params);
    }
    if (!in_transaction) {
      EXPECT_EQ(trees(*fast_db, *fast), trees(*general_db, *general)) << "seed " << seed;
    }
  }
  if (in_transaction) both("COMMIT", {});
  EXPECT_EQ(trees(*fast_db, *fast), trees(*general_db, *general)) << "seed " << seed;
}

}  // namespace
}  // namespace roz::sql
