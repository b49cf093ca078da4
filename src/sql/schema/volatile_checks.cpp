#include "sql/schema/volatile_checks.h"

#include "sql/eval/volatility.h"

namespace roz::sql {

namespace {

std::optional<std::string> offence(const TableSchema& table) {
  for (const ColumnDef& c : table.columns()) {
    if (!c.generated_expr) continue;
    if (auto f = find_volatile_call(*c.generated_expr)) {
      return "generated column \"" + table.name + "." + c.name + "\" calls volatile function " + *f + "()";
    }
  }
  for (const IndexDef& index : table.indexes) {
    for (const IndexKey& key : index.keys) {
      const auto* e = std::get_if<IndexKeyExpression>(&key);
      if (e == nullptr || !e->expr) continue;
      if (auto f = find_volatile_call(*e->expr)) {
        return "expression key of index \"" + index.name + "\" on table \"" + table.name +
               "\" calls volatile function " + *f + "()";
      }
    }
    if (!index.predicate_expr) continue;
    if (auto f = find_volatile_call(*index.predicate_expr)) {
      return "predicate of partial index \"" + index.name + "\" on table \"" + table.name +
             "\" calls volatile function " + *f + "()";
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_volatile_calls(const TableMap& tables) {
  for (const TableSchema* table : tables_by_name(tables)) {
    if (auto found = offence(*table)) return found;
  }
  return std::nullopt;
}

}  // namespace roz::sql
