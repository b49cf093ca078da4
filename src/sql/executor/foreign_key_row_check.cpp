#include "sql/executor/foreign_key_row_check.h"

#include "sql/encoding/key_encoding.h"
#include "sql/executor/exec_support.h"
#include "sql/schema/catalog_source.h"
#include "sql/schema/fk_binding.h"
#include "sql/schema/index_fill.h"
#include "sql/schema/stored_row.h"
#include "txn/named_tables.h"

namespace roz::sql {

namespace {

void append_collated(const Value& value, std::uint8_t rule, std::vector<std::uint8_t>& out) {
  if (rule == 0) {
    encode_key_value(value, out);
  } else {
    encode_key_value_normalized(value, rule, out);
  }
}

std::expected<void, SqlError> encode_columns(std::span<const std::uint16_t> positions,
                                             std::span<const std::uint8_t> rules, std::span<const Value> row,
                                             std::vector<std::uint8_t>& out) {
  out.clear();
  for (std::size_t k = 0; k < positions.size(); ++k) {
    if (positions[k] >= row.size()) {
      return std::unexpected(SqlError::internal_fault("foreign key check: column outside the row"));
    }
    append_collated(row[positions[k]], k < rules.size() ? rules[k] : 0, out);
  }
  return {};
}

std::expected<std::optional<std::vector<std::uint8_t>>, SqlError> read_entry(txn::WriteTxn& txn,
                                                                             std::string_view table,
                                                                             std::span<const std::uint8_t> key) {
  auto found = txn.get(txn::name_bytes(table), key);
  if (!found) return std::unexpected(SqlError::storage(found.error()));
  return std::move(*found);
}

}  // namespace

std::expected<void, SqlError> check_foreign_key_row(txn::WriteTxn& txn, const SchemaCache& cache,
                                                    const ForeignKeyConstraint& fk, std::span<const Value> row,
                                                    std::vector<std::uint8_t>& key_buffer,
                                                    const TableSchema* parent_override) {
  for (std::uint16_t p : fk.columns) {
    if (p < row.size() && row[p].is_null()) return {};
  }
  const TableSchema* parent = parent_override != nullptr && parent_override->name == fk.foreign_table
                                  ? parent_override
                                  : cache.get_table(fk.foreign_table);
  if (parent == nullptr) return std::unexpected(SqlError::table_not_found(fk.foreign_table));
  const std::string& name = fk.name ? *fk.name : fk.foreign_table;
  ROZ_EX_TRY(resolved, resolve_fk_referenced_columns(*parent, fk));
  ROZ_EX_TRY(index, find_fk_parent_index(*parent, resolved));
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());

  if (index == nullptr) {
    ROZ_EX_CHECK(encode_columns(fk.columns, {}, row, key_buffer));
    ROZ_EX_TRY(entry, read_entry(txn, parent->name, key_buffer));
    if (!entry) return std::unexpected(SqlError::foreign_key_violation(name));
    return {};
  }

  std::vector<std::uint8_t> index_rules;
  bool recheck = false;
  for (std::size_t k = 0; k < fk.columns.size(); ++k) {
    const auto* part = k < index->keys.size() ? std::get_if<IndexKeyColumn>(&index->keys[k]) : nullptr;
    const std::uint8_t rule = part != nullptr ? static_cast<std::uint8_t>(part->collation) : 0;
    index_rules.push_back(rule);
    if (rule != resolved.rules[k]) recheck = true;
  }
  ROZ_EX_CHECK(encode_columns(fk.columns, index_rules, row, key_buffer));
  ROZ_EX_TRY(entry, read_entry(txn, index_tree_name(parent->name, index->name), key_buffer));
  if (!entry) return std::unexpected(SqlError::foreign_key_violation(name));
  if (!recheck) return {};

  // The entry's value is the parent row's primary key.
  ROZ_EX_TRY(parent_value, read_entry(txn, parent->name, *entry));
  if (!parent_value) return std::unexpected(SqlError::foreign_key_violation(name));
  ROZ_EX_TRY(parent_row, decode_table_row(*parent, *entry, *parent_value, cancel));
  std::vector<std::uint8_t> child_key;
  std::vector<std::uint8_t> parent_key;
  ROZ_EX_CHECK(encode_columns(fk.columns, resolved.rules, row, child_key));
  ROZ_EX_CHECK(encode_columns(resolved.positions, resolved.rules, parent_row, parent_key));
  if (child_key != parent_key) return std::unexpected(SqlError::foreign_key_violation(name));
  return {};
}

DeferredFkCheck deferred_fk_check(const TableSchema& child, const ForeignKeyConstraint& fk,
                                  std::span<const std::uint8_t> key) {
  DeferredFkCheck check;
  check.table = child.name;
  check.key.assign(key.begin(), key.end());
  for (std::uint16_t p : fk.columns) check.columns.push_back(child.columns()[p].name);
  check.foreign_table = fk.foreign_table;
  check.referred_columns = fk.referred_columns;
  return check;
}

}  // namespace roz::sql
