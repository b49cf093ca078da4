// The statements that make catalog objects again: how names are written.
#include <gtest/gtest.h>

#include "sql/schema/schema_script.h"

namespace roz::sql {
namespace {

TEST(SchemaScript, IdentifiersQuotedWhereNeeded) {
  const struct {
    const char* name;
    const char* written;
  } cases[] = {{"users", "users"},       {"_t1$", "_t1$"},     {"name", "name"},
               {"select", "\"select\""}, {"Mixed", "\"Mixed\""}, {"two words", "\"two words\""},
               {"a\"b", "\"a\"\"b\""},   {"1st", "\"1st\""},   {"", "\"\""}};
  for (const auto& c : cases) EXPECT_EQ(quote_identifier(c.name), c.written) << c.name;
}

}  // namespace
}  // namespace roz::sql
