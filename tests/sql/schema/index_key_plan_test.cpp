#include "sql/schema/index_key_plan.h"

#include <gtest/gtest.h>

#include "schema_builders.h"
#include "sql/schema/index_fill.h"
#include "sql/schema/snapshot_scan.h"
#include "support/txn_fixture.h"
#include "txn/named_tables.h"

namespace roz::sql {
namespace {

using namespace testing;

// id INTEGER key, name TEXT NOCASE, qty INTEGER, doc JSONB.
TableSchema items() {
  return table_of("items",
                  {column("id", ValueKind::Integer), collated(column("name", ValueKind::Text), Collation::NoCase),
                   column("qty", ValueKind::Integer), column("doc", ValueKind::Jsonb)},
                  {0});
}

struct Entries {
  std::vector<PreparedIndexEntry> prepared;
  std::vector<IndexColumnValue> column_values;
};

// The entries of each (id, name, qty) row under the index.
std::expected<Entries, SqlError> entries_of(const TableSchema& table, const IndexDef& index,
                                            std::vector<std::tuple<std::int64_t, Value, Value>> rows) {
  auto plan = IndexKeyPlan::compile(table, index, nullptr);
  if (!plan) return std::unexpected(plan.error());
  FtsIndexInput sink{index.kind};
  Row row;
  std::vector<Value> pk;
  for (auto& [id, name, qty] : rows) {
    auto ok = plan->collect_row_entries(key_of({Value::integer(id)}), row_of({name, qty, Value::null()}), row, pk, sink);
    if (!ok) return std::unexpected(ok.error());
  }
  return Entries{std::move(sink.prepared), std::move(sink.column_values)};
}

TEST(IndexKeyPlan, EntryLayouts) {
  const TableSchema t = items();
  const Value one = Value::integer(1);
  const Value none = Value::null();
  // Unique on qty: keys hold the value, values the primary key; NULL keys
  // carry the primary key and an empty value.
  auto unique = entries_of(t, index_on("u", {"2"}, true),
                           {{10, none, one}, {11, none, Value::integer(2)}, {12, none, none}, {13, none, none}});
  ASSERT_TRUE(unique.has_value());
  ASSERT_EQ(unique->prepared.size(), 4u);
  EXPECT_EQ(unique->prepared[0].key, key_of({one}));
  EXPECT_EQ(unique->prepared[0].value, key_of({Value::integer(10)}));
  EXPECT_EQ(unique->prepared[2].key, key_of({none, Value::integer(12)}));
  EXPECT_EQ(unique->prepared[3].key, key_of({none, Value::integer(13)}));
  EXPECT_TRUE(unique->prepared[2].value.empty());

  // Non-unique: the primary key always follows, the value is empty.
  auto plain = entries_of(t, index_on("p", {"2"}), {{10, none, one}});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->prepared[0].key, key_of({one, Value::integer(10)}));
  EXPECT_TRUE(plain->prepared[0].value.empty());

  // A NOCASE key part folds 'A' and 'a' to one key; an expression key over
  // the same column is encoded plainly.
  auto folded = entries_of(t, collated_key(index_on("n", {"1"}, true), 0, Collation::NoCase),
                           {{1, Value::text("A"), none}, {2, Value::text("a"), none}});
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(folded->prepared[0].key, folded->prepared[1].key);
  auto expression = entries_of(t, index_on("e", {"expr:upper(name)", "2"}, true), {{1, Value::text("b"), one}});
  ASSERT_TRUE(expression.has_value());
  EXPECT_EQ(expression->prepared[0].key, key_of({Value::text("B"), one}));

  // Partial indexes: NULL, false and 0 drop the row; '', 2.5 and 1 keep it.
  struct Truth {
    const char* predicate;
    bool admitted;
  };
  const Truth truths[] = {{"NULL", false}, {"1 = 2", false}, {"0", false}, {"qty", false},
                          {"''", true},    {"2.5", true},    {"qty + 1", true}, {"1 = 1", true}};
  for (const Truth& truth : truths) {
    auto e = entries_of(t, partial(index_on("w", {"1"}), truth.predicate), {{1, Value::text("x"), Value::integer(0)}});
    ASSERT_TRUE(e.has_value()) << truth.predicate;
    EXPECT_EQ(e->prepared.size(), truth.admitted ? 1u : 0u) << truth.predicate;
  }

  // An inverted index keeps (primary key, value) and skips NULL values.
  IndexDef fts = index_on("f", {"1"});
  fts.kind = IndexKind::fts(IndexKind::kFtsSimple);
  auto inverted = entries_of(t, fts, {{1, Value::text("x y"), none}, {2, none, none}});
  ASSERT_TRUE(inverted.has_value());
  EXPECT_TRUE(inverted->prepared.empty());
  ASSERT_EQ(inverted->column_values.size(), 1u);
  EXPECT_EQ(inverted->column_values[0].primary_key, key_of({one}));
  EXPECT_EQ(inverted->column_values[0].value.as_text(), "x y");
}

TEST(IndexKeyPlan, CompileChecks) {
  const TableSchema t = items();
  auto with_kind = [](IndexDef index, IndexKind kind, bool unique = false) {
    index.kind = kind;
    index.unique = unique;
    return index;
  };
  struct Case {
    const char* what;
    IndexDef index;
    const char* message;
  };
  const Case cases[] = {
      {"GIN on TEXT", with_kind(index_on("g", {"1"}), IndexKind::gin(GinOpClass::JsonbOps)),
       "unsupported: GIN index requires a JSON or JSONB column"},
      {"FTS on INTEGER", with_kind(index_on("f", {"2"}), IndexKind::fts(0)),
       "unsupported: FTS index requires a TEXT or TSVECTOR column, got INTEGER"},
      {"ANN on two keys", with_kind(index_on("a", {"1", "2"}), IndexKind::ann(AnnMetric::L2)),
       "unsupported: inverted index requires exactly one column key"},
      {"ANN on an expression", with_kind(index_on("a", {"expr:qty + 1"}), IndexKind::ann(AnnMetric::L2)),
       "unsupported: inverted index requires exactly one column key"},
      {"ANN on TEXT", with_kind(index_on("a", {"1"}), IndexKind::ann(AnnMetric::L2)),
       "unsupported: ANN index requires a VECTOR column, got TEXT"},
      {"UNIQUE FTS", with_kind(index_on("f", {"1"}), IndexKind::fts(0), true),
       "unsupported: UNIQUE not supported on inverted indexes"},
  };
  for (const Case& c : cases) {
    auto plan = IndexKeyPlan::compile(t, c.index, nullptr);
    ASSERT_FALSE(plan.has_value()) << c.what;
    EXPECT_EQ(plan.error().message(), c.message) << c.what;
  }
  ASSERT_TRUE(IndexKeyPlan::compile(t, with_kind(index_on("g", {"3"}), IndexKind::gin(GinOpClass::JsonbOps)), nullptr));
  json::CancelFlag cancelled{true};
  EXPECT_TRUE(IndexKeyPlan::compile(t, index_on("p", {"2"}), &cancelled).error().is_interrupted());

  // The predicate's columns are decoded by its own plan only.
  const IndexDef index = partial(index_on("w", {"1", "2"}), "qty > 0");
  auto plan = IndexKeyPlan::compile(t, index, nullptr);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->predicate_decode->needed, (std::vector<std::size_t>{2}));
  EXPECT_EQ(plan->key_decode.needed, (std::vector<std::size_t>{0, 1}));
}

class IndexFill : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = roz::test::create_db();
    w_.emplace(roz::test::begin_write(*db_.manager));
    ASSERT_TRUE(w_->create_table(txn::name_bytes("items")));
  }

  void add(std::int64_t id, Value name, Value qty) {
    ASSERT_TRUE(w_->insert(txn::name_bytes("items"), key_of({Value::integer(id)}),
                           row_of({std::move(name), std::move(qty), Value::null()})));
  }

  std::expected<std::size_t, SqlError> fill(const IndexDef& index, const json::CancelFlag* cancel = nullptr) {
    auto plan = IndexKeyPlan::compile(table_, index, cancel);
    if (!plan) return std::unexpected(plan.error());
    const std::string tree = index_tree_name(table_.name, index.name);
    if (!w_->create_table(txn::name_bytes(tree))) return std::unexpected(SqlError::internal_fault("create"));
    if (auto ok = fill_index(*plan, *w_, tree); !ok) return std::unexpected(ok.error());
    return *w_->table_len(txn::name_bytes(tree));
  }

  roz::test::OpenDb db_;
  std::optional<txn::WriteTxn> w_;
  TableSchema table_ = items();
};

TEST_F(IndexFill, FillsFromExistingRows) {
  EXPECT_EQ(fill(index_on("empty", {"2"})), 0u);
  add(1, Value::text("A"), Value::integer(5));
  add(2, Value::text("b"), Value::null());
  add(3, Value::text("c"), Value::null());
  add(4, Value::text("a"), Value::integer(0));
  EXPECT_EQ(index_tree_name("items", "by_qty"), "__idx_items_by_qty");
  auto by_qty = fill(index_on("by_qty", {"2"}, true));  // two NULLs are no duplicate
  ASSERT_TRUE(by_qty.has_value()) << by_qty.error().message();
  EXPECT_EQ(*by_qty, 4u);
  EXPECT_EQ(fill(partial(index_on("positive", {"1"}), "qty > 0")), 1u);
  EXPECT_EQ(fill(collated_key(index_on("Names", {"1"}, true), 0, Collation::NoCase)).error().message(),
            "unique constraint violated on index 'names'");
  // One full-text entry per (lexeme, row): 'a' of rows 1 and 4, 'b', 'c'.
  IndexDef fts = index_on("words", {"1"});
  fts.kind = IndexKind::fts(0);
  EXPECT_EQ(fill(fts), 4u);
  json::CancelFlag cancelled{false};
  const IndexDef late = index_on("late", {"2"});  // the plan borrows it
  auto plan = IndexKeyPlan::compile(table_, late, &cancelled);
  ASSERT_TRUE(plan.has_value());
  cancelled = true;
  EXPECT_TRUE(fill_index(*plan, *w_, "items").error().is_interrupted());
}

TEST_F(IndexFill, SnapshotCollectionMatchesTheWriter) {
  // Enough rows for several leaves, some values in overflow chains.
  for (int i = 0; i < 300; ++i) {
    add(i, Value::text(std::string(i % 50 == 0 ? 5000 : 20, static_cast<char>('a' + i % 26))), Value::integer(i % 7));
  }
  const IndexDef index = partial(index_on("by_name", {"1", "2"}), "qty <> 3");
  auto plan = IndexKeyPlan::compile(table_, index, nullptr);
  ASSERT_TRUE(plan.has_value());
  auto written = collect_index_entries(*plan, *w_, "items");
  ASSERT_TRUE(written.has_value());
  roz::test::commit(std::move(*w_));
  w_.reset();
  txn::ReadTxn r = db_.manager->begin_read();
  auto seen = collect_index_entries_snapshot(*plan, r, "items");
  ASSERT_TRUE(seen.has_value()) << seen.error().message();
  ASSERT_EQ(seen->prepared.size(), written->prepared.size());
  EXPECT_GT(seen->prepared.size(), 200u);
  for (std::size_t i = 0; i < seen->prepared.size(); ++i) {
    EXPECT_EQ(seen->prepared[i].key, written->prepared[i].key) << i;
  }
  EXPECT_TRUE(is_table_not_found(collect_index_entries_snapshot(*plan, r, "missing").error()));
}

}  // namespace
}  // namespace roz::sql
