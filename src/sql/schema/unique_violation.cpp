#include "sql/schema/unique_violation.h"

#include <variant>

#include "sql/schema/schema_script.h"

namespace roz::sql {

SqlError unique_violation_of(const TableSchema& table, const IndexDef& index) {
  if (!is_constraint_index(index)) return SqlError::unique_violation(index.name);
  return SqlError::constraint_unique_violation(index.name, table.name, constraint_key_text(table, index));
}

std::string constraint_key_text(const TableSchema& table, const IndexDef& index) {
  std::string out;
  for (const IndexKey& key : index.keys) {
    if (!out.empty()) out += ", ";
    if (const auto* column = std::get_if<IndexKeyColumn>(&key)) {
      if (column->position < table.columns().size()) out += quote_identifier(table.columns()[column->position].name);
    } else {
      out += "(" + std::get<IndexKeyExpression>(key).sql + ")";
    }
  }
  return out;
}

}  // namespace roz::sql
