#include "sql/planner/result_cache.h"

#include <bit>
#include <mutex>

namespace roz::sql {
namespace {

constexpr std::size_t kSlotBytes = 32;
constexpr std::size_t kVectorHeaderBytes = 24;
constexpr std::size_t kInlineTextBytes = 24;

bool charge(std::size_t& remaining, std::size_t bytes) {
  if (bytes > remaining) return false;
  remaining -= bytes;
  return true;
}

// `count` items of `each` bytes, without overflowing the product.
bool charge_items(std::size_t& remaining, std::size_t count, std::size_t each) {
  if (count > remaining / each) return false;
  remaining -= count * each;
  return true;
}

// The heap bytes of a value that holds no elements. Inlined: it is charged
// for every value of every admitted row.
[[gnu::always_inline]] inline bool scalar_heap_size(const Value& value, std::size_t& remaining) {
  switch (value.kind()) {
    case ValueKind::Text:
    case ValueKind::Json: {
      const std::size_t n = value.as_bytes().size();
      return n <= kInlineTextBytes || charge(remaining, n);
    }
    case ValueKind::Blob:
    case ValueKind::Jsonb:
    case ValueKind::TsVector:
    case ValueKind::TsQuery: return charge(remaining, value.as_bytes().size());
    case ValueKind::Vector: return charge_items(remaining, value.as_vector().size(), sizeof(float));
    default: return true;
  }
}

// Everything a stored result would hold, charged in the order names,
// parameters, rows; false at the first charge that does not fit.
bool fits(std::span<const Value> parameters, const QueryResult& result) {
  std::size_t remaining = kResultCacheByteBudget;
  for (const std::string& name : result.columns) {
    if (!charge(remaining, name.size() + kVectorHeaderBytes)) return false;
  }
  for (const Value& parameter : parameters) {
    if (!charge(remaining, kSlotBytes) || !value_heap_size(parameter, remaining)) return false;
  }
  for (const Row& row : result.rows) {
    if (!charge_items(remaining, row.size(), kSlotBytes) || !charge(remaining, kVectorHeaderBytes)) return false;
    for (const Value& value : row) {
      // Only arrays need the general walk; the rest is charged here, inline.
      const bool fit =
          value.kind() == ValueKind::Array ? value_heap_size(value, remaining) : scalar_heap_size(value, remaining);
      if (!fit) return false;
    }
  }
  return true;
}

// Replaces `to` by a copy of `from` in the buffer `to` already has: the
// old values are released and the new ones copy-constructed, which costs
// less than assigning value over value.
void copy_over(std::vector<Value>& to, std::span<const Value> from) {
  to.clear();
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

bool parameters_identical(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::Real: return std::bit_cast<std::uint64_t>(a.as_real()) == std::bit_cast<std::uint64_t>(b.as_real());
    case ValueKind::Vector: {
      const auto x = a.as_vector();
      const auto y = b.as_vector();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::bit_cast<std::uint32_t>(x[i]) != std::bit_cast<std::uint32_t>(y[i])) return false;
      }
      return true;
    }
    case ValueKind::Array: {
      const auto x = a.as_array();
      const auto y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!parameters_identical(x[i], y[i])) return false;
      }
      return true;
    }
    default: return a.eq(b);
  }
}

bool value_heap_size(const Value& value, std::size_t& remaining) {
  // Every value of a result is charged: only arrays need the stack.
  if (value.kind() != ValueKind::Array) return scalar_heap_size(value, remaining);
  std::vector<const Value*> stack{&value};
  while (!stack.empty()) {
    const Value* v = stack.back();
    stack.pop_back();
    if (v->kind() != ValueKind::Array) {
      if (!scalar_heap_size(*v, remaining)) return false;
      continue;
    }
    const auto elements = v->as_array();
    if (!charge_items(remaining, elements.size(), kSlotBytes)) return false;
    for (auto it = elements.rbegin(); it != elements.rend(); ++it) stack.push_back(&*it);
  }
  return true;
}

std::optional<QueryResult> ResultCacheSlot::lookup(std::uint64_t generation, std::span<const Value> parameters) const {
  std::shared_lock guard(lock_);
  if (!entry_ || entry_->generation != generation || entry_->parameters.size() != parameters.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (!parameters_identical(parameters[i], entry_->parameters[i])) return std::nullopt;
  }
  return entry_->result;
}

void ResultCacheSlot::admit(std::uint64_t generation, std::span<const Value> parameters, const QueryResult& result) {
  if (generation == refused_generation_.load(std::memory_order_relaxed)) return;
  if (result.rows.size() > kResultCacheMaxRows || !fits(parameters, result)) {
    refused_generation_.store(generation, std::memory_order_relaxed);
    return;
  }
  // Copied over the previous entry, whose buffers a result of the same
  // shape fits without allocating.
  std::unique_lock guard(lock_);
  if (!entry_) entry_.emplace();
  copy_over(entry_->parameters, parameters);
  entry_->result.columns = result.columns;
  std::vector<Row>& rows = entry_->result.rows;
  rows.resize(result.rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) copy_over(rows[i], result.rows[i]);
  entry_->generation = generation;
}

}  // namespace roz::sql
