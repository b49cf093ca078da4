#include "sql/types/value.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#include "platform/fatal.h"
#include "sql/types/value_hasher.h"

namespace roz::sql {

namespace {

detail::SharedPayload* allocate_payload(std::size_t data_bytes) {
  void* memory = ::operator new(sizeof(detail::SharedPayload) + data_bytes);
  auto* payload = new (memory) detail::SharedPayload;
  payload->refs.store(1, std::memory_order_relaxed);
  payload->reserved = 0;
  return payload;
}

template <typename T>
T* payload_data(detail::SharedPayload* payload) {
  return reinterpret_cast<T*>(payload + 1);
}

template <typename T>
const T* payload_data(const detail::SharedPayload* payload) {
  return reinterpret_cast<const T*>(payload + 1);
}

// The bits a real hashes and compares equal by: -0.0 as +0.0, every NaN as
// one NaN (all NaNs are one value in this engine's equality and order).
std::uint64_t canonical_real_bits(double v) {
  if (std::isnan(v)) return 0x7FF8000000000000ULL;
  if (v == 0.0) return 0;
  return std::bit_cast<std::uint64_t>(v);
}

bool reals_equal(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

Value Value::real(double v) noexcept {
  Value out;
  out.kind_ = ValueKind::Real;
  out.s_.f64 = v;
  return out;
}

Value Value::interval(Interval v) noexcept {
  Value out;
  out.kind_ = ValueKind::Interval;
  out.s_.interval = {v.months, v.days, v.micros};
  return out;
}

Value Value::bytes_of(ValueKind kind, std::span<const std::uint8_t> bytes) {
  platform::check(is_byte_kind(kind), "Value::bytes_of: kind has no byte payload");
  Value out;
  out.kind_ = kind;
  if (bytes.size() <= kInlineValueBytes) {
    if (!bytes.empty()) std::memcpy(out.s_.chars, bytes.data(), bytes.size());
    out.inline_size_ = static_cast<std::uint8_t>(bytes.size());
    return out;
  }
  detail::SharedPayload* payload = allocate_payload(bytes.size());
  std::memcpy(payload_data<std::uint8_t>(payload), bytes.data(), bytes.size());
  out.s_.heap = {payload, bytes.size()};
  out.inline_size_ = kHeapMarker;
  return out;
}

Value Value::array(std::vector<Value> elements) {
  Value out;
  out.kind_ = ValueKind::Array;
  out.inline_size_ = kHeapMarker;
  out.s_.heap = {nullptr, 0};
  if (elements.empty()) return out;
  detail::SharedPayload* payload = allocate_payload(elements.size() * sizeof(Value));
  Value* slots = payload_data<Value>(payload);
  for (std::size_t i = 0; i < elements.size(); ++i) new (slots + i) Value(std::move(elements[i]));
  out.s_.heap = {payload, elements.size()};
  return out;
}

Value Value::array(std::span<const Value> elements) {
  return array(std::vector<Value>(elements.begin(), elements.end()));
}

Value Value::vector(std::span<const float> components) {
  Value out;
  out.kind_ = ValueKind::Vector;
  out.inline_size_ = kHeapMarker;
  out.s_.heap = {nullptr, 0};
  if (components.empty()) return out;
  detail::SharedPayload* payload = allocate_payload(components.size() * sizeof(float));
  std::memcpy(payload_data<float>(payload), components.data(), components.size() * sizeof(float));
  out.s_.heap = {payload, components.size()};
  return out;
}

void Value::release_heap() noexcept {
  detail::SharedPayload* payload = s_.heap.payload;
  if (payload->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (kind_ == ValueKind::Array) {
    Value* slots = payload_data<Value>(payload);
    for (std::size_t i = 0; i < s_.heap.size; ++i) slots[i].~Value();
  }
  payload->~SharedPayload();
  ::operator delete(payload);
}

// Unreachable from input: every reader of a payload tests kind() first, and
// values decoded from rows or JSON get their kind from the tag they were
// checked against, so only a bug in this program asks for the wrong one.
void Value::wrong_kind(ValueKind asked) const {
  platform::fatal("Value: payload of a " + std::string(value_kind_name(asked)) + " asked of a " +
                  std::string(value_kind_name(kind_)));
}

DataType Value::data_type() const noexcept {
  if (kind_ != ValueKind::Vector) return DataType(kind_);
  return DataType::vector(static_cast<std::uint16_t>(std::min(s_.heap.size, kMaxVectorDimension)));
}

bool Value::eq(const Value& other) const noexcept {
  const ValueKind a = kind_;
  const ValueKind b = other.kind_;
  if (a != b) {
    if (a == ValueKind::Integer && b == ValueKind::Real) {
      return static_cast<double>(s_.i64) == other.s_.f64;
    }
    if (a == ValueKind::Real && b == ValueKind::Integer) {
      return s_.f64 == static_cast<double>(other.s_.i64);
    }
    return false;
  }
  switch (a) {
    case ValueKind::Null: return true;
    case ValueKind::Integer:
    case ValueKind::Boolean:
    case ValueKind::Time:
    case ValueKind::Date:
    case ValueKind::Timestamp: return s_.i64 == other.s_.i64;
    case ValueKind::Real: return reals_equal(s_.f64, other.s_.f64);
    case ValueKind::Interval:
      return s_.interval.months == other.s_.interval.months && s_.interval.days == other.s_.interval.days &&
             s_.interval.micros == other.s_.interval.micros;
    case ValueKind::Text:
    case ValueKind::Blob:
    case ValueKind::Json:
    case ValueKind::Jsonb:
    case ValueKind::TsVector:
    case ValueKind::TsQuery: {
      const std::size_t n = byte_size();
      return n == other.byte_size() && (n == 0 || std::memcmp(byte_data(), other.byte_data(), n) == 0);
    }
    case ValueKind::Array: {
      if (s_.heap.payload == other.s_.heap.payload) return s_.heap.size == other.s_.heap.size;
      std::span<const Value> x = as_array();
      std::span<const Value> y = other.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!x[i].eq(y[i])) return false;
      }
      return true;
    }
    case ValueKind::Vector: {
      const std::size_t n = s_.heap.size;
      if (n != other.s_.heap.size) return false;
      if (n == 0 || s_.heap.payload == other.s_.heap.payload) return true;
      return std::memcmp(payload_data<float>(s_.heap.payload), payload_data<float>(other.s_.heap.payload),
                         n * sizeof(float)) == 0;
    }
  }
  return false;
}

void Value::hash(ValueHasher& hasher) const noexcept {
  switch (kind_) {
    case ValueKind::Null: hasher.write_u8(0); return;
    case ValueKind::Integer:
      hasher.write_u8(1);
      hasher.write_u64(canonical_real_bits(static_cast<double>(s_.i64)));
      return;
    case ValueKind::Real:
      hasher.write_u8(1);
      hasher.write_u64(canonical_real_bits(s_.f64));
      return;
    case ValueKind::Text: hasher.write_u8(2); hasher.write_str(as_text()); return;
    case ValueKind::Blob:
      hasher.write_u8(3);
      hasher.write_length(byte_size());
      hasher.write_bytes(as_bytes());
      return;
    case ValueKind::Boolean: hasher.write_u8(4); hasher.write_u8(s_.i64 != 0 ? 1 : 0); return;
    case ValueKind::Time: hasher.write_u8(5); hasher.write_u64(static_cast<std::uint64_t>(s_.i64)); return;
    case ValueKind::Date: hasher.write_u8(6); hasher.write_u32(static_cast<std::uint32_t>(s_.i64)); return;
    case ValueKind::Timestamp:
      hasher.write_u8(7);
      hasher.write_u64(static_cast<std::uint64_t>(s_.i64));
      return;
    case ValueKind::Interval:
      hasher.write_u8(8);
      hasher.write_u32(static_cast<std::uint32_t>(s_.interval.months));
      hasher.write_u32(static_cast<std::uint32_t>(s_.interval.days));
      hasher.write_u64(static_cast<std::uint64_t>(s_.interval.micros));
      return;
    case ValueKind::Json: hasher.write_u8(9); hasher.write_str(as_text()); return;
    case ValueKind::Jsonb:
    case ValueKind::TsVector:
    case ValueKind::TsQuery:
      hasher.write_u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind_) - 1));
      hasher.write_length(byte_size());
      hasher.write_bytes(as_bytes());
      return;
    case ValueKind::Array: {
      hasher.write_u8(13);
      std::span<const Value> elements = as_array();
      hasher.write_length(elements.size());
      for (const Value& e : elements) e.hash(hasher);
      return;
    }
    case ValueKind::Vector: {
      hasher.write_u8(14);
      std::span<const float> components = as_vector();
      hasher.write_length(components.size());
      for (float c : components) hasher.write_u32(std::bit_cast<std::uint32_t>(c));
      return;
    }
  }
}

bool Value::contains_interval() const noexcept {
  if (kind_ == ValueKind::Interval) return true;
  if (kind_ != ValueKind::Array) return false;
  for (const Value& e : as_array()) {
    if (e.contains_interval()) return true;
  }
  return false;
}

void ValueHasher::write_bytes(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    mix(word);
  }
  if (i < bytes.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, bytes.size() - i);
    mix(word ^ (static_cast<std::uint64_t>(bytes.size() - i) << 56));
  }
}

void ValueHasher::write_str(std::string_view text) {
  write_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  write_u8(0xFF);
}

std::uint64_t ValueHasher::finish() const {
  std::uint64_t x = state_;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

void hash_row(std::span<const Value> row, ValueHasher& hasher) {
  hasher.write_length(row.size());
  for (const Value& v : row) v.hash(hasher);
}

bool RowEq::operator()(std::span<const Value> a, std::span<const Value> b) const noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a[i].eq(b[i])) return false;
  }
  return true;
}

}  // namespace roz::sql
