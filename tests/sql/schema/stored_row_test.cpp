#include "sql/schema/stored_row.h"

#include <gtest/gtest.h>

#include <random>

#include "schema_builders.h"
#include "sql/eval/decode_plan.h"
#include "support/seed.h"

namespace roz::sql {
namespace {

using namespace testing;

std::string decoded(const TableSchema& table, std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
  auto row = decode_table_row(table, key, value, nullptr);
  if (!row) return "ERR " + row.error().message();
  return shown(*row);
}

// The planned decoder over every column reads what the full decoder reads.
std::string planned(const TableSchema& table, std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
  std::vector<std::size_t> all(table.columns().size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  auto plan = RowDecodePlan::create(table, all);
  if (!plan) return "ERR " + plan.error().message();
  Row row;
  if (auto ok = plan->decode_row(key, value, row, nullptr); !ok) return "ERR " + ok.error().message();
  return shown(row);
}

TEST(StoredRow, SchemaChangesAndComputedColumns) {
  // k key; a stored; b added later with DEFAULT 7; c added later without.
  const TableSchema added = table_of("t",
                                     {column("k", ValueKind::Integer), column("a", ValueKind::Text),
                                      with_default(column("b", ValueKind::Integer), "7"), column("c", ValueKind::Real)},
                                     {0});
  // x was dropped from slot 1, between a and y.
  const TableSchema dropped =
      table_of("t", {column("k", ValueKind::Integer), column("a", ValueKind::Text), column("y", ValueKind::Integer)},
               {0}, {}, {1});
  // VIRTUAL b = a * 2, then c = b + 1; d NOT NULL VIRTUAL over a nullable e.
  const TableSchema chained = table_of("t",
                                       {column("a", ValueKind::Integer), generated(column("b", ValueKind::Integer), "a * 2"),
                                        generated(column("c", ValueKind::Integer), "b + 1"),
                                        generated(column("d", ValueKind::Text, false), "e || 'x'"),
                                        column("e", ValueKind::Text)},
                                       {0});
  const TableSchema not_null_added = table_of(
      "t", {column("k", ValueKind::Integer), with_default(column("n", ValueKind::Integer, false), "NULL")}, {0});
  const TableSchema two_part_key =
      table_of("t", {column("a", ValueKind::Text), column("v", ValueKind::Integer), column("b", ValueKind::Integer)},
               {2, 0});

  struct Case {
    const char* what;
    const TableSchema& table;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> value;
    const char* expected;
  };
  const Case cases[] = {
      {"row older than two added columns", added, key_of({Value::integer(1)}), row_of({Value::text("x")}),
       "1, 'x', 7, NULL"},
      {"a stored NULL is kept", added, key_of({Value::integer(1)}),
       row_of({Value::text("x"), Value::null(), Value::real(0.5)}), "1, 'x', NULL, 0.5"},
      {"a dropped slot is skipped", dropped, key_of({Value::integer(2)}),
       row_of({Value::text("x"), Value::integer(99), Value::integer(5)}), "2, 'x', 5"},
      {"a NULL slot uses no bytes", dropped, key_of({Value::integer(2)}),
       row_of({Value::null(), Value::null(), Value::integer(5)}), "2, NULL, 5"},
      {"VIRTUAL columns in a chain", chained, key_of({Value::integer(3)}),
       row_of({Value::null(), Value::null(), Value::null(), Value::text("e")}), "3, 6, 7, 'ex', 'e'"},
      {"VIRTUAL NOT NULL gives NULL", chained, key_of({Value::integer(3)}), row_of({Value::null(), Value::null()}),
       "ERR invalid value: VIRTUAL generated column at position 3 produced NULL but is NOT NULL"},
      {"NULL default into NOT NULL", not_null_added, key_of({Value::integer(1)}), row_of({}),
       "ERR NOT NULL constraint failed: n"},
      {"key parts in key order", two_part_key, key_of({Value::integer(9), Value::text("p")}), row_of({Value::integer(4)}),
       "'p', 4, 9"},
      {"one byte", added, key_of({Value::integer(1)}), {1}, "ERR invalid value: row data too short"},
      {"nine slots in two bytes", added, key_of({Value::integer(1)}), {9, 0}, "ERR invalid value: truncated null bitmap"},
      {"truncated key", added, {0x04}, row_of({}), "ERR"},
  };
  for (const Case& c : cases) {
    const std::string got = decoded(c.table, c.key, c.value);
    EXPECT_TRUE(got.starts_with(c.expected)) << c.what << ": " << got;
    if (!got.starts_with("ERR")) {
      EXPECT_EQ(planned(c.table, c.key, c.value), got) << c.what;
    }
  }

  // A reused row of the table's width is reset in place.
  Row row{Value::text("stale"), Value::text("stale"), Value::text("stale"), Value::text("stale")};
  ASSERT_TRUE(decode_table_row_into(added, key_of({Value::integer(1)}), row_of({Value::null(), Value::integer(3)}), row,
                                    nullptr)
                  .has_value());
  EXPECT_EQ(shown(row), "1, NULL, 3, NULL");

  // Defaults are evaluated under the cancel token.
  json::CancelFlag cancelled{true};
  EXPECT_TRUE(decode_table_row(added, key_of({Value::integer(1)}), row_of({}), &cancelled).error().is_interrupted());
}

TEST(StoredRow, PlansAgreeWithTheFullDecoder) {
  // Random tables (some keys, holes, defaults and VIRTUAL columns) and rows
  // of any age: every plan over a random subset of columns reads those
  // columns exactly as the full decoder does.
  std::mt19937_64 rng(roz::test::storage_seed("StoredRow.PlansAgreeWithTheFullDecoder"));
  auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  for (int round = 0; round < roz::test::rounds(300); ++round) {
    const std::size_t n = 2 + pick(6);
    std::vector<ColumnDef> columns;
    for (std::size_t i = 0; i < n; ++i) {
      ColumnDef c = column("c" + std::to_string(i), ValueKind::Integer);
      if (pick(4) == 0) c = with_default(std::move(c), std::to_string(pick(100)));
      if (i > 0 && pick(5) == 0) c = generated(std::move(c), "c" + std::to_string(pick(i)) + " * 3 + 1");
      columns.push_back(std::move(c));
    }
    std::vector<std::uint16_t> key{static_cast<std::uint16_t>(pick(n))};
    if (pick(3) == 0 && key[0] + 1 < static_cast<int>(n)) key.push_back(static_cast<std::uint16_t>(key[0] + 1));
    std::vector<std::uint16_t> holes;
    const std::size_t width = n - key.size();
    for (std::uint16_t slot = 0; slot < width; ++slot) {
      if (pick(4) == 0) holes.push_back(slot);
    }
    bool key_is_virtual = false;
    for (std::uint16_t k : key) key_is_virtual |= columns[k].generated_kind.has_value();
    if (key_is_virtual) continue;
    const TableSchema table = table_of("t", std::move(columns), key, {}, holes);

    std::vector<Value> key_values;
    for (std::size_t i = 0; i < key.size(); ++i) key_values.push_back(Value::integer(static_cast<std::int64_t>(pick(50))));
    std::vector<std::uint8_t> key_bytes;
    for (const Value& v : key_values) encode_key_value(v, key_bytes);
    std::vector<Value> stored(pick(table.physical_width() + 1));
    for (Value& v : stored) v = pick(4) == 0 ? Value::null() : Value::integer(static_cast<std::int64_t>(pick(1000)));
    const auto value_bytes = row_of(stored);

    auto full = decode_table_row(table, key_bytes, value_bytes, nullptr);
    ASSERT_TRUE(full.has_value()) << full.error().message();
    std::vector<std::size_t> wanted;
    for (std::size_t i = 0; i < table.columns().size(); ++i) {
      if (pick(2) == 0) wanted.push_back(i);
    }
    auto plan = RowDecodePlan::create(table, wanted);
    ASSERT_TRUE(plan.has_value());
    Row row;
    ASSERT_TRUE(plan->decode_row(key_bytes, value_bytes, row, nullptr).has_value());
    for (std::size_t position : wanted) {
      EXPECT_TRUE(row[position].eq((*full)[position])) << "round " << round << " column " << position;
    }
  }
}

}  // namespace
}  // namespace roz::sql
