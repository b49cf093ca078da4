// Which INSERT ... SELECT statements take the table-to-table copy, and that
// the copy writes every source row across batches.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/executor/dml/insert_copy.h"
#include "sql/executor/dml_fixture.h"

namespace roz::sql::testing {
namespace {

const DataType kInt = ValueKind::Integer;
const DataType kText = ValueKind::Text;

TableSchema pair_table(std::string name) {
  return table_of(std::move(name), {column("id", kInt, false), column("name", kText)}, {0});
}

// The copy's count, "declined", or "ERROR <message>".
std::string try_copy(DmlFixture& f, std::string_view sql) {
  auto stmt = parse_statement(sql, false);
  if (!stmt || !stmt->is<InsertStmt>()) return "not an INSERT";
  auto r = try_table_copy(f.txn(), f.schema(), stmt->as<InsertStmt>(), {});
  if (!r) return "ERROR " + r.error().message();
  if (!*r) return "declined";
  return std::to_string((*r)->affected()->count);
}

TEST(TableCopy, Qualification) {
  DmlFixture f;
  f.add_table(pair_table("s"));
  f.add_table(pair_table("t"));
  TableSchema indexed = pair_table("ix");
  indexed.indexes.push_back(index_on("ix_name", {"1"}));
  f.add_table(std::move(indexed));
  ASSERT_EQ(f.run("INSERT INTO s WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
                  "SELECT i, 'r' || i FROM n"),
            "10000");
  // 10000 rows are three batches of at most 4096.
  EXPECT_EQ(try_copy(f, "INSERT INTO t SELECT * FROM s"), "10000");
  EXPECT_EQ(f.rows("t"), f.rows("s"));
  EXPECT_EQ(try_copy(f, "INSERT INTO t SELECT * FROM s"), "ERROR duplicate primary key");
  const std::vector<std::pair<const char*, const char*>> declined = {
      {"INSERT INTO t (name, id) SELECT name, id FROM s", "columns out of table order"},
      {"INSERT INTO t SELECT id + 0, name FROM s", "an expression"},
      {"INSERT INTO t SELECT * FROM s WHERE id > 5", "a WHERE"},
      {"INSERT INTO t SELECT * FROM t", "the table into itself"},
      {"INSERT INTO ix SELECT * FROM s", "a target with an index"},
      {"INSERT INTO t SELECT * FROM s RETURNING id", "RETURNING"},
  };
  for (const auto& [sql, why] : declined) EXPECT_EQ(try_copy(f, sql), "declined") << why;
}

}  // namespace
}  // namespace roz::sql::testing
