#include "sql/encoding/key_encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "sql/types/ordering.h"
#include "support/sql_values.h"

namespace roz::sql {
namespace {

using test::hex;
using test::to_hex;

std::vector<std::uint8_t> key_of(const Value& v) {
  std::vector<std::uint8_t> out;
  encode_key_value(v, out);
  return out;
}

std::strong_ordering compare_keys(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.size() <=> b.size();
}

// Key order is the structural order for arrays only where corresponding
// elements share a kind (or one of them is NULL, which sorts first both ways).
bool same_shape(const Value& a, const Value& b) {
  if (a.is_null() || b.is_null()) return true;
  if (a.kind() != b.kind()) return false;
  if (a.kind() != ValueKind::Array) return true;
  auto x = a.as_array();
  auto y = b.as_array();
  for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
    if (!same_shape(x[i], y[i])) return false;
  }
  return true;
}

Value real_bits(std::uint64_t bits) { return Value::real(std::bit_cast<double>(bits)); }

TEST(KeyEncoding, ByteVectors) {
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const double inf = std::numeric_limits<double>::infinity();
  const float one = 1.0f;
  struct Case {
    const char* what;
    Value value;
    const char* key;
  };
  const Case cases[] = {
      {"NULL", Value(), "00"},
      {"true", Value::boolean(true), "03 01"},
      {"false", Value::boolean(false), "03 00"},
      {"0", Value::integer(0), "04 80"},
      {"1", Value::integer(1), "04 81 01"},
      {"255", Value::integer(255), "04 81 FF"},
      {"256", Value::integer(256), "04 82 01 00"},
      {"-1", Value::integer(-1), "04 7F FE"},
      {"-255", Value::integer(-255), "04 7F 00"},
      {"-256", Value::integer(-256), "04 7E FE FF"},
      {"int64 min", Value::integer(min), "04 78 7F FF FF FF FF FF FF FF"},
      {"int64 max", Value::integer(max), "04 88 7F FF FF FF FF FF FF FF"},
      {"0.5", Value::real(0.5), "05 BF E0 00 00 00 00 00 00"},
      {"+0.0", Value::real(0.0), "05 80 00 00 00 00 00 00 00"},
      {"-0.0 as +0.0", Value::real(-0.0), "05 80 00 00 00 00 00 00 00"},
      {"-1.0", Value::real(-1.0), "05 40 0F FF FF FF FF FF FF"},
      {"+infinity", Value::real(inf), "05 FF F0 00 00 00 00 00 00"},
      {"-infinity", Value::real(-inf), "05 00 0F FF FF FF FF FF FF"},
      {"NaN", Value::real(std::numeric_limits<double>::quiet_NaN()), "05 FF F8 00 00 00 00 00 00"},
      {"NaN with payload", real_bits(0x7FF0000000000001ULL), "05 FF F8 00 00 00 00 00 00"},
      {"negative NaN", real_bits(0xFFF8000000000000ULL), "05 FF F8 00 00 00 00 00 00"},
      {"time 0", Value::time(0), "06 80"},
      {"date 1970-01-01", Value::date(0), "07 80"},
      {"date 1969-12-31", Value::date(-1), "07 7F FE"},
      {"date -infinity", Value::date(kDateNegativeInfinity), "07 7C 7F FF FF FF"},
      {"timestamp 256", Value::timestamp(256), "08 82 01 00"},
      {"interval zero", Value::interval(0, 0, 0), "09 80 00 00 00 80 00 00 00 80 00 00 00 00 00 00 00"},
      {"interval -1 month", Value::interval(-1, 2, -3), "09 7F FF FF FF 80 00 00 02 7F FF FF FF FF FF FF FD"},
      {"text a", Value::text("a"), "02 61 00"},
      {"text a NUL", Value::text(std::string_view("a\0", 2)), "02 61 00 FF 00"},
      {"empty text", Value::text(""), "02 00"},
      {"blob 00 00", Value::blob(std::vector<std::uint8_t>{0, 0}), "01 00 FF 00 FF 00"},
      {"json", Value::json("{}"), "0A 7B 7D 00"},
      {"jsonb", Value::jsonb(std::vector<std::uint8_t>{0x10}), "0B 10 00"},
      {"tsvector", Value::tsvector({}), "0C 00"},
      {"tsquery", Value::tsquery(std::vector<std::uint8_t>{0}), "0D 00 FF 00"},
      {"array {1, NULL}", Value::array(std::vector<Value>{Value::integer(1), Value()}), "0E 04 81 01 00 FF 00"},
      {"empty array", Value::array(std::vector<Value>{}), "0E 00"},
      {"nested {{NULL}}", Value::array(std::vector<Value>{Value::array(std::vector<Value>{Value()})}),
       "0E 0E 00 FF FF 00 FF 00"},
      {"vector [1.0]", Value::vector(std::span(&one, 1)), "0F 01 00 FF 00 FF 00 FF 80 3F 00"},
      {"empty vector", Value::vector({}), "0F 00 FF 00 FF 00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_hex(key_of(c.value)), to_hex(hex(c.key))) << c.what;
  }
}

TEST(KeyEncoding, NormalizedKeys) {
  auto normalized = [](const Value& v, Collation rule) {
    std::vector<std::uint8_t> out;
    encode_key_value_normalized(v, static_cast<std::uint8_t>(rule), out);
    return to_hex(out);
  };
  EXPECT_EQ(normalized(Value::text("ABC"), Collation::NoCase), to_hex(hex("02 61 62 63 00")));
  EXPECT_EQ(normalized(Value::text("abc"), Collation::NoCase), to_hex(hex("02 61 62 63 00")));
  EXPECT_EQ(normalized(Value::text("x  "), Collation::Rtrim), normalized(Value::text("x"), Collation::Rtrim));
  EXPECT_EQ(normalized(Value::text("X"), Collation::Binary), to_hex(hex("02 58 00")));
  EXPECT_EQ(normalized(Value::interval(1, 0, 0), Collation::IntervalLength),
            normalized(Value::interval(0, 30, 0), Collation::IntervalLength));
  EXPECT_NE(normalized(Value::interval(1, 0, 0), Collation::NoCase),
            normalized(Value::interval(0, 30, 0), Collation::NoCase));
  EXPECT_EQ(normalized(Value::integer(5), Collation::NoCase), to_hex(hex("04 81 05")));
}

TEST(KeyEncoding, Decoding) {
  struct Case {
    const char* key;
    Value value;
    std::size_t used;
  };
  const Case cases[] = {
      {"04 80", Value::integer(0), 2},
      {"04 81 05", Value::integer(5), 3},
      {"04 7F FE", Value::integer(-1), 3},
      {"04 78 7F FF FF FF FF FF FF FF", Value::integer(std::numeric_limits<std::int64_t>::min()), 10},
      {"04 82 00 05", Value::integer(5), 4},  // wider than needed
      {"02 61 00 FF 62 00", Value::text(std::string_view("a\0b", 3)), 6},
      {"02 61 00 02 62 00", Value::text("a"), 3},  // the next column is left alone
      {"0E 00 FF 00", Value::array(std::vector<Value>{Value()}), 4},
      {"0E 00", Value::array(std::vector<Value>{}), 2},
      {"03 07", Value::boolean(true), 2},
      {"07 88 7F FF FF FF FF FF FF FF", Value::date(kDatePositiveInfinity), 10},  // saturated
      {"07 78 7F FF FF FF FF FF FF FF", Value::date(kDateNegativeInfinity), 10},
      {"05 7F FF FF FF FF FF FF FF", Value::real(-0.0), 9},  // old bits of -0.0 still read back
      {"0B 00 FF 01 00", Value::jsonb(std::vector<std::uint8_t>{0, 1}), 5},
  };
  for (const Case& c : cases) {
    auto d = decode_key_value(hex(c.key));
    ASSERT_TRUE(d.has_value()) << c.key << ": " << d.error().message();
    EXPECT_TRUE(test::identical(d->value, c.value)) << c.key << " gave " << test::describe(d->value);
    EXPECT_EQ(d->used, c.used) << c.key;
  }
}

TEST(KeyEncoding, DecodingErrors) {
  struct Case {
    const char* key;
    const char* message;
  };
  const Case cases[] = {
      {"", "empty key data"},
      {"03", "truncated boolean"},
      {"05 80 00", "truncated real"},
      {"09 80 00 00 00 80 00 00 00 80 00 00 00 00 00 00", "truncated interval"},
      {"0F 01 00 FF 00 FF 00", "truncated vector key"},
      {"0F 01 00", "truncated vector key"},
      {"02 FF 00", "invalid UTF-8 in key"},
      {"02 C0 80 00", "invalid UTF-8 in key"},
      {"0A ED A0 80 00", "invalid UTF-8 in JSON key"},
      {"02 61 62", "unterminated null-escaped string"},
      {"01 00 FF", "unterminated null-escaped string"},
      {"04", "truncated integer"},
      {"04 77", "invalid integer width"},
      {"04 89 00", "invalid integer width"},
      {"04 82 01", "truncated positive integer"},
      {"06 7E FE", "truncated negative integer"},
      {"04 88 80 00 00 00 00 00 00 00", "positive integer out of range"},
      {"04 78 7F FF FF FF FF FF FF FE", "negative integer out of range"},
      {"0E 04 00 00", "truncated integer"},  // an element's error ends the array
      {"10", "unknown key tag: 0x10"},
      {"AB", "unknown key tag: 0xab"},
  };
  for (const Case& c : cases) {
    auto d = decode_key_value(hex(c.key));
    ASSERT_FALSE(d.has_value()) << c.key;
    EXPECT_EQ(d.error().message(), std::string("invalid value: ") + c.message) << c.key;
  }
  auto two = decode_key_values(hex("04 81 01 02 61"), 2);
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message(), "invalid value: unterminated null-escaped string");
}

TEST(KeyEncoding, EscapedBytesAndIntegerBodies) {
  auto e = decode_escaped_bytes(hex("00 FF 61 00 FF 00 62"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(to_hex(e->value), "006100");
  EXPECT_EQ(e->used, 6u);
  auto n = decode_key_integer(hex("7E FE FF 99"));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->value, -256);
  EXPECT_EQ(n->used, 3u);
  auto values = decode_key_values(hex("04 81 01 00 02 61 00 99"), 3);
  ASSERT_TRUE(values.has_value());
  ASSERT_EQ(values->size(), 3u);
  EXPECT_EQ((*values)[2].as_text(), "a");
}

// For random values of one kind, the byte order of the keys is the
// structural order (the reals' rule included), a key decodes to its value,
// and concatenated keys of two columns compare column by column.
TEST(KeyEncoding, OrderAndRoundTripProperty) {
  const std::uint64_t seed = test::test_seed("KeyEncoding.OrderAndRoundTripProperty");
  SCOPED_TRACE("seed " + std::to_string(seed));
  test::RandomValues random(seed);
  constexpr int kValues = 1500;
  constexpr int kPartners = 8;
  for (std::size_t k = 0; k < kValueKindCount; ++k) {
    const auto kind = static_cast<ValueKind>(k);
    std::vector<Value> values;
    std::vector<std::vector<std::uint8_t>> keys;
    for (int i = 0; i < kValues; ++i) {
      values.push_back(random.of(kind));
      keys.push_back(key_of(values.back()));
      auto d = decode_key_value(keys.back());
      ASSERT_TRUE(d.has_value()) << test::describe(values.back()) << ": " << d.error().message();
      EXPECT_EQ(d->used, keys.back().size());
      const Value& v = values.back();
      const bool canonical_zero = v.kind() == ValueKind::Real && v.as_real() == 0.0;
      if (canonical_zero) {
        EXPECT_TRUE(test::identical(d->value, Value::real(0.0)));
      } else {
        ASSERT_TRUE(test::identical(d->value, v)) << test::describe(v) << " came back " << test::describe(d->value);
      }
    }
    for (int i = 0; i < kValues; ++i) {
      for (int p = 0; p < kPartners; ++p) {
        const std::size_t j = random.below(kValues);
        const Value& a = values[i];
        const Value& b = values[j];
        const auto by_key = compare_keys(keys[i], keys[j]);
        if (kind == ValueKind::Vector) {
          // An identity encoding only.
          ASSERT_EQ(by_key == 0, a.eq(b)) << test::describe(a) << " vs " << test::describe(b);
          continue;
        }
        if (!same_shape(a, b)) continue;
        ASSERT_EQ(by_key, compare_values(a, b)) << test::describe(a) << " vs " << test::describe(b);
        // Two columns: (a, b) against (b, a).
        std::vector<std::uint8_t> ab = keys[i];
        ab.insert(ab.end(), keys[j].begin(), keys[j].end());
        std::vector<std::uint8_t> ba = keys[j];
        ba.insert(ba.end(), keys[i].begin(), keys[i].end());
        const Value ra[] = {a, b};
        const Value rb[] = {b, a};
        ASSERT_EQ(compare_keys(ab, ba), compare_value_slices(ra, rb))
            << test::describe(a) << " vs " << test::describe(b);
      }
    }
  }
}

TEST(KeyEncoding, KindsOrderByTag) {
  // Every integer key sorts before every real key, whatever the values.
  const auto less = std::strong_ordering::less;
  EXPECT_EQ(compare_keys(key_of(Value::integer(1)), key_of(Value::real(0.5))), less);
  EXPECT_EQ(compare_keys(key_of(Value::integer(std::numeric_limits<std::int64_t>::max())),
                         key_of(Value::real(-std::numeric_limits<double>::infinity()))),
            less);
  EXPECT_EQ(compare_keys(key_of(Value::blob({})), key_of(Value::text(""))), less);
  EXPECT_EQ(compare_keys(key_of(Value()), key_of(Value::blob({}))), less);
}

}  // namespace
}  // namespace roz::sql
