#include "sql/executor/scan/aggregate_accumulator.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sql/encoding/column_access.h"
#include "sql/encoding/key_encoding.h"
#include "sql/encoding/row_format.h"
#include "sql/executor/executor_fixture.h"
#include "support/seed.h"

namespace roz::sql {
namespace {

using testing::show;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// One argument: an owned value, or (`stored`) the same value read from the
// bytes of a stored row.
struct Input {
  Value value;
  bool stored = false;
};

std::string finished(AggregateKind kind, Collation collation, const std::vector<Input>& inputs) {
  AggregateAccumulator a(kind, collation);
  for (const Input& in : inputs) {
    std::expected<void, SqlError> ok;
    if (in.stored) {
      std::vector<std::uint8_t> row;
      const Value values[] = {in.value};
      EXPECT_TRUE(encode_row(values, row).has_value());
      const AggregateInputs stored{{{AggregateInput::Kind::StoredColumn, 0}}, {std::nullopt}, 1};
      ok = accumulate_entry(stored, {}, row, std::span<AggregateAccumulator>(&a, 1));
    } else {
      ok = a.update_value(in.value);
    }
    if (!ok) return "ERROR " + ok.error().message();
  }
  auto value = a.finish();
  if (!value) return "ERROR " + value.error().message();
  return show(*value);
}

TEST(AggregateAccumulator, Rules) {
  using K = AggregateKind;
  const Value one = Value::integer(1);
  const Value day = Value::interval(0, 1, 0);
  struct Case {
    const char* name;
    AggregateKind kind;
    std::vector<Input> inputs;
    std::string expected;
    Collation collation = Collation::Binary;
  };
  const Case cases[] = {
      {"nothing: COUNT", K::Count, {}, "0"},
      {"only NULLs: COUNT(*) counts them", K::CountStar, {{Value()}, {Value(), true}}, "2"},
      {"only NULLs: SUM", K::Sum, {{Value()}}, "NULL"},
      {"nothing: AVG", K::Avg, {}, "NULL"},
      {"only NULLs: MAX", K::Max, {{Value()}}, "NULL"},
      {"SUM of integers stays INTEGER", K::Sum, {{one}, {Value::integer(2), true}}, "3"},
      {"SUM of 1 and 2.5", K::Sum, {{one}, {Value::real(2.5), true}}, show(Value::real(3.5))},
      {"SUM leaving the range and coming back", K::Sum,
       {{Value::integer(kMax)}, {Value::integer(kMax), true}, {Value::integer(-kMax)}}, std::to_string(kMax)},
      {"SUM ending outside the range", K::Sum, {{Value::integer(kMax)}, {one, true}}, "ERROR integer overflow"},
      {"AVG of 1 and 2", K::Avg, {{one}, {Value::integer(2), true}}, show(Value::real(1.5))},
      {"SUM of intervals", K::Sum, {{day}, {Value::interval(0, 2, 0), true}}, show(Value::interval(0, 3, 0))},
      {"an INTEGER after an INTERVAL", K::Sum, {{day}, {one}},
       "ERROR type mismatch: expected INTERVAL, got INTEGER"},
      {"a stored INTEGER after an INTERVAL", K::Sum, {{day}, {one, true}},
       "ERROR type mismatch: expected INTERVAL, got INTEGER"},
      {"a stored INTEGER after an INTERVAL: AVG", K::Avg, {{day}, {one, true}},
       "ERROR type mismatch: expected INTERVAL, got INTEGER"},
      {"MIN of stored INTEGERs after a REAL", K::Min, {{Value::real(2.5)}, {Value::integer(3), true}, {one, true}},
       "1"},
      {"COUNT of stored INTEGERs and NULLs", K::Count, {{one, true}, {Value(), true}, {Value::integer(-kMax), true}},
       "2"},
      {"an INTERVAL after a number", K::Avg, {{one, true}, {day}},
       "ERROR type mismatch: expected numeric, got INTERVAL"},
      {"AVG of 1 month and 2 months", K::Avg, {{Value::interval(1, 0, 0)}, {Value::interval(2, 0, 0), true}},
       show(Value::interval(1, 15, 0))},
      {"SUM of a stored TEXT", K::Sum, {{Value::text("7"), true}}, "ERROR type mismatch: expected numeric, got non-numeric"},
      {"SUM of a TEXT default", K::Sum, {{Value::text("7")}}, "ERROR type mismatch: expected numeric, got TEXT"},
      {"AVG of a BOOLEAN default", K::Avg, {{Value::boolean(true)}}, "ERROR type mismatch: expected numeric, got BOOLEAN"},
      {"MIN under NoCase keeps the first of a tie", K::Min,
       {{Value::text("b"), true}, {Value::text("B")}, {Value::text("c"), true}}, "'b'", Collation::NoCase},
      {"MAX compares unlike numbers by value", K::Max, {{Value::real(2.5), true}, {Value::integer(2)}, {Value::integer(3), true}},
       "3"},
  };
  for (const Case& c : cases) EXPECT_EQ(finished(c.kind, c.collation, c.inputs), c.expected) << c.name;
}

// One stored cell in the earlier layout: a u32 length before every payload.
// `width` replaces an INTEGER's length (a damaged cell when it is not 8).
void append_legacy_cell(const Value& v, std::vector<std::uint8_t>& out, std::uint32_t width) {
  std::vector<std::uint8_t> one;
  const Value values[] = {v};
  ASSERT_TRUE(encode_row(values, one).has_value());
  const std::uint8_t tag = one[3];
  std::span<const std::uint8_t> payload = std::span<const std::uint8_t>(one).subspan(4);
  if (!is_fixed_width_tag(tag)) payload = payload.subspan(4);
  if (tag == kTagInteger) payload = payload.first(std::min<std::size_t>(width, 8));
  out.push_back(tag);
  for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(payload.size() >> (8 * b)));
  out.insert(out.end(), payload.begin(), payload.end());
}

std::vector<std::uint8_t> legacy_row(const std::vector<Value>& values, std::mt19937_64& rng) {
  std::vector<std::uint8_t> row(2 + (values.size() + 7) / 8, 0);
  row[0] = static_cast<std::uint8_t>(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i].is_null()) {
      row[2 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    } else {
      append_legacy_cell(values[i], row, rng() % 20 == 0 ? 4 : 8);
    }
  }
  return row;
}

Value random_cell(std::mt19937_64& rng, bool integers_only) {
  const std::uint64_t pick = rng() % 20;
  if (pick < 2) return Value();
  if (integers_only || pick < 14) {
    switch (rng() % 4) {
      case 0: return Value::integer(kMax - static_cast<std::int64_t>(rng() % 3));
      case 1: return Value::integer(-kMax - static_cast<std::int64_t>(rng() % 2));
      default: return Value::integer(static_cast<std::int64_t>(rng() % 200) - 100);
    }
  }
  switch (pick) {
    case 14: return Value::real(static_cast<double>(rng() % 50) / 4);
    case 15: return Value::interval(0, static_cast<std::int32_t>(rng() % 5), 0);
    case 16: return Value::text(std::to_string(rng() % 9));
    case 17: return Value::boolean(rng() % 2 == 0);
    default: return Value::integer(static_cast<std::int64_t>(rng() % 7));
  }
}

std::string outcome(const std::expected<void, SqlError>& folded, std::span<const AggregateAccumulator> states) {
  if (!folded) return "ERROR " + folded.error().message();
  auto values = finish_accumulators(states);
  if (!values) return "ERROR " + values.error().message();
  std::string out;
  for (const Value& v : *values) out += show(v) + " ";
  return out;
}

// A stored row folded from its bytes against each aggregate fed the
// column's decoded cell (its DEFAULT for a row older than the column), row
// by row: states and errors, over compact and earlier-layout rows, NULLs,
// integers near both ends, other kinds in the same column and damaged
// integer cells.
TEST(AggregateAccumulator, FoldedRowsAgreeWithDecodedCells) {
  const std::uint64_t seed = roz::test::storage_seed("AggregateAccumulator.FoldedRowsAgreeWithDecodedCells");
  std::mt19937_64 rng(seed);
  for (int round = 0; round < roz::test::rounds(400); ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    const std::size_t columns = 1 + rng() % 4;
    std::vector<bool> integers_only(columns);
    for (std::size_t c = 0; c < columns; ++c) integers_only[c] = rng() % 2 == 0;
    AggregateInputs inputs;
    inputs.key_columns = 1;
    std::vector<AggregateAccumulator> folded;
    std::vector<AggregateAccumulator> general;
    for (std::size_t k = 1 + rng() % 4; k > 0; --k) {
      const auto kind = static_cast<AggregateKind>(rng() % 6);
      AggregateInput input;
      if (kind != AggregateKind::CountStar) {
        const bool key = rng() % 8 == 0;
        input = {key ? AggregateInput::Kind::KeyPart : AggregateInput::Kind::StoredColumn,
                 key ? 0 : rng() % columns};
      }
      inputs.inputs.push_back(input);
      inputs.defaults.push_back(rng() % 3 == 0 ? std::optional<Value>(random_cell(rng, true)) : std::nullopt);
      folded.emplace_back(kind, Collation::Binary);
      general.emplace_back(kind, Collation::Binary);
    }
    std::expected<void, SqlError> folded_ok;
    std::expected<void, SqlError> general_ok;
    for (int r = 0; r < 40 && folded_ok && general_ok; ++r) {
      // Some rows predate the last columns.
      const std::size_t stored = rng() % 6 == 0 ? rng() % (columns + 1) : columns;
      std::vector<Value> values;
      for (std::size_t c = 0; c < stored; ++c) values.push_back(random_cell(rng, integers_only[c]));
      std::vector<std::uint8_t> row;
      if (rng() % 5 == 0) {
        row = legacy_row(values, rng);
      } else {
        ASSERT_TRUE(encode_row(values, row).has_value());
      }
      std::vector<std::uint8_t> key;
      encode_key_value(Value::integer(r), key);
      folded_ok = accumulate_entry(inputs, key, row, folded);
      for (std::size_t i = 0; i < inputs.inputs.size() && general_ok; ++i) {
        const AggregateInput& input = inputs.inputs[i];
        if (input.kind == AggregateInput::Kind::NoInput) {
          general_ok = general[i].update(StoredColumn{StoredColumn::State::Null, {}});
        } else if (input.kind == AggregateInput::Kind::KeyPart) {
          general_ok = general[i].update_value(Value::integer(r));
        } else if (auto column = decode_column(row, input.index); !column) {
          general_ok = std::unexpected(column.error());
        } else if (column->state == StoredColumn::State::Missing) {
          general_ok = inputs.defaults[i] ? general[i].update_value(*inputs.defaults[i])
                                          : general[i].update(StoredColumn{StoredColumn::State::Null, {}});
        } else {
          general_ok = general[i].update(*column);
        }
      }
      ASSERT_EQ(outcome(folded_ok, folded), outcome(general_ok, general)) << "row " << r;
    }
  }
}

}  // namespace
}  // namespace roz::sql
