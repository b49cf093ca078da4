#include "sql/executor/grouping/group_table.h"

#include <algorithm>

#include "sql/types/ordering.h"
#include "sql/types/value_hasher.h"

namespace roz::sql {

std::uint64_t GroupTable::hash_of(std::span<const Value> key) { return RowHash{}(key); }

std::size_t GroupTable::slot_of(std::span<const Value> key, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  for (std::size_t at = static_cast<std::size_t>(hash) & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.group == 0) return at;
    if (slot.tag != tag) continue;
    const Value* held = keys_.data() + (slot.group - 1) * width_;
    bool same = true;
    for (std::size_t k = 0; k < width_ && same; ++k) same = held[k].eq(key[k]);
    if (same) return at;
  }
}

void GroupTable::grow() {
  std::vector<Slot> wider(slots_.size() * 2);
  const std::size_t mask = wider.size() - 1;
  for (std::size_t g = 0; g < hashes_.size(); ++g) {
    std::size_t at = static_cast<std::size_t>(hashes_[g]) & mask;
    while (wider[at].group != 0) at = (at + 1) & mask;
    wider[at] = {static_cast<std::uint32_t>(hashes_[g] >> 32), static_cast<std::uint32_t>(g + 1)};
  }
  slots_.swap(wider);
}

std::pair<std::uint32_t, bool> GroupTable::find_or_add(std::span<Value> key, std::uint64_t hash) {
  Slot* slot = &slots_[slot_of(key, hash)];
  if (slot->group != 0) return {slot->group - 1, false};
  if (2 * (hashes_.size() + 1) > slots_.size()) {
    grow();
    slot = &slots_[slot_of(key, hash)];
  }
  const auto group = static_cast<std::uint32_t>(hashes_.size());
  *slot = {static_cast<std::uint32_t>(hash >> 32), group + 1};
  hashes_.push_back(hash);
  for (Value& v : key) keys_.push_back(std::move(v));
  return {group, true};
}

std::vector<std::uint32_t> GroupTable::key_order() const {
  std::vector<std::uint32_t> order(size());
  for (std::size_t g = 0; g < order.size(); ++g) order[g] = static_cast<std::uint32_t>(g);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return compare_value_slices(key(a), key(b)) < 0; });
  return order;
}

}  // namespace roz::sql
