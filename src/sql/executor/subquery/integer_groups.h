// IntegerGroups: the group number of each distinct 64-bit integer key, in a
// flat table, for the keyed subqueries whose one key is an INTEGER column:
// a lookup is one hashed slot and a short probe, where a table of rows
// would chase a node, a row and a value per key.
//
// Open addressing with linear probing, at most half full, never shrinking;
// entries are only added. A slot holds its key and its group number plus
// one, so 0 marks an empty slot and every key value is allowed. When the
// caller knows the range its keys fall in and the range is narrow (under
// four entries per key), the table is a direct array of the range instead:
// one group number plus one per value, found without hashing or probing,
// in a quarter of the memory or less, so that random probes stay in the
// cache. A key outside the range moves the entries into the hashed form.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace roz::sql {

class IntegerGroups {
 public:
  // Room for `keys` distinct keys without growing.
  explicit IntegerGroups(std::size_t keys = 0) { rehash(capacity_for(keys)); }
  // Room for `keys` distinct keys, each expected in [low, high].
  IntegerGroups(std::size_t keys, std::int64_t low, std::int64_t high) {
    const std::uint64_t width = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    if (low <= high && width < 4 * std::max<std::uint64_t>(keys, 16)) {
      low_ = low;
      direct_.assign(static_cast<std::size_t>(width) + 1, 0);
    } else {
      rehash(capacity_for(keys));
    }
  }

  // The group of `key`: its existing one, else `next` (now its group).
  std::uint32_t find_or_add(std::int64_t key, std::uint32_t next) {
    if (!direct_.empty()) {
      if (std::uint32_t* entry = direct_entry(key)) {
        if (*entry != 0) return *entry - 1;
        *entry = next + 1;
        ++size_;
        return next;
      }
      to_hashed();
    }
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
    if (!direct_.empty()) {
      const std::uint64_t offset = static_cast<std::uint64_t>(key) - static_cast<std::uint64_t>(low_);
      if (offset >= direct_.size() || direct_[offset] == 0) return std::nullopt;
      return direct_[offset] - 1;
    }
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      if (slots_[i].group_plus_one == 0) return std::nullopt;
      if (slots_[i].key == key) return slots_[i].group_plus_one - 1;
    }
  }

  std::size_t size() const { return size_; }
  bool direct() const { return !direct_.empty(); }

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
      if (slot.group_plus_one != 0) place(slot);
    }
  }
  void place(const Slot& slot) {
    std::size_t i = home(slot.key);
    while (slots_[i].group_plus_one != 0) i = (i + 1) & mask_;
    slots_[i] = slot;
    ++size_;
  }

  std::uint32_t* direct_entry(std::int64_t key) {
    const std::uint64_t offset = static_cast<std::uint64_t>(key) - static_cast<std::uint64_t>(low_);
    return offset < direct_.size() ? &direct_[offset] : nullptr;
  }
  void to_hashed() {
    std::vector<std::uint32_t> direct = std::move(direct_);
    direct_.clear();
    const std::size_t keys = size_;
    rehash(capacity_for(keys + 1));
    for (std::size_t offset = 0; offset < direct.size(); ++offset) {
      if (direct[offset] != 0) {
        place({static_cast<std::int64_t>(static_cast<std::uint64_t>(low_) + offset), direct[offset]});
      }
    }
  }

  std::vector<std::uint32_t> direct_;
  std::int64_t low_ = 0;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t size_ = 0;
};

}  // namespace roz::sql
