#include "sql/schema/table_schema.h"

#include <gtest/gtest.h>

#include <string>

namespace roz::sql {
namespace {

std::vector<ColumnDef> columns_named(std::initializer_list<const char*> names) {
  std::vector<ColumnDef> out;
  for (const char* n : names) {
    ColumnDef c;
    c.name = n;
    c.data_type = DataType(ValueKind::Integer);
    c.position = static_cast<std::uint16_t>(out.size());
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<ColumnDef> many_columns(std::size_t n) {
  std::vector<ColumnDef> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].name = "c" + std::to_string(i);
    out[i].position = static_cast<std::uint16_t>(i);
  }
  return out;
}

std::expected<TableSchema, SqlError> make(std::vector<ColumnDef> columns, std::vector<std::uint16_t> key,
                                          std::vector<std::uint16_t> dropped) {
  return TableSchema::create("t", std::move(columns), std::move(key), {}, {}, {}, std::move(dropped));
}

using Sizes = std::vector<std::size_t>;
using Slots = std::vector<std::uint16_t>;

TEST(TableSchema, DerivedLayout) {
  const std::size_t none = kDroppedSlot;
  struct Case {
    const char* what;
    std::vector<ColumnDef> columns;
    std::vector<std::uint16_t> key;
    std::vector<std::uint16_t> dropped;
    Sizes key_positions;
    Sizes value_columns;
    Sizes physical_to_logical;
    Slots value_column_slots;
  };
  const Case cases[] = {
      {"one-column key, a hole at slot 1", columns_named({"a", "b", "c", "d"}), {0}, {1},
       {0}, {1, 2, 3}, {1, none, 2, 3}, {0, 2, 3}},
      {"composite key out of order, two holes", columns_named({"a", "b", "c", "d", "e", "f"}), {2, 0}, {0, 3},
       {2, 0}, {1, 3, 4, 5}, {none, 1, 3, none, 4, 5}, {1, 2, 4, 5}},
      {"every column in the key", columns_named({"a", "b"}), {1, 0}, {}, {1, 0}, {}, {}, {}},
      {"a hole first", columns_named({"id", "x", "y"}), {0}, {0}, {0}, {1, 2}, {none, 1, 2}, {1, 2}},
      {"holes only", columns_named({"id"}), {0}, {0, 1}, {0}, {}, {none, none}, {}},
      {"no key", columns_named({"a", "b"}), {}, {}, {}, {0, 1}, {0, 1}, {0, 1}},
  };
  for (const Case& c : cases) {
    auto s = make(c.columns, c.key, c.dropped);
    ASSERT_TRUE(s.has_value()) << c.what << ": " << s.error().message();
    EXPECT_EQ(s->key_positions(), c.key_positions) << c.what;
    EXPECT_EQ(s->value_columns(), c.value_columns) << c.what;
    EXPECT_EQ(s->physical_to_logical(), c.physical_to_logical) << c.what;
    EXPECT_EQ(s->value_column_slots(), c.value_column_slots) << c.what;
    EXPECT_EQ(s->physical_width(), c.physical_to_logical.size()) << c.what;
    EXPECT_FALSE(s->strict);
    EXPECT_TRUE(s->validate_layout().has_value()) << c.what;
  }
}

TEST(TableSchema, VirtualColumnFlag) {
  std::vector<ColumnDef> columns = columns_named({"a", "b", "c"});
  columns[1].generated_sql = "a * 2";
  columns[1].generated_kind = GeneratedKind::Stored;
  EXPECT_FALSE(make(columns, {0}, {})->has_virtual_columns());
  columns[2].generated_sql = "a + 1";
  columns[2].generated_kind = GeneratedKind::Virtual;
  EXPECT_TRUE(make(columns, {0}, {})->has_virtual_columns());
}

TEST(TableSchema, RefusedLayouts) {
  struct Case {
    const char* what;
    std::vector<ColumnDef> columns;
    std::vector<std::uint16_t> dropped;
    const char* message;
  };
  const Case cases[] = {
      {"repeated hole", columns_named({"id", "a", "b"}), {2, 2}, "invalid dropped physical column positions"},
      {"descending holes", columns_named({"id", "a", "b"}), {3, 1}, "invalid dropped physical column positions"},
      {"hole at the width", columns_named({"id", "a"}), {2}, "invalid dropped physical column positions"},
      {"65536 columns", many_columns(65536), {}, "schema exceeds 65535 logical columns"},
      {"65537 slots", many_columns(65535), {0, 1, 2}, "schema physical column position exceeds u16"},
  };
  for (const Case& c : cases) {
    auto s = make(c.columns, {0}, c.dropped);
    ASSERT_FALSE(s.has_value()) << c.what;
    EXPECT_EQ(s.error().message(), std::string("invalid value: ") + c.message) << c.what;
  }
  // 65536 slots are still numbered in 16 bits.
  EXPECT_TRUE(make(many_columns(65535), {0}, {0, 1}).has_value());
}

TEST(TableSchema, RowWidthLimit) {
  // 32767 non-key columns fit a row header; one more column or hole does not.
  auto widest = make(many_columns(32768), {0}, {});
  ASSERT_TRUE(widest.has_value());
  EXPECT_TRUE(widest->validate_layout().has_value());
  for (auto s : {make(many_columns(32769), {0}, {}), make(many_columns(32768), {0}, {5})}) {
    ASSERT_TRUE(s.has_value());  // `create` alone accepts it
    auto refused = s->validate_layout();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "invalid value: encoded row exceeds 32767 physical columns");
  }
}

TEST(TableSchema, NameResolution) {
  auto s = make(columns_named({"Id", "name", "NAME", "x"}), {0}, {});
  ASSERT_TRUE(s.has_value());
  const TableSchema copy = *s;
  for (const TableSchema* schema : {static_cast<const TableSchema*>(&*s), &copy}) {
    const std::vector<std::string> names = {"X", "id", "Name"};
    auto positions = schema->resolve_column_positions(names);
    ASSERT_TRUE(positions.has_value());
    EXPECT_EQ(*positions, (std::vector<std::uint16_t>{3, 0, 1}));  // the first "name" wins
    const std::vector<std::string> missing = {"id", "nope"};
    auto error = schema->resolve_column_positions(missing);
    ASSERT_FALSE(error.has_value());
    EXPECT_EQ(error.error().message(), "column 'nope' not found");
  }
  // Only ASCII letters fold.
  auto accented = make(columns_named({"\xc3\xa9t\xc3\xa9"}), {}, {});
  EXPECT_FALSE(accented->find_column("\xc3\x89T\xc3\x89").has_value());
  EXPECT_TRUE(accented->find_column("\xc3\xa9T\xc3\xa9").has_value());
}

TEST(TableSchema, IndexKeyPositionsSkipExpressions) {
  std::vector<IndexKey> keys{IndexKeyColumn{3}, IndexKeyExpression{nullptr, "lower(b)"}, IndexKeyColumn{0}};
  EXPECT_EQ(index_key_positions(keys), (std::vector<std::uint16_t>{3, 0}));
  EXPECT_TRUE(index_key_positions(std::vector<IndexKey>{IndexKeyExpression{nullptr, "a + 1"}}).empty());
}

}  // namespace
}  // namespace roz::sql
