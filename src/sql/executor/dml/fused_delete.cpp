#include "sql/executor/dml/fused_delete.h"

#include <span>
#include <vector>

#include "sql/executor/scan/bytes_filter.h"
#include "sql/executor/write/row_mutation.h"
#include "sql/executor/write/table_changes.h"
#include "sql/planner/access_path.h"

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
  // The admitted keys, packed end to end: one buffer, not one per row.
  std::vector<std::uint8_t> packed;
  std::vector<std::size_t> ends;
  bool declined = false;
  auto judged = txn.for_each_entry(tree, [&](Bytes key, Bytes value) -> std::expected<void, io::StorageError> {
    auto verdict = filter->test(key, value);
    if (!verdict || *verdict == BytesFilter::Verdict::Undecided) {
      declined = true;
      return std::unexpected(io::StorageError::Interrupted{});
    }
    if (*verdict == BytesFilter::Verdict::Accept) {
      packed.insert(packed.end(), key.begin(), key.end());
      ends.push_back(packed.size());
    }
    return {};
  });
  if (declined || !judged) return Out();
  record_row_changes(schema, table, true);
  if (ends.empty()) return Out(0);
  std::vector<Bytes> keys;
  keys.reserve(ends.size());
  for (std::size_t i = 0, from = 0; i < ends.size(); from = ends[i++]) {
    keys.emplace_back(packed.data() + from, ends[i] - from);
  }
  auto erased = txn.erase_sorted(tree, keys);
  if (!erased) return std::unexpected(SqlError::storage(std::move(erased.error())));
  return Out(*erased);
}

}  // namespace roz::sql
