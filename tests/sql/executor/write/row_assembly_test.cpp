#include "sql/executor/write/row_assembly.h"

#include <gtest/gtest.h>

#include "sql/frontend/parse_statement.h"
#include "sql/schema/schema_builders.h"
#include "sql/schema/stored_row.h"

namespace roz::sql::testing {
namespace {

const DataType kInt = ValueKind::Integer;

// r(a INTEGER, k INTEGER PRIMARY KEY, v VIRTUAL (a * 2), g STORED (a + b), b INTEGER), with
// physical slot 1 left by a dropped column.
TableSchema layout_table() {
  return table_of("r",
                  {column("a", kInt), column("k", kInt, false), generated(column("v", kInt), "a * 2"),
                   generated(column("g", kInt), "a + b", GeneratedKind::Stored), column("b", kInt)},
                  {1}, {}, {1});
}

TEST(RowAssembly, SplitAndRestore) {
  const TableSchema t = layout_table();
  const Row row = {Value::integer(1), Value::integer(9), Value::integer(2), Value::integer(4), Value::integer(3)};
  std::vector<Value> slots;
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(encode_row_value(t, row, slots, bytes));
  // The value part has no place for the key, the hole or the VIRTUAL column.
  EXPECT_EQ(shown(slots), "1, NULL, NULL, 4, 3");
  // What a reader decodes from the key and the value is the row again.
  auto decoded = decode_table_row(t, key_of({Value::integer(9)}), bytes, nullptr);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(shown(*decoded), shown(row));

  Row restored(5, Value::integer(-1));
  const std::vector<Value> key = {Value::integer(9)};
  restore_row_from_parts(t, key, slots, restored);
  EXPECT_EQ(shown(restored), "1, 9, -1, 4, 3");
  EXPECT_EQ(shown(slots), "NULL, NULL, NULL, NULL, NULL");
}

TEST(RowAssembly, UpdatedRow) {
  const TableSchema t =
      table_of("u",
               {column("k", kInt, false), column("a", kInt), column("b", kInt),
                generated(column("g", kInt), "a * 2", GeneratedKind::Stored), generated(column("v", kInt), "g + b")},
               {0});
  const Row old = {Value::integer(1), Value::integer(10), Value::integer(20), Value::integer(20), Value::integer(40)};
  struct Case {
    const char* set;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a = b, b = a", "1, 20, 10, 40, 50"},
      {"A = 5", "1, 5, 20, 10, 30"},
      {"a = 1, a = a + 1", "1, 11, 20, 22, 42"},
      {"b = NULL", "1, 10, NULL, 20, NULL"},
      {"b = 2.7", "1, 10, 2, 20, 22"},
      {"nosuch = 1", "ERROR column 'nosuch' not found"},
      {"g = 1", "ERROR cannot update generated column 'g'"},
      {"b = 'text'", "ERROR invalid value: cannot cast 'text' to INTEGER"},
      {"b = CAST('7' AS TEXT)", "ERROR type mismatch: expected INTEGER, got TEXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    auto stmt = parse_statement(std::string("UPDATE u SET ") + c.set, false);
    ASSERT_TRUE(stmt.has_value()) << stmt.error().message();
    auto updated = compute_updated_row(t, stmt->as<UpdateStmt>().assignments, old, nullptr);
    EXPECT_EQ(updated ? shown(*updated) : "ERROR " + updated.error().message(), c.expected);
  }
}

}  // namespace
}  // namespace roz::sql::testing
