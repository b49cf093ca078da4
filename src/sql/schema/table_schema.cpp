#include "sql/schema/table_schema.h"

#include <algorithm>

#include "sql/encoding/row_format.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

namespace {

// Steps shared by `create` and `validate_layout`.
std::expected<void, SqlError> check_layout(std::size_t column_count, std::size_t width,
                                           std::span<const std::uint16_t> dropped) {
  if (column_count > kMaxTableColumns) {
    return std::unexpected(SqlError::invalid_value("schema exceeds 65535 logical columns"));
  }
  // Slots are numbered in 16 bits, so at most 65536 of them.
  if (width > 65536) {
    return std::unexpected(SqlError::invalid_value("schema physical column position exceeds u16"));
  }
  const bool ascending = std::adjacent_find(dropped.begin(), dropped.end(), std::greater_equal<>()) == dropped.end();
  if (!ascending || (!dropped.empty() && dropped.back() >= width)) {
    return std::unexpected(SqlError::invalid_value("invalid dropped physical column positions"));
  }
  return {};
}

}  // namespace

std::expected<TableSchema, SqlError> TableSchema::create(std::string name, std::vector<ColumnDef> columns,
                                                         std::vector<std::uint16_t> primary_key,
                                                         std::vector<IndexDef> indexes,
                                                         std::vector<StoredCheckConstraint> check_constraints,
                                                         std::vector<ForeignKeyConstraint> foreign_keys,
                                                         std::vector<std::uint16_t> dropped_positions) {
  const std::size_t n = columns.size();
  if (n > kMaxTableColumns) return std::unexpected(SqlError::invalid_value("schema exceeds 65535 logical columns"));

  TableSchema s;
  s.key_positions_.assign(primary_key.begin(), primary_key.end());
  std::vector<bool> in_key(n, false);
  for (std::uint16_t p : primary_key) {
    if (p < n) in_key[p] = true;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!in_key[i]) s.value_columns_.push_back(i);
  }
  const std::size_t width = s.value_columns_.size() + dropped_positions.size();
  if (auto ok = check_layout(n, width, dropped_positions); !ok) return std::unexpected(std::move(ok.error()));

  s.physical_to_logical_.assign(width, kDroppedSlot);
  s.value_column_slots_.resize(s.value_columns_.size());
  std::size_t hole = 0;
  std::size_t k = 0;
  for (std::size_t slot = 0; slot < width; ++slot) {
    if (hole < dropped_positions.size() && dropped_positions[hole] == slot) {
      ++hole;
      continue;
    }
    s.physical_to_logical_[slot] = s.value_columns_[k];
    s.value_column_slots_[k] = static_cast<std::uint16_t>(slot);
    ++k;
  }
  s.has_virtual_columns_ = std::any_of(columns.begin(), columns.end(), [](const ColumnDef& c) {
    return c.generated_kind == GeneratedKind::Virtual;
  });

  s.name = std::move(name);
  s.columns_ = std::move(columns);
  s.primary_key_ = std::move(primary_key);
  s.indexes = std::move(indexes);
  s.check_constraints = std::move(check_constraints);
  s.foreign_keys = std::move(foreign_keys);
  s.dropped_positions_ = std::move(dropped_positions);
  return s;
}

std::expected<void, SqlError> TableSchema::validate_layout() const {
  if (auto ok = check_layout(columns_.size(), physical_width(), dropped_positions_); !ok) return ok;
  if (physical_width() > kMaxRowColumns) return std::unexpected(too_many_row_columns());
  return {};
}

std::optional<std::uint16_t> TableSchema::find_column(std::string_view column) const {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (equals_ignoring_ascii_case(columns_[i].name, column)) return static_cast<std::uint16_t>(i);
  }
  return std::nullopt;
}

std::expected<std::vector<std::uint16_t>, SqlError> TableSchema::resolve_column_positions(
    std::span<const std::string> names) const {
  std::vector<std::uint16_t> out;
  out.reserve(names.size());
  for (const std::string& column : names) {
    auto position = find_column(column);
    if (!position) return std::unexpected(SqlError::column_not_found(column));
    out.push_back(*position);
  }
  return out;
}

const IndexDef* TableSchema::find_index(std::string_view index) const {
  const std::string lowered = ascii_lower(index);
  for (const IndexDef& def : indexes) {
    if (def.name == lowered) return &def;
  }
  return nullptr;
}

bool is_semantic_equality_column(const ColumnDef& column) {
  if (column.data_type.kind == ValueKind::Text) return column.collation != Collation::Binary;
  return column.data_type.kind == ValueKind::Interval && column.collation == Collation::IntervalLength;
}

bool TableSchema::needs_pk_equality_index() const {
  return std::any_of(primary_key_.begin(), primary_key_.end(), [this](std::uint16_t p) {
    return p < columns_.size() && is_semantic_equality_column(columns_[p]);
  });
}

bool TableSchema::is_pk_equality_index(const IndexDef& index) const {
  if (!needs_pk_equality_index() || !index.unique || !index.is_plain_column_index()) return false;
  if (index.keys.size() != primary_key_.size()) return false;
  for (std::size_t i = 0; i < primary_key_.size(); ++i) {
    const auto& key = std::get<IndexKeyColumn>(index.keys[i]);
    if (key.position != primary_key_[i]) return false;
    const ColumnDef& column = columns_[primary_key_[i]];
    if (column.data_type.kind == ValueKind::Text && key.collation != column.collation) return false;
    if (column.data_type.kind == ValueKind::Interval &&
        (key.collation == Collation::IntervalLength) != (column.collation == Collation::IntervalLength)) {
      return false;
    }
  }
  return true;
}

IndexDef IndexDef::for_columns(std::string name, std::span<const std::uint16_t> positions,
                               std::span<const Collation> collations, bool unique) {
  IndexDef index;
  index.name = std::move(name);
  index.unique = unique;
  const std::size_t n = collations.empty() ? positions.size() : std::min(positions.size(), collations.size());
  for (std::size_t i = 0; i < n; ++i) {
    index.keys.emplace_back(IndexKeyColumn{positions[i], collations.empty() ? Collation::Binary : collations[i]});
  }
  return index;
}

bool IndexDef::is_plain_column_index() const {
  return kind.is_btree() && !predicate_sql && !predicate_expr &&
         std::all_of(keys.begin(), keys.end(), [](const IndexKey& k) { return std::holds_alternative<IndexKeyColumn>(k); });
}

std::vector<std::uint16_t> index_key_positions(std::span<const IndexKey> keys) {
  std::vector<std::uint16_t> positions;
  for (const IndexKey& key : keys) {
    if (const auto* column = std::get_if<IndexKeyColumn>(&key)) positions.push_back(column->position);
  }
  return positions;
}

}  // namespace roz::sql
