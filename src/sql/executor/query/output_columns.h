// The output columns of a select list and what refers to them: names, types
// and collations of the result columns, ORDER BY items that name an output
// column, and the collation of each output column for DISTINCT.
//
// An expression item gives one column named by its alias, else by the SQL
// text of its expression, with the collation of its explicit COLLATE, else
// its implicit collation over the source columns, else binary; a wildcard
// (`*`, `old.*`, `new.*`) gives a copy of every source column. Result
// columns carry no DEFAULT, CHECK or GENERATED part, are not primary-key
// columns, and are numbered by their index in the output list. Names are not
// made unique.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/eval/column_resolver.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"
#include "sql/types/data_type.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

// A literal's type; INTEGER for COUNT(*) and calls named COUNT; REAL for
// calls named AVG; a column's declared type when a source column has exactly
// its name (table "." column for a qualified one); else `Null`.
DataType infer_output_type(const Expr& expr, std::span<const ColumnDef> source_columns);

std::vector<ColumnDef> build_output_columns(std::span<const SelectColumn> items,
                                            std::span<const ColumnDef> source_columns);

// The name of an expression item: its alias, else its SQL text.
std::string select_item_name(const SelectColumn::ExprItem& item);

// An ORDER BY item's output column: its position (InvalidValue "ORDER BY
// position {} out of range" past the columns), else its output name resolved
// lower-cased (the resolver's error), else none.
std::expected<std::optional<std::size_t>, SqlError> resolve_order_by_key(const OrderByItem& item,
                                                                         const ColumnResolver& output_resolver);

// "ORDER BY position {} out of range" with the 1-based position.
SqlError order_by_position_error(std::uint64_t ordinal);

// One byte per output column: an expression item's explicit, else implicit
// collation, else binary; a wildcard the bytes of every input column.
std::vector<std::uint8_t> select_list_collations(std::span<const SelectColumn> items,
                                                 const ColumnResolver& input_resolver);

}  // namespace roz::sql
