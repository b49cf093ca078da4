#include <gtest/gtest.h>

#include "sql/executor/dml/conflict_plan.h"
#include "sql/executor/dml/counter_update.h"
#include "sql/executor/dml_fixture.h"

namespace roz::sql::testing {
namespace {

const DataType kInt = ValueKind::Integer;
const DataType kText = ValueKind::Text;

// c(id INTEGER PRIMARY KEY, n INTEGER NOT NULL DEFAULT 0, name TEXT, m INTEGER):
// no index, so both single-lookup paths apply.
TableSchema plain_table() {
  return table_of("c", {column("id", kInt, false), with_default(column("n", kInt, false), "0"), column("name", kText),
                        column("m", kInt)},
                  {0});
}

// u(id INTEGER PRIMARY KEY, a INTEGER UNIQUE, b INTEGER UNIQUE, c INTEGER UNIQUE,
//   n INTEGER CHECK (n < 100), v INTEGER GENERATED ALWAYS AS (n * 2) VIRTUAL)
TableSchema unique_table() {
  return table_of("u",
                  {column("id", kInt, false), column("a", kInt), column("b", kInt), column("c", kInt),
                   with_check(column("n", kInt), "n < 100"), generated(column("v", kInt), "n * 2")},
                  {0}, {index_on("ua", {"1"}, true), index_on("ub", {"2"}, true), index_on("uc", {"3"}, true)});
}

TEST(OnConflict, PlainTable) {
  const std::vector<DmlCase> cases = {
      {"DO NOTHING without target",
       {"INSERT INTO c (id, name) VALUES (1, 'a')"},
       "INSERT INTO c (id, name) VALUES (1, 'b'), (2, 'c') ON CONFLICT DO NOTHING",
       "1",
       {"1, 0, 'a', NULL", "2, 0, 'c', NULL"}},
      {"DO NOTHING on the key, RETURNING only the inserted row",
       {"INSERT INTO c (id) VALUES (1)"},
       "INSERT INTO c (id) VALUES (1), (3) ON CONFLICT (id) DO NOTHING RETURNING id",
       "id: 3",
       {"1, 0, NULL, NULL", "3, 0, NULL, NULL"}},
      {"DO UPDATE with excluded, twice in one statement",
       {"INSERT INTO c (id, n) VALUES (1, 5)"},
       "INSERT INTO c (id, n, name) VALUES (1, 2, 'x'), (1, 3, 'y'), (2, 7, 'z') "
       "ON CONFLICT (id) DO UPDATE SET n = c.n + excluded.n, name = excluded.name",
       "3",
       {"1, 10, 'y', NULL", "2, 7, 'z', NULL"}},
      {"DO UPDATE WHERE false skips",
       {"INSERT INTO c (id, n) VALUES (1, 5)"},
       "INSERT INTO c (id, n) VALUES (1, 1) ON CONFLICT (id) DO UPDATE SET n = 99 WHERE c.n > 5",
       "0",
       {"1, 5, NULL, NULL"}},
      {"DO UPDATE swaps from the stored row, RETURNING the new row",
       {"INSERT INTO c (id, n, m) VALUES (1, 5, 6)"},
       "INSERT INTO c (id) VALUES (1) ON CONFLICT (id) DO UPDATE SET n = m, m = n RETURNING id, n, m",
       "id, n, m: 1, 6, 5",
       {"1, 6, NULL, 5"}},
      {"a NULL assigned to a NOT NULL column",
       {"INSERT INTO c (id) VALUES (1)"},
       "INSERT INTO c (id) VALUES (1) ON CONFLICT (id) DO UPDATE SET n = NULL",
       "ERROR NOT NULL constraint failed: n",
       {"1, 0, NULL, NULL"}},
      {"counters add and subtract",
       {"INSERT INTO c (id, n, m) VALUES (1, 41, 10)"},
       "INSERT INTO c (id) VALUES (1) ON CONFLICT (id) DO UPDATE SET n = n + 1, m = m - 3 RETURNING n, m",
       "n, m: 42, 7",
       {"1, 42, NULL, 7"}},
      {"a counter on NULL stays NULL",
       {"INSERT INTO c (id) VALUES (1)"},
       "INSERT INTO c (id) VALUES (1) ON CONFLICT (id) DO UPDATE SET m = m + 1",
       "1",
       {"1, 0, NULL, NULL"}},
      {"a counter past the largest integer",
       {"INSERT INTO c (id, n) VALUES (1, 9223372036854775807)"},
       "INSERT INTO c (id) VALUES (1) ON CONFLICT (id) DO UPDATE SET n = n + 1",
       "ERROR integer overflow",
       {"1, 9223372036854775807, NULL, NULL"}},
      {"DO UPDATE without target",
       {},
       "INSERT INTO c (id) VALUES (1) ON CONFLICT DO UPDATE SET n = 1",
       "ERROR plan error: ON CONFLICT without target requires DO NOTHING",
       {}},
  };
  run_dml_cases(cases, plain_table, "c");
}

TEST(OnConflict, UniqueIndexes) {
  const std::vector<DmlCase> cases = {
      {"a collision on the second of three leaves no trace",
       {"INSERT INTO u (id, a, b, c) VALUES (1, 10, 20, 30)"},
       "INSERT INTO u (id, a, b, c) VALUES (2, 11, 20, 31) ON CONFLICT DO NOTHING",
       "0",
       {"1, 10, 20, 30, NULL, NULL"}},
      {"a collision outside the arbiter",
       {"INSERT INTO u (id, a, b, c) VALUES (1, 10, 20, 30)"},
       "INSERT INTO u (id, a, b, c) VALUES (2, 11, 20, 31) ON CONFLICT (id) DO NOTHING",
       "ERROR unique constraint violated on index 'ub'",
       {"1, 10, 20, 30, NULL, NULL"}},
      {"NULLs never conflict",
       {"INSERT INTO u (id) VALUES (1)"},
       "INSERT INTO u (id) VALUES (2) ON CONFLICT (a) DO UPDATE SET n = 1",
       "1",
       {"1, NULL, NULL, NULL, NULL, NULL", "2, NULL, NULL, NULL, NULL, NULL"}},
      {"DO UPDATE through a unique index moves the index entries",
       {"INSERT INTO u (id, a, b, n) VALUES (1, 10, 20, 1)"},
       "INSERT INTO u (id, a, b, n) VALUES (5, 10, 21, 2) "
       "ON CONFLICT (a) DO UPDATE SET b = excluded.b, n = u.n + excluded.v RETURNING id, b, n, v",
       "id, b, n, v: 1, 21, 5, 10",
       {"1, 10, 21, NULL, 5, 10"}},
      {"DO UPDATE through a unique index when the proposed key is taken",
       {"INSERT INTO u (id, a) VALUES (1, 10)", "INSERT INTO u (id, a) VALUES (2, 11)"},
       "INSERT INTO u (id, a) VALUES (2, 12) ON CONFLICT (a) DO UPDATE SET n = 1",
       "ERROR duplicate primary key",
       {"1, 10, NULL, NULL, NULL, NULL", "2, 11, NULL, NULL, NULL, NULL"}},
      {"DO UPDATE onto another row's unique key",
       {"INSERT INTO u (id, a, b) VALUES (1, 10, 20)", "INSERT INTO u (id, a, b) VALUES (2, 11, 21)"},
       "INSERT INTO u (id, a) VALUES (1, 0) ON CONFLICT (id) DO UPDATE SET b = 21",
       "ERROR unique constraint violated on index 'ub'",
       // The rewritten row stays for the caller to roll back.
       {"1, 10, 21, NULL, NULL, NULL", "2, 11, 21, NULL, NULL, NULL"}},
      {"DO UPDATE that moves the primary key",
       {"INSERT INTO u (id, a, b) VALUES (1, 10, 20)"},
       "INSERT INTO u (id, a) VALUES (9, 10) ON CONFLICT (a) DO UPDATE SET id = 7",
       "1",
       {"7, 10, 20, NULL, NULL, NULL"}},
      {"DO UPDATE fails a CHECK",
       {"INSERT INTO u (id, n) VALUES (1, 1)"},
       "INSERT INTO u (id) VALUES (1) ON CONFLICT (id) DO UPDATE SET n = 500",
       "ERROR CHECK constraint failed: n",
       {"1, NULL, NULL, NULL, 1, 2"}},
  };
  run_dml_cases(cases, unique_table, "u");
}

// The rows whose writes the undo removed are no longer in any index.
TEST(OnConflict, SkippedRowLeavesNoIndexEntry) {
  DmlFixture f;
  f.add_table(unique_table());
  ASSERT_EQ(f.run("INSERT INTO u (id, a, b, c) VALUES (1, 10, 20, 30)"), "1");
  const Entries ua = f.entries("__idx_u_ua");
  EXPECT_EQ(f.run("INSERT INTO u (id, a, b, c) VALUES (2, 11, 20, 31) ON CONFLICT DO NOTHING"), "0");
  EXPECT_EQ(f.entries("__idx_u_ua"), ua);
  EXPECT_TRUE(f.entries("__idx_u_uc").size() == 1);
}

// The arbiter a target resolves to, or the error.
std::string arbiter(const TableSchema& table, std::string_view target) {
  auto stmt = parse_statement("INSERT INTO r VALUES (1) ON CONFLICT " + std::string(target) + " DO NOTHING", false);
  if (!stmt) return "parse: " + stmt.error().message();
  auto plan = resolve_on_conflict(*stmt->as<InsertStmt>().on_conflict, table);
  if (!plan) return plan.error().message();
  if (!plan->arbiter) return "none";
  if (plan->arbiter->is_primary_key()) return "primary key";
  return table.indexes[plan->arbiter->index].name;
}

TEST(OnConflict, ArbiterInference) {
  // r(a, b, c, d TEXT), PRIMARY KEY (a, b); unique (c, lower(d)); unique (d)
  // WHERE c > 0; unique (c, d); non-unique (d).
  const TableSchema r = table_of(
      "r", {column("a", kInt, false), column("b", kInt, false), column("c", kInt), column("d", kText)}, {0, 1},
      {index_on("u_expr", {"2", "expr:lower(d)"}, true), partial(index_on("u_part", {"3"}, true), "c > 0"),
       index_on("u_cd", {"2", "3"}, true), index_on("i_d", {"3"})});
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"(b, a)", "primary key"},
      {"(A, b)", "primary key"},
      {"(a, a)", "plan error: ON CONFLICT target does not match any unique constraint"},
      {"(a)", "plan error: ON CONFLICT target does not match any unique constraint"},
      // An expression or partial index is not inferred from columns.
      {"(c)", "plan error: ON CONFLICT target does not match any unique constraint"},
      {"(d)", "plan error: ON CONFLICT target does not match any unique constraint"},
      {"(d, c)", "u_cd"},
      {"(nosuch)", "column 'nosuch' not found"},
      {"ON CONSTRAINT U_EXPR", "u_expr"},
      {"ON CONSTRAINT u_part", "u_part"},
      {"ON CONSTRAINT i_d", "plan error: ON CONFLICT ON CONSTRAINT 'i_d' requires a unique index"},
      {"ON CONSTRAINT r_pkey",
       "plan error: unknown constraint 'r_pkey'; primary keys cannot be referenced by name, use ON CONFLICT (col_list)"},
      {"", "none"},
  };
  for (const auto& [target, expected] : cases) EXPECT_EQ(arbiter(r, target), expected) << target;
}

TEST(OnConflict, CounterShapes) {
  const TableSchema c = plain_table();
  const auto counters = [&](std::string_view set) -> std::string {
    auto stmt = parse_statement("INSERT INTO c VALUES (1) ON CONFLICT (id) DO UPDATE SET " + std::string(set), false);
    if (!stmt) return "parse: " + stmt.error().message();
    auto plan = resolve_on_conflict(*stmt->as<InsertStmt>().on_conflict, c);
    if (!plan) return plan.error().message();
    if (!plan->counter_updates) return "none";
    std::string out;
    for (const CounterUpdate& u : *plan->counter_updates) {
      out += (out.empty() ? "" : " ") + std::to_string(u.column) + (u.subtract ? "-" : "+") +
             (u.excluded ? "excluded." + std::to_string(*u.excluded) : std::to_string(u.delta));
    }
    return out;
  };
  EXPECT_EQ(counters("n = n + 1"), "1+1");
  EXPECT_EQ(counters("n = n - 5, m = m + 2"), "1-5 3+2");
  EXPECT_EQ(counters("n = n + 1 WHERE n < 10"), "none");
  EXPECT_EQ(counters("n = n + 1, n = n + 2"), "none");
  EXPECT_EQ(counters("n = 1 + n"), "none");
  EXPECT_EQ(counters("n = excluded.n + 1"), "none");
  EXPECT_EQ(counters("n = C.n + 3"), "1+3");
  EXPECT_EQ(counters("n = c.n + excluded.n, m = m - EXCLUDED.id"), "1+excluded.1 3-excluded.0");
  EXPECT_EQ(counters("n = n + excluded.nosuch"), "none");
  EXPECT_EQ(counters("n = n + c.m"), "none");
  EXPECT_EQ(counters("n = excluded.n + n"), "none");
  EXPECT_EQ(counters("n = n * 2"), "none");
  EXPECT_EQ(counters("name = name + 1"), "none");
  EXPECT_EQ(counters("id = id + 1"), "none");

  // An index keeps the counters unless its key reads a counted column.
  struct Case {
    const char* index_column;  // position
    const char* set;
    const char* counters;
  };
  for (const Case& k : {Case{"2", "n = n + 1", "1+1"}, Case{"1", "n = n + 1", "none"},
                        Case{"3", "n = n + 1, m = m + 1", "none"}}) {
    const TableSchema indexed = table_of("c", {column("id", kInt, false), column("n", kInt, false), column("name", kText),
                                               column("m", kInt)},
                                         {0}, {index_on("ci", {k.index_column}, false)});
    auto stmt = parse_statement("INSERT INTO c VALUES (1) ON CONFLICT (id) DO UPDATE SET " + std::string(k.set), false);
    ASSERT_TRUE(stmt.has_value());
    auto plan = resolve_on_conflict(*stmt->as<InsertStmt>().on_conflict, indexed);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(plan->counter_updates.has_value(), std::string(k.counters) != "none") << k.set << " / " << k.index_column;
  }
}

// A counter rewrites only the integer's payload; a row from before an added
// column is brought to the current layout first.
TEST(OnConflict, CounterPatchesTheStoredBytes) {
  const TableSchema c = plain_table();
  const std::vector<CounterUpdate> plus_one = {{false, 1, 1, 0}};
  const auto key = key_of({Value::integer(1)});
  const auto stored = row_of({Value::integer(41), Value::text("keep"), Value::integer(3)});
  std::optional<RowChange> change;
  auto patched = apply_counter_updates(c, key, stored, plus_one, {}, nullptr, &change);
  ASSERT_TRUE(patched.has_value()) << patched.error().message();
  ASSERT_EQ(patched->size(), stored.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) differing += (*patched)[i] != stored[i];
  EXPECT_EQ(differing, 1u);  // 41 -> 42 changes the low byte only
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(shown(change->first), "1, 41, 'keep', 3");
  EXPECT_EQ(shown(change->second), "1, 42, 'keep', 3");

  const auto older = row_of({Value::integer(7)});  // before name and m existed
  auto upgraded = apply_counter_updates(c, key, older, plus_one, {}, nullptr, &change);
  ASSERT_TRUE(upgraded.has_value()) << upgraded.error().message();
  EXPECT_EQ(shown(change->second), "1, 8, NULL, NULL");

  auto damaged = apply_counter_updates(c, key, {0x03}, plus_one, {}, nullptr, nullptr);
  EXPECT_FALSE(damaged.has_value());
}

}  // namespace
}  // namespace roz::sql::testing
