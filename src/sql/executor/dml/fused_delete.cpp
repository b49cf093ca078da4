#include "sql/executor/dml/fused_delete.h"

#include <algorithm>
#include <span>
#include <vector>

#include "sql/executor/exec_support.h"
#include "sql/executor/scan/bytes_filter.h"
#include "sql/executor/write/index_maintenance.h"
#include "sql/executor/write/key_batch.h"
#include "sql/executor/write/row_mutation.h"
#include "sql/executor/write/table_changes.h"
#include "sql/planner/access_path.h"
#include "sql/schema/stored_row.h"

namespace roz::sql {

using Bytes = std::span<const std::uint8_t>;

std::expected<std::optional<std::uint64_t>, SqlError> delete_judged_in_place(txn::WriteTxn& txn, SchemaCache& schema,
                                                                            const TableSchema& table,
                                                                            const DeleteStmt& stmt,
                                                                            bool ends_at_removal) {
  using Out = std::optional<std::uint64_t>;
  if (!ends_at_removal || stmt.returning || !stmt.where_clause || !sorted_row_erase_enabled() || has_ann_index(table)) {
    return Out();
  }
  const Expr& where = *stmt.where_clause;
  if (!plan_table_access(table, &where, false).is<AccessPath::FullScan>()) return Out();
  // Compiled without parameters, as the general path's scan compiles it.
  const std::optional<BytesFilter> filter = BytesFilter::compile(where, table, {});
  if (!filter) return Out();
  const auto tree = txn::name_bytes(table.name);
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());
  KeyBatch rows;
  // Room for the keys of every row (an integer key takes at most 10 bytes),
  // up to a bound: only the bytes written are ever touched.
  if (auto count = txn.table_len(tree)) {
    const std::size_t keys = std::min<std::uint64_t>(*count, std::uint64_t{1} << 20);
    rows.reserve(keys, keys * 10);
  }
  std::vector<KeyBatch> entries(table.indexes.size());
  const IndexEntryKeySink sink = [&](std::size_t index, Bytes key) { entries[index].add(key); };
  std::vector<Value> key_values;
  auto judged = txn.for_each_entry(tree, [&](Bytes key, Bytes value) -> std::expected<void, io::StorageError> {
    auto verdict = filter->test(key, value);
    if (!verdict || *verdict == BytesFilter::Verdict::Undecided) return std::unexpected(io::StorageError::Interrupted{});
    if (*verdict == BytesFilter::Verdict::Reject) return {};
    rows.add(key);
    if (table.indexes.empty()) return {};
    // A row that does not decode, or whose index entries cannot be named,
    // is the general path's to report.
    auto row = decode_table_row(table, key, value, cancel);
    if (row) {
      key_values.clear();
      for (std::size_t p : table.key_positions()) key_values.push_back(p < row->size() ? (*row)[p] : Value::null());
      if (for_each_index_entry_key(txn, table, *row, key_values, sink)) return {};
    }
    return std::unexpected(io::StorageError::Interrupted{});
  });
  // A declined row stopped the walk as an interruption would.
  if (!judged) return Out();
  record_row_changes(schema, table, true);
  if (rows.empty()) return Out(0);
  ROZ_EX_TRY(removed, erase_key_batches(txn, table, entries, rows));
  return Out(removed);
}

}  // namespace roz::sql
