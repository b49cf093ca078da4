// The sorted removal of a DELETE batch, the stored-bytes WHERE of its scan
// and the judged-in-place removal (a WHERE the stored bytes decide), against
// row-by-row removal of rows the general test chose: the same
// random statements on two databases, one with both and one with neither,
// must give the same outcomes (counts, returned rows and errors)
// and leave the same stored bytes in the table and in every index's entry
// table, with overflowing rows, unique, partial, expression and full-text
// indexes, targets met in index order, batches that empty leaves or the
// whole table, and transactions rolled back.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sql/connection/connection.h"
#include "sql/executor/write/row_mutation.h"
#include "sql/types/display.h"
#include "support/catalog_fixture.h"
#include "support/seed.h"
#include "support/txn_fixture.h"

namespace roz::sql {
namespace {

struct Side {
  std::shared_ptr<core::Database> db = roz::test::memory_database();
  std::optional<Connection> connection;
  bool sorted = true;

  std::string run(const std::string& sql) {
    set_sorted_row_erase(sorted);
    auto r = connection->execute(sql);
    set_sorted_row_erase(true);
    if (!r) return "ERROR " + r.error().message();
    if (const auto* affected = r->affected()) return std::to_string(affected->count);
    std::string out;
    if (const QueryResult* rows = r->query_result()) {
      for (const Row& row : rows->rows) {
        for (const Value& v : row) out += format_value(v) + "|";
        out += "\n";
      }
    }
    return out;
  }
};

TEST(SortedDelete, AgreesWithRowByRowRemoval) {
  std::mt19937_64 rng(roz::test::storage_seed("SortedDelete.AgreesWithRowByRowRemoval"));
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  Side sorted;
  Side by_row;
  by_row.sorted = false;
  for (Side* side : {&sorted, &by_row}) {
    auto opened = Connection::open(side->db);
    ASSERT_TRUE(opened.has_value());
    side->connection.emplace(std::move(*opened));
  }
  const auto setup = [&](const std::string& sql) {
    for (Side* side : {&sorted, &by_row}) {
      const std::string outcome = side->run(sql);
      ASSERT_EQ(outcome.find("ERROR"), std::string::npos) << sql.substr(0, 200) << ": " << outcome;
    }
  };
  struct Index {
    const char* sql;
    const char* tree;
  };
  const std::vector<Index> indexes = {
      {"CREATE INDEX t_s ON t (s)", "__idx_t_t_s"},
      {"CREATE UNIQUE INDEX t_u ON t (u)", "__idx_t_t_u"},
      {"CREATE INDEX t_part ON t (n) WHERE n > 12", "__idx_t_t_part"},
      {"CREATE INDEX t_expr ON t (lower(s))", "__idx_t_t_expr"},
      {"CREATE INDEX t_nu ON t (n, u)", "__idx_t_t_nu"},
      {"CREATE INDEX t_words ON t USING fts (b)", "__idx_t_t_words"},
  };
  // Key lookups and ranges, scans the WHERE narrows, an index path (targets
  // met out of key order), every row, WHEREs failing on some rows (an
  // overflow from u = 10000 on, halfway through a large table), a subquery
  // over the table itself.
  const std::vector<std::string> wheres = {"id % {k} = 0", "id % 2 = 1", "id BETWEEN {a} AND {b}", "id >= {a}",
                                           "id < {b}", "id = {a}", "n > {n}", "n % 4 = 1 AND id > {a}", "1",
                                           "s = 's3'", "u IS NULL", "b LIKE 'long%'", "10 / (n - 7) > 0",
                                           "id IN (SELECT id FROM t WHERE n < {n})", "u > {a} * 10", "n >= 0",
                                           "n < {n}", "id % {k} = 1 AND n > {n}", "u * 922337203685477 > 0"};
  const int rounds = roz::test::rounds(12);
  for (int round = 0; round < rounds && !::testing::Test::HasFailure(); ++round) {
    setup("DROP TABLE IF EXISTS t");
    const bool text_key = pick(4) == 0;
    setup(std::string("CREATE TABLE t (id ") + (text_key ? "TEXT" : "INTEGER") +
          " PRIMARY KEY, n INTEGER NOT NULL, s TEXT, u INTEGER, b TEXT)");
    std::vector<std::string> trees = {"t"};
    // A third of the tables have no index: their judged-in-place removal
    // decodes no row.
    const bool plain = pick(3) == 0;
    for (const Index& index : indexes) {
      if (plain || pick(3) != 0) continue;
      setup(index.sql);
      trees.push_back(index.tree);
    }
    const int rows = 1 + pick(pick(3) == 0 ? 30 : 2500);
    std::vector<int> order(static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i) order[static_cast<std::size_t>(i)] = i;
    if (pick(2) == 0) std::shuffle(order.begin(), order.end(), rng);
    std::string values;
    for (const int i : order) {
      const std::string id = text_key ? "'k" + std::to_string(i) + "'" : std::to_string(i);
      const std::string s = "'s" + std::to_string(pick(8)) + "'";
      std::string b = "'word" + std::to_string(pick(5)) + " w" + std::to_string(pick(30)) + "'";
      if (pick(12) == 0) {
        // A row on an overflow chain, of short words for the full-text index.
        b = "'long";
        for (int w = 400 + pick(600); w > 0; --w) b += " w" + std::to_string(pick(30));
        b += "'";
      }
      const std::string u = pick(5) == 0 ? "NULL" : std::to_string(i * 10);
      values += (values.empty() ? "(" : ", (") + id + ", " + std::to_string(pick(25)) + ", " + s + ", " + u + ", " + b + ")";
      if (values.size() > 60000) {
        setup("INSERT INTO t VALUES " + values);
        values.clear();
      }
    }
    if (!values.empty()) setup("INSERT INTO t VALUES " + values);
    for (int s = 0; s < 8 && !::testing::Test::HasFailure(); ++s) {
      std::string where = wheres[static_cast<std::size_t>(pick(static_cast<int>(wheres.size())))];
      const int a = pick(rows + 5);
      for (const auto& [name, value] : {std::pair{"{a}", a}, std::pair{"{b}", a + pick(rows + 1)},
                                        std::pair{"{k}", 2 + pick(5)}, std::pair{"{n}", pick(25)}}) {
        for (auto at = where.find(name); at != std::string::npos; at = where.find(name)) {
          where.replace(at, 3, std::to_string(value));
        }
      }
      if (text_key) {
        // Ranges and arithmetic over a text key compare as text.
        for (auto at = where.find("id %"); at != std::string::npos; at = where.find("id %")) {
          where.replace(at, 4, "length(id) %");
        }
      }
      const std::string returning = pick(8) == 0 ? " RETURNING id, n" : "";
      const std::string sql = "DELETE FROM t WHERE " + where + returning;
      // The row-by-row side also judges its rows on the general path: a
      // function call keeps any stored-bytes filter from compiling, and
      // AND keeps the verdict and the first error.
      const std::string general = "DELETE FROM t WHERE (" + where + ") AND length(CAST(id AS TEXT)) >= 0" + returning;
      const bool in_transaction = pick(3) == 0;
      const bool rollback = in_transaction && pick(2) == 0;
      if (in_transaction) setup("BEGIN");
      const std::string expected = by_row.run(general);
      EXPECT_EQ(sorted.run(sql), expected) << sql;
      // A statement after the batch in the same transaction.
      if (in_transaction) {
        EXPECT_EQ(sorted.run("SELECT count(*) FROM t"), by_row.run("SELECT count(*) FROM t"));
        setup(rollback ? "ROLLBACK" : "COMMIT");
      }
      for (const std::string& tree : trees) {
        EXPECT_EQ(roz::test::dump_table(sorted.db->manager(), tree), roz::test::dump_table(by_row.db->manager(), tree))
            << "round " << round << ": " << sql << " (" << tree << ")";
      }
      if (rng() % 3 == 0) {
        // Rows back, so that later statements find leaves to remove again.
        setup("INSERT INTO t VALUES (" + std::string(text_key ? "'k0'" : "0") +
              ", 3, 'back', NULL, 'back w1') ON CONFLICT (id) DO NOTHING");
      }
    }
  }
}

}  // namespace
}  // namespace roz::sql
