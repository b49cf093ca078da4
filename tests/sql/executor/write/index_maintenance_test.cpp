#include "sql/executor/write/index_maintenance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sql/executor/dml_fixture.h"

namespace roz::sql::testing {
namespace {

const DataType kInt = ValueKind::Integer;
const DataType kText = ValueKind::Text;

TEST(IndexMaintenance, ValuesIdentical) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const float one[] = {1.0f};
  const float minus_zero[] = {-0.0f};
  const float zero[] = {0.0f};
  struct Case {
    Value a;
    Value b;
    bool identical;
  };
  const std::vector<Case> cases = {
      {Value::integer(1), Value::real(1.0), false},
      {Value::real(0.0), Value::real(-0.0), false},
      {Value::real(nan), Value::real(nan), true},
      {Value::text("a"), Value::text("a"), true},
      {Value::null(), Value::null(), true},
      {Value::vector(minus_zero), Value::vector(zero), false},
      {Value::vector(one), Value::vector(one), true},
      {Value::array(std::vector<Value>{Value::real(0.0)}), Value::array(std::vector<Value>{Value::real(-0.0)}), false},
      {Value::array(std::vector<Value>{Value::integer(2)}), Value::array(std::vector<Value>{Value::integer(2)}), true},
  };
  for (const Case& c : cases) EXPECT_EQ(values_identical(c.a, c.b), c.identical) << show(c.a) << " " << show(c.b);
}

// p(k INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c INTEGER) with indexes on a, on
// lower-level expression a + b, and on c where c > 0.
TEST(IndexMaintenance, ChangeFlagsOfAnUpdate) {
  const TableSchema t = table_of(
      "p", {column("k", kInt, false), column("a", kInt), column("b", kInt), column("c", kInt)}, {0},
      {index_on("on_a", {"1"}), index_on("on_sum", {"expr:a + b"}), partial(index_on("on_c", {"3"}), "c > 0")});
  const Row old = {Value::integer(1), Value::integer(1), Value::integer(2), Value::integer(0)};
  struct Case {
    const char* name;
    Row changed;
    bool key_moved;
    std::string flags;  // remove/insert per index: "--" nothing, "ri" both
  };
  const auto row = [&](std::size_t p, Value v) {
    Row r = old;
    r[p] = std::move(v);
    return r;
  };
  const std::vector<Case> cases = {
      {"nothing indexed changes", old, false, "-- -- --"},
      {"the key moves", old, true, "ri ri --"},
      {"a plain key column", row(1, Value::integer(5)), false, "ri ri --"},
      {"a column an expression reads", row(2, Value::integer(5)), false, "-- ri --"},
      {"1 and 1.0 differ", row(2, Value::real(2.0)), false, "-- ri --"},
      {"the predicate starts holding", row(3, Value::integer(4)), false, "-- -- -i"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto flags = index_change_flags(t, old, c.changed, c.key_moved, true, nullptr);
    ASSERT_TRUE(flags.has_value()) << flags.error().message();
    std::string shown_flags;
    for (const IndexChange& f : *flags) {
      shown_flags += std::string(shown_flags.empty() ? "" : " ") + (f.remove ? 'r' : '-') + (f.insert ? 'i' : '-');
    }
    EXPECT_EQ(shown_flags, c.flags);
  }
  // The predicate stops holding; it keeps not holding.
  const Row positive = row(3, Value::integer(3));
  EXPECT_TRUE((*index_change_flags(t, positive, old, false, true, nullptr))[2].remove);
  EXPECT_FALSE((*index_change_flags(t, old, row(3, Value::integer(-1)), false, true, nullptr))[2].remove);
}

// d(id INTEGER PRIMARY KEY, body TEXT, doc JSONB, n INTEGER) with a full-text, a GIN and a
// partial B-tree index.
TableSchema document_table(std::uint8_t fts_config = IndexKind::kFtsEnglish) {
  IndexDef fts = index_on("d_body", {"1"});
  fts.kind = IndexKind::fts(fts_config);
  IndexDef gin = index_on("d_doc", {"2"});
  gin.kind = IndexKind::gin(GinOpClass::JsonbOps);
  return table_of(
      "d", {column("id", kInt, false), column("body", kText), column("doc", ValueKind::Jsonb), column("n", kInt)}, {0},
      {fts, gin, partial(index_on("d_n", {"3"}), "n > 1")});
}

TEST(IndexMaintenance, InvertedEntriesAndRemoval) {
  DmlFixture f;
  f.add_table(document_table());
  ASSERT_EQ(f.run(R"(INSERT INTO d VALUES (1, 'the cat and the cat', '{"a": [1, 2]}', 5), (2, NULL, NULL, 0))"), "2");
  // One entry per distinct lexeme, the repeated word with both positions.
  const Entries body = f.entries(index_tree_name("d", "d_body"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : body) keys.push_back(std::string(key.begin(), key.end()));
  const std::string row_key = "\x04\x81\x01";
  ASSERT_EQ(keys, (std::vector<std::string>{"cat\x1f" + row_key}));
  EXPECT_EQ(body.begin()->second, (std::vector<std::uint8_t>{2, 0, 5, 0}));
  EXPECT_FALSE(f.entries(index_tree_name("d", "d_doc")).empty());

  // Removing both rows' entries empties every index; the NULL row had none.
  const TableSchema& t = f.table("d");
  for (const auto& [key, value] : f.entries("d")) {
    auto row = decode_table_row(t, key, value, nullptr);
    ASSERT_TRUE(row.has_value());
    const std::vector<Value> pk = {(*row)[0]};
    ASSERT_TRUE(remove_index_entries(f.txn(), t, *row, pk));
  }
  for (const IndexDef& index : t.indexes)
    EXPECT_TRUE(f.entries(index_tree_name("d", index.name)).empty()) << index.name;
}

TEST(IndexMaintenance, InvertedIndexRefusals) {
  struct Case {
    std::uint8_t config;
    const char* values;
    std::string error;
  };
  const std::vector<Case> cases = {
      {2, "(1, 'text', NULL, NULL)", "invalid value: unknown FTS config_id: 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    DmlFixture f;
    f.add_table(document_table(c.config));
    const std::string r = f.run(std::string("INSERT INTO d VALUES ") + c.values);
    if (c.error.empty()) {
      EXPECT_EQ(r, "1");
    } else {
      EXPECT_EQ(r.substr(0, 6 + c.error.size()), "ERROR " + c.error);
    }
  }
}

}  // namespace
}  // namespace roz::sql::testing
