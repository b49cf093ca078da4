#include "sql/eval/column_resolver.h"

#include <string>

#include <gtest/gtest.h>

#include "sql/schema/table_schema.h"

namespace roz::sql {
namespace {

std::string resolved(const std::expected<std::size_t, SqlError>& r) {
  return r ? std::to_string(*r) : r.error().message();
}

TEST(ColumnResolver, JoinedLayout) {
  ColumnResolver joined;
  joined.add_column("t.x", Collation::Binary);
  joined.add_column("U.X", Collation::NoCase);  // names match after lower-casing
  joined.add_column("t.only", Collation::Binary);
  EXPECT_EQ(resolved(joined.resolve("x")), "column 'x' is ambiguous");
  EXPECT_EQ(resolved(joined.resolve_qualified("t", "x")), "0");
  EXPECT_EQ(resolved(joined.resolve_qualified("u", "x")), "1");
  EXPECT_EQ(resolved(joined.resolve_qualified("v", "x")), "column 'v.x' not found");  // bare x is ambiguous
  EXPECT_EQ(resolved(joined.resolve_qualified("v", "only")), "2");  // an unambiguous bare name
  EXPECT_EQ(resolved(joined.resolve("t.x")), "0");
  EXPECT_EQ(resolved(joined.resolve("nope")), "column 'nope' not found");
  EXPECT_TRUE(joined.has_collation());
  EXPECT_EQ(joined.collations()[1], static_cast<std::uint8_t>(Collation::NoCase));
}

TEST(ColumnResolver, SingleTableAndDuplicates) {
  ColumnResolver table;
  table.add_column("x", Collation::Binary);
  table.add_column("y", Collation::IntervalLength);
  EXPECT_EQ(resolved(table.resolve_qualified("t", "x")), "0");  // unqualified layout
  EXPECT_FALSE(table.has_collation());                          // only NOCASE and RTRIM count

  ColumnResolver dup;
  dup.add_column("a", Collation::Binary);
  dup.add_column("a", Collation::Binary);
  EXPECT_EQ(resolved(dup.resolve("a")), "column 'a' is ambiguous");
  EXPECT_EQ(resolved(dup.resolve_qualified("t", "a")), "column 't.a' is ambiguous");
  EXPECT_EQ(resolved(empty_column_resolver().resolve("a")), "column 'a' not found");
}

TEST(ColumnResolver, LowercasingAndSchemaCache) {
  std::string scratch;
  EXPECT_EQ(ascii_lower("AbÄ"), "abÄ");
  const std::string_view lower = "abc";
  EXPECT_EQ(ascii_lowercase_view(lower, scratch).data(), lower.data());  // no copy needed
  EXPECT_EQ(ascii_lowercase_view("ABC", scratch), "abc");

  ColumnDef a;
  a.name = "A";
  ColumnDef b;
  b.name = "b";
  b.position = 1;
  b.collation = Collation::Rtrim;
  auto schema = TableSchema::create("t", {a, b}, {0}, {}, {}, {}, {});
  ASSERT_TRUE(schema.has_value());
  auto first = schema->resolver();
  EXPECT_EQ(first, schema->resolver());  // built once and kept
  EXPECT_EQ(resolved(first->resolve("a")), "0");
  EXPECT_TRUE(first->has_collation());
  const TableSchema copy = *schema;
  EXPECT_NE(copy.resolver(), first);  // a copy builds its own
  EXPECT_EQ(resolved(copy.resolver()->resolve("b")), "1");
}

}  // namespace
}  // namespace roz::sql
