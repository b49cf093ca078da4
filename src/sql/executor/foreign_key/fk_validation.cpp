#include "sql/executor/foreign_key/fk_validation.h"

#include <string>
#include <utility>

#include "sql/encoding/key_encoding.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/write/row_checks.h"
#include "sql/executor/exec_support.h"
#include "sql/schema/catalog_source.h"
#include "sql/schema/stored_row.h"
#include "txn/named_tables.h"

namespace roz::sql {

namespace {

struct StoredEntry {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> value;
};

// The entries after `resume` (all of them without one), at most a batch.
std::expected<std::vector<StoredEntry>, SqlError> read_batch(txn::WriteTxn& txn, std::string_view table,
                                                             const std::optional<std::vector<std::uint8_t>>& resume) {
  std::vector<StoredEntry> batch;
  const buffer::SharedCancelToken& cancel = txn.cancel_token();
  const std::span<const std::uint8_t> start = resume ? std::span<const std::uint8_t>(*resume) : txn::Bytes{};
  auto walked = txn.for_each_from(txn::name_bytes(table), start,
                                  [&](txn::Bytes key, txn::Bytes value) -> std::expected<bool, io::StorageError> {
                                    if (buffer::is_cancelled(cancel)) {
                                      return std::unexpected(io::StorageError(io::StorageError::Interrupted{}));
                                    }
                                    if (resume && std::equal(key.begin(), key.end(), resume->begin(), resume->end())) {
                                      return true;
                                    }
                                    batch.push_back({{key.begin(), key.end()}, {value.begin(), value.end()}});
                                    return batch.size() < kFkValidationBatch;
                                  });
  if (!walked) return std::unexpected(SqlError::storage(walked.error()));
  return batch;
}

bool has_null_reference(const ForeignKeyConstraint& fk, std::span<const Value> row) {
  for (std::uint16_t p : fk.columns) {
    if (p < row.size() && row[p].is_null()) return true;
  }
  return false;
}

// Calls `check(entry, row)` for every stored row of `table`, a batch at a
// time; the first error ends the walk.
template <class Check>
std::expected<void, SqlError> for_each_stored_row(DdlContext& ctx, const TableSchema& table, Check&& check) {
  const json::CancelFlag* cancel = cancel_flag_of(ctx.txn.cancel_token());
  std::optional<std::vector<std::uint8_t>> resume;
  while (true) {
    ROZ_EX_TRY(batch, read_batch(ctx.txn, table.name, resume));
    if (!batch.empty()) resume = batch.back().key;
    for (const StoredEntry& entry : batch) {
      ROZ_EX_TRY(row, decode_table_row(table, entry.key, entry.value, cancel));
      ROZ_EX_CHECK(check(entry, row));
    }
    if (batch.size() < kFkValidationBatch) return {};
  }
}

}  // namespace

std::expected<void, SqlError> validate_rows_against_fks(DdlContext& ctx, const TableSchema& table,
                                                        std::span<const ForeignKeyConstraint* const> foreign_keys) {
  std::vector<std::uint8_t> key_buffer;
  return for_each_stored_row(ctx, table, [&](const StoredEntry& entry, const Row& row) -> std::expected<void, SqlError> {
    for (const ForeignKeyConstraint* fk : foreign_keys) {
      if (has_null_reference(*fk, row)) continue;
      if (fk->deferrable && fk->initially_deferred && ctx.deferred_fk_checks != nullptr) {
        ctx.deferred_fk_checks->push_back(
            {table.name, entry.key, static_cast<std::size_t>(fk - table.foreign_keys.data())});
        continue;
      }
      ROZ_EX_CHECK(check_foreign_key_row(ctx.txn, ctx.cache, *fk, row, key_buffer));
    }
    return {};
  });
}

std::expected<void, SqlError> validate_rows_for_added_column(DdlContext& ctx, const TableSchema& table,
                                                             std::uint16_t position) {
  const ColumnDef& column = table.columns()[position];
  if (column.nullable && !column.check_expr) return {};
  const json::CancelFlag* cancel = cancel_flag_of(ctx.txn.cancel_token());
  const std::shared_ptr<const ColumnResolver> resolver = table.resolver();
  return for_each_stored_row(ctx, table, [&](const StoredEntry&, const Row& row) -> std::expected<void, SqlError> {
    if (!column.nullable && row[position].is_null()) {
      return std::unexpected(SqlError::not_null_violation("column '" + column.name + "' of table '" + table.name +
                                                          "' contains null values"));
    }
    if (!column.check_expr) return {};
    ROZ_EX_TRY(verdict, evaluate(*column.check_expr, row_context(*resolver, row, cancel)));
    if (!verdict.is_null() && !condition_holds(verdict)) {
      const std::string& name = column.check_name ? *column.check_name : column.name;
      return std::unexpected(SqlError::check_violation("check constraint '" + name + "' of table '" + table.name +
                                                       "' is violated by some row"));
    }
    return {};
  });
}

}  // namespace roz::sql
