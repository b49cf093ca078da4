#include "sql/executor/scan/topk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sql/executor/scan_fixture.h"
#include "sql/types/ascii_text.h"
#include "sql/types/ordering.h"
#include "support/connection_fixture.h"
#include "support/seed.h"
#include "txn/read_counters.h"

namespace roz::sql {
namespace {

using namespace testing;
using roz::test::begin_write;
using roz::test::commit;

// id INTEGER key, v INTEGER with NULLs and repeats, name TEXT in mixed case
// with NULLs, w added later with DEFAULT 5 (the first rows predate it).
TableSchema items() {
  return table_of("t",
                  {column("id", ValueKind::Integer), column("v", ValueKind::Integer), column("name", ValueKind::Text),
                   with_default(column("w", ValueKind::Integer), "5")},
                  {0});
}

roz::test::OpenDb items_db(std::uint64_t seed, int count) {
  std::mt19937_64 rng(seed);
  auto db = roz::test::create_db();
  const TableSchema t = items();
  auto w = begin_write(*db.manager);
  create_table(w, t);
  static const char* kNames[] = {"apple", "Apple", "banana", "Cherry", "cherry", "date", "Elder", "fig"};
  for (int i = 0; i < count; ++i) {
    Row row{Value::integer(i * 3), rng() % 6 == 0 ? Value::null() : Value::integer(static_cast<std::int64_t>(rng() % 40)),
            rng() % 7 == 0 ? Value::null() : Value::text(kNames[rng() % std::size(kNames)]),
            Value::integer(static_cast<std::int64_t>(rng() % 10))};
    write_row(w, t, row, i < 20 ? t.physical_width() - 1 : SIZE_MAX);
  }
  commit(std::move(w));
  return db;
}

// The sort key the result must follow: NULL placement first, then the
// value under the collation; rows that tie may come in any order.
std::string sort_key(const Value& v, Collation collation) {
  if (v.is_null()) return "NULL";
  if (v.kind() == ValueKind::Text && collation == Collation::NoCase) return "'" + ascii_lower(v.as_text()) + "'";
  return show(v);
}

struct Order {
  std::size_t column;
  bool descending;
  bool nulls_first;
  Collation collation;
};

// The rows of the WHERE fully sorted, cut by OFFSET and LIMIT, as sort keys.
std::vector<std::string> expected_keys(txn::ReadTxn& r, const TableSchema& t, const SelectStmt& select, Order order,
                                       std::size_t offset, std::size_t limit) {
  auto rows = rows_where(r, t, select.where_clause ? &*select.where_clause : nullptr);
  EXPECT_TRUE(rows.has_value());
  std::stable_sort(rows->begin(), rows->end(), [&](const Row& a, const Row& b) {
    const Value& x = a[order.column];
    const Value& y = b[order.column];
    if (x.is_null() != y.is_null()) return x.is_null() == order.nulls_first;
    if (x.is_null()) return false;
    const auto c = x.kind() == ValueKind::Text && y.kind() == ValueKind::Text
                       ? compare_text_collated(order.collation, x.as_text(), y.as_text())
                       : std::weak_ordering(compare_values_semantic(x, y));
    return order.descending ? c > 0 : c < 0;
  });
  std::vector<std::string> keys;
  for (std::size_t i = offset; i < rows->size() && i < offset + limit; ++i) {
    keys.push_back(sort_key((*rows)[i][order.column], order.collation));
  }
  return keys;
}

TEST(TopkScan, EqualsTheFullSort) {
  const std::uint64_t seed = roz::test::storage_seed("TopkScan");
  auto db = items_db(seed, 400);
  const TableSchema t = items();
  struct Case {
    const char* sql;
    Order order;
  };
  const Case cases[] = {
      {"SELECT * FROM t ORDER BY v LIMIT 3 OFFSET 2", {1, false, true, Collation::Binary}},
      {"SELECT * FROM t ORDER BY v DESC LIMIT 3 OFFSET 2", {1, true, false, Collation::Binary}},
      {"SELECT * FROM t ORDER BY v NULLS LAST LIMIT 7", {1, false, false, Collation::Binary}},
      {"SELECT * FROM t ORDER BY v DESC NULLS FIRST LIMIT 40 OFFSET 1", {1, true, true, Collation::Binary}},
      {"SELECT * FROM t ORDER BY name COLLATE NOCASE LIMIT 30 OFFSET 2", {2, false, true, Collation::NoCase}},
      {"SELECT * FROM t ORDER BY name DESC LIMIT 60", {2, true, false, Collation::Binary}},
      {"SELECT * FROM t WHERE v > 10 ORDER BY name LIMIT 3 OFFSET 2", {2, false, true, Collation::Binary}},
      {"SELECT * FROM t WHERE name BETWEEN 'b' AND 'd' ORDER BY v DESC LIMIT 9", {1, true, false, Collation::Binary}},
      {"SELECT * FROM t ORDER BY 2 LIMIT 5", {1, false, true, Collation::Binary}},
      {"SELECT * FROM t ORDER BY w LIMIT 30", {3, false, true, Collation::Binary}},
      {"SELECT * FROM t ORDER BY id LIMIT 5 OFFSET 3", {0, false, true, Collation::Binary}},
      {"SELECT * FROM t ORDER BY id DESC LIMIT 5", {0, true, false, Collation::Binary}},
      {"SELECT * FROM t ORDER BY v LIMIT 2 OFFSET 500", {1, false, true, Collation::Binary}},
  };
  txn::ReadTxn r = db.manager->begin_read();
  auto w = begin_write(*db.manager);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const SelectStmt select = select_of(c.sql);
    auto plan = plan_topk_scan(select, t);
    ASSERT_TRUE(plan.has_value() && plan->has_value());
    const std::int64_t limit = select.limit->as<Expr::Literal>().value.as_integer();
    const std::int64_t offset = select.offset ? select.offset->as<Expr::Literal>().value.as_integer() : 0;
    const auto want = expected_keys(r, t, select, c.order, offset, limit);
    for (bool in_write : {false, true}) {
      auto got = in_write ? execute_topk_scan(**plan, t, select, w) : execute_topk_scan(**plan, t, select, r);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->columns, (std::vector<std::string>{"id", "v", "name", "w"}));
      std::vector<std::string> keys;
      for (const Row& row : got->rows) keys.push_back(sort_key(row[c.order.column], c.order.collation));
      EXPECT_EQ(keys, want);
    }
  }
}

TEST(TopkScan, RecognisesOnlyItsShape) {
  const TableSchema t = table_of("t", {column("id", ValueKind::Integer), column("v", ValueKind::Integer),
                                       generated(column("g", ValueKind::Integer), "v * 2"),
                                       with_default(column("c", ValueKind::Timestamp), "now()")},
                                 {0}, {index_on("ix_v", {"1"})});
  struct Case {
    const char* sql;
    bool topk;
  };
  const Case cases[] = {
      {"SELECT id FROM t ORDER BY v LIMIT 3", true},
      {"SELECT v AS x FROM t ORDER BY x LIMIT 3", true},
      {"SELECT * FROM t ORDER BY v COLLATE NOCASE LIMIT 3", true},
      {"SELECT id FROM t ORDER BY v + 1 LIMIT 3", true},
      {"SELECT id, v * 2 AS d FROM t ORDER BY d DESC, 1 LIMIT 3", true},
      {"SELECT id FROM t ORDER BY v", false},
      {"SELECT id FROM t ORDER BY v, id LIMIT 3", true},
      {"SELECT id FROM t ORDER BY v, (SELECT 1) LIMIT 3", false},
      {"SELECT id FROM t ORDER BY v, nosuch LIMIT 3", false},
      {"SELECT id FROM t ORDER BY c + 1 LIMIT 3", false},
      {"SELECT DISTINCT id FROM t ORDER BY v LIMIT 3", false},
      {"SELECT count(*) FROM t ORDER BY 1 LIMIT 3", false},
      {"SELECT id FROM t WHERE id > 5 ORDER BY v LIMIT 3", true},  // the key range bounds the walk
      {"SELECT id FROM t WHERE v = 5 ORDER BY v LIMIT 3", false},
      {"SELECT id FROM t WHERE id + 0 > 5 AND v > 1 ORDER BY v LIMIT 3", false},
      {"SELECT id FROM t WHERE id + 0 > 5 ORDER BY v LIMIT 3", true},
      {"SELECT id FROM t WHERE v + 0 <> 3 OR id < 2 ORDER BY v LIMIT 3", true},
      {"SELECT id FROM t WHERE v IN (SELECT 1) ORDER BY id + 1 LIMIT 3", false},
      {"SELECT id FROM t ORDER BY g LIMIT 3", true},
      {"SELECT id FROM t ORDER BY c LIMIT 3", false},
      {"SELECT id FROM t ORDER BY 9 LIMIT 3", false},
  };
  for (const Case& c : cases) {
    auto plan = plan_topk_scan(select_of(c.sql), t);
    ASSERT_TRUE(plan.has_value()) << c.sql;
    EXPECT_EQ(plan->has_value(), c.topk) << c.sql;
  }
  EXPECT_EQ(plan_topk_scan(select_of("SELECT id FROM t ORDER BY v LIMIT 'x'"), t).error().message(),
            "type mismatch: expected INTEGER, got TEXT");
}

TEST(TopkScan, KeyOrderStopsEarlyAndTheHeapKeepsTheFirstTies) {
  auto db = items_db(7, 2000);
  const TableSchema t = items();
  auto visited = [&](const char* sql) {
    auto scope = txn::read_counters::register_scope(*db.manager);
    txn::ReadTxn r = db.manager->begin_read();
    const SelectStmt select = select_of(sql);
    auto result = execute_topk_scan(**plan_topk_scan(select, t), t, select, r);
    EXPECT_TRUE(result.has_value());
    return std::make_pair(scope.value(), result ? result->rows.size() : 0);
  };
  EXPECT_EQ(visited("SELECT id FROM t ORDER BY id LIMIT 5"), std::make_pair(std::uint64_t{5}, std::size_t{5}));
  // DESC walks the key backwards; OFFSET rows are passed, not kept.
  EXPECT_EQ(visited("SELECT id FROM t ORDER BY id DESC LIMIT 5"), std::make_pair(std::uint64_t{5}, std::size_t{5}));
  EXPECT_EQ(visited("SELECT id FROM t ORDER BY id DESC LIMIT 5 OFFSET 10"),
            std::make_pair(std::uint64_t{15}, std::size_t{5}));
  EXPECT_EQ(visited("SELECT id FROM t WHERE id < 100 ORDER BY id DESC LIMIT 5 OFFSET 10"),
            std::make_pair(std::uint64_t{15}, std::size_t{5}));
  EXPECT_EQ(visited("SELECT id FROM t ORDER BY id LIMIT 5 OFFSET 1990"),
            std::make_pair(std::uint64_t{1995}, std::size_t{5}));
  EXPECT_EQ(visited("SELECT id FROM t ORDER BY id DESC LIMIT 5 OFFSET 1998"),
            std::make_pair(std::uint64_t{2000}, std::size_t{2}));
  EXPECT_EQ(visited("SELECT id FROM t ORDER BY id LIMIT 0"), std::make_pair(std::uint64_t{0}, std::size_t{0}));

  // With k = 2 and sort values met as 5, 5, 5, 1 the answer is 1, 5.
  auto small = roz::test::create_db();
  const TableSchema s = table_of("s", {column("id", ValueKind::Integer), column("v", ValueKind::Integer)}, {0});
  auto w = begin_write(*small.manager);
  create_table(w, s);
  std::int64_t id = 0;
  for (int v : {5, 5, 5, 1}) write_row(w, s, {Value::integer(id++), Value::integer(v)});
  const SelectStmt select = select_of("SELECT v FROM s ORDER BY v LIMIT 2");
  auto got = execute_topk_scan(**plan_topk_scan(select, s), s, select, w);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->rows.size(), 2u);
  EXPECT_EQ(shown(got->rows[0]), "1");
  EXPECT_EQ(shown(got->rows[1]), "5");
  // A key that is not an INTEGER key in a table keyed by one INTEGER, met
  // where the heap reads the key's value (the key walk reads none).
  ASSERT_TRUE(w.insert(txn::name_bytes("s"), key_of({Value::text("x")}), stored_value(s, {Value::null(), Value::integer(0)})));
  const SelectStmt by_id = select_of("SELECT v FROM s ORDER BY id COLLATE NOCASE DESC LIMIT 2");
  EXPECT_EQ(execute_topk_scan(**plan_topk_scan(by_id, s), s, by_id, w).error().message(),
            "invalid value: not an integer key");
  auto token = std::make_shared<buffer::CancelToken>();
  token->cancel();
  w.set_cancel_token(token);
  EXPECT_TRUE(execute_topk_scan(**plan_topk_scan(select, s), s, select, w).error().is_interrupted());
}

// The heap against the general path: random WHEREs (on the stored bytes and
// residual, some failing on some rows), ORDER BY one to three items
// (columns, expressions, an output position or name, COLLATE, a VIRTUAL
// column, a column added later with its DEFAULT; some items failing on some
// rows), ASC or DESC with either NULL placement, LIMIT and OFFSET,
// committed and inside a write transaction with changes of its own. The
// general path answers the same query with DISTINCT, which no fused path
// takes and which keeps every row (each has its own `id`), on the same
// access path. Errors must be the same. When the ORDER BY ends in `id` the rows
// must be the same; otherwise rows tied at a cut may differ, so both must
// give the same sequence of sort values and the same rows between the first
// and the last of them.
class TopkHeapTest : public roz::test::ConnectionFixture {};

TEST_F(TopkHeapTest, AgreesWithTheGeneralPath) {
  const std::uint64_t seed = roz::test::storage_seed("TopkHeapTest.AgreesWithTheGeneralPath");
  std::mt19937_64 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  auto maybe_null = [&](const std::string& v) { return pick(6) == 0 ? std::string("NULL") : v; };
  const std::vector<std::string> texts = {"'a'", "'A'", "'b'", "'ab'", "''", "'12'", "'7'", "'x'"};
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, s TEXT, n TEXT COLLATE NOCASE, r REAL, "
       "g INTEGER GENERATED ALWAYS AS (a * 10 + b) VIRTUAL)");
  auto insert_row = [&](int id, bool with_w) {
    exec("INSERT INTO t (id, a, b, s, n, r" + std::string(with_w ? ", w" : "") + ") VALUES (" + std::to_string(id) +
         ", " + maybe_null(std::to_string(pick(6))) + ", " + maybe_null(std::to_string(pick(30) - 5)) + ", " +
         maybe_null(texts[pick(8)]) + ", " + maybe_null(texts[pick(4)]) + ", " +
         maybe_null(std::to_string(pick(20)) + ".5") + (with_w ? ", " + maybe_null(std::to_string(pick(9))) : "") +
         ")");
  };
  for (int i = 0; i < 300; ++i) insert_row(i, false);
  // Rows stored before w read its DEFAULT.
  exec("ALTER TABLE t ADD COLUMN w INTEGER DEFAULT 7");
  for (int i = 300; i < 500; ++i) insert_row(i, true);

  struct Key {
    const char* expr;
    bool binary;  // ties are exact, so the order of sort values is fixed
    bool fails;   // fails on some rows
  };
  const Key keys[] = {
      {"a", true, false},        {"b", true, false},          {"s", true, false},
      {"n", false, false},       {"r", true, false},          {"w", true, false},
      {"g", true, false},        {"a + b", true, false},      {"b * 2 - a", true, false},
      {"s || n", false, false},  {"s COLLATE NOCASE", false, false},
      {"coalesce(b, a)", true, false}, {"-r", true, false},   {"length(s)", true, false},
      {"CAST(s AS INTEGER)", true, true}, {"10 / (b - 3)", true, true},
  };
  const std::string atoms[] = {
      "a = 3",           "b > 4",          "b BETWEEN 2 AND 9", "id > 120",      "id < 380",
      "s >= 'b'",        "a + b > 7",      "a <> 2 OR b < 3",   "s LIKE 'a%'",   "n = 'a'",
      "b IS NULL",       "r * 2 < 15",     "w <> 7",            "g > 25",        "10 / (a - 2) > 1",
      "CAST(s AS INTEGER) > 3",
  };
  int heap = 0;
  int failed = 0;
  auto compare = [&](int round) {
    std::string where;
    const int conjuncts = pick(3);
    for (int i = 0; i < conjuncts; ++i) where += (i == 0 ? " WHERE " : pick(3) == 0 ? " OR " : " AND ") + atoms[pick(std::size(atoms))];
    const bool total = pick(2) == 0;
    // A lone stored text column is compared on its bytes.
    const bool lone_text = !total && pick(3) == 0;
    std::vector<const Key*> items;
    bool fails = false;
    const int count = lone_text ? 1 : 1 + pick(3);
    while (static_cast<int>(items.size()) < count) {
      const Key& key = lone_text ? keys[2] : keys[pick(std::size(keys))];
      // One failing item at most, so that the first error has one message;
      // ties under NOCASE only where `id` settles them.
      if ((key.fails && fails) || (!key.binary && !total)) continue;
      fails = fails || key.fails;
      items.push_back(&key);
    }
    std::string select = "SELECT ";
    std::string order = " ORDER BY ";
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::string name = "o" + std::to_string(i);
      select += std::string(items[i]->expr) + " AS " + name + ", ";
      const int form = pick(5);
      order += (i == 0 ? "" : ", ") +
               (form == 0 ? std::to_string(i + 1) : form == 1 ? name : std::string(items[i]->expr));
      if (pick(2) == 0) order += " DESC";
      if (pick(3) == 0) order += pick(2) == 0 ? " NULLS FIRST" : " NULLS LAST";
    }
    if (total) order += pick(2) == 0 ? ", id" : ", id DESC";
    select += "id, a, b, s, n, r, w, g, a - b AS k FROM ";
    std::string tail = " LIMIT " + std::to_string(1 + pick(30));
    if (pick(3) == 0) tail += " OFFSET " + std::to_string(pick(20));
    const std::string fused = select + "t" + where + order + tail;
    // DISTINCT over rows that hold `id` changes nothing but the path.
    const std::string general = "SELECT DISTINCT" + select.substr(6) + "t" + where + order + tail;
    const std::vector<std::string> want = row_lines(general);
    const std::vector<std::string> got = row_lines(fused);
    if (!want.empty() && want.front().starts_with("ERROR")) ++failed;
    if (total || (!want.empty() && want.front().starts_with("ERROR"))) {
      ASSERT_EQ(got, want) << fused << " (round " << round << ")";
    } else {
      // The sort values are the first columns of each line.
      auto sort_values = [&](const std::vector<std::string>& lines) {
        std::vector<std::string> out;
        for (const std::string& line : lines) {
          std::size_t end = 0;
          for (std::size_t i = 0; i < items.size(); ++i) end = line.find('|', end) + 1;
          out.push_back(line.substr(0, end));
        }
        return out;
      };
      const auto got_values = sort_values(got);
      const auto want_values = sort_values(want);
      ASSERT_EQ(got_values, want_values) << fused << " (round " << round << ")";
      auto settled = [&](const std::vector<std::string>& lines, const std::vector<std::string>& values) {
        std::vector<std::string> rows;
        for (std::size_t i = 0; i < lines.size(); ++i) {
          if (values[i] != values.front() && values[i] != values.back()) rows.push_back(lines[i]);
        }
        std::sort(rows.begin(), rows.end());
        return rows;
      };
      ASSERT_EQ(settled(got, got_values), settled(want, want_values)) << fused;
    }
    const std::vector<std::string> plan = row_lines("EXPLAIN " + fused);
    if (!plan.empty() && plan.front().starts_with("TOPK SCAN")) ++heap;
  };
  for (int round = 0; round < roz::test::rounds(300); ++round) ASSERT_NO_FATAL_FAILURE(compare(round));
  exec("BEGIN");
  for (int i = 0; i < 40; ++i) exec("DELETE FROM t WHERE id = " + std::to_string(pick(500)));
  for (int i = 500; i < 540; ++i) insert_row(i, true);
  exec("UPDATE t SET b = b + 7 WHERE id % 5 = 0");
  for (int round = 0; round < roz::test::rounds(100); ++round) ASSERT_NO_FATAL_FAILURE(compare(round));
  exec("ROLLBACK");
  // The comparison means something only when the heap answered often and
  // errors were met.
  EXPECT_GT(heap, roz::test::rounds(400) / 2);
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace roz::sql
