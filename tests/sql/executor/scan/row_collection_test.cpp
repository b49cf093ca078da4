// The executor's collecting walks: which entries a key range keeps and
// where it stops, one key, the whole table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/encoding/column_access.h"
#include "sql/encoding/key_encoding.h"
#include "sql/executor/dml_fixture.h"
#include "sql/executor/scan/row_collection.h"

namespace roz::sql {
namespace {

using namespace testing;

std::vector<std::int64_t> integer_keys(const StoredPairs& pairs) {
  std::vector<std::int64_t> keys;
  for (const auto& [key, value] : pairs) {
    auto id = decode_integer_key(key);
    EXPECT_TRUE(id.has_value());
    keys.push_back(id.value_or(-1));
  }
  return keys;
}

TEST(RowCollection, KeyRangeKeepsItsRowsAndStopsPastIt) {
  DmlFixture f;
  f.add_table(table_of("t", {column("id", ValueKind::Integer, false), column("s", ValueKind::Text)}, {0}));
  const TableSchema& t = f.table("t");
  ASSERT_TRUE(collect_entries(f.txn(), t)->empty());
  AccessPath::PkRangeScan range;
  range.bounds = {{BinOp::Gt, Value::integer(10)}, {BinOp::Lt, Value::integer(20)}};
  ASSERT_TRUE(collect_in_range(f.txn(), t, range)->empty());
  std::string rows;
  for (int id = 1; id <= 100; ++id) rows += (id > 1 ? ", (" : "(") + std::to_string(id) + ", 'v')";
  ASSERT_EQ(f.run("INSERT INTO t VALUES " + rows), "100");
  // An overflow value is collected whole.
  const std::string long_text(5000, 'o');
  ASSERT_EQ(f.run("UPDATE t SET s = '" + long_text + "' WHERE id = 15"), "1");

  const std::uint64_t reads = f.database().manager().read_counter();
  auto kept = collect_in_range(f.txn(), t, range);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(integer_keys(*kept), (std::vector<std::int64_t>{11, 12, 13, 14, 15, 16, 17, 18, 19}));
  // Keys 1 to 10 are skipped, 20 ends the walk.
  EXPECT_EQ(f.database().manager().read_counter() - reads, 20u);
  auto whole = decode_table_row(t, (*kept)[4].first, (*kept)[4].second, nullptr);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ((*whole)[1].as_text(), long_text);

  EXPECT_EQ(collect_entries(f.txn(), t)->size(), 100u);
  const Value key = Value::integer(15);
  auto one = collect_key(f.txn(), t, std::span(&key, 1));
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front(), (*kept)[4]);
  const Value missing = Value::integer(1000);
  EXPECT_TRUE(collect_key(f.txn(), t, std::span(&missing, 1))->empty());
}

// On an INTEGER key, a stored key of another kind is damage: a range that
// reaches it fails, one that stops before it does not.
TEST(RowCollection, AKeyOfAnotherKindStopsAnIntegerRange) {
  DmlFixture f;
  f.add_table(table_of("t", {column("id", ValueKind::Integer, false), column("s", ValueKind::Text)}, {0}));
  ASSERT_EQ(f.run("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd')"), "4");
  std::vector<std::uint8_t> damaged;
  encode_key_value(Value::real(1.5), damaged);  // sorts after every integer
  const std::vector<std::uint8_t> value = f.entries("t").begin()->second;
  ASSERT_TRUE(f.txn().insert(txn::name_bytes("t"), damaged, value));
  AccessPath::PkRangeScan below;
  below.bounds = {{BinOp::Lt, Value::integer(3)}};
  auto kept = collect_in_range(f.txn(), f.table("t"), below);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(integer_keys(*kept), (std::vector<std::int64_t>{1, 2}));
  AccessPath::PkRangeScan above;
  above.bounds = {{BinOp::Gt, Value::integer(2)}};
  auto failed = collect_in_range(f.txn(), f.table("t"), above);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "invalid value: not an integer key");
}

// Only the first key column meets the bounds.
TEST(RowCollection, RangeOfACompositeKey) {
  DmlFixture f;
  f.add_table(table_of("c", {column("a", ValueKind::Integer, false), column("b", ValueKind::Integer, false)}, {0, 1}));
  std::string rows;
  for (int a = 1; a <= 5; ++a) {
    for (int b = 1; b <= 3; ++b) rows += std::string(rows.empty() ? "(" : ", (") + std::to_string(a) + ", " + std::to_string(b) + ")";
  }
  ASSERT_EQ(f.run("INSERT INTO c VALUES " + rows), "15");
  AccessPath::PkRangeScan range;
  range.key_column_count = 2;
  range.bounds = {{BinOp::GtEq, Value::integer(2)}, {BinOp::LtEq, Value::integer(3)}};
  auto kept = collect_in_range(f.txn(), f.table("c"), range);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  std::vector<std::string> keys;
  for (const auto& [key, value] : *kept) {
    auto values = decode_key_values(key, 2);
    ASSERT_TRUE(values.has_value());
    keys.push_back(std::to_string((*values)[0].as_integer()) + "/" + std::to_string((*values)[1].as_integer()));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"2/1", "2/2", "2/3", "3/1", "3/2", "3/3"}));
}

}  // namespace
}  // namespace roz::sql
