// A prepared batch reads each target again before writing it only when
// something else in the statement can change the row first: a trigger of
// the batch's event, a referencing table, or a foreign key of its own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/executor/dml_fixture.h"
#include "sql/executor/write/mutation_batch.h"

namespace roz::sql::testing {
namespace {

const DataType kInt = ValueKind::Integer;

TriggerDef trigger(TriggerTiming timing, TriggerGranularity granularity, TriggerEvent event, bool enabled = true) {
  TriggerDef t;
  t.name = "trg";
  t.timing = timing;
  t.granularity = granularity;
  t.events.push_back(std::move(event));
  t.target = "t";
  t.enabled = enabled;
  t.body_sql = "SELECT 1";
  return t;
}

ForeignKeyConstraint references(std::uint16_t column, std::string parent) {
  ForeignKeyConstraint fk;
  fk.columns = {column};
  fk.foreign_table = std::move(parent);
  fk.referred_columns = {"id"};
  return fk;
}

TEST(MutationBatch, ReadsTargetsAgainOnlyWhenTheStatementCanChangeThemFirst) {
  enum class Shape { Plain, OwnForeignKey, Referenced, Trigger };
  struct Case {
    const char* name;
    Shape shape;
    std::vector<TriggerDef> triggers;
    MutationKind kind;
    bool reads_again;
  };
  const TriggerEvent update{TriggerEvent::Update{}};
  const TriggerEvent insert{TriggerEvent::Insert{}};
  const TriggerEvent del{TriggerEvent::Delete{}};
  using enum TriggerTiming;
  using enum TriggerGranularity;
  const std::vector<Case> cases = {
      {"plain table", Shape::Plain, {}, MutationKind::Update, false},
      {"plain table, delete", Shape::Plain, {}, MutationKind::Delete, false},
      {"own foreign key", Shape::OwnForeignKey, {}, MutationKind::Update, true},
      {"referenced", Shape::Referenced, {}, MutationKind::Delete, true},
      {"AFTER statement trigger only", Shape::Plain, {trigger(After, ForEachStatement, update)}, MutationKind::Update,
       true},
      {"BEFORE row trigger", Shape::Plain, {trigger(Before, ForEachRow, del)}, MutationKind::Delete, true},
      {"trigger of another event", Shape::Plain, {trigger(After, ForEachRow, insert)}, MutationKind::Update, false},
      {"UPDATE trigger, delete", Shape::Plain, {trigger(After, ForEachRow, update)}, MutationKind::Delete, false},
      {"disabled trigger", Shape::Plain, {trigger(After, ForEachRow, update, false)}, MutationKind::Update, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DmlFixture f;
    TableSchema t = table_of("t", {column("id", kInt, false), column("up", kInt)}, {0});
    if (c.shape == Shape::OwnForeignKey) t.foreign_keys = {references(1, "p")};
    f.add_table(table_of("p", {column("id", kInt, false)}, {0}));
    f.add_table(std::move(t));
    if (c.shape == Shape::Referenced) {
      TableSchema child = table_of("child", {column("id", kInt, false), column("tid", kInt)}, {0});
      child.foreign_keys = {references(1, "t")};
      f.add_table(std::move(child));
    }
    for (const TriggerDef& trg : c.triggers) ASSERT_TRUE(f.schema().add_trigger(trg).has_value());
    ASSERT_EQ(f.run("INSERT INTO t VALUES (1, NULL), (2, NULL)"), "2");
    MutationRequest request;
    request.kind = c.kind;
    if (c.kind == MutationKind::Update) request.assignments.push_back({"up", Expr::literal(Value::null())});
    std::vector<RowTarget> targets = {{{1}, {Value::integer(1), Value::null()}, std::nullopt}};
    auto plan = prepare_mutation_batch(TriggerEnv{f.txn(), f.schema()}, f.table("t"), std::move(request),
                                       std::move(targets), true, false);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(plan->recheck || plan->triggers != nullptr, c.reads_again);
    EXPECT_EQ(plan->targets[0].new_row.has_value(), c.kind == MutationKind::Update);
  }
}

}  // namespace
}  // namespace roz::sql::testing
