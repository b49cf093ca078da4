#include "sql/executor/ddl/drop_index.h"

#include <algorithm>
#include <vector>

#include "sql/executor/exec_support.h"
#include "sql/executor/write/table_changes.h"
#include "sql/schema/fk_binding.h"
#include "sql/schema/index_fill.h"
#include "sql/types/ascii_text.h"
#include "txn/named_tables.h"

namespace roz::sql {

namespace {

SqlError refusal(const std::string& index, const std::string& what, const std::string& table) {
  return SqlError::unsupported("cannot drop index '" + index + "': " + what + " '" + table + "'");
}

template <class Pred>
TableSchema without_indexes(const TableSchema& table, Pred&& drop) {
  TableSchema copy = table;
  std::erase_if(copy.indexes, drop);
  return copy;
}

// The checks of what the table and its references still need, on the copy
// without the index.
std::expected<void, SqlError> check_still_enforced(const SchemaCache& cache, const TableSchema& table,
                                                   const IndexDef& index, const TableSchema& remaining) {
  if (table.is_pk_equality_index(index)) {
    const bool other = std::any_of(remaining.indexes.begin(), remaining.indexes.end(),
                                   [&](const IndexDef& i) { return remaining.is_pk_equality_index(i); });
    if (!other) return std::unexpected(refusal(index.name, "required to enforce the primary key of", table.name));
  }
  for (const ForeignKeyConstraint& fk : remaining.foreign_keys) {
    const TableSchema* parent = fk.foreign_table == table.name ? &remaining : cache.get_table(fk.foreign_table);
    if (parent == nullptr) return std::unexpected(SqlError::table_not_found(fk.foreign_table));
    ROZ_EX_TRY(resolved, resolve_fk_referenced_columns(*parent, fk));
    const bool backed = std::any_of(remaining.indexes.begin(), remaining.indexes.end(),
                                    [&](const IndexDef& i) { return is_fk_child_index(i, fk, resolved); });
    if (!backed) return std::unexpected(refusal(index.name, "required to enforce a foreign key on", table.name));
  }
  for (const FkChild& child : cache.fk_children(table.name)) {
    const TableSchema* child_table = child.table == table.name ? &remaining : cache.get_table(child.table);
    if (child_table == nullptr || child.foreign_key >= child_table->foreign_keys.size()) continue;
    if (!resolve_fk_parent(remaining, child_table->foreign_keys[child.foreign_key])) {
      return std::unexpected(refusal(index.name, "required by a reference to", table.name));
    }
  }
  return {};
}

}  // namespace

std::expected<ExecutionResult, SqlError> execute_drop_index(DdlContext& ctx, const DropIndexStmt& stmt) {
  const std::string name = ascii_lower(stmt.index_name);
  std::vector<const TableSchema*> owners;
  for (const TableSchema* table : tables_by_name(ctx.cache.tables())) {
    const bool has = std::any_of(table->indexes.begin(), table->indexes.end(),
                                 [&](const IndexDef& index) { return index.name == name; });
    if (has) owners.push_back(table);
  }
  if (owners.empty()) {
    if (stmt.if_exists) return ExecutionResult::done();
    return std::unexpected(SqlError::index_not_found(stmt.index_name));
  }
  if (owners.size() > 1) {
    return std::unexpected(SqlError::unsupported("ambiguous index name '" + stmt.index_name + "': tables '" +
                                                 owners[0]->name + "' and '" + owners[1]->name + "' both have one"));
  }
  const TableSchema& table = *owners.front();
  const IndexDef& index = *std::find_if(table.indexes.begin(), table.indexes.end(),
                                        [&](const IndexDef& i) { return i.name == name; });
  const TableSchema remaining =
      without_indexes(table, [&](const IndexDef& i) { return equals_ignoring_ascii_case(i.name, name); });
  ROZ_EX_CHECK(check_still_enforced(ctx.cache, table, index, remaining));

  const bool ann = index.kind.tag() == IndexKind::kAnnTag;
  if (auto dropped = ctx.txn.drop_table(txn::name_bytes(index_tree_name(table.name, name))); !dropped) {
    return std::unexpected(SqlError::storage(dropped.error()));
  }
  if (ann) ROZ_EX_CHECK(drop_ann_segment_table(ctx.txn, table.name));
  TableSchema updated = without_indexes(table, [&](const IndexDef& i) { return i.name == name; });
  ROZ_EX_CHECK(save_table_schema(ctx.txn, updated));
  ctx.cache.put_table(std::move(updated));
  return ExecutionResult::done();
}

}  // namespace roz::sql
