#include "sql/executor/dml/insert_column_usage.h"

#include <gtest/gtest.h>

#include <functional>

#include "sql/frontend/parse_statement.h"
#include "sql/schema/schema_builders.h"

namespace roz::sql::testing {
namespace {

const DataType kInt = ValueKind::Integer;

// x(id INTEGER PRIMARY KEY, a INTEGER, s STORED (a - 1), v VIRTUAL (a + 1), w VIRTUAL (a * 2)),
// changed by each case.
TableSchema table_with(const std::function<void(std::vector<ColumnDef>&, std::vector<IndexDef>&,
                                                std::vector<StoredCheckConstraint>&)>& change) {
  std::vector<ColumnDef> columns = {column("id", kInt, false), column("a", kInt),
                                    generated(column("s", kInt), "a - 1", GeneratedKind::Stored),
                                    generated(column("v", kInt), "a + 1"), generated(column("w", kInt), "a * 2")};
  std::vector<IndexDef> indexes;
  std::vector<StoredCheckConstraint> checks;
  if (change) change(columns, indexes, checks);
  TableSchema t = table_of("x", std::move(columns), {0}, std::move(indexes));
  t.check_constraints = std::move(checks);
  return t;
}

TriggerDef trigger(std::string name, TriggerTiming timing, TriggerGranularity granularity, bool enabled = true) {
  TriggerDef t;
  t.name = std::move(name);
  t.timing = timing;
  t.granularity = granularity;
  t.events.push_back(TriggerEvent(TriggerEvent::Insert{}));
  t.target = "x";
  t.enabled = enabled;
  return t;
}

TEST(InsertColumnUsage, VirtualColumnsBeforeAndAfterTheWrite) {
  using Columns = std::vector<ColumnDef>;
  using Indexes = std::vector<IndexDef>;
  using Checks = std::vector<StoredCheckConstraint>;
  struct Case {
    const char* name;
    std::function<void(Columns&, Indexes&, Checks&)> change;
    std::vector<TriggerDef> triggers;
    const char* sql;
    std::vector<std::size_t> before;
    std::vector<std::size_t> after;
  };
  const std::vector<Case> cases = {
      {"nothing reads them", {}, {}, "INSERT INTO x (id, a) VALUES (1, 2)", {}, {}},
      {"NOT NULL",
       [](Columns& c, Indexes&, Checks&) { c[3].nullable = false; },
       {},
       "INSERT INTO x (id) VALUES (1)",
       {3},
       {}},
      {"RETURNING one", {}, {}, "INSERT INTO x (id) VALUES (1) RETURNING v", {}, {3}},
      {"RETURNING *", {}, {}, "INSERT INTO x (id) VALUES (1) RETURNING *", {}, {3, 4}},
      {"RETURNING old", {}, {}, "INSERT INTO x (id) VALUES (1) RETURNING old.v, OLD.*", {}, {}},
      {"before wins over after",
       [](Columns& c, Indexes&, Checks&) { c[4].nullable = false; },
       {},
       "INSERT INTO x (id) VALUES (1) RETURNING *",
       {4},
       {3}},
      {"index expression",
       [](Columns&, Indexes& i, Checks&) { i.push_back(index_on("iw", {"expr:w + 0"})); },
       {},
       "INSERT INTO x (id) VALUES (1)",
       {4},
       {}},
      {"partial index predicate",
       [](Columns&, Indexes& i, Checks&) { i.push_back(partial(index_on("ip", {"1"}), "v > 0")); },
       {},
       "INSERT INTO x (id) VALUES (1)",
       {3},
       {}},
      {"column CHECK",
       [](Columns& c, Indexes&, Checks&) { c[1] = with_check(c[1], "w > 0"); },
       {},
       "INSERT INTO x (id) VALUES (1)",
       {4},
       {}},
      {"a subquery's name of another table's column",
       [](Columns&, Indexes&, Checks& k) {
         k.push_back({std::nullopt, expr_of("EXISTS (SELECT 1 FROM other WHERE other.v = 1)"), "..."});
       },
       {},
       "INSERT INTO x (id) VALUES (1)",
       {3},
       {}},
      {"BEFORE row trigger",
       {},
       {trigger("b", TriggerTiming::Before, TriggerGranularity::ForEachRow)},
       "INSERT INTO x (id) VALUES (1)",
       {3, 4},
       {}},
      {"disabled BEFORE row trigger",
       {},
       {trigger("b", TriggerTiming::Before, TriggerGranularity::ForEachRow, false)},
       "INSERT INTO x (id) VALUES (1)",
       {},
       {}},
      {"BEFORE statement trigger",
       {},
       {trigger("b", TriggerTiming::Before, TriggerGranularity::ForEachStatement)},
       "INSERT INTO x (id) VALUES (1)",
       {},
       {}},
      {"AFTER statement trigger",
       {},
       {trigger("b", TriggerTiming::After, TriggerGranularity::ForEachStatement)},
       "INSERT INTO x (id) VALUES (1)",
       {},
       {3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SchemaCache schema;
    schema.put_table(table_with(c.change));
    for (const TriggerDef& t : c.triggers) ASSERT_TRUE(schema.add_trigger(t));
    auto stmt = parse_statement(c.sql, false);
    ASSERT_TRUE(stmt.has_value()) << stmt.error().message();
    auto needs = analyze_virtual_column_needs(schema, *schema.get_table("x"), stmt->as<InsertStmt>());
    ASSERT_TRUE(needs.has_value()) << needs.error().message();
    EXPECT_EQ(needs->before, c.before);
    EXPECT_EQ(needs->after, c.after);
  }
}

TEST(InsertColumnUsage, GeneratedAndDefaultedColumns) {
  TableSchema t = table_with([](std::vector<ColumnDef>& c, auto&, auto&) {
    c[1] = with_default(c[1], "7");
    c[0] = with_default(c[0], "1");
  });
  // STORED columns always; VIRTUAL ones when listed. a * 2 is a form the
  // plan computes without the evaluator; a - 1 is not.
  auto steps = collect_generated_columns_to_compute(t, std::vector<std::size_t>{4});
  ASSERT_TRUE(steps.has_value());
  ASSERT_EQ(steps->size(), 2u);
  EXPECT_EQ((*steps)[0].position, 2);
  EXPECT_EQ((*steps)[0].pattern.kind, ColumnExprPattern::Kind::Unmatched);
  EXPECT_EQ((*steps)[1].position, 4);
  EXPECT_EQ((*steps)[1].pattern.kind, ColumnExprPattern::Kind::Scaled);

  const auto positions = [&](std::vector<std::size_t> supplied) {
    std::vector<std::uint16_t> out;
    for (const DefaultedColumn& d : collect_defaulted_columns(t.columns(), supplied)) out.push_back(d.position);
    return out;
  };
  EXPECT_EQ(positions({}), (std::vector<std::uint16_t>{0, 1}));
  EXPECT_EQ(positions({0}), (std::vector<std::uint16_t>{1}));
  EXPECT_TRUE(positions({1, 0}).empty());
}

}  // namespace
}  // namespace roz::sql::testing
