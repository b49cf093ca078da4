// Test helpers for SQL values: exact identity, a printable form for failure
// messages, spaced hex literals, and a generator of random values of each
// kind drawn from small pools, so that equal values and shared prefixes turn
// up often.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sql/types/value.h"
#include "support/hex.h"

namespace roz::test {

// from_hex that ignores spaces: hex("04 81 01").
inline std::vector<std::uint8_t> hex(std::string_view spaced) {
  std::string digits;
  for (char c : spaced) {
    if (c != ' ') digits.push_back(c);
  }
  return from_hex(digits);
}

// Same kind and same payload; reals by bits, except that all NaNs are one.
inline bool identical(const sql::Value& a, const sql::Value& b) {
  using sql::ValueKind;
  if (a.kind() != b.kind()) return false;
  if (a.kind() == ValueKind::Real) {
    const double x = a.as_real();
    const double y = b.as_real();
    return (std::isnan(x) && std::isnan(y)) || std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
  }
  if (a.kind() == ValueKind::Array) {
    auto x = a.as_array();
    auto y = b.as_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!identical(x[i], y[i])) return false;
    }
    return true;
  }
  return a.eq(b);
}

inline std::string describe(const sql::Value& v) {
  using sql::ValueKind;
  std::string out(sql::value_kind_name(v.kind()));
  switch (v.kind()) {
    case ValueKind::Null: return out;
    case ValueKind::Integer: return out + "(" + std::to_string(v.as_integer()) + ")";
    case ValueKind::Real: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "(%.17g 0x%016llx)", v.as_real(),
                    static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v.as_real())));
      return out + buf;
    }
    case ValueKind::Boolean: return out + (v.as_boolean() ? "(true)" : "(false)");
    case ValueKind::Time: return out + "(" + std::to_string(v.as_time()) + ")";
    case ValueKind::Date: return out + "(" + std::to_string(v.as_date()) + ")";
    case ValueKind::Timestamp: return out + "(" + std::to_string(v.as_timestamp()) + ")";
    case ValueKind::Interval: {
      auto iv = v.as_interval();
      return out + "(" + std::to_string(iv.months) + ", " + std::to_string(iv.days) + ", " +
             std::to_string(iv.micros) + ")";
    }
    case ValueKind::Array: {
      out += "[";
      for (const auto& e : v.as_array()) out += describe(e) + ",";
      return out + "]";
    }
    case ValueKind::Vector: {
      out += "[";
      for (float f : v.as_vector()) out += std::to_string(std::bit_cast<std::uint32_t>(f)) + ",";
      return out + "]";
    }
    default: return out + "(" + to_hex(v.as_bytes()) + ")";
  }
}

// The seed of a randomized test: ROZ_TEST_SEED when set, else fresh;
// printed so that a failure can be replayed.
inline std::uint64_t test_seed(const char* test_name) {
  std::uint64_t seed = std::random_device{}() | (static_cast<std::uint64_t>(std::random_device{}()) << 32);
  if (const char* s = std::getenv("ROZ_TEST_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::printf("%s: seed %llu (set ROZ_TEST_SEED to replay)\n", test_name, static_cast<unsigned long long>(seed));
  return seed;
}

class RandomValues {
 public:
  explicit RandomValues(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::int64_t integer() {
    static constexpr std::int64_t kSpecial[] = {0, 1, -1, 255, -255, 256, -256, 65535, -65536,
                                                std::numeric_limits<std::int64_t>::min(),
                                                std::numeric_limits<std::int64_t>::max(),
                                                std::numeric_limits<std::int64_t>::min() + 1};
    if (below(3) == 0) return kSpecial[below(std::size(kSpecial))];
    // A random width, so every marker byte occurs.
    const int bits = static_cast<int>(below(64)) + 1;
    std::uint64_t raw = rng_() >> (64 - bits);
    return below(2) == 0 ? static_cast<std::int64_t>(raw) : -static_cast<std::int64_t>(raw >> 1);
  }

  double real() {
    static const double kSpecial[] = {0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 1e300, -1e300,
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(),
                                      std::numeric_limits<double>::quiet_NaN(),
                                      -std::numeric_limits<double>::quiet_NaN(),
                                      std::numeric_limits<double>::denorm_min(),
                                      -std::numeric_limits<double>::denorm_min()};
    if (below(3) == 0) return kSpecial[below(std::size(kSpecial))];
    return std::bit_cast<double>(rng_());  // NaN payloads included
  }

  std::string text() {
    static constexpr std::string_view kPieces[] = {std::string_view("\0", 1), "a", "b", "z", "\xc3\xa9", " ", "A"};
    std::string out;
    const std::size_t n = below(7);
    for (std::size_t i = 0; i < n; ++i) out += kPieces[below(std::size(kPieces))];
    return out;
  }

  std::vector<std::uint8_t> bytes() {
    static constexpr std::uint8_t kBytes[] = {0x00, 0x01, 0x7F, 0xFF, 0x00, 0x42};
    std::vector<std::uint8_t> out(below(7));
    for (auto& b : out) b = kBytes[below(std::size(kBytes))];
    if (below(20) == 0) out.resize(30 + below(10), 0x42);  // past the inline limit
    return out;
  }

  sql::Interval interval() {
    static constexpr std::int32_t k32[] = {0, 1, -1, 30, std::numeric_limits<std::int32_t>::min(),
                                           std::numeric_limits<std::int32_t>::max()};
    auto field32 = [&] {
      return below(2) == 0 ? k32[below(std::size(k32))] : static_cast<std::int32_t>(rng_());
    };
    const std::int64_t micros = below(2) == 0 ? integer() : static_cast<std::int64_t>(below(3)) - 1;
    return {field32(), field32(), micros};
  }

  std::vector<float> floats() {
    static const float kFloats[] = {0.0f, -0.0f, 1.0f, std::numeric_limits<float>::quiet_NaN(), 0.5f};
    std::vector<float> out(below(4));
    for (auto& f : out) f = kFloats[below(std::size(kFloats))];
    return out;
  }

  // A value of the given kind; arrays hold elements of one kind (integers
  // or texts, with NULLs mixed in) or nested integer arrays.
  sql::Value of(sql::ValueKind kind) {
    using sql::Value;
    using sql::ValueKind;
    switch (kind) {
      case ValueKind::Null: return Value();
      case ValueKind::Integer: return Value::integer(integer());
      case ValueKind::Real: return Value::real(real());
      case ValueKind::Text: return Value::text(text());
      case ValueKind::Blob: return Value::blob(bytes());
      case ValueKind::Boolean: return Value::boolean(below(2) == 1);
      case ValueKind::Time: return Value::time(below(2) == 0 ? integer() : static_cast<std::int64_t>(below(5)));
      case ValueKind::Date: return Value::date(static_cast<std::int32_t>(integer()));
      case ValueKind::Timestamp: return Value::timestamp(integer());
      case ValueKind::Interval: return Value::interval(interval());
      case ValueKind::Json: return Value::json(text());
      case ValueKind::Jsonb: return Value::jsonb(bytes());
      case ValueKind::TsVector: return Value::tsvector(bytes());
      case ValueKind::TsQuery: return Value::tsquery(bytes());
      case ValueKind::Array: {
        const std::size_t shape = below(3);
        std::vector<Value> elements(below(4));
        for (auto& e : elements) {
          if (below(5) == 0) continue;  // NULL element
          if (shape == 0) e = Value::integer(static_cast<std::int64_t>(below(4)) - 1);
          if (shape == 1) e = Value::text(text());
          if (shape == 2) e = Value::array(std::vector<Value>{Value::integer(static_cast<std::int64_t>(below(3)))});
        }
        return Value::array(std::move(elements));
      }
      case ValueKind::Vector: return Value::vector(floats());
    }
    return Value();
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace roz::test
