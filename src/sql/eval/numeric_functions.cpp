#include "sql/eval/numeric_functions.h"

#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>

#include "platform/bytes.h"
#include "sql/types/argument_count.h"
#include "sql/datetime/datetime_context.h"

namespace roz::sql {

namespace {

using Result = std::expected<Value, SqlError>;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// The largest binary64 value below 0.5.
constexpr double kJustBelowHalf = 0.49999999999999994;

SqlError not_numeric(const Value& v) { return SqlError::type_mismatch("numeric", v.data_type().to_string()); }

std::int64_t saturate_to_integer(double x) {
  if (std::isnan(x)) return 0;
  if (x > 9.223372036854775e18) return kMax;
  if (x < -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(x);
}

// 10^d in binary64, by square-and-multiply over |d|, inverted for d < 0;
// d is first cut to its low 32 bits.
double power_of_ten(std::int64_t digits) {
  const auto d = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(digits)));
  std::uint64_t e = d < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(d)) : static_cast<std::uint64_t>(d);
  double base = 10.0;
  double result = 1.0;
  while (e != 0) {
    if ((e & 1) != 0) result *= base;
    base *= base;
    e >>= 1;
  }
  return d < 0 ? 1.0 / result : result;
}

double rounded(double x, double scale) {
  const double y = x * scale;
  const double shifted = std::signbit(y) ? y - kJustBelowHalf : y + kJustBelowHalf;
  return std::trunc(shifted) / scale;
}

std::uint64_t rotl(std::uint64_t x, int b) { return std::rotl(x, b); }

std::uint64_t thread_identity() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

}  // namespace

double round_real(double x, std::int64_t digits) { return rounded(x, power_of_ten(digits)); }

std::uint64_t splitmix64_next(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::int64_t signed_random(std::uint64_t bits) {
  const auto v = static_cast<std::int64_t>(bits);
  return v == kMin ? kMax : v;
}

std::uint64_t siphash13_zero_key(std::span<const std::uint8_t> bytes) {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = platform::load_le<std::uint64_t>(bytes, i);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56;
  for (std::size_t i = whole; i < bytes.size(); ++i) last |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i - whole));
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xFF;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::int64_t next_random() {
  thread_local bool seeded = false;
  thread_local std::uint64_t state = 0;
  if (!seeded) {
    std::array<std::uint8_t, 16> seed{};
    platform::store_le<std::uint64_t>(seed, 0, static_cast<std::uint64_t>(system_clock_micros()));
    platform::store_le<std::uint64_t>(seed, 8, thread_identity());
    state = siphash13_zero_key(seed);
    seeded = true;
  }
  return signed_random(splitmix64_next(state));
}

Result fn_abs(const FunctionCall& call, std::span<const Value> args) {
  if (auto ok = check_arg_count(call.name, args.size(), 1); !ok) return std::unexpected(std::move(ok.error()));
  const Value& v = args[0];
  switch (v.kind()) {
    case ValueKind::Null: return Value::null();
    case ValueKind::Integer:
      if (v.as_integer() == kMin) return std::unexpected(SqlError::integer_overflow());
      return Value::integer(v.as_integer() < 0 ? -v.as_integer() : v.as_integer());
    case ValueKind::Real: return Value::real(std::fabs(v.as_real()));
    default: return std::unexpected(not_numeric(v));
  }
}

Result fn_ceil_floor(const FunctionCall& call, std::span<const Value> args) {
  if (auto ok = check_arg_count(call.name, args.size(), 1); !ok) return std::unexpected(std::move(ok.error()));
  const Value& v = args[0];
  switch (v.kind()) {
    case ValueKind::Null: return Value::null();
    case ValueKind::Integer: return v;
    case ValueKind::Real: {
      const double r = call.name == "FLOOR" ? std::floor(v.as_real()) : std::ceil(v.as_real());
      return Value::integer(saturate_to_integer(r));
    }
    default: return std::unexpected(not_numeric(v));
  }
}

Result fn_round(const FunctionCall&, std::span<const Value> args) {
  if (args.empty() || args.size() > 2) return std::unexpected(SqlError::invalid_value("ROUND requires 1 or 2 arguments"));
  double x = 0.0;
  switch (args[0].kind()) {
    case ValueKind::Null: return Value::null();
    case ValueKind::Real: x = args[0].as_real(); break;
    case ValueKind::Integer: x = static_cast<double>(args[0].as_integer()); break;
    default: return std::unexpected(not_numeric(args[0]));
  }
  double scale = 1.0;
  if (args.size() == 2) {
    const Value& d = args[1];
    if (d.is_null()) return Value::null();
    if (d.kind() != ValueKind::Integer) return std::unexpected(SqlError::type_mismatch("INTEGER", d.data_type().to_string()));
    scale = power_of_ten(d.as_integer());
  }
  return Value::real(rounded(x, scale));
}

Result fn_sign(const FunctionCall& call, std::span<const Value> args) {
  if (auto ok = check_arg_count(call.name, args.size(), 1); !ok) return std::unexpected(std::move(ok.error()));
  const Value& v = args[0];
  switch (v.kind()) {
    case ValueKind::Null: return Value::null();
    case ValueKind::Integer: return Value::integer(v.as_integer() > 0 ? 1 : v.as_integer() < 0 ? -1 : 0);
    case ValueKind::Real: return Value::integer(v.as_real() > 0.0 ? 1 : v.as_real() < 0.0 ? -1 : 0);
    default: return std::unexpected(not_numeric(v));
  }
}

Result fn_sqrt(const FunctionCall& call, std::span<const Value> args) {
  if (auto ok = check_arg_count(call.name, args.size(), 1); !ok) return std::unexpected(std::move(ok.error()));
  const Value& v = args[0];
  switch (v.kind()) {
    case ValueKind::Null: return Value::null();
    case ValueKind::Integer:
      if (v.as_integer() < 0) return Value::null();
      return Value::real(std::sqrt(static_cast<double>(v.as_integer())));
    case ValueKind::Real:
      if (v.as_real() < 0.0) return Value::null();
      return Value::real(std::sqrt(v.as_real()));
    default: return std::unexpected(not_numeric(v));
  }
}

Result fn_random(const FunctionCall& call, std::span<const Value> args) {
  if (auto ok = check_arg_count(call.name, args.size(), 0); !ok) return std::unexpected(std::move(ok.error()));
  return Value::integer(next_random());
}

}  // namespace roz::sql
