#include "sql/encoding/column_access.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sql/encoding/key_encoding.h"
#include "sql/encoding/value_tags.h"
#include "support/seed.h"

namespace roz::sql {
namespace {

// An integer key value at width `width` (at least its least width, at most
// 8): the leading bytes a wider form carries are zero for a positive value
// and 0xFF for a negative one.
std::vector<std::uint8_t> integer_at_width(std::int64_t value, std::size_t width) {
  const bool negative = value < 0;
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::vector<std::uint8_t> out{kTagInteger,
                                static_cast<std::uint8_t>(negative ? 0x80 - width : 0x80 + width)};
  for (std::size_t i = 0; i < width; ++i) {
    const auto b = static_cast<std::uint8_t>(width - 1 - i < 8 ? magnitude >> (8 * (width - 1 - i)) : 0);
    out.push_back(negative ? static_cast<std::uint8_t>(~b) : b);
  }
  return out;
}

std::int64_t random_integer(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0: return static_cast<std::int64_t>(rng() % 600) - 300;
    case 1: return static_cast<std::int64_t>(rng());
    case 2: return std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(rng() % 3);
    default: return std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(rng() % 3);
  }
}

// One key value: an integer at its own width or wider, a text, NULL or a
// real; now and then a damaged one (cut short or of an unknown width).
std::vector<std::uint8_t> random_part(std::mt19937_64& rng) {
  std::vector<std::uint8_t> out;
  switch (rng() % 8) {
    case 0: encode_key_value(Value::text("k" + std::to_string(rng() % 1000)), out); return out;
    case 1: encode_key_value(Value::null(), out); return out;
    case 2: encode_key_value(Value::real(static_cast<double>(rng() % 1000) / 8), out); return out;
    case 3: return {kTagInteger, static_cast<std::uint8_t>(rng() % 2 == 0 ? 0x89 : 0x77)};
    default: break;
  }
  const std::int64_t value = random_integer(rng);
  encode_key_value(Value::integer(value), out);
  const std::size_t least = out.size() - 2;
  if (rng() % 3 == 0 && least < 8) return integer_at_width(value, least + 1 + rng() % (8 - least));
  return out;
}

// What the entry's primary key is by the values' own decoding: every value
// decoded and the primary key's encoded again.
std::expected<std::vector<std::uint8_t>, std::string> reference(std::span<const std::uint8_t> key,
                                                                 std::size_t index_columns, std::size_t pk_columns) {
  std::vector<std::uint8_t> out;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < index_columns + pk_columns; ++i) {
    auto decoded = decode_key_value(key.subspan(std::min(offset, key.size())));
    if (!decoded) return std::unexpected(decoded.error().message());
    offset += decoded->used;
    if (i >= index_columns) encode_key_value(decoded->value, out);
  }
  return out;
}

// Entries of one or two index values and one or two primary-key values,
// integers stored at their least width or wider among texts, NULLs, reals
// and damaged values, some cut short: the primary key, or the error, is the
// one the values' own decoding and encoding give.
TEST(PrimaryKeyFromIndexEntry, AgreesWithDecodingEveryValue) {
  const std::uint64_t seed = roz::test::storage_seed("PrimaryKeyFromIndexEntry.AgreesWithDecodingEveryValue");
  std::mt19937_64 rng(seed);
  int copied = 0;
  int widened = 0;
  for (int round = 0; round < 20000; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    const std::size_t index_columns = 1 + rng() % 2;
    const std::size_t pk_columns = 1 + rng() % 2;
    std::vector<std::uint8_t> key;
    for (std::size_t i = 0; i < index_columns + pk_columns; ++i) {
      const auto part = random_part(rng);
      widened += i >= index_columns && part.size() > 3 && part[0] == kTagInteger &&
                 (part[2] == 0 || part[2] == 0xFF);
      key.insert(key.end(), part.begin(), part.end());
    }
    if (rng() % 10 == 0) key.resize(rng() % (key.size() + 1));
    const auto want = reference(key, index_columns, pk_columns);
    std::vector<std::uint8_t> got = {0xAB};
    const auto written = primary_key_from_index_entry_into(key, {}, false, index_columns, pk_columns, got);
    if (!want) {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().message(), want.error());
      continue;
    }
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(got, *want);
    ++copied;
  }
  EXPECT_GT(copied, 5000);
  EXPECT_GT(widened, 500);
}

}  // namespace
}  // namespace roz::sql
