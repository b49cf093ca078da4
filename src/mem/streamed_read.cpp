#include "mem/streamed_read.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "mem/read_limits.h"

namespace roz::mem {

namespace {

// The smaller per-item limit of the request's two scopes, if one is set.
std::optional<std::uint64_t> per_item_limit() {
  std::optional<std::uint64_t> limit;
  if (auto scope = read_limits::current(ReadLimitKind::Materialization)) limit = scope->per_item_limit;
  if (auto budget = sql::read_budget_innermost()) {
    limit = std::min(limit.value_or(std::numeric_limits<std::uint64_t>::max()), budget->per_value_limit());
  }
  return limit;
}

}  // namespace

StreamedRead::StreamedRead(StreamedItems items) {
  if (!sql::read_budget_innermost()) return;
  const std::uint64_t any = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t per_item = items == StreamedItems::AnySize ? any : per_item_limit().value_or(any);
  scope_.emplace(std::make_shared<txn::ReadBudget>(std::numeric_limits<std::uint64_t>::max(), per_item));
}

std::expected<void, MemoryError> HeldBytes::hold(std::uint64_t bytes) {
  held_ += bytes;
  if (held_ <= most_) return {};
  if (auto charged = read_limits::charge_bytes(ReadLimitKind::Materialization, held_ - most_); !charged) {
    held_ -= bytes;
    return charged;
  }
  most_ = held_;
  return {};
}

bool reads_are_bounded() {
  return read_limits::current(ReadLimitKind::Materialization) != nullptr || sql::read_budget_innermost() != nullptr;
}

void PageSizer::saw(std::size_t rows, std::uint64_t bytes) {
  if (rows == 0) return;
  const std::uint64_t per_row = std::max<std::uint64_t>(1, bytes / rows);
  const std::uint64_t fit = std::max<std::uint64_t>(1, kStreamedPageBytes / per_row);
  rows_ = static_cast<std::size_t>(std::min<std::uint64_t>(fit, most_));
}

}  // namespace roz::mem
