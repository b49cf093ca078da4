#include "sql/schema/untyped_reading.h"

#include <gtest/gtest.h>

#include "schema_builders.h"

namespace roz::sql {
namespace {

using namespace testing;

// Which stored expressions read a string constant otherwise than older
// builds did: beside what may be a BOOLEAN in a comparison, IN or BETWEEN,
// and beside what may take it at all in IS DISTINCT FROM, a simple CASE and
// ANY over ARRAY[...]. Operands of a known other kind read as before.
TEST(UntypedReading, FindsTheConstantsWhoseReadingChanged) {
  const TableSchema t = table_of("t",
                                 {column("id", ValueKind::Integer), column("b", ValueKind::Boolean),
                                  column("s", ValueKind::Text), column("j", ValueKind::Jsonb)},
                                 {0});
  struct Case {
    const char* sql;
    bool anew;
  };
  const Case cases[] = {
      {"b = 'true'", true},
      {"'t' <> b", true},
      {"b IN (true, 'f')", true},
      {"b BETWEEN 'f' AND 't'", true},
      {"(id > 1) = 'true'", true},
      {"coalesce(b, false) = 'true' OR id = 1", true},
      {"lower(s) = 'x'", false},
      {"id IS NOT DISTINCT FROM '1'", true},
      {"CASE id WHEN '1' THEN 1 END = 1", true},
      {"j IS DISTINCT FROM '{}'", true},
      {"id = ANY(ARRAY['1'])", true},
      {"id = '1'", false},
      {"s = 'x' AND id IN ('1', '2')", false},
      {"s IS DISTINCT FROM 'x'", false},
      {"CASE s WHEN 'a' THEN b END", false},
      {"b = true AND s || 'x' = 'yx'", false},
      {"'a' = 'b'", false},
      {"CAST(b AS TEXT) = 'TRUE'", false},
  };
  for (const Case& c : cases) EXPECT_EQ(reads_untyped_text_anew(*expr_of(c.sql), t), c.anew) << c.sql;

  const TableSchema indexed = table_of("t", {column("id", ValueKind::Integer), column("b", ValueKind::Boolean)}, {0},
                                       {partial(index_on("p", {"0"}), "b = 'true'"), index_on("k", {"expr:b = 't'"}),
                                        index_on("plain", {"1"})});
  EXPECT_TRUE(index_reads_untyped_text_anew(indexed, indexed.indexes[0]));
  EXPECT_TRUE(index_reads_untyped_text_anew(indexed, indexed.indexes[1]));
  EXPECT_FALSE(index_reads_untyped_text_anew(indexed, indexed.indexes[2]));
}

}  // namespace
}  // namespace roz::sql
