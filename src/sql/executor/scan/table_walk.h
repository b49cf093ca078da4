// The walks over stored B-trees that every reader of table and index rows
// uses: the one place where leaves are visited, values materialised, the
// read budget charged, cancellation polled and visited entries counted.
//
// `leaf_walk` positions a cursor on the first key not below a start key and
// visits the cells in key order, leaf by leaf. `full_scan_walk` walks a whole
// table depth first with its own stack and visited set, so that every leaf,
// also one without cells, is visited and a page reached twice is reported
// as a corrupt database; it serves its pages through the snapshot's
// read-ahead. `visit_table_rows` is the leaf walk of a named table from a
// key, in a read snapshot or inside the write transaction, where the
// transaction's own changes are read; `visit_table_rows_backward` the
// write transaction's walk towards the first key. The walks of a read
// snapshot hold only the pages they still need (txn::WalkPages, TableScan),
// never entering them in the transaction's page map: a value handed to a
// row step is valid during the step only.
//
// A row step gets each live entry's key and complete value (an overflow
// value read whole) and answers whether to go on, or an error that ends the
// walk. Tombstones are counted and skipped. Inline values are charged to the
// read budget; overflow chains charge it when read. On every exit, failed or
// not, the number of cells visited is added once to the manager's counter
// and to every read-count scope of the reader. Storage errors come back in
// `SqlError::Storage`; an error of the walk itself wins over none, a row
// step's error is returned as it is.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "buffer/cancel_token.h"
#include "buffer/cursor.h"
#include "buffer/tree_walk.h"
#include "page/leaf_node.h"
#include "sql/json/cancel_poll.h"
#include "sql/schema/catalog_source.h"
#include "sql/types/sql_error.h"
#include "txn/named_tables.h"
#include "txn/overflow_chain.h"
#include "txn/read_txn.h"
#include "txn/table_scan.h"
#include "txn/walk_pages.h"
#include "txn/write_txn.h"

namespace roz::sql {

using Bytes = std::span<const std::uint8_t>;

// The token's flag for the pollers of the SQL layer (the catalog's
// `cancel_flag_of`).
inline const json::CancelFlag* flag_of_token(const buffer::SharedCancelToken& token) { return cancel_flag_of(token); }

enum class CancelPoll : std::uint8_t { PerCell, PerLeaf };

struct LeafWalkOptions {
  Bytes start;
  // Keys must begin with it; the first that does not ends the walk before
  // it is counted.
  std::optional<Bytes> prefix;
  CancelPoll poll = CancelPoll::PerCell;
  // A count of index entries charges neither the budget for inline values
  // nor the read statistics.
  bool charge_inline = true;
  bool counted = true;
};

namespace detail {

inline SqlError storage_error(io::StorageError e) { return SqlError::storage(std::move(e)); }

inline bool has_prefix(Bytes key, Bytes prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// Hands one cell's live value to `step`; nullopt when the walk goes on.
// Overflow chains are read through `pages`.
template <class Pages, class Step>
std::optional<std::expected<bool, SqlError>> visit_cell(Pages& pages, const buffer::CancelToken* cancel,
                                                        const txn::SharedReadBudget& budget, bool charge_inline,
                                                        const page::leaf_node::Cell& cell, Step& step) {
  using page::ValueType;
  if (cell.value_type == ValueType::Tombstone) return std::nullopt;
  if (cell.value_type == ValueType::Overflow) {
    const auto ref = page::leaf_node::read_overflow_ref(cell.value);
    auto bytes = txn::overflow::read_chain(pages, ref.first_page, ref.total_length, cancel, budget);
    if (!bytes) return std::unexpected(storage_error(bytes.error()));
    return step(cell.key, Bytes(*bytes));
  }
  if (charge_inline) {
    if (auto charged = txn::charge(budget, cell.value.size()); !charged) {
      return std::unexpected(storage_error(charged.error()));
    }
  }
  return step(cell.key, cell.value);
}

}  // namespace detail

// `step(key, value)` returns std::expected<bool, SqlError>: false stops.
template <class Step>
std::expected<void, SqlError> leaf_walk(txn::ReadTxn& txn, std::string_view tree, const LeafWalkOptions& options,
                                        Step&& step) {
  const buffer::CancelToken* cancel = txn.cancel_token().get();
  if (buffer::is_cancelled(cancel)) return std::unexpected(SqlError::interrupted());
  auto descriptor = txn.table(txn::name_bytes(tree));
  if (!descriptor) return std::unexpected(detail::storage_error(descriptor.error()));
  txn::ReadCountCharge counted(txn::read_counters::unique_scopes(txn), txn.manager());
  txn::WalkPages pages(txn);
  auto cursor = buffer::Cursor::seek(pages, descriptor->root, options.start);
  if (!cursor) return std::unexpected(detail::storage_error(cursor.error()));
  while (cursor->valid()) {
    auto leaf = pages.shared(cursor->leaf());
    if (!leaf) return std::unexpected(detail::storage_error(leaf.error()));
    if (options.poll == CancelPoll::PerLeaf && buffer::is_cancelled(cancel)) {
      return std::unexpected(SqlError::interrupted());
    }
    for (std::size_t slot = cursor->slot(); slot < (*leaf)->cell_count(); ++slot) {
      if (options.poll == CancelPoll::PerCell && buffer::is_cancelled(cancel)) {
        return std::unexpected(SqlError::interrupted());
      }
      const auto cell = page::leaf_node::cell_at(**leaf, slot);
      if (options.prefix && !detail::has_prefix(cell.key, *options.prefix)) return {};
      if (options.counted) counted.add();
      auto go = detail::visit_cell(pages, cancel, txn.read_budget(), options.charge_inline, cell, step);
      if (!go) continue;
      if (!*go) return std::unexpected(std::move(go->error()));
      if (!**go) return {};
    }
    auto moved = cursor->next(pages);
    if (!moved) return std::unexpected(detail::storage_error(moved.error()));
  }
  return {};
}

// The same walk towards the first key: from the last key below `before`
// (none: from the tree's last key), in descending key order, leaf by leaf,
// the token polled per leaf; every cell counted and its inline value
// charged.
template <class Step>
std::expected<void, SqlError> leaf_walk_backward(txn::ReadTxn& txn, std::string_view tree, std::optional<Bytes> before,
                                                 Step&& step) {
  const buffer::CancelToken* cancel = txn.cancel_token().get();
  if (buffer::is_cancelled(cancel)) return std::unexpected(SqlError::interrupted());
  auto descriptor = txn.table(txn::name_bytes(tree));
  if (!descriptor) return std::unexpected(detail::storage_error(descriptor.error()));
  txn::ReadCountCharge counted(txn::read_counters::unique_scopes(txn), txn.manager());
  txn::WalkPages pages(txn);
  auto cursor = before ? buffer::Cursor::seek_before(pages, descriptor->root, *before)
                       : buffer::Cursor::seek_last(pages, descriptor->root);
  if (!cursor) return std::unexpected(detail::storage_error(cursor.error()));
  while (cursor->valid()) {
    if (buffer::is_cancelled(cancel)) return std::unexpected(SqlError::interrupted());
    auto leaf = pages.shared(cursor->leaf());
    if (!leaf) return std::unexpected(detail::storage_error(leaf.error()));
    for (std::size_t slot = std::size_t{cursor->slot()} + 1; slot-- > 0;) {
      counted.add();
      const auto cell = page::leaf_node::cell_at(**leaf, slot);
      auto go = detail::visit_cell(pages, cancel, txn.read_budget(), true, cell, step);
      if (!go) continue;
      if (!*go) return std::unexpected(std::move(go->error()));
      if (!**go) return {};
    }
    // An empty leaf names no entry: step on past it.
    auto moved = cursor->prev(pages);
    while (moved && !*moved && !cursor->path().empty()) moved = cursor->prev(pages);
    if (!moved) return std::unexpected(detail::storage_error(moved.error()));
  }
  return {};
}

// The cells of one leaf of a whole-table walk, in slot order: each counted,
// live values materialised (overflow chains through `pages`) and handed to
// `step`. False when the step stopped the walk.
template <class Pages, class Step>
std::expected<bool, SqlError> visit_leaf_cells(Pages& pages, const buffer::CancelToken* cancel,
                                               const txn::SharedReadBudget& budget, const page::Page& leaf,
                                               txn::ReadCountCharge& counted, Step& step) {
  if (buffer::is_cancelled(cancel)) return std::unexpected(SqlError::interrupted());
  for (std::size_t slot = 0; slot < leaf.cell_count(); ++slot) {
    counted.add();
    auto go = detail::visit_cell(pages, cancel, budget, true, page::leaf_node::cell_at(leaf, slot), step);
    if (!go) continue;
    if (!*go) return std::unexpected(std::move(go->error()));
    if (!**go) return false;
  }
  return true;
}

// Every row of `table` in key order, depth first over the whole tree.
template <class Step>
std::expected<void, SqlError> full_scan_walk(txn::ReadTxn& txn, std::string_view table, Step&& step) {
  const buffer::CancelToken* cancel = txn.cancel_token().get();
  auto descriptor = txn.table(txn::name_bytes(table));
  if (!descriptor) return std::unexpected(detail::storage_error(descriptor.error()));
  txn::ReadCountCharge counted(txn::read_counters::unique_scopes(txn), txn.manager());
  txn::TableScan scan(txn);
  buffer::TreeWalk walk(descriptor->root);
  auto fetch = [&scan](io::PageId id, std::span<const io::PageId> pending) { return scan.next_leaf(id, pending); };
  txn::WalkPages chains(txn);
  while (true) {
    auto leaf = walk.next(fetch, cancel);
    if (!leaf) return std::unexpected(detail::storage_error(leaf.error()));
    if (!*leaf) return {};
    auto go = visit_leaf_cells(chains, cancel, txn.read_budget(), **leaf, counted, step);
    if (!go) return std::unexpected(std::move(go.error()));
    if (!*go) return {};
  }
}

template <class Step>
std::expected<void, SqlError> visit_table_rows(txn::ReadTxn& txn, std::string_view table, Bytes start, Step&& step) {
  return leaf_walk(txn, table, LeafWalkOptions{start, std::nullopt, CancelPoll::PerCell}, std::forward<Step>(step));
}

namespace detail {

// A walk of the write transaction with the row step's error kept apart
// from the walk's own: `visit(visitor)` runs the walk.
template <class Visit, class Step>
std::expected<void, SqlError> write_walk(Visit&& visit, Step& step) {
  std::optional<SqlError> failed;
  auto visited = visit([&](Bytes key, Bytes value) -> std::expected<bool, io::StorageError> {
    auto go = step(key, value);
    if (go) return *go;
    failed = std::move(go.error());
    return false;
  });
  if (!visited) return std::unexpected(storage_error(visited.error()));
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

}  // namespace detail

// Inside the write transaction: its failure state and cancellation token are
// checked first, then the cells are visited in key order over its own pages,
// the token polled before each.
template <class Step>
std::expected<void, SqlError> visit_table_rows(txn::WriteTxn& txn, std::string_view table, Bytes start, Step&& step) {
  return detail::write_walk(
      [&](const txn::WriteTxn::Visitor& visitor) { return txn.for_each_from(txn::name_bytes(table), start, visitor); },
      step);
}

// The same towards the first key, from the last key below `before` (none:
// from the table's last key).
template <class Step>
std::expected<void, SqlError> visit_table_rows_backward(txn::WriteTxn& txn, std::string_view table,
                                                        std::optional<Bytes> before, Step&& step) {
  return detail::write_walk(
      [&](const txn::WriteTxn::Visitor& visitor) { return txn.for_each_before(txn::name_bytes(table), before, visitor); },
      step);
}

}  // namespace roz::sql
