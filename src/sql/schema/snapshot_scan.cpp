#include "sql/schema/snapshot_scan.h"

#include "buffer/tree_walk.h"
#include "page/leaf_node.h"
#include "txn/named_tables.h"
#include "txn/table_scan.h"

namespace roz::sql {

bool is_table_not_found(const SqlError& error) {
  const io::StorageError* storage = error.storage_error();
  return storage != nullptr && storage->is<io::StorageError::TableNotFound>();
}

std::expected<void, SqlError> scan_catalog_table(txn::ReadTxn& txn, std::string_view table, const EntryVisitor& visit) {
  const buffer::CancelToken* cancel = txn.cancel_token().get();
  if (buffer::is_cancelled(cancel)) return std::unexpected(SqlError::interrupted());
  const auto name = txn::name_bytes(table);
  auto descriptor = txn.table(name);
  if (!descriptor) return std::unexpected(SqlError::storage(descriptor.error()));
  txn::TableScan scan(txn);
  buffer::TreeWalk walk(descriptor->root);
  auto fetch = [&scan](io::PageId id, std::span<const io::PageId> pending) { return scan.next_leaf(id, pending); };
  while (true) {
    auto leaf = walk.next(fetch, cancel);
    if (!leaf) return std::unexpected(SqlError::storage(leaf.error()));
    if (!*leaf) return {};
    const page::Page& page = **leaf;
    for (std::size_t i = 0; i < page.cell_count(); ++i) {
      if (buffer::is_cancelled(cancel)) return std::unexpected(SqlError::interrupted());
      const page::leaf_node::Cell cell = page::leaf_node::cell_at(page, i);
      if (cell.value_type == page::ValueType::Tombstone) continue;
      if (cell.value_type == page::ValueType::Inline) {
        if (auto charged = txn::charge(txn.read_budget(), cell.value.size()); !charged) {
          return std::unexpected(SqlError::storage(charged.error()));
        }
        if (auto ok = visit(cell.key, cell.value); !ok) return ok;
        continue;
      }
      // An overflow value: the point lookup reads its chain with every check
      // and charges the budget.
      auto full = txn.get(name, cell.key);
      if (!full) return std::unexpected(SqlError::storage(full.error()));
      if (!*full) return std::unexpected(SqlError::storage(io::StorageError::DatabaseCorrupted{}));
      if (auto ok = visit(cell.key, **full); !ok) return ok;
    }
  }
}

}  // namespace roz::sql
