// Cached upsert plans, and the plans of plain INSERTs that no trivial
// program writes, against the full INSERT path without the in-place
// rewrite: random statements with INTEGER, NULL and TEXT parameters over a
// table with DEFAULT, CHECK, a unique and a plain index, over a plain table
// and one with an index on a column the counters leave alone (the counter
// patch, its deltas literal or from `excluded`; rows long enough for
// overflow chains), give the same outcomes
// (counts, returned rows, errors) and leave the same bytes in every B-tree;
// and which statements get a plan.
#include "sql/planner/compiled_upsert.h"

#include <gtest/gtest.h>

#include <random>

#include "sql/executor/dml/range_update.h"
#include "sql/planner/write_fixture.h"
#include "support/seed.h"

namespace roz::sql {
namespace {

using namespace testing;
using Db = WriteDb;

const DataType kInt = ValueKind::Integer;

// t(id INTEGER PRIMARY KEY, n INTEGER NOT NULL DEFAULT 0, s TEXT,
//   u INTEGER CHECK (u < 50)), unique on u, plain on s.
TableSchema indexed_table() {
  return table_of("t",
                  {column("id", kInt, false), with_default(column("n", kInt, false), "0"),
                   column("s", ValueKind::Text), with_check(column("u", kInt), "u < 50")},
                  {0}, {index_on("t_u", {"3"}, true), index_on("t_s", {"2"})});
}

// p(id INTEGER PRIMARY KEY, n INTEGER NOT NULL, s TEXT).
TableSchema plain_table() {
  return table_of("p", {column("id", kInt, false), column("n", kInt, false), column("s", ValueKind::Text)}, {0});
}

// q(id INTEGER PRIMARY KEY, n INTEGER NOT NULL, m INTEGER, s TEXT), a plain
// index on s.
TableSchema side_indexed_table() {
  return table_of("q",
                  {column("id", kInt, false), column("n", kInt, false), column("m", kInt), column("s", ValueKind::Text)},
                  {0}, {index_on("q_s", {"3"})});
}

Value parameter(std::mt19937_64& rng) {
  switch (rng() % 15) {
    case 0: return Value::null();
    case 1: return Value::text("s" + std::to_string(rng() % 3));
    case 2: return Value::text("9");
    case 3: return Value::integer(std::numeric_limits<std::int64_t>::max());
    // Rows around the inline limit and in overflow chains.
    case 4: return Value::text(std::string(1880 + rng() % 2400, static_cast<char>('a' + rng() % 3)));
    default: return Value::integer(static_cast<std::int64_t>(rng() % 60) - 5);
  }
}

TEST(CompiledUpsert, AgreesWithTheFullPath) {
  const std::uint64_t seed = roz::test::storage_seed("CompiledUpsert");
  std::mt19937_64 rng(seed);
  const char* const shapes[] = {
      "INSERT INTO t VALUES ($1, $2, $3, $4) ON CONFLICT (id) DO UPDATE SET n = n + 1",
      "INSERT INTO t (id, s) VALUES ($1, $3) ON CONFLICT (id) DO UPDATE SET n = t.n + excluded.n, s = excluded.s",
      "INSERT INTO t (id, u) VALUES ($1, $4) ON CONFLICT (u) DO UPDATE SET n = n + $2 RETURNING id, n, u",
      "INSERT INTO t VALUES ($1, $2, $3, $4), ($4, 1, 'b', $1) ON CONFLICT DO NOTHING",
      "INSERT INTO t (id, n) VALUES ($1, $2) ON CONFLICT (id) DO UPDATE SET n = excluded.n WHERE t.n < 20",
      "INSERT INTO t (u, id) VALUES ($4, $1) ON CONFLICT (id) DO UPDATE SET u = excluded.u RETURNING *",
      "INSERT INTO p VALUES ($1, $2, $3) ON CONFLICT (id) DO UPDATE SET n = n + 1",
      "INSERT INTO p VALUES ($1, $2, $3) ON CONFLICT (id) DO UPDATE SET n = n - 3, s = 'x' || excluded.s",
      "INSERT INTO p VALUES ($1, 4, $3) ON CONFLICT (id) DO UPDATE SET n = p.n * $2",
      "INSERT INTO p (id, n) VALUES ($1, $2) ON CONFLICT (id) DO NOTHING RETURNING id",
      "INSERT INTO p (id, n) VALUES ($1, $2) ON CONFLICT (id) DO UPDATE SET n = p.n + excluded.n",
      "INSERT INTO p (id, n) VALUES ($1, 2) ON CONFLICT (id) DO UPDATE SET n = n - excluded.id RETURNING *",
      "INSERT INTO q VALUES ($1, 1, $2, 'a') ON CONFLICT (id) DO UPDATE SET n = n + 1",
      "INSERT INTO q VALUES ($1, $2, $3, 'b') ON CONFLICT (id) DO UPDATE SET m = q.m + excluded.n, n = n - 1",
      "INSERT INTO q (id, n, m) VALUES ($1, 5, $3) ON CONFLICT (id) DO UPDATE SET n = n + excluded.m",
      "INSERT INTO q VALUES ($1, $2, 7, $3) ON CONFLICT (id) DO NOTHING",
      "INSERT INTO p VALUES ($1, $2, $3) ON CONFLICT (id) DO NOTHING",
      "INSERT INTO p VALUES ($1, $2, $3) ON CONFLICT (id) DO UPDATE SET s = excluded.s, n = n + 1",
      "INSERT INTO p (id, s, n) VALUES ($1, $3, 3) ON CONFLICT (id) DO UPDATE SET n = p.n + excluded.n",
      // Without ON CONFLICT: a duplicate key, a NULL or a value that does
      // not fit is an error, as on the full path.
      "INSERT INTO t VALUES ($1, $2, $3, $4)",
      "INSERT INTO t (s, id) VALUES ($3, $1) RETURNING id, n, s",
      "INSERT INTO t (id, u) VALUES ($1, $4), ($2, $1)",
      "INSERT INTO p VALUES ($1, $2, $3)",
      "INSERT INTO p (s, n, id) VALUES ($3, $2, $1) RETURNING *",
      "INSERT INTO p VALUES ($1, 4, 'lit')",
      "INSERT INTO q VALUES ($1, $2, $3, $4)",
      "INSERT INTO q (id, n, s) VALUES ($1, $2, 'c' || $3)",
  };
  for (int round = 0; round < roz::test::rounds(3); ++round) {
    Db cached;
    Db full;
    cached.create({indexed_table(), plain_table(), side_indexed_table()});
    full.create({indexed_table(), plain_table(), side_indexed_table()});
    for (int run = 0; run < 160; ++run) {
      const char* sql = shapes[rng() % std::size(shapes)];
      const Statement statement = parsed(sql);
      const SharedPlan plan = plan_for(*cached.cache, statement);
      ASSERT_NE(plan, nullptr) << sql;
      std::vector<Value> params;
      for (int p = 0; p < 4; ++p) params.push_back(parameter(rng));
      if (std::string_view(sql).find("$4") == std::string_view::npos) params.pop_back();
      SCOPED_TRACE("seed " + std::to_string(seed) + ": " + sql + " with (" + shown(params) + ")");
      set_in_place_range_update(false);
      const std::string expected = full.run(statement, params, nullptr);
      set_in_place_range_update(true);
      EXPECT_EQ(cached.run(statement, params, plan.get()), expected);
    }
    for (const char* tree : {"t", "__idx_t_t_u", "__idx_t_t_s", "p", "q", "__idx_q_q_s"}) {
      EXPECT_EQ(cached.entries(tree), full.entries(tree)) << tree << " (seed " << seed << ")";
    }
    EXPECT_FALSE(cached.entries("p").empty());
    EXPECT_FALSE(cached.entries("q").empty());
  }
}

TEST(CompiledUpsert, WhichStatementsGetAPlan) {
  Db db;
  db.create({indexed_table(), plain_table(),
             table_of("g", {column("id", kInt, false), generated(column("d", kInt), "id * 2", GeneratedKind::Stored)},
                      {0})});
  struct Case {
    const char* sql;
    bool planned;
  };
  const Case cases[] = {
      {"INSERT INTO p VALUES ($1, 1, 'a') ON CONFLICT (id) DO UPDATE SET n = n + 1", true},
      {"INSERT INTO t (id) VALUES (1) ON CONFLICT DO NOTHING", true},
      // What the full path must report, or serves alone.
      {"INSERT INTO p VALUES (1, 1, 'a') ON CONFLICT (n) DO NOTHING", false},
      {"INSERT INTO p (id, nope) VALUES (1, 1) ON CONFLICT (id) DO NOTHING", false},
      {"INSERT INTO p (id, id) VALUES (1, 1) ON CONFLICT (id) DO NOTHING", false},
      {"INSERT INTO p VALUES (1, 1, 'a') ON CONFLICT DO UPDATE SET n = 1", false},
      {"INSERT INTO g VALUES (1) ON CONFLICT (id) DO NOTHING", false},
      {"INSERT INTO p SELECT id, n, s FROM p ON CONFLICT (id) DO NOTHING", false},
      {"INSERT INTO missing VALUES (1) ON CONFLICT DO NOTHING", false},
      {"INSERT INTO p VALUES ($1, $2, $3)", true},
      {"INSERT INTO t (id, s) VALUES (1, 'a'), ($1, $2)", true},
      {"INSERT INTO g VALUES (1)", false},
      {"INSERT INTO p (id, id) VALUES (1, 1)", false},
      {"INSERT INTO p SELECT id, n, s FROM p", false},
  };
  for (const Case& c : cases) {
    const Statement statement = parsed(c.sql);
    EXPECT_EQ(build_upsert_plan(*db.cache, *statement.get_if<InsertStmt>()) != nullptr, c.planned) << c.sql;
  }
}

}  // namespace
}  // namespace roz::sql
