#include "sql/executor/write/key_batch.h"

#include <algorithm>
#include <string>

#include "page/leaf_node.h"
#include "sql/schema/index_fill.h"

namespace roz::sql {

std::vector<KeyBatch::Bytes> KeyBatch::ascending() const {
  std::vector<Bytes> keys;
  keys.reserve(ends_.size());
  std::size_t start = 0;
  for (const std::size_t end : ends_) {
    keys.emplace_back(bytes_.data() + start, end - start);
    start = end;
  }
  // A walk in key order gives them strictly ascending already: one pass
  // tells, and only other batches are sorted and rid of repeats.
  const auto not_before = [](Bytes a, Bytes b) { return page::compare_keys(a, b) >= 0; };
  if (std::adjacent_find(keys.begin(), keys.end(), not_before) == keys.end()) return keys;
  const auto less = [](Bytes a, Bytes b) { return page::compare_keys(a, b) < 0; };
  std::sort(keys.begin(), keys.end(), less);
  const auto equal = [](Bytes a, Bytes b) { return page::compare_keys(a, b) == 0; };
  keys.erase(std::unique(keys.begin(), keys.end(), equal), keys.end());
  return keys;
}

std::expected<std::uint64_t, SqlError> erase_key_batches(txn::WriteTxn& txn, const TableSchema& table,
                                                std::span<const KeyBatch> entries, const KeyBatch& rows) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::vector<KeyBatch::Bytes> keys = entries[i].ascending();
    if (keys.empty()) continue;
    const std::string tree = index_tree_name(table.name, table.indexes[i].name);
    auto erased = txn.erase_sorted(txn::name_bytes(tree), keys);
    if (!erased) return std::unexpected(SqlError::storage(std::move(erased.error())));
  }
  auto erased = txn.erase_sorted(txn::name_bytes(table.name), rows.ascending());
  if (!erased) return std::unexpected(SqlError::storage(std::move(erased.error())));
  return *erased;
}

}  // namespace roz::sql
