// Triggers under random statement mixes: row triggers keep a mirror of a
// table and statement triggers keep its row count from their transition
// tables, through INSERT (with ON CONFLICT), UPDATE (key moves included)
// and DELETE run on a client's connection. After every statement, whether
// it succeeded or was rolled back, the mirror equals the table and the
// count is right.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "sql/connection/connection.h"
#include "support/catalog_fixture.h"
#include "support/seed.h"

namespace roz::sql::testing {
namespace {

constexpr const char* kSchema[] = {
    "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER, w TEXT)",
    "CREATE INDEX t_v ON t (v)",
    "CREATE TABLE mirror (id INTEGER PRIMARY KEY, v INTEGER, w TEXT)",
    "CREATE TABLE stats (k TEXT PRIMARY KEY, n INTEGER)",
    "INSERT INTO stats VALUES ('rows', 0)",
    "CREATE TRIGGER t_ins AFTER INSERT ON t FOR EACH ROW BEGIN INSERT INTO mirror VALUES (NEW.id, NEW.v, NEW.w); END",
    "CREATE TRIGGER t_upd AFTER UPDATE ON t FOR EACH ROW BEGIN DELETE FROM mirror WHERE id = OLD.id; "
    "INSERT INTO mirror VALUES (NEW.id, NEW.v, NEW.w); END",
    "CREATE TRIGGER t_del BEFORE DELETE ON t FOR EACH ROW BEGIN DELETE FROM mirror WHERE id = OLD.id; END",
    "CREATE TRIGGER t_added AFTER INSERT ON t REFERENCING NEW TABLE AS added FOR EACH STATEMENT BEGIN "
    "UPDATE stats SET n = n + (SELECT count(*) FROM added) WHERE k = 'rows'; END",
    "CREATE TRIGGER t_removed AFTER DELETE ON t REFERENCING OLD TABLE AS removed FOR EACH STATEMENT BEGIN "
    "UPDATE stats SET n = n - (SELECT count(*) FROM removed) WHERE k = 'rows'; END",
};

std::string random_statement(std::mt19937_64& rng) {
  const auto num = [&](int below) { return std::to_string(static_cast<int>(rng() % below)); };
  switch (rng() % 6) {
    case 0:
    case 1: {
      std::string sql = "INSERT INTO t VALUES ";
      for (std::size_t i = 0, n = 1 + rng() % 4; i < n; ++i) {
        sql += std::string(i ? ", " : "") + "(" + num(60) + ", " + num(20) + ", 'w" + num(5) + "')";
      }
      static const char* kConflict[] = {"", " ON CONFLICT DO NOTHING", " ON CONFLICT (id) DO UPDATE SET v = excluded.v",
                                        " ON CONFLICT (id) DO UPDATE SET w = t.w || 'x' WHERE t.v < 10"};
      return sql + kConflict[rng() % 4];
    }
    case 2: return "UPDATE t SET v = v + " + num(5) + " WHERE v < " + num(20);
    case 3: return "UPDATE t SET id = id + " + num(3) + " WHERE id > " + num(60);
    case 4: return "DELETE FROM t WHERE v = " + num(20);
    default: return "DELETE FROM t WHERE id % " + std::to_string(2 + rng() % 5) + " = 0";
  }
}

TEST(Triggers, MirrorAndCountFollowRandomStatements) {
  auto db = test::memory_database();
  auto opened = Connection::open(db);
  ASSERT_TRUE(opened.has_value());
  Connection& c = *opened;
  for (const char* sql : kSchema) ASSERT_TRUE(c.execute(sql).has_value()) << sql;
  std::mt19937_64 rng(test::storage_seed("Triggers.MirrorAndCountFollowRandomStatements"));
  const auto count = [&](const char* sql) {
    auto rows = c.query(sql);
    EXPECT_TRUE(rows.has_value()) << sql;
    return rows ? rows->rows[0][0].as_integer() : -1;
  };
  int succeeded = 0;
  for (int round = 0; round < test::rounds(300); ++round) {
    const std::string sql = random_statement(rng);
    succeeded += c.execute(sql).has_value() ? 1 : 0;
    ASSERT_EQ(count("SELECT count(*) FROM (SELECT * FROM t EXCEPT SELECT * FROM mirror) d"), 0) << sql;
    ASSERT_EQ(count("SELECT count(*) FROM (SELECT * FROM mirror EXCEPT SELECT * FROM t) d"), 0) << sql;
    ASSERT_EQ(count("SELECT n FROM stats"), count("SELECT count(*) FROM t")) << sql;
  }
  EXPECT_GT(succeeded, test::rounds(300) / 3);
}

}  // namespace
}  // namespace roz::sql::testing
