// The group table: the distinct key tuples of a grouping, each numbered in
// order of first appearance, found by hash.
//
// Keys are tuples of `width` values, each already taken under its collation
// (`collation_key_value`), so two tuples are one group when their values are
// `Value::eq` pairwise (1 and 1.0, NULL and NULL are one key). The table is
// open addressing over (hash tag, group number) slots, kept at most half
// full; the keys sit side by side in one vector. A caller that meets many
// groups computes the hashes of a batch of rows first and `prefetch`es their
// slots, since with many groups the slot reads are what a grouping waits on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "sql/types/value.h"

namespace roz::sql {

class GroupTable {
 public:
  explicit GroupTable(std::size_t width) : width_(width), slots_(64) {}

  static std::uint64_t hash_of(std::span<const Value> key);

  std::size_t size() const { return hashes_.size(); }
  std::span<const Value> key(std::size_t group) const {
    return std::span<const Value>(keys_).subspan(group * width_, width_);
  }

  void prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[static_cast<std::size_t>(hash) & (slots_.size() - 1)]); }

  // The number of `key`'s group and whether it is new; a new group's key is
  // moved out of `key`.
  std::pair<std::uint32_t, bool> find_or_add(std::span<Value> key, std::uint64_t hash);

  // The group numbers in ascending structural order of their keys.
  std::vector<std::uint32_t> key_order() const;

 private:
  struct Slot {
    std::uint32_t tag = 0;    // the hash's high half
    std::uint32_t group = 0;  // group number + 1, 0 for a free slot
  };

  std::size_t slot_of(std::span<const Value> key, std::uint64_t hash) const;
  void grow();

  std::size_t width_;
  std::vector<Slot> slots_;
  std::vector<std::uint64_t> hashes_;  // per group
  std::vector<Value> keys_;            // `width_` per group
};

}  // namespace roz::sql
