#include "sql/schema/fk_binding.h"

namespace roz::sql {

namespace {

std::uint8_t equality_rule(const ColumnDef& column) {
  if (column.data_type.kind == ValueKind::Text) return static_cast<std::uint8_t>(column.collation);
  if (column.data_type.kind == ValueKind::Interval && column.collation == Collation::IntervalLength) {
    return static_cast<std::uint8_t>(Collation::IntervalLength);
  }
  return 0;
}

// The keys are exactly `positions` in order and each part honours its rule.
bool keys_match(const IndexDef& index, std::span<const std::uint16_t> positions, std::span<const std::uint8_t> rules) {
  if (!index.is_plain_column_index() || index.keys.size() != positions.size() || rules.size() != positions.size()) {
    return false;
  }
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const auto& key = std::get<IndexKeyColumn>(index.keys[i]);
    if (key.position != positions[i]) return false;
    if (rules[i] != 0 && rules[i] != static_cast<std::uint8_t>(key.collation)) return false;
  }
  return true;
}

}  // namespace

std::expected<ResolvedFkColumns, SqlError> resolve_fk_referenced_columns(const TableSchema& parent,
                                                                         const ForeignKeyConstraint& fk) {
  ResolvedFkColumns out;
  for (const std::string& name : fk.referred_columns) {
    auto position = parent.find_column(name);
    if (!position) return std::unexpected(SqlError::column_not_found(name));
    out.positions.push_back(*position);
    out.rules.push_back(equality_rule(parent.columns()[*position]));
  }
  if (out.positions.size() != fk.columns.size()) {
    return std::unexpected(SqlError::foreign_key_violation("foreign key column count mismatch"));
  }
  return out;
}

std::expected<const IndexDef*, SqlError> find_fk_parent_index(const TableSchema& parent,
                                                              const ResolvedFkColumns& resolved) {
  if (resolved.positions == parent.primary_key()) {
    if (!parent.needs_pk_equality_index()) return nullptr;
    for (const IndexDef& index : parent.indexes) {
      if (parent.is_pk_equality_index(index)) return &index;
    }
    return std::unexpected(
        SqlError::foreign_key_violation("no equality index backs the primary key in '" + parent.name + "'"));
  }
  for (const IndexDef& index : parent.indexes) {
    if (index.unique && keys_match(index, resolved.positions, resolved.rules)) return &index;
  }
  return std::unexpected(SqlError::foreign_key_violation("no compatible unique index backs the referenced columns in '" +
                                                         parent.name + "'"));
}

std::expected<ResolvedFkColumns, SqlError> resolve_fk_parent(const TableSchema& parent,
                                                             const ForeignKeyConstraint& fk) {
  auto resolved = resolve_fk_referenced_columns(parent, fk);
  if (!resolved) return resolved;
  if (auto index = find_fk_parent_index(parent, *resolved); !index) return std::unexpected(std::move(index.error()));
  return resolved;
}

bool is_fk_child_index(const IndexDef& index, const ForeignKeyConstraint& fk, const ResolvedFkColumns& resolved) {
  return keys_match(index, fk.columns, resolved.rules);
}

}  // namespace roz::sql
