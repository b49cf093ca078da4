// Named tables: how a table name leads to its B-tree.
//
// The catalog is a B-tree of its own (root in the commit slot, 0xFFFFFFFF
// when there is none yet) mapping each name, as raw bytes, to a 20-byte
// inline descriptor: root u32, entry count u64, depth u16, reserved u16
// (carried), reserved u32. A tombstone means the table does not exist; any
// other value shape is corruption. The commit slot's named-table entries,
// keyed by the 32-bit name hash, override the catalog for tables changed
// recently (their descriptors may lag behind).
//
// Two caches spare catalog descents: each read transaction's own table
// cache, and the manager's NamedTableIndex shared by every reader of one
// catalog root (at most 256 names). The NamedTableCollisionIndex, built
// once per manager from a full catalog walk, records names whose 32-bit
// hash is shared, since slot entries cannot tell them apart.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "io/ids.h"
#include "io/storage_error.h"

namespace roz::txn {

using io::PageId;

struct TableDescriptor {
  std::uint64_t entry_count = 0;
  PageId root = 0;
  std::uint16_t tree_depth = 1;
  std::uint16_t reserved = 0;

  static constexpr std::size_t kEncodedSize = 20;
  // The catalog value; reserved bytes are written as zero.
  std::array<std::uint8_t, kEncodedSize> encode() const;
  // Null unless exactly 20 bytes.
  static std::optional<TableDescriptor> decode(std::span<const std::uint8_t> value);
  friend bool operator==(const TableDescriptor&, const TableDescriptor&) = default;
};

inline std::string_view name_view(std::span<const std::uint8_t> name) {
  return {reinterpret_cast<const char*>(name.data()), name.size()};
}
inline std::span<const std::uint8_t> name_bytes(std::string_view name) {
  return {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()};
}

// A name as error text: invalid UTF-8 sequences become U+FFFD.
std::string name_text(std::span<const std::uint8_t> name);

// Hash maps keyed by names, looked up by string_view without a copy.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

class NamedTableIndex {
 public:
  static constexpr std::size_t kCapacity = 256;

  std::optional<TableDescriptor> find(std::string_view name) const;
  // Adds the name while the index holds fewer than 256.
  void insert(std::string_view name, const TableDescriptor& descriptor);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  NameMap<TableDescriptor> map_;
};

// Collects names of one catalog walk and the hash pairs among them.
class NameCollisionCollector {
 public:
  void add(std::span<const std::uint8_t> name);
  std::unordered_map<std::uint32_t, std::pair<std::string, std::string>> take_pairs() { return std::move(pairs_); }

 private:
  std::unordered_map<std::uint32_t, std::string> first_;
  std::unordered_map<std::uint32_t, std::pair<std::string, std::string>> pairs_;
};

class NamedTableCollisionIndex {
 public:
  bool built() const { return built_.load(std::memory_order_acquire); }
  // Held for a whole catalog walk that builds the index.
  std::mutex& build_lock() { return mu_; }
  // Caller holds the build lock.
  void install(std::unordered_map<std::uint32_t, std::pair<std::string, std::string>> pairs);
  // NamedTableHashCollision when the name's hash is shared; the index must
  // be built.
  std::expected<void, io::StorageError> verdict(std::span<const std::uint8_t> name) const;

 private:
  std::mutex mu_;
  std::atomic<bool> built_{false};
  std::unordered_map<std::uint32_t, std::pair<std::string, std::string>> pairs_;
};

}  // namespace roz::txn
