// The property the planner and the scans stand on: whatever access path the
// planner picks for a WHERE, scanning it gives exactly the rows that a full
// scan filtered by the WHERE gives, in a read snapshot, inside the write
// transaction and as UPDATE / DELETE targets; constant expressions among
// the bounds are folded into the path where they evaluate.
#include <gtest/gtest.h>

#include <random>

#include "sql/eval/session_cells.h"
#include "sql/executor/executor_fixture.h"
#include "sql/executor/query/select_pipeline.h"
#include "sql/executor/scan/scan.h"
#include "sql/executor/scan/stream_aggregate.h"
#include "sql/executor/scan_fixture.h"
#include "support/seed.h"

namespace roz::sql {
namespace {

using namespace testing;

struct Shape {
  TableSchema table;
  // Builds row number i; primary keys must differ between rows.
  std::function<Row(std::mt19937_64&, int)> row;
};

// A constant expression the planner folds before it picks a path (or,
// where evaluating it fails, leaves to fail on the rows as written).
std::string folded_int_constant(std::mt19937_64& rng) {
  const std::string n = std::to_string(rng() % 20);
  switch (rng() % 8) {
    case 0: return n + " + " + std::to_string(rng() % 20);
    case 1: return "(" + n + " * 3 - 7)";
    case 2: return std::to_string(rng() % 80) + " / 4";
    case 3: return n + " * 1.5";
    case 4: return "abs(-" + n + ")";
    case 5: return "CASE WHEN " + n + " > 9 THEN " + n + " ELSE " + n + " + 10 END";
    case 6: return "NULL + " + n;
    default: return "9223372036854775807 + " + n;
  }
}

std::string int_constant(std::mt19937_64& rng) {
  switch (rng() % 10) {
    case 0: return "NULL";
    case 1: return std::to_string(rng() % 40) + ".5";
    case 2: return "-" + std::to_string(rng() % 5);
    case 3: return "CAST(" + std::to_string(rng() % 40) + " AS REAL)";
    case 4:
    case 5: return folded_int_constant(rng);
    default: return std::to_string(rng() % 40);
  }
}

std::string text_constant(std::mt19937_64& rng) {
  static const char* kTexts[] = {"'a'",        "'b'",          "'B'",         "'c'", "'ab'", "'ba'", "''", "NULL",
                                 "'a' || 'b'", "lower('B')",   "upper('b')",  "coalesce(NULL, 'c')"};
  return kTexts[rng() % std::size(kTexts)];
}

// A string constant that an INTEGER or REAL operand reads as a number
// (or, for '2.5' beside an INTEGER, refuses); beside TEXT it stays text.
std::string quoted_number(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0: return "'" + std::to_string(rng() % 40) + ".5'";
    case 1: return "' -" + std::to_string(rng() % 5) + "'";
    default: return "'" + std::to_string(rng() % 40) + "'";
  }
}

std::string constant_for(const ColumnDef& c, std::mt19937_64& rng) {
  if (c.data_type.kind == ValueKind::Text) return rng() % 6 == 0 ? int_constant(rng) : text_constant(rng);
  switch (rng() % 10) {
    case 0: return text_constant(rng);
    case 1:
    case 2: return quoted_number(rng);
    default: return int_constant(rng);
  }
}

std::string atom(const TableSchema& t, std::mt19937_64& rng) {
  static const char* kOps[] = {"=", "=", "=", "<>", "<", ">", "<=", ">="};
  const ColumnDef& c = t.columns()[rng() % t.columns().size()];
  const std::string name = rng() % 8 == 0 ? "t." + c.name : c.name;
  switch (rng() % 10) {
    case 0: return name + (rng() % 2 ? " BETWEEN " : " NOT BETWEEN ") + constant_for(c, rng) + " AND " + constant_for(c, rng);
    case 1: return name + (rng() % 2 ? " IS NULL" : " IS NOT NULL");
    case 2: return constant_for(c, rng) + " " + kOps[rng() % 8] + " " + name;
    case 3:
      if (c.data_type.kind == ValueKind::Text) return "lower(" + name + ") = " + text_constant(rng);
      return name + " + 3 > " + std::to_string(rng() % 40);
    case 4: return "$1 " + std::string(kOps[rng() % 8]) + " " + name;
    case 6:
      // Shapes tested on the stored bytes: LIKE, integer arithmetic.
      if (c.data_type.kind == ValueKind::Text) {
        static const char* kPatterns[] = {"'a%'", "'%b'", "'%A%'", "'ab'", "'_b%'", "$1", "'%'", "NULL"};
        return name + (rng() % 4 == 0 ? " NOT LIKE " : " LIKE ") + kPatterns[rng() % std::size(kPatterns)];
      }
      if (rng() % 2 == 0) return "-" + name + " * 2 + " + name + " " + kOps[rng() % 8] + " " + std::to_string(rng() % 40);
      return "(" + name + " - $1 " + kOps[rng() % 8] + " 3 OR NOT (" + name + " * 3 > 10))";
    case 5: {
      std::string list = constant_for(c, rng);
      for (int more = static_cast<int>(rng() % 4); more > 0; --more) list += ", " + constant_for(c, rng);
      if (rng() % 4 == 0) list += ", $1";
      return name + (rng() % 5 == 0 ? " NOT IN (" : " IN (") + list + ")";
    }
    default: return name + " " + kOps[rng() % 8] + " " + constant_for(c, rng);
  }
}

std::string random_where(const TableSchema& t, std::mt19937_64& rng) {
  std::string where = atom(t, rng);
  const int more = static_cast<int>(rng() % 3);
  for (int i = 0; i < more; ++i) where += (rng() % 6 == 0 ? " OR " : " AND ") + atom(t, rng);
  return where;
}

Value maybe_null(std::mt19937_64& rng, Value v) { return rng() % 7 == 0 ? Value::null() : std::move(v); }

Value small_text(std::mt19937_64& rng) {
  static const char* kTexts[] = {"a", "b", "B", "c", "ab", "ba", "", "abc"};
  return Value::text(kTexts[rng() % std::size(kTexts)]);
}

std::vector<Shape> shapes() {
  std::vector<Shape> out;
  out.push_back({table_of("t",
                          {column("id", ValueKind::Integer), column("a", ValueKind::Integer),
                           column("b", ValueKind::Text), column("r", ValueKind::Real), column("u", ValueKind::Integer)},
                          {0},
                          {index_on("ix_a", {"1"}), index_on("ix_ab", {"1", "2"}), index_on("ix_a_id", {"1", "0"}),
                           index_on("ux_u", {"4"}, true), index_on("ix_lower", {"expr:lower(b)"}),
                           partial(index_on("ix_live", {"3"}), "r IS NOT NULL")}),
                 [](std::mt19937_64& rng, int i) {
                   return Row{Value::integer(i * 2 - 50), maybe_null(rng, Value::integer(rng() % 30)),
                              maybe_null(rng, small_text(rng)), maybe_null(rng, Value::real((rng() % 40) / 2.0)),
                              Value::integer(i * 3)};
                 }});
  out.push_back({table_of("t",
                          {column("k1", ValueKind::Integer), column("k2", ValueKind::Text),
                           column("v", ValueKind::Integer), column("w", ValueKind::Text)},
                          {0, 1}, {index_on("ix_v", {"2"}), index_on("ix_wv", {"3", "2"})}),
                 [](std::mt19937_64& rng, int i) {
                   return Row{Value::integer(i / 8), Value::text(std::string(1, static_cast<char>('a' + i % 8))),
                              maybe_null(rng, Value::integer(rng() % 25)), maybe_null(rng, small_text(rng))};
                 }});
  out.push_back({table_of("t", {column("x", ValueKind::Real), column("y", ValueKind::Integer)}, {0},
                          {index_on("ix_y", {"1"})}),
                 [](std::mt19937_64& rng, int i) {
                   return Row{Value::real(i == 0 ? -0.0 : (i - 100) / 4.0), maybe_null(rng, Value::integer(rng() % 20))};
                 }});
  out.push_back({table_of("t",
                          {collated(column("name", ValueKind::Text), Collation::NoCase), column("n", ValueKind::Integer)},
                          {0}, {index_on("ix_n", {"1"}), collated_key(index_on("ix_fold", {"0"}), 0, Collation::NoCase)}),
                 [](std::mt19937_64& rng, int i) {
                   return Row{Value::text("k" + std::to_string(i)), maybe_null(rng, Value::integer(rng() % 20))};
                 }});
  return out;
}

// A database holding 100 to 500 rows of the shape, with its indexes.
roz::test::OpenDb stored(const Shape& shape, std::mt19937_64& rng) {
  auto db = roz::test::create_db();
  auto w = roz::test::begin_write(*db.manager);
  create_table(w, shape.table);
  const int n = 100 + static_cast<int>(rng() % 400);
  for (int i = 0; i < n; ++i) write_row(w, shape.table, shape.row(rng, i));
  fill_indexes(w, shape.table);
  roz::test::commit(std::move(w));
  return db;
}

TEST(AccessPathProperty, EveryPathReturnsTheFullScanRows) {
  const std::uint64_t seed = roz::test::storage_seed("AccessPathProperty");
  std::mt19937_64 rng(seed);
  const auto all = shapes();
  for (int round = 0; round < roz::test::rounds(8); ++round) {
    const Shape& shape = all[static_cast<std::size_t>(round) % all.size()];
    const TableSchema& t = shape.table;
    auto db = stored(shape, rng);
    txn::ReadTxn r = db.manager->begin_read();
    auto w = roz::test::begin_write(*db.manager);
    for (int q = 0; q < 60; ++q) {
      const std::string text = random_where(t, rng);
      SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + ": " + text);
      const Expr where = where_of(text);
      StatementCells cells;
      const Value params[] = {rng() % 2 ? Value::integer(rng() % 30) : small_text(rng)};
      cells.set_parameters(params);
      auto expected = rows_where(r, t, &where);
      if (!expected) continue;  // the WHERE fails on some row; no path owes the same error
      const auto want = row_texts(*expected);
      AccessPath path = plan_table_access(t, &where, true);
      const std::string path_text = shown(path);
      auto got = scan_table(r, t, &where, std::nullopt, std::move(path));
      ASSERT_TRUE(got.has_value()) << path_text << ": " << got.error().message();
      ASSERT_TRUE(got->where_applied) << path_text;
      EXPECT_EQ(row_texts(got->rows), want) << path_text;
      auto full = scan_table(r, t, &where, std::nullopt, AccessPath{AccessPath::FullScan{}});
      ASSERT_TRUE(full.has_value()) << full.error().message();
      EXPECT_EQ(row_texts(full->rows), want);
      // The walk stops once it holds `limit` rows; a limit of 0 still lets
      // the first row visited through.
      const std::uint64_t limit = rng() % 4;
      auto limited = scan_table(r, t, &where, limit, AccessPath{AccessPath::FullScan{}});
      ASSERT_TRUE(limited.has_value());
      const std::size_t kept = std::min<std::size_t>(limit, expected->size());
      if (limit == 0) {
        ASSERT_LE(limited->rows.size(), 1u);
        if (!limited->rows.empty()) {
          EXPECT_EQ(shown(limited->rows[0]), shown(expected->front()));
        }
      } else {
        EXPECT_EQ(row_texts(limited->rows), row_texts(std::vector<Row>(
                                                expected->begin(), expected->begin() + static_cast<std::ptrdiff_t>(kept))));
      }
      auto written = scan_table(w, t, &where, std::nullopt);
      ASSERT_TRUE(written.has_value()) << written.error().message();
      EXPECT_EQ(row_texts(written->rows), want);
      auto targets = scan_mutation_targets(w, t, &where);
      ASSERT_TRUE(targets.has_value()) << targets.error().message();
      std::vector<Row> kept_targets;
      for (auto& target : *targets) {
        EXPECT_EQ(target.key, stored_key(t, target.row));
        EvalContext context;
        context.resolver = t.resolver().get();
        context.row = target.row;
        auto verdict = evaluate(where, context);
        ASSERT_TRUE(verdict.has_value());
        if (filter_accepts(*verdict)) kept_targets.push_back(std::move(target.row));
      }
      EXPECT_EQ(row_texts(kept_targets), want);
    }
  }
}

// A range on one column, the shape a key or index range serves whole.
std::string range_on(const TableSchema& t, std::mt19937_64& rng) {
  const ColumnDef& c = t.columns()[rng() % t.columns().size()];
  static const char* kLower[] = {" >= ", " > "};
  static const char* kUpper[] = {" < ", " <= "};
  std::string where = c.name + kLower[rng() % 2] + constant_for(c, rng);
  if (rng() % 4 != 0) where += " AND " + c.name + kUpper[rng() % 2] + (rng() % 3 == 0 ? "$1" : constant_for(c, rng));
  return where;
}

std::string answer_text(const std::expected<QueryResult, SqlError>& r) {
  if (!r) return "ERROR";
  std::string out;
  for (const Row& row : r->rows) out += shown(row) + "\n";
  return out;
}

// The fused aggregate over whatever path the WHERE picks (a key range, an
// index range whose rows are fetched as the walk meets them, the WHERE tested
// on stored bytes or not at all where the path guarantees it) against the
// rows of the same path grouped by the general pipeline, values and errors.
TEST(AccessPathProperty, AggregatesOverEveryPathEqualTheGeneralPath) {
  const std::uint64_t seed = roz::test::storage_seed("AccessPathProperty.Aggregates");
  std::mt19937_64 rng(seed);
  const auto all = shapes();
  static const char* kCalls[] = {"count(*)", "count(", "sum(", "min(", "max(", "avg("};
  int fused_runs = 0;
  for (int round = 0; round < roz::test::rounds(8); ++round) {
    const Shape& shape = all[static_cast<std::size_t>(round) % all.size()];
    const TableSchema& t = shape.table;
    auto db = stored(shape, rng);
    txn::ReadTxn r = db.manager->begin_read();
    for (int q = 0; q < 60; ++q) {
      std::string list;
      for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) {
        const std::string call = kCalls[rng() % std::size(kCalls)];
        list += (list.empty() ? "" : ", ") +
                (call == "count(*)" ? call : call + t.columns()[rng() % t.columns().size()].name + ")");
      }
      const std::string where = rng() % 3 == 0 ? random_where(t, rng) : range_on(t, rng);
      const std::string sql = "SELECT " + list + " FROM t WHERE " + where;
      SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + ": " + sql);
      const SelectStmt s = select_of(sql);
      StatementCells cells;
      const Value params[] = {rng() % 2 ? Value::integer(rng() % 30) : small_text(rng)};
      cells.set_parameters(params);
      auto plan = plan_stream_aggregate(s, t, nullptr);
      ASSERT_TRUE(plan.has_value());
      if (!*plan) continue;
      ++fused_runs;
      const Expr* filter = &*s.where_clause;
      auto scanned = scan_table(r, t, filter, std::nullopt, plan_table_access(t, filter, false));
      std::expected<QueryResult, SqlError> want = std::unexpected(SqlError::interrupted());
      if (scanned) {
        const PipelineContext pipeline{t.columns(), s, t.columns().size(), nullptr, nullptr, nullptr,
                                       scanned->where_applied};
        want = run_select_pipeline(std::move(scanned->rows), pipeline);
      }
      EXPECT_EQ(answer_text(execute_stream_aggregate(r, s, t, **plan)), answer_text(want))
          << shown(plan_table_access(t, filter, false));
    }
  }
  EXPECT_GT(fused_runs, roz::test::rounds(8) * 30);
}

// Integers above 2^53 compare with a REAL as the nearest double does, so a
// key bound moved to an exact integer there would keep rows the WHERE drops.
TEST(AccessPathProperty, IntegersBeyondExactRealsAgainstRealBounds) {
  const TableSchema t = table_of("t", {column("id", ValueKind::Integer), column("a", ValueKind::Integer)}, {0},
                                 {index_on("ix_a", {"1"})});
  auto db = roz::test::create_db();
  {
    auto w = roz::test::begin_write(*db.manager);
    create_table(w, t);
    const std::int64_t two53 = std::int64_t{1} << 53;
    for (std::int64_t d = -3; d <= 5; ++d) {
      write_row(w, t, {Value::integer(two53 + d), Value::integer(two53 + d)});
      write_row(w, t, {Value::integer(-two53 - d), Value::integer(-two53 - d)});
    }
    fill_indexes(w, t);
    roz::test::commit(std::move(w));
  }
  txn::ReadTxn r = db.manager->begin_read();
  for (const char* text :
       {"id > 9007199254740992.0", "id <= 9007199254740992.0", "id >= 9007199254740994.0", "id < 9007199254740994.0",
        "id < -9007199254740992.0", "id >= -9007199254740992.0", "id > 9007199254740991.0",
        "a = 1 AND id > 9007199254740992.0", "a > 9007199254740992.0", "a <= 9007199254740992.0",
        "a >= -9007199254740994.0", "id = 9007199254740994.0"}) {
    const Expr where = where_of(text);
    AccessPath path = plan_table_access(t, &where, true);
    const std::string path_text = shown(path);
    auto got = scan_table(r, t, &where, std::nullopt, std::move(path));
    auto full = scan_table(r, t, &where, std::nullopt, AccessPath{AccessPath::FullScan{}});
    ASSERT_TRUE(got.has_value() && full.has_value()) << text;
    EXPECT_EQ(row_texts(got->rows), row_texts(full->rows)) << text << " over " << path_text;
  }
}

TEST(AccessPathProperty, LargeIndexedTable) {
  const TableSchema t = table_of("big", {column("id", ValueKind::Integer), column("a", ValueKind::Integer)}, {0},
                                 {index_on("ix_a", {"1"})});
  auto db = roz::test::create_db(txn::SyncMode::Normal, 4096);
  const int n = roz::test::kSanitizedBuild ? 20000 : 100000;
  {
    auto w = roz::test::begin_write(*db.manager);
    create_table(w, t);
    for (int i = 0; i < n; ++i) write_row(w, t, {Value::integer(i), Value::integer(i % 97)});
    fill_indexes(w, t);
    roz::test::commit(std::move(w));
  }
  txn::ReadTxn r = db.manager->begin_read();
  struct Case {
    const char* where;
    const char* path_kind;
  };
  for (const Case& c : {Case{"id = 5", "PkLookup"}, Case{"id BETWEEN 1000 AND 1500", "PkRange"},
                        Case{"a = 7", "Index ix_a"}, Case{"a > 10 AND a <= 20", "Index ix_a"}}) {
    const Expr where = where_of(c.where);
    AccessPath path = plan_table_access(t, &where, true);
    EXPECT_TRUE(shown(path).starts_with(c.path_kind)) << c.where << ": " << shown(path);
    auto got = scan_table(r, t, &where, std::nullopt, std::move(path));
    auto full = scan_table(r, t, &where, std::nullopt, AccessPath{AccessPath::FullScan{}});
    ASSERT_TRUE(got.has_value() && full.has_value()) << c.where;
    EXPECT_FALSE(full->rows.empty()) << c.where;
    EXPECT_EQ(row_texts(got->rows), row_texts(full->rows)) << c.where;
  }
  // Aggregates over index ranges longer than one sorted run of fetches,
  // against the same rows grouped by the pipeline.
  for (const char* sql : {"SELECT count(*), sum(id), min(id), max(id) FROM big WHERE a >= 3 AND a < 60",
                          "SELECT count(a), sum(a), avg(id) FROM big WHERE a > 10",
                          "SELECT max(id), count(*) FROM big WHERE a = 7"}) {
    const SelectStmt s = select_of(sql);
    auto plan = plan_stream_aggregate(s, t, nullptr);
    ASSERT_TRUE(plan.has_value() && *plan) << sql;
    const Expr* filter = &*s.where_clause;
    auto scanned = scan_table(r, t, filter, std::nullopt, AccessPath{AccessPath::FullScan{}});
    ASSERT_TRUE(scanned.has_value()) << sql;
    const PipelineContext pipeline{t.columns(), s, t.columns().size(), nullptr, nullptr, nullptr,
                                   scanned->where_applied};
    EXPECT_EQ(answer_text(execute_stream_aggregate(r, s, t, **plan)),
              answer_text(run_select_pipeline(std::move(scanned->rows), pipeline)))
        << sql;
  }
}

}  // namespace
}  // namespace roz::sql
