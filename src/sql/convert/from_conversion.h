// Converting FROM sources and WITH clauses.
//
// A FROM source (also a join's source and the target of UPDATE and DELETE)
// becomes a `TableRef`, with a `DerivedTable` for a subquery or a
// `JsonTableSpec` for JSON_TABLE; every other kind of source and every
// dialect decoration of a table (hints, versions, samples, partitions,
// column aliases) is refused by name. A WITH clause becomes the list of
// `CteDefinition`s (names and column aliases ASCII-lowercased, a repeated
// name refused) and the RECURSIVE flag; the shape of a recursive CTE is left
// to the executor.
#pragma once

#include <vector>

#include "sql/convert/convert_support.h"
#include "sql/parser/syntax_tree.h"
#include "sql/stmt/query.h"

namespace roz::sql {

struct ConvertedSource {
  TableRef table;
  OptBox<DerivedTable> derived;
  OptBox<JsonTableSpec> json_table;
};

Converted<ConvertedSource> convert_table_factor(const parser::TableFactor& factor);

Converted<std::vector<JsonTableColumn>> convert_json_table_columns(const std::vector<parser::JsonTableColumn>& columns);

struct ConvertedWith {
  std::vector<CteDefinition> ctes;
  bool recursive = false;
};

Converted<ConvertedWith> convert_ctes(const parser::With& with);

}  // namespace roz::sql
