#include "sql/executor/scan/topk.h"

#include <gtest/gtest.h>

#include <random>

#include "sql/executor/scan_fixture.h"
#include "sql/types/ascii_text.h"
#include "sql/types/ordering.h"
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
      {"SELECT id FROM t ORDER BY v + 1 LIMIT 3", false},
      {"SELECT id FROM t ORDER BY v", false},
      {"SELECT id FROM t ORDER BY v, id LIMIT 3", false},
      {"SELECT DISTINCT id FROM t ORDER BY v LIMIT 3", false},
      {"SELECT count(*) FROM t ORDER BY 1 LIMIT 3", false},
      {"SELECT id FROM t WHERE id > 5 ORDER BY v LIMIT 3", true},  // the key range bounds the walk
      {"SELECT id FROM t WHERE v = 5 ORDER BY v LIMIT 3", false},
      {"SELECT id FROM t WHERE id + 0 > 5 AND v > 1 ORDER BY v LIMIT 3", false},
      {"SELECT id FROM t WHERE id + 0 > 5 ORDER BY v LIMIT 3", true},
      {"SELECT id FROM t ORDER BY g LIMIT 3", false},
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
  EXPECT_EQ(visited("SELECT id FROM t ORDER BY id DESC LIMIT 5"), std::make_pair(std::uint64_t{2000}, std::size_t{5}));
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
  // A key that is not an INTEGER key in a table keyed by one INTEGER.
  ASSERT_TRUE(w.insert(txn::name_bytes("s"), key_of({Value::text("x")}), stored_value(s, {Value::null(), Value::integer(0)})));
  const SelectStmt by_id = select_of("SELECT v FROM s ORDER BY id DESC LIMIT 2");
  EXPECT_EQ(execute_topk_scan(**plan_topk_scan(by_id, s), s, by_id, w).error().message(),
            "invalid value: not an integer key");
  auto token = std::make_shared<buffer::CancelToken>();
  token->cancel();
  w.set_cancel_token(token);
  EXPECT_TRUE(execute_topk_scan(**plan_topk_scan(select, s), s, select, w).error().is_interrupted());
}

}  // namespace
}  // namespace roz::sql
