// One SQL datum: a literal, a column of a decoded row, a parameter, an
// intermediate result or a member of a hash set.
//
// A `Value` is a 32-byte tagged union whose tag is its `ValueKind`. Scalars
// (integers, reals, booleans, times, dates, timestamps, intervals) sit inside
// the value; so do the bytes of a text, JSON text, blob, JSONB, tsvector or
// tsquery of up to 24 bytes. Longer byte payloads, arrays and vectors live in
// an immutable heap buffer held through an atomic reference count: copying a
// value adds a reference, destroying it drops one, the last reference frees
// the buffer. A payload is never modified after it is built, so copies are
// indistinguishable from deep copies and may be used from any thread.
//
// Payload units: Time is microseconds since midnight (0..86,400,000,000, the
// upper end being 24:00:00); Date is days since 1970-01-01 with the 32-bit
// limits meaning -infinity and infinity; Timestamp is microseconds since
// 1970-01-01 00:00:00 UTC with the 64-bit limits meaning -infinity and
// infinity; an Interval keeps months, days and microseconds apart. Reals keep
// NaN payloads, infinities and -0.0 as given. Text and JSON are UTF-8; the
// constructors do not check that, the decoders of stored bytes do.
//
// The accessors check the kind and stop the process on a mismatch: asking a
// value for a payload of another kind is a programming error.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/types/collation.h"
#include "sql/types/data_type.h"

namespace roz::sql {

class ValueHasher;

struct Interval {
  std::int32_t months = 0;
  std::int32_t days = 0;
  std::int64_t micros = 0;

  friend constexpr bool operator==(const Interval&, const Interval&) = default;
};

inline constexpr std::size_t kInlineValueBytes = 24;
// The dimension field of a vector type (and of a stored vector) is 16 bits.
inline constexpr std::size_t kMaxVectorDimension = 65535;

inline constexpr std::int64_t kMicrosPerSecond = 1'000'000;
inline constexpr std::int64_t kMicrosPerDay = 86'400'000'000;
inline constexpr std::int64_t kMaxTimeMicros = kMicrosPerDay;  // 24:00:00
inline constexpr std::int32_t kDateNegativeInfinity = std::numeric_limits<std::int32_t>::min();
inline constexpr std::int32_t kDatePositiveInfinity = std::numeric_limits<std::int32_t>::max();
inline constexpr std::int64_t kTimestampNegativeInfinity = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kTimestampPositiveInfinity = std::numeric_limits<std::int64_t>::max();

namespace detail {
// Header of a shared heap payload; the payload's bytes (or its `Value` or
// float elements) follow it, 8-byte aligned.
struct SharedPayload {
  std::atomic<std::uint32_t> refs;
  std::uint32_t reserved;
};
static_assert(sizeof(SharedPayload) == 8);
}  // namespace detail

class Value {
 public:
  Value() noexcept : kind_(ValueKind::Null), inline_size_(0) { s_.i64 = 0; }
  Value(const Value& other) noexcept : s_(other.s_), kind_(other.kind_), inline_size_(other.inline_size_) {
    retain();
  }
  Value(Value&& other) noexcept : s_(other.s_), kind_(other.kind_), inline_size_(other.inline_size_) {
    other.kind_ = ValueKind::Null;
    other.inline_size_ = 0;
  }
  Value& operator=(const Value& other) noexcept {
    // Through a temporary: `other` may live inside this value's own array.
    Value copy(other);
    return *this = std::move(copy);
  }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      Value taken(static_cast<Value&&>(other));
      release();
      s_ = taken.s_;
      kind_ = taken.kind_;
      inline_size_ = taken.inline_size_;
      taken.kind_ = ValueKind::Null;
      taken.inline_size_ = 0;
    }
    return *this;
  }
  ~Value() { release(); }

  static Value null() noexcept { return Value(); }
  static Value integer(std::int64_t v) noexcept { return scalar(ValueKind::Integer, v); }
  static Value real(double v) noexcept;
  static Value boolean(bool v) noexcept { return scalar(ValueKind::Boolean, v ? 1 : 0); }
  static Value time(std::int64_t micros) noexcept { return scalar(ValueKind::Time, micros); }
  static Value date(std::int32_t days) noexcept { return scalar(ValueKind::Date, days); }
  static Value timestamp(std::int64_t micros) noexcept { return scalar(ValueKind::Timestamp, micros); }
  static Value interval(Interval v) noexcept;
  static Value interval(std::int32_t months, std::int32_t days, std::int64_t micros) noexcept {
    return interval(Interval{months, days, micros});
  }
  static Value text(std::string_view utf8) { return bytes_of(ValueKind::Text, as_span(utf8)); }
  static Value json(std::string_view utf8) { return bytes_of(ValueKind::Json, as_span(utf8)); }
  static Value blob(std::span<const std::uint8_t> bytes) { return bytes_of(ValueKind::Blob, bytes); }
  static Value jsonb(std::span<const std::uint8_t> bytes) { return bytes_of(ValueKind::Jsonb, bytes); }
  static Value tsvector(std::span<const std::uint8_t> bytes) { return bytes_of(ValueKind::TsVector, bytes); }
  static Value tsquery(std::span<const std::uint8_t> bytes) { return bytes_of(ValueKind::TsQuery, bytes); }
  // Any kind whose payload is bytes: Text, Json, Blob, Jsonb, TsVector, TsQuery.
  static Value bytes_of(ValueKind kind, std::span<const std::uint8_t> bytes);
  static Value array(std::vector<Value> elements);
  static Value array(std::span<const Value> elements);
  static Value vector(std::span<const float> components);

  ValueKind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == ValueKind::Null; }
  // True for Text, Json, Blob, Jsonb, TsVector and TsQuery.
  bool has_byte_payload() const noexcept { return is_byte_kind(kind_); }

  // The kind as a type; a vector's dimension is its component count (a vector
  // longer than the 16-bit field can hold, which no stored row accepts,
  // reports the largest dimension).
  DataType data_type() const noexcept;

  std::int64_t as_integer() const { return checked(ValueKind::Integer).i64; }
  double as_real() const { return checked(ValueKind::Real).f64; }
  bool as_boolean() const { return checked(ValueKind::Boolean).i64 != 0; }
  std::int64_t as_time() const { return checked(ValueKind::Time).i64; }
  std::int32_t as_date() const { return static_cast<std::int32_t>(checked(ValueKind::Date).i64); }
  std::int64_t as_timestamp() const { return checked(ValueKind::Timestamp).i64; }
  Interval as_interval() const {
    const Storage& s = checked(ValueKind::Interval);
    return {s.interval.months, s.interval.days, s.interval.micros};
  }
  // Text and Json.
  std::string_view as_text() const {
    if (kind_ != ValueKind::Text && kind_ != ValueKind::Json) wrong_kind(ValueKind::Text);
    return {reinterpret_cast<const char*>(byte_data()), byte_size()};
  }
  // Every kind with a byte payload (Text and Json included).
  std::span<const std::uint8_t> as_bytes() const {
    if (!is_byte_kind(kind_)) wrong_kind(ValueKind::Blob);
    return {byte_data(), byte_size()};
  }
  std::span<const Value> as_array() const {
    const Storage& s = checked(ValueKind::Array);
    if (s.heap.payload == nullptr) return {};
    return {reinterpret_cast<const Value*>(s.heap.payload + 1), s.heap.size};
  }
  std::span<const float> as_vector() const {
    const Storage& s = checked(ValueKind::Vector);
    if (s.heap.payload == nullptr) return {};
    return {reinterpret_cast<const float*>(s.heap.payload + 1), s.heap.size};
  }

  // The equality of hash sets, DISTINCT, grouping and the = operator: NULL
  // equals NULL; Integer and Real compare as binary64 numbers, with -0.0
  // equal to 0.0 and every NaN equal to every NaN (and to nothing else);
  // byte kinds by kind and bytes; Boolean, Time, Date, Timestamp by value;
  // Interval field by field (no normalisation); arrays element by element;
  // vectors by length and identical component bits. Other pairs are unequal.
  bool eq(const Value& other) const noexcept;

  // Feeds the value into a hasher consistently with `eq`.
  void hash(ValueHasher& hasher) const noexcept;

  // True for an Interval, and for an Array holding one at any depth.
  bool contains_interval() const noexcept;

 private:
  static constexpr std::uint8_t kHeapMarker = 0xFF;

  struct Heap {
    detail::SharedPayload* payload;  // null for an empty array or vector
    std::size_t size;                // bytes, or elements for Array and Vector
  };
  struct IntervalFields {
    std::int32_t months;
    std::int32_t days;
    std::int64_t micros;
  };
  union Storage {
    std::int64_t i64;
    double f64;
    IntervalFields interval;
    Heap heap;
    char chars[kInlineValueBytes];
  };

  static constexpr bool is_byte_kind(ValueKind kind) noexcept {
    switch (kind) {
      case ValueKind::Text:
      case ValueKind::Blob:
      case ValueKind::Json:
      case ValueKind::Jsonb:
      case ValueKind::TsVector:
      case ValueKind::TsQuery: return true;
      default: return false;
    }
  }
  static std::span<const std::uint8_t> as_span(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }
  static Value scalar(ValueKind kind, std::int64_t bits) noexcept {
    Value v;
    v.kind_ = kind;
    v.s_.i64 = bits;
    return v;
  }

  const Storage& checked(ValueKind kind) const {
    if (kind_ != kind) wrong_kind(kind);
    return s_;
  }
  [[noreturn]] void wrong_kind(ValueKind asked) const;
  bool on_heap() const noexcept { return inline_size_ == kHeapMarker; }
  const std::uint8_t* byte_data() const noexcept {
    if (on_heap()) return reinterpret_cast<const std::uint8_t*>(s_.heap.payload + 1);
    return reinterpret_cast<const std::uint8_t*>(s_.chars);
  }
  std::size_t byte_size() const noexcept { return on_heap() ? s_.heap.size : inline_size_; }
  void retain() const noexcept {
    if (on_heap() && s_.heap.payload != nullptr) s_.heap.payload->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (on_heap() && s_.heap.payload != nullptr) release_heap();
  }
  void release_heap() noexcept;

  Storage s_;
  ValueKind kind_;
  std::uint8_t inline_size_;  // bytes held in s_.chars, or kHeapMarker
};

static_assert(sizeof(Value) == 32);

// A row: the values of one table or result row, in order.
using Row = std::vector<Value>;

}  // namespace roz::sql
