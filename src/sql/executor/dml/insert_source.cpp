#include "sql/executor/dml/insert_source.h"

#include <string>

#include "sql/types/ascii_text.h"
#include "sql/types/coerce.h"

namespace roz::sql {

std::expected<void, SqlError> push_column_position(std::span<const ColumnDef> columns, std::string_view name,
                                                   std::vector<std::size_t>& target_list) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (equals_ignoring_ascii_case(columns[i].name, name)) {
      target_list.push_back(i);
      return {};
    }
  }
  return std::unexpected(SqlError::column_not_found(std::string(name)));
}

SqlError source_column_count_mismatch(std::size_t expected, std::size_t got) {
  return SqlError::invalid_value("INSERT ... SELECT column count mismatch: expected " + std::to_string(expected) +
                                 ", got " + std::to_string(got));
}

std::expected<void, SqlError> check_source_column_count(std::size_t result_columns, std::size_t expected) {
  if (result_columns != expected) return std::unexpected(source_column_count_mismatch(expected, result_columns));
  return {};
}

std::expected<void, SqlError> place_source_row(std::span<const Value> source_row, std::span<Value> full_row,
                                               std::span<const std::size_t> target_list, const TableSchema& table) {
  if (source_row.size() != target_list.size()) {
    return std::unexpected(source_column_count_mismatch(target_list.size(), source_row.size()));
  }
  for (std::size_t k = 0; k < source_row.size(); ++k) {
    const std::size_t c = target_list[k];
    if (c >= full_row.size() || c >= table.columns().size()) {
      return std::unexpected(SqlError::internal_fault("an INSERT target outside the table"));
    }
    auto converted = coerce_to_column_type(source_row[k], table.columns()[c].data_type, table.strict);
    if (!converted) return std::unexpected(std::move(converted.error()));
    full_row[c] = std::move(*converted);
  }
  return {};
}

}  // namespace roz::sql
