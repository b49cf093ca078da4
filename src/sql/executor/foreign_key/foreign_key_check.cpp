#include "sql/executor/foreign_key/foreign_key_check.h"

#include <algorithm>
#include <utility>

#include "sql/encoding/key_encoding.h"
#include "sql/schema/catalog_source.h"
#include "sql/schema/fk_binding.h"
#include "sql/schema/index_fill.h"
#include "sql/schema/stored_row.h"

namespace roz::sql {
namespace {

using txn::name_bytes;

std::unexpected<SqlError> violation(std::string_view name) {
  return std::unexpected(SqlError::foreign_key_violation(std::string(name)));
}

std::expected<std::optional<std::vector<std::uint8_t>>, SqlError> read_key(txn::WriteTxn& txn, std::string_view table,
                                                                           std::span<const std::uint8_t> key) {
  auto value = txn.get(name_bytes(table), key);
  if (!value) return std::unexpected(SqlError::storage(std::move(value.error())));
  return std::move(*value);
}

}  // namespace

void encode_key_columns(std::span<const std::uint16_t> positions, std::span<const Value> row,
                        std::vector<std::uint8_t>& out) {
  out.clear();
  for (std::uint16_t position : positions) encode_key_value(row[position], out);
}

void encode_key_columns_collated(std::span<const std::uint8_t> rules, std::span<const std::uint16_t> positions,
                                 std::span<const Value> row, std::vector<std::uint8_t>& out) {
  out.clear();
  const std::size_t n = std::min(rules.size(), positions.size());
  for (std::size_t i = 0; i < n; ++i) encode_key_value_normalized(row[positions[i]], rules[i], out);
}

bool parent_key_cache_hit(txn::WriteTxn& txn, std::string_view table, std::span<const std::uint8_t> key) {
  const auto& memo = txn.verified_keys();
  const auto it = memo.find(table);
  return it != memo.end() && std::ranges::equal(it->second, key);
}

void parent_key_cache_store(txn::WriteTxn& txn, std::string_view table, std::span<const std::uint8_t> key) {
  txn.verified_keys().insert_or_assign(std::string(table), std::vector<std::uint8_t>(key.begin(), key.end()));
}

std::expected<void, SqlError> probe_parent_key(txn::WriteTxn& txn, std::string_view message_name,
                                               std::string_view table, std::span<const std::uint8_t> key,
                                               const ParentRecheck* recheck, bool by_primary_key) {
  if (by_primary_key && parent_key_cache_hit(txn, table, key)) return {};
  auto found = read_key(txn, table, key);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return violation(message_name);
  if (recheck != nullptr) {
    // A unique index maps its key to the parent row's primary key.
    const std::vector<std::uint8_t>& parent_key = **found;
    auto parent_value = read_key(txn, recheck->parent->name, parent_key);
    if (!parent_value) return std::unexpected(std::move(parent_value.error()));
    if (!*parent_value) return violation(message_name);
    auto parent_row =
        decode_table_row(*recheck->parent, parent_key, **parent_value, cancel_flag_of(txn.cancel_token()));
    if (!parent_row) return std::unexpected(std::move(parent_row.error()));
    std::vector<std::uint8_t> parent_encoded;
    encode_key_columns_collated(recheck->rules, recheck->positions, *parent_row, parent_encoded);
    if (parent_encoded != recheck->encoded) return violation(message_name);
  }
  if (by_primary_key) parent_key_cache_store(txn, table, key);
  return {};
}

std::expected<void, SqlError> check_foreign_key_row(txn::WriteTxn& txn, const SchemaCache& schema,
                                                    const ForeignKeyConstraint& fk, std::span<const Value> row,
                                                    std::vector<std::uint8_t>& key_buffer) {
  for (std::uint16_t position : fk.columns) {
    if (position >= row.size()) return std::unexpected(SqlError::internal_fault("foreign key column outside the row"));
    if (row[position].is_null()) return {};
  }
  const TableSchema* parent = schema.get_table(fk.foreign_table);
  if (parent == nullptr) return std::unexpected(SqlError::table_not_found(fk.foreign_table));
  const std::string_view name = fk.name ? std::string_view(*fk.name) : std::string_view(fk.foreign_table);
  auto resolved = resolve_fk_referenced_columns(*parent, fk);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto index = find_fk_parent_index(*parent, *resolved);
  if (!index) return std::unexpected(std::move(index.error()));
  if (*index == nullptr) {
    encode_key_columns(fk.columns, row, key_buffer);
    return probe_parent_key(txn, name, parent->name, key_buffer, nullptr, true);
  }
  const IndexDef& backing = **index;
  std::vector<std::uint8_t> chosen;
  chosen.reserve(fk.columns.size());
  for (std::size_t k = 0; k < fk.columns.size(); ++k) {
    const auto* part = k < backing.keys.size() ? std::get_if<IndexKeyColumn>(&backing.keys[k]) : nullptr;
    chosen.push_back(static_cast<std::uint8_t>(part != nullptr ? part->collation : Collation::Binary));
  }
  encode_key_columns_collated(chosen, fk.columns, row, key_buffer);
  std::optional<ParentRecheck> recheck;
  if (!std::ranges::equal(chosen, resolved->rules)) {
    recheck.emplace();
    encode_key_columns_collated(resolved->rules, fk.columns, row, recheck->encoded);
    recheck->parent = parent;
    recheck->positions = resolved->positions;
    recheck->rules = resolved->rules;
  }
  return probe_parent_key(txn, name, index_tree_name(parent->name, backing.name), key_buffer,
                          recheck ? &*recheck : nullptr, false);
}

std::expected<void, SqlError> check_deferred_foreign_keys(txn::WriteTxn& txn, const SchemaCache& schema,
                                                          std::vector<DeferredFkCheck> checks) {
  std::vector<std::uint8_t> key_buffer;
  for (const DeferredFkCheck& check : checks) {
    // By stored name: a TEMP alias of the same name must not stand in for it.
    const auto it = schema.tables().find(check.table);
    if (it == schema.tables().end() || check.foreign_key >= it->second.foreign_keys.size()) continue;
    const TableSchema* table = &it->second;
    auto value = read_key(txn, table->name, check.key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) continue;
    auto row = decode_table_row(*table, check.key, **value, cancel_flag_of(txn.cancel_token()));
    if (!row) return std::unexpected(std::move(row.error()));
    if (auto ok = check_foreign_key_row(txn, schema, table->foreign_keys[check.foreign_key], *row, key_buffer); !ok) {
      return ok;
    }
  }
  return {};
}

void rename_deferred_fk_table(std::vector<DeferredFkCheck>& checks, std::string_view old_name,
                              std::string_view new_name) {
  for (DeferredFkCheck& check : checks) {
    if (check.table == old_name) check.table = std::string(new_name);
  }
}

}  // namespace roz::sql
