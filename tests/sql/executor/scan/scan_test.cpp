#include "sql/executor/scan/scan.h"

#include <gtest/gtest.h>

#include "sql/eval/session_cells.h"
#include "sql/executor/scan_fixture.h"
#include "sql/types/coerce.h"
#include "txn/read_counters.h"

namespace roz::sql {
namespace {

using namespace testing;
using roz::test::begin_write;
using roz::test::commit;

std::vector<std::string> scanned(txn::ReadTxn& r, const TableSchema& t, const Expr* where, AccessPath path,
                                 std::optional<std::uint64_t> limit = std::nullopt) {
  auto out = scan_table(r, t, where, limit, std::move(path));
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  if (!out) return {};
  std::vector<std::string> rows;
  for (const Row& row : out->rows) rows.push_back(shown(row));
  return rows;
}

std::string error_of(const std::expected<ScanOutput, SqlError>& out) {
  return out ? "no error" : out.error().message();
}

// id INTEGER key, a INTEGER; rows (i, i % 3) for the given ids, with an
// index on (a, id).
TableSchema numbers() {
  return table_of("n", {column("id", ValueKind::Integer), column("a", ValueKind::Integer)}, {0},
                  {index_on("a_id", {"1", "0"})});
}

roz::test::OpenDb numbers_db(int count) {
  auto db = roz::test::create_db();
  const TableSchema t = numbers();
  auto w = begin_write(*db.manager);
  create_table(w, t);
  for (int i = 1; i <= count; ++i) write_row(w, t, {Value::integer(i), Value::integer(i % 3)});
  fill_indexes(w, t);
  commit(std::move(w));
  return db;
}

AccessPath planned(const TableSchema& t, std::string_view where) {
  const Expr e = where_of(where);
  return plan_table_access(t, &e, false);
}

TEST(ScanFilter, CompiledAndResidualFiltersAgree) {
  const TableSchema t = table_of(
      "t",
      {column("id", ValueKind::Integer), column("x", ValueKind::Integer), column("r", ValueKind::Real),
       column("d", ValueKind::Date), column("s", ValueKind::Text), column("j", ValueKind::Jsonb),
       collated(column("n", ValueKind::Text), Collation::NoCase), with_default(column("c", ValueKind::Integer), "7")},
      {0});
  auto db = roz::test::create_db();
  {
    auto w = begin_write(*db.manager);
    create_table(w, t);
    const char* docs[] = {R"({"a":1})", R"({"a":2,"b":1})", R"({"a":1,"c":[1]})", "[1]"};
    for (int i = 0; i < 24; ++i) {
      auto jsonb = text_to_jsonb(docs[i % 4]);
      ASSERT_TRUE(jsonb.has_value());
      Row row{Value::integer(i),
              i % 5 == 0 ? Value::null() : Value::integer(i % 9),
              i % 7 == 0 ? Value::null() : Value::real(i % 4 * 0.5),
              Value::date(19753 + i % 3),  // 2024-01-30 onwards
              Value::text(i % 2 ? "abc" : ""),
              i % 6 == 0 ? Value::null() : *jsonb,
              Value::text(i % 3 ? "ABC" : "abd"),
              Value::integer(i % 4 + 6)};
      // The first rows were stored before column c was added.
      write_row(w, t, row, i < 8 ? t.physical_width() - 1 : SIZE_MAX);
    }
    commit(std::move(w));
  }
  struct Case {
    const char* where;
    const char* compiled;  // cmp, between, jsonb or residual
  };
  const Case cases[] = {
      {"5 < x", "cmp"},
      {"x = $1", "cmp"},
      {"$1 = x", "cmp"},
      {"X = 3", "cmp"},
      {"x + 10 > 15", "cmp"},
      {"15 < x + 10", "cmp"},
      {"x - 1 = 3", "cmp"},
      {"id >= 20", "cmp"},
      {"r = 1", "cmp"},
      {"d = '2024-01-31'", "cmp"},
      {"d < '2024-01-31'", "cmp"},
      {"d = 'not a date'", "residual"},
      {"c = 7", "cmp"},
      {"c <> 7", "cmp"},
      {"c BETWEEN 6 AND 7", "between"},
      {"x BETWEEN 2 AND 5", "between"},
      {"x NOT BETWEEN 2 AND 5", "between"},
      {"r NOT BETWEEN 0.5 AND 1", "between"},
      {"s = 'abc'", "cmp"},
      {"s = 1", "residual"},
      {"n = 'abc'", "residual"},
      {"t.x = 3", "residual"},
      {"j @> CAST('{\"a\":1}' AS JSONB)", "jsonb"},
      {"j @> '{\"a\":1}'", "jsonb"},
      {"j @> '{'", "residual"},
      {"x = '3'", "cmp"},
      {"x = '3.5'", "residual"},
      {"x BETWEEN '2' AND ' 5'", "between"},
      {"id = 3 OR x = 2", "residual"},
      {"x", "residual"},
      {"r", "residual"},
      {"s", "residual"},
  };
  txn::ReadTxn r = db.manager->begin_read();
  auto w = begin_write(*db.manager);
  StatementCells cells;
  const Value params[] = {Value::integer(3)};
  cells.set_parameters(params);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const Expr where = where_of(c.where);
    const char* kind = compile_comparison(where, t)               ? "cmp"
                       : compile_between(where, t)                ? "between"
                       : compile_jsonb_containment(where, t)      ? "jsonb"
                                                                  : "residual";
    EXPECT_STREQ(kind, c.compiled);
    auto expected = rows_where(r, t, &where);
    auto got = scan_table(r, t, &where, std::nullopt, AccessPath{AccessPath::FullScan{}});
    auto written = scan_table(w, t, &where, std::nullopt);
    if (!expected) {
      EXPECT_EQ(error_of(got), expected.error().message());
      EXPECT_EQ(error_of(written), expected.error().message());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(row_texts(got->rows), row_texts(*expected));
    EXPECT_EQ(row_texts(written->rows), row_texts(*expected));
  }
  // Rows stored before c existed read its DEFAULT.
  const Expr seven = where_of("c = 7 AND id < 8");
  EXPECT_EQ(scanned(r, t, &seven, AccessPath{AccessPath::FullScan{}}).size(), 8u);
}

TEST(Scan, EmptyTableOnEveryPath) {
  auto db = numbers_db(0);
  const TableSchema t = numbers();
  txn::ReadTxn r = db.manager->begin_read();
  for (const char* where : {"id > 0", "id = 1", "a = 1", "a = 1 AND id > 0", "a > 0"}) {
    const Expr e = where_of(where);
    EXPECT_TRUE(scanned(r, t, &e, plan_table_access(t, &e, false)).empty()) << where;
  }
  const TableSchema pair = table_of("p", {column("k1", ValueKind::Integer), column("k2", ValueKind::Integer)}, {0, 1});
  auto w = begin_write(*db.manager);
  create_table(w, pair);
  commit(std::move(w));
  txn::ReadTxn again = db.manager->begin_read();
  const Expr prefix = where_of("k1 = 4");
  EXPECT_TRUE(scanned(again, pair, &prefix, plan_table_access(pair, &prefix, false)).empty());
  auto lookup = scan_table(again, t, nullptr, std::nullopt, AccessPath{AccessPath::PkLookup{{Value::integer(9)}, false}});
  ASSERT_TRUE(lookup.has_value());
  EXPECT_TRUE(lookup->rows.empty());
  EXPECT_TRUE(lookup->where_applied);
}

TEST(Scan, LimitsStopTheWalkAndCountEntries) {
  auto db = numbers_db(500);
  const TableSchema t = numbers();
  auto counted = [&](auto&& run) {
    auto scope = txn::read_counters::register_scope(*db.manager);
    txn::ReadTxn r = db.manager->begin_read();
    run(r);
    return scope.value();
  };
  // Odd keys among 1..10 with a limit of 3: the walk stops at 5.
  const Expr odd = where_of("id % 2 = 1 AND id <= 10");
  EXPECT_EQ(counted([&](txn::ReadTxn& r) {
              EXPECT_EQ(scanned(r, t, &odd, AccessPath{AccessPath::FullScan{}}, 3),
                        (std::vector<std::string>{"1, 1", "3, 0", "5, 2"}));
            }),
            5u);
  const Expr range = where_of("id >= 10 AND id < 20");
  EXPECT_EQ(counted([&](txn::ReadTxn& r) {
              const auto rows = scanned(r, t, &range, planned(t, "id >= 10 AND id < 20"));
              ASSERT_EQ(rows.size(), 10u);
              EXPECT_EQ(rows.front(), "10, 1");
              EXPECT_EQ(rows.back(), "19, 1");
            }),
            11u);  // key 20 ends the walk
  // An index walk in key order fetches each row as it meets the entry and
  // stops at the limit's.
  const Expr a1 = where_of("a = 1");
  struct Batch {
    std::uint64_t limit;
    std::uint64_t visited;
  };
  for (const Batch& b : {Batch{5, 5}, Batch{100, 100}, Batch{1000, 168}}) {
    EXPECT_EQ(counted([&](txn::ReadTxn& r) {
                const auto rows = scanned(r, t, &a1, planned(t, "a = 1"), b.limit);
                EXPECT_EQ(rows.size(), std::min<std::uint64_t>(b.limit, 167));
                EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()).size(), rows.size());
              }),
              b.visited)
        << b.limit;
  }
  // Without a limit the index gives every row; with a limit of 0 none.
  txn::ReadTxn r = db.manager->begin_read();
  EXPECT_EQ(scanned(r, t, &a1, planned(t, "a = 1")).size(), 167u);
  EXPECT_TRUE(scanned(r, t, &a1, planned(t, "a = 1"), 0).empty());
  EXPECT_EQ(scanned(r, t, &odd, AccessPath{AccessPath::FullScan{}}, 0), (std::vector<std::string>{"1, 1"}));
}

TEST(Scan, IndexSeekAndStaleEntries) {
  AccessPath::IndexScan scan;
  scan.prefix_key = key_of({Value::integer(1)});
  scan.bounds = {{BinOp::Gt, Value::integer(5)}, {BinOp::GtEq, Value::integer(7)}, {BinOp::Lt, Value::integer(9)}};
  EXPECT_EQ(index_seek_key(scan), key_of({Value::integer(1), Value::integer(7)}));
  scan.bounds = {{BinOp::Lt, Value::integer(9)}};
  EXPECT_EQ(index_seek_key(scan), scan.prefix_key);

  auto db = numbers_db(30);
  const TableSchema t = numbers();
  auto w = begin_write(*db.manager);
  ASSERT_TRUE(w.erase(txn::name_bytes("n"), key_of({Value::integer(4)})));
  commit(std::move(w));
  txn::ReadTxn r = db.manager->begin_read();
  const Expr where = where_of("a = 1 AND id < 12");
  EXPECT_EQ(scanned(r, t, &where, planned(t, "a = 1 AND id < 12")),
            (std::vector<std::string>{"1, 1", "7, 1", "10, 1"}));
}

TEST(Scan, CancellationBudgetAndDamage) {
  auto db = numbers_db(2000);
  const TableSchema t = numbers();
  const char* wheres[] = {"id = 5", "id > 1900", "a = 2", "a = 2 AND id > 10", "id % 7 = 0"};
  {
    auto scope = txn::read_counters::register_scope(*db.manager);
    txn::ReadTxn r = db.manager->begin_read();
    auto token = std::make_shared<buffer::CancelToken>();
    token->cancel();
    r.set_cancel_token(token);
    for (const char* where : wheres) {
      const Expr e = where_of(where);
      EXPECT_TRUE(scan_table(r, t, &e, std::nullopt, plan_table_access(t, &e, false)).error().is_interrupted()) << where;
    }
    EXPECT_EQ(scope.value(), 0u);
  }
  {
    // The full scan's values, 2000 stored rows of 12 bytes, fit exactly.
    txn::ReadTxn r = db.manager->begin_read();
    r.set_read_budget(std::make_shared<txn::ReadBudget>(2000 * 12, 12));
    EXPECT_TRUE(scan_table(r, t, nullptr, std::nullopt, AccessPath{AccessPath::FullScan{}}).has_value());
    EXPECT_EQ(r.read_budget()->remaining(), 0u);
    txn::ReadTxn short_of_one = db.manager->begin_read();
    short_of_one.set_read_budget(std::make_shared<txn::ReadBudget>(2000 * 12 - 1, 12));
    EXPECT_EQ(error_of(scan_table(short_of_one, t, nullptr, std::nullopt, AccessPath{AccessPath::FullScan{}})),
              "storage error: read materialization budget exceeded: value is 12 bytes, per-value limit is 12 bytes, "
              "11 bytes remain");
    txn::ReadTxn narrow = db.manager->begin_read();
    narrow.set_read_budget(std::make_shared<txn::ReadBudget>(1 << 20, 11));
    EXPECT_FALSE(scan_table(narrow, t, nullptr, std::nullopt, AccessPath{AccessPath::FullScan{}}).has_value());
  }
  // A branch page made to point at its own ancestor.
  txn::ReadTxn probe = db.manager->begin_read();
  const io::PageId root = probe.table(txn::name_bytes("n"))->root;
  const page::Page* root_page = *probe.fetch_page(root);
  ASSERT_EQ(root_page->page_type_raw(), static_cast<std::uint16_t>(page::PageType::Branch));
  roz::test::rewrite_page(*db.io, root, [&](page::Page& p) { p.set_right_child(root); });
  auto damaged = roz::test::reopen_db(db.io->current_image());
  txn::ReadTxn r = damaged.manager->begin_read();
  for (const char* where : {"id % 7 = 0", "id > 1900"}) {
    const Expr e = where_of(where);
    EXPECT_EQ(error_of(scan_table(r, t, &e, std::nullopt, plan_table_access(t, &e, false))),
              "storage error: database file is corrupted")
        << where;
  }
}

TEST(WriteScan, SeesTheTransactionsOwnChanges) {
  auto db = numbers_db(50);
  const TableSchema t = numbers();
  auto w = begin_write(*db.manager);
  for (int i = 51; i <= 55; ++i) write_row(w, t, {Value::integer(i), Value::integer(1)});
  ASSERT_TRUE(w.erase(txn::name_bytes("n"), key_of({Value::integer(4)})));
  write_row(w, t, {Value::integer(7), Value::integer(9)});
  ASSERT_TRUE(w.drop_table(txn::name_bytes("__idx_n_a_id")));
  fill_indexes(w, t);
  struct Case {
    const char* where;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"id = 53", {"53, 1"}},
      {"id = 4", {}},
      {"id BETWEEN 3 AND 8", {"3, 0", "5, 2", "6, 0", "7, 9", "8, 2"}},
      {"a = 9", {"7, 9"}},
      {"a = 1 AND id > 49", {"52, 1", "51, 1", "53, 1", "54, 1", "55, 1"}},
      {"a + 0 = 9", {"7, 9"}},
  };
  for (const Case& c : cases) {
    const Expr where = where_of(c.where);
    auto out = scan_table(w, t, &where, std::nullopt);
    ASSERT_TRUE(out.has_value()) << c.where << ": " << out.error().message();
    auto texts = row_texts(out->rows);
    auto want = c.rows;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(texts, want) << c.where;
  }
  // A table created in the same transaction.
  const TableSchema fresh = table_of("fresh", {column("k", ValueKind::Integer)}, {0});
  create_table(w, fresh);
  write_row(w, fresh, {Value::integer(1)});
  auto all = scan_table(w, fresh, nullptr, std::nullopt);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->rows.size(), 1u);
  auto token = std::make_shared<buffer::CancelToken>();
  w.set_cancel_token(token);
  token->cancel();
  for (const char* where : {"id = 53", "id > 3", "a = 9", "a + 0 = 9"}) {
    const Expr e = where_of(where);
    EXPECT_TRUE(scan_table(w, t, &e, std::nullopt).error().is_interrupted()) << where;
    EXPECT_TRUE(scan_mutation_targets(w, t, &e).error().is_interrupted()) << where;
  }
}

TEST(MutationTargets, CollectKeysAndRowsBeforeChanges) {
  auto db = numbers_db(40);
  const TableSchema t = numbers();
  auto w = begin_write(*db.manager);
  const Expr where = where_of("id > 10 AND id <= 20");
  auto targets = scan_mutation_targets(w, t, &where);
  ASSERT_TRUE(targets.has_value());
  ASSERT_EQ(targets->size(), 10u);
  // Moving every target's key into the scanned range changes nothing found.
  for (const MutationTarget& target : *targets) {
    EXPECT_EQ(target.key, stored_key(t, target.row));
    const std::int64_t moved = target.row[0].as_integer() + 1;
    write_row(w, t, {Value::integer(moved), target.row[1]});
  }
  EXPECT_EQ(targets->front().row[0].as_integer(), 11);
  EXPECT_EQ(targets->back().row[0].as_integer(), 20);
  auto absent = where_of("id = 100");
  EXPECT_TRUE(scan_mutation_targets(w, t, &absent)->empty());
  // Two rows that do not decode: the second one's error.
  ASSERT_TRUE(w.insert(txn::name_bytes("n"), key_of({Value::integer(41)}), std::vector<std::uint8_t>{1}));
  ASSERT_TRUE(w.insert(txn::name_bytes("n"), key_of({Value::integer(42)}), std::vector<std::uint8_t>{0x09, 0x80}));
  EXPECT_EQ(scan_mutation_targets(w, t, nullptr).error().message(), "invalid value: truncated null bitmap");
}

}  // namespace
}  // namespace roz::sql
