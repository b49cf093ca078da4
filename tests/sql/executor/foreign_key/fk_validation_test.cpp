#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "buffer/cancel_token.h"
#include "sql/encoding/key_encoding.h"
#include "sql/executor/ddl_fixture.h"
#include "sql/executor/foreign_key/fk_validation.h"

namespace roz::sql::testing {
namespace {

class FkValidationTest : public DdlTest {
 protected:
  // "ok" or "ERROR <message>" of checking every row of `name` against all
  // its foreign keys.
  std::string validate(std::string_view name) {
    const TableSchema* t = table(name);
    std::vector<const ForeignKeyConstraint*> keys;
    for (const ForeignKeyConstraint& fk : t->foreign_keys) keys.push_back(&fk);
    DdlContext ctx = context();
    auto checked = validate_rows_against_fks(ctx, *t, keys);
    return checked ? "ok" : "ERROR " + checked.error().message();
  }
};

TEST_F(FkValidationTest, FindsTheViolatingRowAcrossBatches) {
  struct Case {
    int rows;
    int bad;  // 0: none
    std::string outcome;
  };
  const Case cases[] = {
      {0, 0, "ok"},
      {256, 0, "ok"},
      {256, 256, "ERROR FOREIGN KEY constraint violated: to_p"},
      {257, 257, "ERROR FOREIGN KEY constraint violated: to_p"},
      {1000, 700, "ERROR FOREIGN KEY constraint violated: to_p"},
  };
  for (const Case& c : cases) {
    reset();
    ok("CREATE TABLE p (id INTEGER PRIMARY KEY)");
    ok("CREATE TABLE t (id INTEGER PRIMARY KEY, pid INTEGER, CONSTRAINT to_p FOREIGN KEY (pid) REFERENCES p (id))");
    insert("p", "1");
    for (int i = 1; i <= c.rows; ++i) insert("t", std::to_string(i) + (i == c.bad ? ", 2" : i % 3 == 0 ? ", NULL" : ", 1"));
    EXPECT_EQ(validate("t"), c.outcome) << c.rows << " rows";
  }
}

TEST_F(FkValidationTest, DeferredKeysQueueTheirChecks) {
  ok("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED)");
  insert("t", "1, 5");
  insert("t", "2, NULL");
  insert("t", "3, 6");
  EXPECT_EQ(validate("t"), "ERROR FOREIGN KEY constraint violated: p") << "no queue: checked at once";
  deferred.emplace();
  EXPECT_EQ(validate("t"), "ok");
  ASSERT_EQ(deferred->size(), 2u);
  EXPECT_EQ((*deferred)[0].table, "t");
  EXPECT_EQ((*deferred)[0].foreign_key, 0u);
  EXPECT_EQ((*deferred)[1].table, "t");
  std::vector<std::uint8_t> third;
  encode_key_value(Value::integer(3), third);
  EXPECT_EQ((*deferred)[1].key, third) << "the rows with a parent key, by their own keys";
}

TEST_F(FkValidationTest, ParentFoundOnlyUnderALooserIndexCollationDoesNotCount) {
  ok("CREATE TABLE p (id INTEGER PRIMARY KEY, code TEXT)");
  ok("CREATE UNIQUE INDEX code_nocase ON p (code COLLATE NOCASE)");
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, pcode TEXT REFERENCES p (code))");
  insert("p", "1, 'abc'");
  insert("t", "1, 'abc'");
  EXPECT_EQ(validate("t"), "ok");
  insert("t", "2, 'ABC'");
  EXPECT_EQ(validate("t"), "ERROR FOREIGN KEY constraint violated: p");
}

TEST_F(FkValidationTest, Cancellation) {
  ok("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p (id))");
  insert("t", "1, NULL");
  auto token = std::make_shared<buffer::CancelToken>();
  txn().set_cancel_token(token);
  token->cancel();
  EXPECT_EQ(validate("t"), "ERROR the operation was cancelled");
}

}  // namespace
}  // namespace roz::sql::testing
