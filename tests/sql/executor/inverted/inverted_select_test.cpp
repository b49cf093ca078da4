// Whole SELECTs over JSONB columns with GIN indexes, through the SELECT
// dispatch: whatever path answers (the inverted scan, a fused strategy or a
// full scan), the rows are those of the same statement over an unindexed
// copy of the table.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "sql/executor/inverted/inverted_fixture.h"
#include "sql/executor/query_fixture.h"
#include "sql/executor/scan_fixture.h"
#include "sql/json/json_convert.h"
#include "support/seed.h"

namespace roz::sql {
namespace {

using namespace testing;

IndexDef gin_index(GinOpClass op_class) {
  IndexDef index = index_on("terms", {"2"});
  index.kind = IndexKind::gin(op_class);
  return index;
}

// Keyed by id (ops, paths) or by (tenant, id) (ops_t, paths_t), under
// jsonb_ops (ops) and jsonb_path_ops (paths); the plain_ tables hold the
// same rows without an index.
class GinSelect : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::uint64_t seed = roz::test::storage_seed("GinSelect");
    std::mt19937_64 rng(seed);
    std::vector<Row> rows;
    for (int id = -10; id < 70; ++id) {
      // Now and then an array, which contains no object.
      Value document = id % 11 == 0 ? *json::jsonb_value_from_text(R"(["a", 1, {"b": 2}])", nullptr)
                                    : random_json_object(rng);
      rows.push_back({Value::integer(id % 3), Value::integer(id), id % 13 == 0 ? Value::null() : document});
    }
    const std::vector<ColumnDef> columns = {column("tenant", ValueKind::Integer), column("id", ValueKind::Integer),
                                            column("j", ValueKind::Jsonb)};
    for (bool composite : {false, true}) {
      const std::vector<std::uint16_t> key =
          composite ? std::vector<std::uint16_t>{0, 1} : std::vector<std::uint16_t>{1};
      const std::string suffix = composite ? "_t" : "";
      db_.create(table_of("ops" + suffix, columns, key, {gin_index(GinOpClass::JsonbOps)}), rows);
      db_.create(table_of("paths" + suffix, columns, key, {gin_index(GinOpClass::JsonbPathOps)}), rows);
      db_.create(table_of("plain" + suffix, columns, key), rows);
    }
  }

  QueryDb db_;
};

TEST_F(GinSelect, SameRowsAsWithoutTheIndex) {
  const char* const wheres[] = {
      R"(j @> CAST('{"a":1}' AS JSONB))",
      R"(j @> CAST('{"a":1.0}' AS JSONB))",
      R"(j @> CAST('{"b":[1]}' AS JSONB))",
      R"(j @> CAST('{"c":{"a":1}}' AS JSONB))",
      R"(j @> CAST('{"a":"x","b":true}' AS JSONB))",
      R"(j @> CAST('["a"]' AS JSONB))",
      R"(j @> CAST('{"a":7}' AS JSONB))",
      // No terms: every row is a candidate, none is lost.
      R"(j @> CAST('{}' AS JSONB))",
      R"(j @> CAST('{"a":{}}' AS JSONB))",
      "j ? 'a'",
      "j ? 'zz'",
  };
  const char* const shapes[] = {
      "SELECT * FROM {} WHERE {}",
      "SELECT id FROM {} WHERE {} ORDER BY id DESC LIMIT 2 OFFSET 1",
      "SELECT count(*) FROM {} WHERE {}",
  };
  int nonempty = 0;
  for (const char* table : {"ops", "paths", "ops_t", "paths_t"}) {
    const std::string plain = std::string(table).ends_with("_t") ? "plain_t" : "plain";
    for (const char* where : wheres) {
      for (const char* shape : shapes) {
        auto statement = [&](const std::string& from) {
          std::string sql = shape;
          sql.replace(sql.find("{}"), 2, from);
          sql.replace(sql.find("{}"), 2, where);
          return sql;
        };
        const std::string expected = db_.run(statement(plain));
        EXPECT_EQ(db_.run(statement(table)), expected) << statement(table);
        nonempty += expected.find(": ") != std::string::npos && expected.find(": 0") == std::string::npos;
      }
    }
  }
  EXPECT_GT(nonempty, 80);
  // Containment of the empty object counts every object.
  for (const char* table : {"ops", "paths_t"}) {
    EXPECT_EQ(db_.run(std::string("SELECT count(*) FROM ") + table + R"( WHERE j @> CAST('{}' AS JSONB))"),
              db_.run(std::string("SELECT count(*) FROM ") + table + " WHERE jsonb_typeof(j) = 'object'"));
  }
}

}  // namespace
}  // namespace roz::sql
