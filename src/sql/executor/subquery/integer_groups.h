// IntegerGroups: the group number of each distinct 64-bit integer key, in a
// flat table, for the keyed subqueries whose one key is an INTEGER column:
// a lookup is one hashed slot and a short probe, where a table of rows
// would chase a node, a row and a value per key.
//
// Open addressing with linear probing, at most half full, never shrinking;
// entries are only added. A slot holds its key and its group number plus
// one, so 0 marks an empty slot and every key value is allowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace roz::sql {

class IntegerGroups {
 public:
  // Room for `keys` distinct keys without growing.
  explicit IntegerGroups(std::size_t keys = 0) { rehash(capacity_for(keys)); }

  // The group of `key`: its existing one, else `next` (now its group).
  std::uint32_t find_or_add(std::int64_t key, std::uint32_t next) {
    if (2 * (size_ + 1) > slots_.size()) rehash(slots_.size() * 2);
    std::size_t i = home(key);
    while (slots_[i].group_plus_one != 0) {
      if (slots_[i].key == key) return slots_[i].group_plus_one - 1;
      i = (i + 1) & mask_;
    }
    slots_[i] = {key, next + 1};
    ++size_;
    return next;
  }

  std::optional<std::uint32_t> find(std::int64_t key) const {
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      if (slots_[i].group_plus_one == 0) return std::nullopt;
      if (slots_[i].key == key) return slots_[i].group_plus_one - 1;
    }
  }

  std::size_t size() const { return size_; }

 private:
  struct Slot {
    std::int64_t key = 0;
    std::uint32_t group_plus_one = 0;
  };

  static std::size_t capacity_for(std::size_t keys) {
    std::size_t slots = 16;
    while (slots < 2 * keys) slots *= 2;
    return slots;
  }
  // A multiplicative spread: keys that differ in their low bits (row ids,
  // counters) land far apart, and the high bits choose the slot.
  std::size_t home(std::int64_t key) const {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9e3779b97f4a7c15ULL) >> shift_);
  }
  void rehash(std::size_t slots) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(slots, Slot{});
    mask_ = slots - 1;
    shift_ = 64;
    for (std::size_t s = slots; s > 1; s >>= 1) --shift_;
    size_ = 0;
    for (const Slot& slot : old) {
      if (slot.group_plus_one == 0) continue;
      std::size_t i = home(slot.key);
      while (slots_[i].group_plus_one != 0) i = (i + 1) & mask_;
      slots_[i] = slot;
      ++size_;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t size_ = 0;
};

}  // namespace roz::sql
