// The integer key join against the general hash join: random rows whose
// single key holds Integers and NULLs (left keys ascending or not, right
// keys with duplicates), every join kind, the same rows in the same order.
// A key pair given twice is the same condition but takes the general path.
// And the candidates the join key index offers to cross-kind probes.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "sql/executor/join.h"
#include "sql/frontend/parse_statement.h"
#include "sql/types/display.h"
#include "support/seed.h"

namespace roz::sql {
namespace {

// Each value with its kind, so that 2 and 2.0 differ.
std::string render(const std::vector<Row>& rows) {
  std::string out;
  for (const Row& row : rows) {
    for (const Value& v : row) {
      out += v.is_null() ? std::string("NULL") : std::to_string(static_cast<int>(v.kind())) + ":" + format_value(v);
      out += " ";
    }
    out += "\n";
  }
  return out;
}

std::vector<Row> random_rows(std::mt19937_64& rng, std::size_t count, bool ascending_keys) {
  std::vector<Row> rows;
  std::int64_t next = 0;
  for (std::size_t i = 0; i < count; ++i) {
    Value key = rng() % 6 == 0 ? Value::null() : Value::integer(static_cast<std::int64_t>(rng() % 8));
    if (ascending_keys) key = Value::integer(next += 1 + static_cast<std::int64_t>(rng() % 2));
    rows.push_back({key, Value::integer(static_cast<std::int64_t>(i))});
  }
  return rows;
}

TEST(IntegerKeyJoin, MatchesTheGeneralJoin) {
  std::mt19937_64 rng(roz::test::storage_seed("IntegerKeyJoin.MatchesTheGeneralJoin"));
  const JoinType kinds[] = {JoinType::Inner, JoinType::Cross, JoinType::Left, JoinType::Right, JoinType::FullOuter};
  for (int round = 0; round < roz::test::rounds(200); ++round) {
    const bool ascending = round % 2 == 0;
    const std::vector<Row> left = random_rows(rng, rng() % 12, ascending);
    const std::vector<Row> right = random_rows(rng, rng() % 12, false);
    JoinClause clause;
    clause.join_type = kinds[round % 5];
    JoinKeySpec single;
    single.columns = {{0, 0, true}};
    single.collations = {0};
    JoinKeySpec doubled = single;
    doubled.columns.push_back({0, 0, true});
    doubled.collations.push_back(0);
    auto fast = join_pair(left, right, clause, {}, 2, 2, single, nullptr, nullptr);
    auto general = join_pair(left, right, clause, {}, 2, 2, doubled, nullptr, nullptr);
    ASSERT_TRUE(fast && general);
    EXPECT_EQ(render(*fast), render(*general)) << "round " << round;
  }
}

// A projection gives the rows of the unprojected join narrowed, on every
// path (integer keys, the key index, a whole ON condition) and every kind,
// for ascending positions and for ones whose left entries are out of order.
TEST(JoinProjection, NarrowsTheJoinedRows) {
  std::mt19937_64 rng(roz::test::storage_seed("JoinProjection.NarrowsTheJoinedRows"));
  std::vector<ColumnDef> combined;
  for (const char* name : {"l.k", "l.i", "r.k", "r.i"}) {
    ColumnDef column;
    column.name = name;
    combined.push_back(std::move(column));
  }
  const char* conditions[] = {"l.k = r.k", "r.k = l.k AND l.k = r.k", "l.k = r.k AND l.i <= r.i", "l.i < r.i"};
  const std::vector<std::vector<std::size_t>> positions = {{}, {0}, {3}, {0, 3}, {1, 2}, {0, 1, 2, 3}, {3, 0}, {1, 0, 2}};
  const JoinType kinds[] = {JoinType::Inner, JoinType::Cross, JoinType::Left, JoinType::Right, JoinType::FullOuter};
  for (int round = 0; round < roz::test::rounds(200); ++round) {
    const std::vector<Row> left = random_rows(rng, rng() % 10, round % 2 == 0);
    const std::vector<Row> right = random_rows(rng, rng() % 10, false);
    const std::string sql = std::string("SELECT 1 FROM l JOIN r ON ") + conditions[round % 4];
    auto statement = parse_statement(sql, false);
    ASSERT_TRUE(statement.has_value());
    JoinClause clause = std::move(statement->as<SelectQuery>().body.as<SelectStmt>().joins[0]);
    clause.join_type = kinds[rng() % 5];
    const JoinKeySpec keys = extract_equi_join_keys(clause, combined, 2);
    auto full = join_pair(left, right, clause, combined, 2, 2, keys, nullptr, nullptr);
    ASSERT_TRUE(full);
    for (const std::vector<std::size_t>& p : positions) {
      const JoinProjection projection = build_join_projection(p, 2);
      auto narrowed = join_pair(left, right, clause, combined, 2, 2, keys, nullptr, nullptr, &projection);
      ASSERT_TRUE(narrowed);
      std::vector<Row> expected;
      for (const Row& row : *full) {
        Row out;
        for (std::size_t position : p) out.push_back(row[position]);
        expected.push_back(std::move(out));
      }
      EXPECT_EQ(render(*narrowed), render(expected)) << "round " << round << " " << sql;
    }
  }
}

// A right key of another kind hands the left rows to the general join.
TEST(IntegerKeyJoin, DeclinesForOtherKinds) {
  const std::vector<Row> left = {{Value::integer(1)}, {Value::integer(2)}};
  const std::vector<Row> right = {{Value::real(2.0)}, {Value::integer(1)}, {Value::null()}};
  JoinClause clause;
  JoinKeySpec keys;
  keys.columns = {{0, 0, true}};
  keys.collations = {0};
  auto joined = join_pair(left, right, clause, {}, 1, 1, keys, nullptr, nullptr);
  ASSERT_TRUE(joined);
  const std::vector<Row> expected = {{Value::integer(1), Value::integer(1)}, {Value::integer(2), Value::real(2.0)}};
  EXPECT_EQ(render(*joined), render(expected));
}

// Probes that may equal a build value only through a cast: text read as a
// date against a column of dates alone; against a column that also holds
// other kinds every row stays a candidate, so that 1 still meets 1.0.
TEST(JoinKeyIndex, CrossKindProbes) {
  JoinKeySpec keys;
  keys.columns = {{0, 0, true}};
  keys.collations = {0};
  const std::vector<Row> dates = {{Value::date(19727)}, {Value::date(19728)}, {Value::null()}};
  const std::vector<Row> mixed = {{Value::date(19727)}, {Value::real(1.0)}};
  auto date_index = JoinKeyIndex::build(dates, keys, nullptr);
  auto mixed_index = JoinKeyIndex::build(mixed, keys, nullptr);
  ASSERT_TRUE(date_index && mixed_index);
  struct Case {
    const JoinKeyIndex* index;
    Value probe;
    std::vector<std::size_t> candidates;
  };
  const Case cases[] = {
      {&*date_index, Value::text("2024-01-05"), {0}},
      {&*date_index, Value::text("2024-01-07"), {}},
      {&*date_index, Value::text("not a date"), {}},
      {&*date_index, Value::integer(19728), {1}},
      {&*date_index, Value::null(), {}},
      {&*mixed_index, Value::integer(1), {0, 1}},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> scratch;
    const Row probe = {c.probe};
    const auto got = c.index->candidates(probe, keys, scratch);
    EXPECT_EQ(std::vector<std::size_t>(got.begin(), got.end()), c.candidates) << format_value(c.probe);
  }
}

}  // namespace
}  // namespace roz::sql
