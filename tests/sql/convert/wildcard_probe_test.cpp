#include "sql/convert/wildcard_probe.h"

#include <gtest/gtest.h>

#include "convert_test_support.h"

namespace roz::sql::testing {
namespace {

constexpr const char* kRefused = "unsupported: qualified wildcard (table.*) as an argument of COUNT: name the columns";

// The probe turns wildcards into references only while it lives, restores
// the state it found (probes nest), and the front end's own probe of a
// refusal is gone once the refusal is returned.
TEST(QualifiedWildcardProbe, ConvertsWildcardsOnlyWhileItLives) {
  EXPECT_FALSE(QualifiedWildcardProbe::active());
  EXPECT_EQ(statement("SELECT count(t.*) FROM t"), kRefused);
  {
    const QualifiedWildcardProbe outer;
    EXPECT_NE(statement("SELECT count(t.*) FROM t").find(R"(QualifiedColumn { table: "t", column: "*" })"),
              std::string::npos)
        << statement("SELECT count(t.*) FROM t");
    {
      const QualifiedWildcardProbe inner;
      EXPECT_TRUE(QualifiedWildcardProbe::active());
    }
    EXPECT_TRUE(QualifiedWildcardProbe::active());
  }
  EXPECT_FALSE(QualifiedWildcardProbe::active());
  EXPECT_EQ(statement("SELECT count(u.*) FROM t"), "table 'u' not found");
  EXPECT_FALSE(QualifiedWildcardProbe::active());
  EXPECT_EQ(statement("SELECT count(t.*) FROM t"), kRefused);
}

}  // namespace
}  // namespace roz::sql::testing
