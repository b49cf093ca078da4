#include "sql/executor/row_mutation.h"

#include <string>
#include <utility>

#include "buffer/btree.h"
#include "sql/encoding/key_encoding.h"
#include "sql/encoding/row_format.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/index_maintenance.h"
#include "sql/executor/row_assembly.h"
#include "sql/executor/triggers.h"
#include "sql/schema/catalog_source.h"

namespace roz::sql {

namespace {

constexpr std::size_t kMaxKeyBytes = buffer::btree::kMaxKeyLength;

bool check_fails(const Value& v) {
  return (v.kind() == ValueKind::Integer && v.as_integer() == 0) || (v.kind() == ValueKind::Boolean && !v.as_boolean());
}

std::vector<Value> key_values_of(const TableSchema& table, std::span<const Value> row) {
  std::vector<Value> out;
  out.reserve(table.key_positions().size());
  for (std::size_t p : table.key_positions()) out.push_back(p < row.size() ? row[p] : Value::null());
  return out;
}

std::unexpected<SqlError> storage_failure(io::StorageError error) {
  return std::unexpected(SqlError::storage(std::move(error)));
}

class MutationWriter {
 public:
  MutationWriter(txn::WriteTxn& txn, const TableSchema& table)
      : txn_(txn), table_(table), cancel_(cancel_flag_of(txn.cancel_token())), tree_(txn::name_bytes(table.name)) {}

  std::expected<void, SqlError> remove(const RowTarget& target);
  std::expected<void, SqlError> update(const RowTarget& target);

 private:
  txn::WriteTxn& txn_;
  const TableSchema& table_;
  const json::CancelFlag* cancel_;
  std::span<const std::uint8_t> tree_;
  std::vector<Value> slots_;
  std::vector<std::uint8_t> row_bytes_;
};

std::expected<void, SqlError> MutationWriter::remove(const RowTarget& target) {
  // RESTRICT checks and the referential actions of the parent row, and the
  // BEFORE / AFTER DELETE row triggers, come around this write.
  const std::vector<Value> key_values = key_values_of(table_, target.old_row);
  ROZ_EX_CHECK(remove_index_entries(txn_, table_, target.old_row, key_values));
  auto erased = txn_.erase(tree_, target.key);
  if (!erased) return storage_failure(std::move(erased.error()));
  return {};
}

std::expected<void, SqlError> MutationWriter::update(const RowTarget& target) {
  const Row& new_row = *target.new_row;
  ROZ_EX_CHECK(check_row_constraints(table_, new_row, cancel_));
  // The row's own foreign keys are checked here, and the RESTRICT check of
  // referencing rows; the referential actions follow the write.
  const std::vector<Value> old_keys = key_values_of(table_, target.old_row);
  const std::vector<Value> new_keys = key_values_of(table_, new_row);
  std::vector<std::uint8_t> key;
  for (const Value& v : new_keys) encode_key_value(v, key);
  if (key.size() > kMaxKeyBytes) return std::unexpected(SqlError::key_too_large(key.size(), kMaxKeyBytes));
  ROZ_EX_CHECK(encode_row_value(table_, new_row, slots_, row_bytes_));
  if (row_bytes_.size() > kMaxEncodedRowBytes) {
    return std::unexpected(SqlError::row_too_large(row_bytes_.size(), kMaxEncodedRowBytes));
  }
  const bool moved = key != target.key;
  ROZ_EX_TRY(flags, index_change_flags(table_, target.old_row, new_row, moved, true, cancel_));
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i].remove) ROZ_EX_CHECK(remove_index_entry(txn_, table_, table_.indexes[i], target.old_row, old_keys));
  }
  if (moved) {
    auto erased = txn_.erase(tree_, target.key);
    if (!erased) return storage_failure(std::move(erased.error()));
    // A present row under the new key is another row: it stays as it is.
    auto stored = txn_.insert_new(tree_, key, row_bytes_);
    if (!stored) return storage_failure(std::move(stored.error()));
    if (!*stored) return std::unexpected(SqlError::duplicate_key());
  } else {
    auto stored = txn_.insert(tree_, key, row_bytes_);
    if (!stored) return storage_failure(std::move(stored.error()));
  }
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i].insert) ROZ_EX_CHECK(insert_index_entry(txn_, table_, table_.indexes[i], new_row, new_keys));
  }
  return {};
}

}  // namespace

std::expected<void, SqlError> check_row_constraints(const TableSchema& table, std::span<const Value> row,
                                                    const json::CancelFlag* cancel) {
  std::shared_ptr<const ColumnResolver> resolver;
  for (const ColumnDef& c : table.columns()) {
    if (!c.nullable && (c.position >= row.size() || row[c.position].is_null())) {
      return std::unexpected(SqlError::not_null_violation(c.name));
    }
    if (!c.check_expr) continue;
    if (!resolver) resolver = table.resolver();
    ROZ_EX_TRY(v, evaluate(*c.check_expr, row_context(*resolver, row, cancel)));
    if (check_fails(v)) return std::unexpected(SqlError::check_violation(c.check_name ? *c.check_name : c.name));
  }
  for (const StoredCheckConstraint& check : table.check_constraints) {
    if (!resolver) resolver = table.resolver();
    ROZ_EX_TRY(v, evaluate(*check.expr, row_context(*resolver, row, cancel)));
    if (check_fails(v)) return std::unexpected(SqlError::check_violation(check.name ? *check.name : check.sql));
  }
  return {};
}

std::expected<std::uint64_t, SqlError> apply_row_mutation(txn::WriteTxn& txn, const TableSchema& table,
                                                          std::span<RowTarget> targets, MutationTriggers* triggers) {
  MutationWriter writer(txn, table);
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());
  std::uint64_t written = 0;
  for (RowTarget& target : targets) {
    ROZ_EX_CHECK(check_cancel(cancel));
    if (triggers != nullptr) {
      ROZ_EX_TRY(present, triggers->before_row(target));
      if (!present) continue;
    }
    if (target.new_row) {
      ROZ_EX_CHECK(writer.update(target));
    } else {
      ROZ_EX_CHECK(writer.remove(target));
    }
    if (triggers != nullptr) ROZ_EX_CHECK(triggers->after_row(target));
    // The written targets move to the front, in order.
    if (&targets[written] != &target) targets[written] = std::move(target);
    ++written;
  }
  return written;
}

}  // namespace roz::sql
