#include "sql/executor/subquery/key_index_seek.h"

#include <variant>

#include "page/leaf_node.h"
#include "page/leaf_search_batch.h"
#include "sql/encoding/column_access.h"
#include "sql/encoding/key_encoding.h"
#include "sql/encoding/value_tags.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/scan/table_walk.h"
#include "sql/schema/index_fill.h"
#include "txn/named_tables.h"

namespace roz::sql {

std::optional<KeySeekIndex> key_seek_index(const TableSchema& table, std::size_t position) {
  if (position >= table.columns().size()) return std::nullopt;
  const ColumnDef& column = table.columns()[position];
  if (column.data_type.kind != ValueKind::Integer || column.generated_sql) return std::nullopt;
  for (const IndexDef& index : table.indexes) {
    if (!index.is_plain_column_index() || index.keys.empty()) continue;
    const auto& first = std::get<IndexKeyColumn>(index.keys.front());
    if (first.position == position && first.collation == Collation::Binary) {
      return KeySeekIndex{table.name, index_tree_name(table.name, index.name), index.unique, index.keys.size(),
                          table.primary_key().size()};
    }
  }
  return std::nullopt;
}

IntegerKeySeeks::IntegerKeySeeks(txn::ReadTxn& txn, KeySeekIndex index, SeekDescent entries, SeekDescent table)
    : txn_(&txn),
      index_(std::move(index)),
      entries_(std::move(entries)),
      table_(std::move(table)),
      counted_(std::make_unique<txn::ReadCountCharge>(txn::read_counters::unique_scopes(txn), txn.manager())) {}

std::expected<IntegerKeySeeks, SqlError> IntegerKeySeeks::open(txn::ReadTxn& txn, KeySeekIndex index) {
  ROZ_EX_TRY(entries, SeekDescent::open(txn, index.tree));
  ROZ_EX_TRY(table, SeekDescent::open(txn, index.table));
  return IntegerKeySeeks(txn, std::move(index), std::move(entries), std::move(table));
}

void IntegerKeySeeks::set_prefix(std::int64_t key) {
  prefix_.clear();
  encode_key_integer(kTagInteger, key, prefix_);
}

std::expected<bool, SqlError> IntegerKeySeeks::holds(std::int64_t key) {
  if (buffer::is_cancelled(txn_->cancel_token())) return std::unexpected(SqlError::interrupted());
  set_prefix(key);
  const Bytes prefix(prefix_);
  ROZ_EX_TRY(leaf, entries_.leaf_for(prefix));
  // Counted only once the leaf decides, so that a key the walk below
  // answers is counted by the walk alone.
  std::uint64_t visited = 0;
  page::leaf_node::fetch_search_lines(*leaf);
  for (std::size_t slot = page::leaf_node::search(*leaf, prefix).index; slot < leaf->cell_count(); ++slot) {
    const auto cell = page::leaf_node::cell_at(*leaf, slot);
    if (!detail::has_prefix(cell.key, prefix)) {
      counted_->add(visited);
      return false;
    }
    // The walk reads an overflow value whole (and reports a damaged chain).
    if (cell.value_type == page::ValueType::Overflow) break;
    ++visited;
    if (cell.value_type != page::ValueType::Tombstone) {
      counted_->add(visited);
      return true;
    }
  }
  bool found = false;
  LeafWalkOptions options{prefix, prefix, CancelPoll::PerLeaf};
  options.charge_inline = false;
  ROZ_EX_CHECK(leaf_walk(*txn_, index_.tree, options, [&](Bytes, Bytes) -> std::expected<bool, SqlError> {
    found = true;
    return false;
  }));
  return found;
}

std::expected<std::optional<IntegerKeySeeks::Run>, SqlError> IntegerKeySeeks::run_in_leaf() {
  const Bytes prefix(prefix_);
  ROZ_EX_TRY(leaf, entries_.leaf_for(prefix));
  page::leaf_node::fetch_search_lines(*leaf);
  const std::size_t first = page::leaf_node::search(*leaf, prefix).index;
  for (std::size_t slot = first; slot < leaf->cell_count(); ++slot) {
    const auto cell = page::leaf_node::cell_at(*leaf, slot);
    if (!detail::has_prefix(cell.key, prefix)) return std::optional<Run>(Run{leaf, first, slot});
    if (cell.value_type == page::ValueType::Overflow) return std::optional<Run>();
  }
  return std::optional<Run>();
}

std::expected<std::optional<Bytes>, SqlError> IntegerKeySeeks::stored_row(Bytes pk) {
  if (buffer::is_cancelled(txn_->cancel_token())) return std::unexpected(SqlError::interrupted());
  ROZ_EX_TRY(leaf, table_.leaf_for(pk));
  page::leaf_node::fetch_search_lines(*leaf);
  const auto found = page::leaf_node::search(*leaf, pk);
  if (!found.found) return std::optional<Bytes>();
  const auto cell = page::leaf_node::cell_at(*leaf, found.index);
  if (cell.value_type == page::ValueType::Tombstone) return std::optional<Bytes>();
  if (cell.value_type == page::ValueType::Inline) {
    if (auto charged = txn::charge(txn_->read_budget(), cell.value.size()); !charged) {
      return std::unexpected(SqlError::storage(std::move(charged.error())));
    }
    return std::optional<Bytes>(cell.value);
  }
  // A value in an overflow chain is read whole by the snapshot's own point
  // read, with its checks.
  auto value = txn_->get(txn::name_bytes(index_.table), pk);
  if (!value) return std::unexpected(SqlError::storage(std::move(value.error())));
  if (!*value) return std::optional<Bytes>();
  overflow_ = std::move(**value);
  return std::optional<Bytes>(Bytes(overflow_));
}

std::expected<void, SqlError> IntegerKeySeeks::add_row(const RowDecodePlan& plan, Bytes entry, Bytes value) {
  ROZ_EX_CHECK(primary_key_from_index_entry_into(entry, value, index_.pk_in_value, index_.index_columns,
                                                 index_.pk_columns, pk_));
  ROZ_EX_TRY(stored, stored_row(Bytes(pk_)));
  // An entry whose row is gone (a damaged file) names no row.
  if (!stored) return {};
  if (used_ == rows_.size()) rows_.emplace_back();
  ROZ_EX_CHECK(plan.decode_row(pk_, *stored, rows_[used_], flag_of_token(txn_->cancel_token())));
  ++used_;
  return {};
}

std::expected<std::span<Row>, SqlError> IntegerKeySeeks::rows_by_walk(const RowDecodePlan& plan) {
  const Bytes prefix(prefix_);
  ROZ_EX_CHECK(leaf_walk(*txn_, index_.tree, LeafWalkOptions{prefix, prefix, CancelPoll::PerLeaf},
                         [&](Bytes entry, Bytes value) -> std::expected<bool, SqlError> {
                           ROZ_EX_CHECK(add_row(plan, entry, value));
                           return true;
                         }));
  return std::span<Row>(rows_.data(), used_);
}

std::expected<std::span<Row>, SqlError> IntegerKeySeeks::rows(const RowDecodePlan& plan, std::int64_t key) {
  used_ = 0;
  if (buffer::is_cancelled(txn_->cancel_token())) return std::unexpected(SqlError::interrupted());
  set_prefix(key);
  ROZ_EX_TRY(run, run_in_leaf());
  if (!run) return rows_by_walk(plan);
  for (std::size_t slot = run->first; slot < run->end; ++slot) {
    const auto cell = page::leaf_node::cell_at(*run->leaf, slot);
    counted_->add();
    if (cell.value_type == page::ValueType::Tombstone) continue;
    if (auto charged = txn::charge(txn_->read_budget(), cell.value.size()); !charged) {
      return std::unexpected(SqlError::storage(std::move(charged.error())));
    }
    ROZ_EX_CHECK(add_row(plan, cell.key, cell.value));
  }
  return std::span<Row>(rows_.data(), used_);
}

std::expected<std::uint64_t, SqlError> stored_row_count(txn::ReadTxn& txn, std::string_view table) {
  auto descriptor = txn.table(txn::name_bytes(table));
  if (!descriptor) return std::unexpected(SqlError::storage(std::move(descriptor.error())));
  return descriptor->entry_count;
}

}  // namespace roz::sql
