// A client's explicit transaction ends when a fault unwinds through the
// client's code after its BEGIN: the guard rolls it back as ROLLBACK does
// (the rows, and the catalog cache after DDL, as they were before BEGIN),
// the connection's next statements run in transactions of their own, and
// on every other way out the client's own COMMIT or ROLLBACK stands.
#include "sql/connection/rollback_on_fault.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/connection_fixture.h"

namespace roz::sql {
namespace {

class RollbackOnFaultTest : public test::ConnectionFixture {
 protected:
  void SetUp() override {
    ConnectionFixture::SetUp();
    exec("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  }
  using Lines = std::vector<std::string>;
};

TEST_F(RollbackOnFaultTest, AFaultAfterBeginRollsTheTransactionBack) {
  struct Case {
    const char* begin;
    const char* work;
  };
  const Case cases[] = {
      {"BEGIN", "INSERT INTO t VALUES (2)"},
      {"BEGIN", "CREATE TABLE u (id INTEGER PRIMARY KEY)"},
      {"BEGIN READ ONLY", "SELECT count(*) FROM t"},
  };
  exec("INSERT INTO t VALUES (1)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.work);
    try {
      exec(c.begin);
      const RollbackOnFault unwinding(*connection_);
      exec(c.work);
      throw std::runtime_error("the client's own fault");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(connection_->in_transaction());
    EXPECT_FALSE(connection_->state().transaction_timestamp.has_value());
    EXPECT_EQ(row_lines("SELECT id FROM t ORDER BY id"), (Lines{"1|"}));
    EXPECT_EQ(connection_->state().schema.get_table("u"), nullptr);
  }
  exec("INSERT INTO t VALUES (3)");
  exec("CREATE TABLE u (id INTEGER PRIMARY KEY)");
  EXPECT_EQ(row_lines("SELECT id FROM t ORDER BY id"), (Lines{"1|", "3|"}));
}

TEST_F(RollbackOnFaultTest, WithoutAFaultTheClientEndsItsTransaction) {
  {
    exec("BEGIN");
    const RollbackOnFault unwinding(*connection_);
    exec("INSERT INTO t VALUES (1)");
    exec("COMMIT");
  }
  {
    exec("BEGIN");
    const RollbackOnFault unwinding(*connection_);
    exec("INSERT INTO t VALUES (2)");
  }
  // Left open by the client, as it chose.
  EXPECT_TRUE(connection_->in_transaction());
  exec("COMMIT");
  EXPECT_EQ(row_lines("SELECT id FROM t ORDER BY id"), (Lines{"1|", "2|"}));
}

}  // namespace
}  // namespace roz::sql
