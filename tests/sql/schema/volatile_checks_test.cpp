#include "sql/schema/volatile_checks.h"

#include <gtest/gtest.h>

#include "schema_builders.h"

namespace roz::sql {
namespace {

using namespace testing;

TEST(VolatileChecks, FirstOffence) {
  auto catalog = [](std::vector<TableSchema> tables) {
    TableMap map;
    for (TableSchema& t : tables) {
      std::string key = t.name;
      map.insert_or_assign(std::move(key), std::move(t));
    }
    return check_volatile_calls(map);
  };
  auto with = [](std::vector<ColumnDef> extra, std::vector<IndexDef> indexes) {
    std::vector<ColumnDef> columns{column("id", ValueKind::Integer), column("ts", ValueKind::Timestamp)};
    for (ColumnDef& c : extra) columns.push_back(std::move(c));
    return table_of("t", std::move(columns), {0}, std::move(indexes));
  };
  struct Case {
    const char* what;
    TableSchema table;
    std::optional<std::string> expected;
  };
  // Function names reach the catalog upper-cased by the conversion of the
  // stored text, and are reported so.
  const Case cases[] = {
      {"now() in a generated column", with({generated(column("g", ValueKind::Timestamp), "now()")}, {}),
       "generated column \"t.g\" calls volatile function NOW()"},
      {"age with one argument", with({generated(column("g", ValueKind::Interval), "age(ts)")}, {}),
       "generated column \"t.g\" calls volatile function AGE()"},
      {"age with two arguments", with({generated(column("g", ValueKind::Interval), "age(ts, ts)")}, {}),
       std::nullopt},
      {"random() in an index key", with({}, {index_on("r", {"expr:id + random()"})}),
       "expression key of index \"r\" on table \"t\" calls volatile function RANDOM()"},
      {"CURRENT_DATE in a predicate", with({}, {partial(index_on("p", {"1"}), "ts > CURRENT_DATE")}),
       "predicate of partial index \"p\" on table \"t\" calls volatile function CURRENT_DATE()"},
      {"the generated column first",
       with({generated(column("g", ValueKind::Timestamp), "NOW()")}, {index_on("r", {"expr:random()"})}),
       "generated column \"t.g\" calls volatile function NOW()"},
      {"nothing volatile", with({generated(column("g", ValueKind::Integer), "id * 2")}, {index_on("i", {"1"})}),
       std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<TableSchema> one;
    one.push_back(c.table);
    EXPECT_EQ(catalog(std::move(one)), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace roz::sql
