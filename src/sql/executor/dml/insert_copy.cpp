#include "sql/executor/dml/insert_copy.h"

#include <string>
#include <utility>

#include "sql/executor/dml/copy_step.h"
#include "sql/executor/from/named_sources.h"
#include "sql/executor/write/table_changes.h"
#include "sql/executor/write/table_triggers.h"
#include "sql/schema/catalog_source.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

namespace {

bool is_plain_table_select(const SelectStmt& select) {
  return !select.from.empty() && !select.from_subquery && !select.from_args && !select.from_json_table &&
         select.joins.empty() && !select.distinct && !select.where_clause && select.order_by.empty() &&
         !select.limit && !select.offset && select.group_by.empty() && !select.having;
}

bool column_list_matches(std::span<const std::string> names, const TableSchema& target) {
  if (names.empty()) return true;
  if (names.size() != target.columns().size()) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!equals_ignoring_ascii_case(names[i], target.columns()[i].name)) return false;
  }
  return true;
}

// * alone, or every source column by name in table order (qualified by the
// FROM alias, else by the table name).
bool select_list_matches_source(const SelectStmt& select, const TableSchema& source) {
  if (select.columns.size() == 1 && select.columns[0].is<SelectColumn::AllColumns>()) return true;
  if (select.columns.size() != source.columns().size()) return false;
  const std::string_view qualifier = select.from_alias ? std::string_view(*select.from_alias) : select.from;
  for (std::size_t i = 0; i < select.columns.size(); ++i) {
    const auto* item = select.columns[i].get_if<SelectColumn::ExprItem>();
    if (item == nullptr) return false;
    const std::string& wanted = source.columns()[i].name;
    if (const auto* column = item->expr.get_if<Expr::Column>()) {
      if (!equals_ignoring_ascii_case(column->name, wanted)) return false;
    } else if (const auto* qualified = item->expr.get_if<Expr::QualifiedColumn>()) {
      if (!equals_ignoring_ascii_case(qualified->table, qualifier) ||
          !equals_ignoring_ascii_case(qualified->column, wanted)) {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

// The table of that name when it is a plain stored table under exactly the
// lower-cased name.
const TableSchema* plain_table(const SchemaCache& schema, std::string_view written) {
  const std::string name = ascii_lower(written);
  if (schema.get_view(name) != nullptr || schema.get_matview(name) != nullptr) return nullptr;
  if (system_table_for_name(name, schema) != nullptr) return nullptr;
  const TableSchema* table = schema.get_table(name);
  if (table == nullptr || table->name != name) return nullptr;
  return table;
}

bool target_has_row_work(const SchemaCache& schema, const TableSchema& target) {
  if (!target.indexes.empty() || !target.foreign_keys.empty() || !target.check_constraints.empty()) return true;
  for (const ColumnDef& c : target.columns()) {
    if (c.check_expr) return true;
  }
  for (const TriggerDef& t : triggers_for(schema, target.name)) {
    if (t.enabled) return true;
  }
  return false;
}

std::expected<std::uint64_t, SqlError> flush(txn::WriteTxn& txn, const TableSchema& target, CopyBatch& batch) {
  const auto tree = txn::name_bytes(target.name);
  for (std::size_t i = 0; i < batch.entries.size(); ++i) {
    auto stored = txn.insert_new(tree, batch.key(i), batch.value(i));
    if (!stored) return std::unexpected(SqlError::storage(std::move(stored.error())));
    if (!*stored) return std::unexpected(SqlError::duplicate_key());
  }
  const std::uint64_t written = batch.entries.size();
  batch.clear();
  return written;
}

std::expected<ExecutionResult, SqlError> copy_rows(txn::WriteTxn& txn, SchemaCache& schema,
                                                   const TableSchema& source, const TableSchema& target) {
  const CopyColumnPlan plan = copy_column_plan(target.value_columns(), target);
  CopyBatch batch;
  CopyContext context(plan, source, target, batch, cancel_flag_of(txn.cancel_token()));
  std::vector<std::uint8_t> resume;
  std::uint64_t count = 0;
  for (;;) {
    auto walked = txn.for_each_from(txn::name_bytes(source.name), resume,
                                    [&](txn::Bytes key, txn::Bytes value) -> std::expected<bool, io::StorageError> {
                                      return copy_source_row(context, key, value);
                                    });
    if (!walked) return std::unexpected(SqlError::storage(std::move(walked.error())));
    if (context.error) return std::unexpected(std::move(*context.error));
    if (batch.entries.empty()) break;
    const bool full = batch.full();
    if (full) {
      // The smallest key after the last one taken.
      resume = batch.resume_key;
      resume.push_back(0);
    }
    auto written = flush(txn, target, batch);
    if (!written) return std::unexpected(std::move(written.error()));
    count += *written;
    if (!full) break;
  }
  if (count != 0) schema.mark_table_dirty(target.name);
  return ExecutionResult::rows_affected(count);
}

}  // namespace

bool tables_copy_compatible(const TableSchema& source, const TableSchema& target) {
  if (source.columns().size() != target.columns().size() || source.strict != target.strict) return false;
  if (source.key_positions() != target.key_positions()) return false;
  if (source.value_column_slots() != target.value_column_slots()) return false;
  if (source.value_columns().size() != target.value_columns().size()) return false;
  if (!source.dropped_positions().empty() || !target.dropped_positions().empty()) return false;
  for (std::size_t i = 0; i < source.columns().size(); ++i) {
    const ColumnDef& s = source.columns()[i];
    const ColumnDef& t = target.columns()[i];
    if (s.position != t.position || !(s.data_type == t.data_type) || s.collation != t.collation) return false;
    if (s.nullable && !t.nullable) return false;
    if (s.generated_kind || t.generated_kind || s.default_expr || t.default_expr) return false;
  }
  return true;
}

std::expected<std::optional<ExecutionResult>, SqlError> try_table_copy(txn::WriteTxn& txn, SchemaCache& schema,
                                                                       const InsertStmt& stmt, const CteBindings& ctes) {
  const std::optional<ExecutionResult> declined;
  if (stmt.on_conflict || stmt.returning || !ctes.empty()) return declined;
  const auto* query = stmt.source.get_if<SelectQuery>();
  if (query == nullptr || !query->ctes.empty() || query->recursive) return declined;
  const auto* select = query->body.get_if<SelectStmt>();
  if (select == nullptr || !is_plain_table_select(*select)) return declined;
  const TableSchema* source = plain_table(schema, select->from);
  const TableSchema* target = plain_table(schema, stmt.table);
  if (source == nullptr || target == nullptr || source->name == target->name) return declined;
  if (target_has_row_work(schema, *target) || !tables_copy_compatible(*source, *target)) return declined;
  if (!column_list_matches(stmt.columns, *target) || !select_list_matches_source(*select, *source)) return declined;
  auto copied = copy_rows(txn, schema, *source, *target);
  if (!copied) return std::unexpected(std::move(copied.error()));
  return std::optional<ExecutionResult>(std::move(*copied));
}

}  // namespace roz::sql
