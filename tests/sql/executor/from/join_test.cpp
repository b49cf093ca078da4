// The integer key join against the general hash join: random rows whose
// single key holds Integers and NULLs (left keys ascending or not, right
// keys with duplicates, now and then many of them), every join kind, the
// same rows in the same order.
// A key pair given twice is the same condition but takes the general path.
// And the candidates the join key index offers to cross-kind probes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "sql/executor/from/join.h"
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

// Keys below `spread`, or at the ends of the integers now and then.
std::vector<Row> random_rows(std::mt19937_64& rng, std::size_t count, bool ascending_keys, std::uint64_t spread = 8) {
  std::vector<Row> rows;
  std::int64_t next = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t drawn = spread > 8 && rng() % 40 == 0 ? (rng() % 2 == 0 ? INT64_MIN : INT64_MAX)
                                                             : static_cast<std::int64_t>(rng() % spread);
    Value key = rng() % 6 == 0 ? Value::null() : Value::integer(drawn);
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
    // Now and then enough rows and keys for the key table to hold many chains.
    const bool many = round % 7 == 1;
    const std::vector<Row> left = random_rows(rng, rng() % (many ? 400 : 12), ascending, many ? 300 : 8);
    const std::vector<Row> right = random_rows(rng, rng() % (many ? 400 : 12), false, many ? 300 : 8);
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

constexpr std::int64_t kDay = 86'400'000'000;

std::vector<std::size_t> candidates_of(const std::vector<Row>& build, const JoinKeySpec& keys, const Row& probe) {
  auto index = JoinKeyIndex::build(build, keys, nullptr);
  EXPECT_TRUE(index.has_value());
  std::vector<std::size_t> scratch;
  auto got = index->candidates(probe, build, keys, scratch, nullptr);
  EXPECT_TRUE(got.has_value());
  return std::vector<std::size_t>(got->begin(), got->end());
}

// Probes that may equal a build value only through a cast find the rows
// the comparison would cast them to: by one cast table when the build
// column holds one kind, else from the per-column tables of the key column
// with the fewest candidates.
TEST(JoinKeyIndex, CrossKindProbes) {
  JoinKeySpec one;
  one.columns = {{0, 0, true}};
  one.collations = {0};
  const std::vector<Row> dates = {{Value::date(19727)}, {Value::date(19728)}, {Value::null()}};
  const std::vector<Row> stamps = {{Value::timestamp(19727 * kDay)},
                                   {Value::timestamp(19727 * kDay + kDay / 24)},
                                   {Value::timestamp(19728 * kDay)}};
  const std::vector<Row> intervals = {{Value::interval(1, 0, 0)}, {Value::interval(0, 30, 0)}, {Value::interval(0, 2, 0)}};
  const std::vector<Row> mixed = {{Value::date(19727)},
                                  {Value::real(1.0)},
                                  {Value::text("2024-01-06")},
                                  {Value::timestamp(19728 * kDay)},
                                  {Value::interval(1, 0, 0)}};
  struct Case {
    const std::vector<Row>* build;
    Value probe;
    std::vector<std::size_t> candidates;
  };
  const Case cases[] = {
      {&dates, Value::text("2024-01-05"), {0}},
      {&dates, Value::text("2024-01-07"), {}},
      {&dates, Value::text("not a date"), {}},
      {&dates, Value::integer(19728), {1}},
      {&dates, Value::null(), {}},
      {&dates, Value::timestamp(19727 * kDay), {0}},
      {&dates, Value::timestamp(19727 * kDay + 1), {}},
      {&dates, Value::real(19728.0), {}},
      {&stamps, Value::date(19727), {0}},
      {&stamps, Value::date(19728), {2}},
      {&stamps, Value::text("2024-01-05 01:00:00"), {1}},
      {&intervals, Value::text("1 mon"), {0, 1}},
      {&mixed, Value::integer(1), {1}},
      {&mixed, Value::text("2024-01-05"), {0}},
      {&mixed, Value::date(19728), {2, 3}},
      {&mixed, Value::text("30 days"), {4}},
      {&mixed, Value::real(1.0), {1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(candidates_of(*c.build, one, {c.probe}), c.candidates) << format_value(c.probe);
  }
  // Two key columns over a column of mixed kinds: the column that offers
  // fewer candidates answers, and one that offers none ends the search.
  JoinKeySpec two;
  two.columns = {{0, 0, true}, {1, 1, true}};
  two.collations = {0, 0};
  const std::vector<Row> pairs = {{Value::date(19727), Value::integer(1)},
                                  {Value::date(19727), Value::integer(2)},
                                  {Value::text("2024-01-05"), Value::integer(3)}};
  EXPECT_EQ(candidates_of(pairs, two, {Value::text("2024-01-05"), Value::integer(2)}), std::vector<std::size_t>{1});
  EXPECT_EQ(candidates_of(pairs, two, {Value::text("2024-01-05"), Value::integer(4)}), std::vector<std::size_t>{});
  EXPECT_EQ(candidates_of(pairs, two, {Value::date(19727), Value::null()}), std::vector<std::size_t>{});
}

// Whatever kinds meet, every build row whose keys equal the probe's is a
// candidate: random one- and two-column keys over integers, reals, texts
// (dates, times, intervals, numbers, words in two cases), dates, times,
// timestamps, intervals and NULLs, under BINARY and NOCASE.
TEST(JoinKeyIndex, CandidatesHoldEveryMatch) {
  std::mt19937_64 rng(roz::test::storage_seed("JoinKeyIndex.CandidatesHoldEveryMatch"));
  auto value = [&]() {
    switch (rng() % 9) {
      case 0: return Value::null();
      case 1: return Value::integer(rng() % 2 ? static_cast<std::int64_t>(rng() % 3) : 19727 + static_cast<std::int64_t>(rng() % 2));
      case 2: return Value::real(rng() % 2 ? 1.0 : 19728.0);
      case 3: {
        static const char* kTexts[] = {"2024-01-05", "2024-01-06 00:00:00", "10:00:00", "1 day", "30 days",
                                       "19728",      "1",                   "x",        "A",     "a"};
        return Value::text(kTexts[rng() % 10]);
      }
      case 4: return Value::date(19727 + static_cast<std::int32_t>(rng() % 2));
      case 5: return Value::time(10 * kDay / 24);
      case 6: return Value::timestamp(19727 * kDay + static_cast<std::int64_t>(rng() % 2) * kDay);
      case 7: return Value::interval(0, rng() % 2 ? 1 : 30, 0);
      default: return Value::interval(1, 0, 0);
    }
  };
  for (int round = 0; round < roz::test::rounds(300); ++round) {
    const std::size_t width = 1 + rng() % 2;
    JoinKeySpec keys;
    for (std::size_t k = 0; k < width; ++k) {
      keys.columns.push_back({k, k, true});
      keys.collations.push_back(rng() % 3 == 0 ? 1 : 0);
    }
    // Mostly one kind per column, so that both cross-kind tiers are reached.
    const bool one_kind = rng() % 2 == 0;
    std::vector<Row> build;
    const std::size_t rows = rng() % 12;
    for (std::size_t r = 0; r < rows; ++r) {
      Row row;
      for (std::size_t k = 0; k < width; ++k) row.push_back(one_kind && r > 0 && rng() % 4 != 0 ? build[0][k] : value());
      build.push_back(std::move(row));
    }
    auto index = JoinKeyIndex::build(build, keys, nullptr);
    ASSERT_TRUE(index);
    for (int p = 0; p < 6; ++p) {
      Row probe;
      for (std::size_t k = 0; k < width; ++k) probe.push_back(value());
      std::vector<std::size_t> scratch;
      auto got = index->candidates(probe, build, keys, scratch, nullptr);
      ASSERT_TRUE(got);
      const std::vector<std::size_t> offered(got->begin(), got->end());
      EXPECT_TRUE(std::is_sorted(offered.begin(), offered.end()));
      for (std::size_t r = 0; r < build.size(); ++r) {
        auto equal = keys_equal(probe, build[r], keys);
        if (!equal || !*equal) continue;
        EXPECT_TRUE(std::find(offered.begin(), offered.end(), r) != offered.end())
            << "round " << round << ": probe " << render({probe}) << "missed build row " << render({build[r]});
      }
    }
  }
}

}  // namespace
}  // namespace roz::sql
