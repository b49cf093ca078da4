#include <gtest/gtest.h>

#include "sql/executor/dml_fixture.h"
#include "sql/executor/foreign_key/foreign_key_check.h"

namespace roz::sql::testing {
namespace {

const DataType kInt = ValueKind::Integer;
const DataType kText = ValueKind::Text;

ForeignKeyConstraint references(std::vector<std::uint16_t> columns, std::string parent,
                                std::vector<std::string> referred, std::optional<std::string> name = std::nullopt) {
  ForeignKeyConstraint fk;
  fk.name = std::move(name);
  fk.columns = std::move(columns);
  fk.foreign_table = std::move(parent);
  fk.referred_columns = std::move(referred);
  return fk;
}

// p(id INTEGER PRIMARY KEY), q(x INTEGER, y INTEGER, PRIMARY KEY (x, y)),
// c(id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p (id),
//   a INTEGER, b INTEGER, CONSTRAINT c_ab FOREIGN KEY (a, b) REFERENCES q (x, y)),
// s(id INTEGER PRIMARY KEY, up INTEGER REFERENCES s (id)),
// d(id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED).
void add_tables(DmlFixture& f) {
  f.add_table(table_of("p", {column("id", kInt, false), column("code", kText)}, {0}));
  f.add_table(table_of("q", {column("x", kInt, false), column("y", kInt, false)}, {0, 1}));
  TableSchema c = table_of("c", {column("id", kInt, false), column("pid", kInt), column("a", kInt), column("b", kInt)},
                           {0});
  c.foreign_keys = {references({1}, "p", {"id"}), references({2, 3}, "q", {"x", "y"}, "c_ab")};
  f.add_table(std::move(c));
  TableSchema s = table_of("s", {column("id", kInt, false), column("up", kInt)}, {0});
  s.foreign_keys = {references({1}, "s", {"id"})};
  f.add_table(std::move(s));
  TableSchema d = table_of("d", {column("id", kInt, false), column("pid", kInt)}, {0});
  d.foreign_keys = {references({1}, "p", {"id"})};
  d.foreign_keys[0].deferrable = true;
  d.foreign_keys[0].initially_deferred = true;
  f.add_table(std::move(d));
}

TEST(ForeignKeys, ChildRowsNeedTheirParent) {
  DmlFixture f;
  add_tables(f);
  ASSERT_EQ(f.run("INSERT INTO p VALUES (1, 'one')"), "1");
  ASSERT_EQ(f.run("INSERT INTO q VALUES (1, 2)"), "1");
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"INSERT INTO c VALUES (1, 1, 1, 2)", "1"},
      {"INSERT INTO c VALUES (2, 9, NULL, NULL)", "ERROR FOREIGN KEY constraint violated: p"},
      {"INSERT INTO c VALUES (3, NULL, 1, 3)", "ERROR FOREIGN KEY constraint violated: c_ab"},
      // MATCH SIMPLE: one NULL column lets the whole key pass.
      {"INSERT INTO c VALUES (4, NULL, 7, NULL)", "1"},
      {"INSERT INTO c VALUES (5, 1, NULL, 99)", "1"},
      // A self reference passes without a lookup, another row must exist.
      {"INSERT INTO s VALUES (1, 1)", "1"},
      {"INSERT INTO s VALUES (2, 3)", "ERROR FOREIGN KEY constraint violated: s"},
      {"INSERT INTO s VALUES (3, 1), (4, 3)", "2"},
      // ON CONFLICT DO UPDATE checks the changed key of the updated row.
      {"INSERT INTO c (id, pid) VALUES (1, 1) ON CONFLICT (id) DO UPDATE SET pid = 9",
       "ERROR FOREIGN KEY constraint violated: p"},
      {"INSERT INTO c (id, pid) VALUES (1, 1) ON CONFLICT (id) DO UPDATE SET pid = NULL", "1"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(f.run(sql), expected) << sql;
}

// A deferred key is queued instead of checked; the commit pass then finds
// the parent inserted after the child, or fails without it.
TEST(ForeignKeys, DeferredKeysWaitForTheCommit) {
  DmlFixture f;
  add_tables(f);
  const auto insert = [&](std::string_view sql, std::vector<DeferredFkCheck>& deferred) {
    auto stmt = parse_statement(sql, false);
    EXPECT_TRUE(stmt.has_value());
    auto r = execute_insert(f.txn(), f.schema(), stmt->as<InsertStmt>(), {}, {}, &deferred);
    return r ? std::string("ok") : r.error().message();
  };
  std::vector<DeferredFkCheck> deferred;
  EXPECT_EQ(insert("INSERT INTO d VALUES (1, 5), (2, NULL)", deferred), "ok");
  ASSERT_EQ(deferred.size(), 1u);
  auto missing = check_deferred_foreign_keys(f.txn(), f.schema(), deferred);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "FOREIGN KEY constraint violated: p");
  EXPECT_EQ(insert("INSERT INTO p VALUES (5, 'late')", deferred), "ok");
  EXPECT_TRUE(check_deferred_foreign_keys(f.txn(), f.schema(), deferred).has_value());
  // Outside a connection there is no list: the key is checked at once.
  EXPECT_EQ(f.run("INSERT INTO d VALUES (3, 6)"), "ERROR FOREIGN KEY constraint violated: p");
}

}  // namespace
}  // namespace roz::sql::testing
