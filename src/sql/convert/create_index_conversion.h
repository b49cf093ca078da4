// Converting CREATE INDEX.
//
// Each key is a column (named as written) or an expression (converted, kept
// with the printer's SQL text, and free of volatile calls); a COLLATE on an
// expression key may only be BINARY. A partial-index predicate must be
// static: no other table, no aggregate, window, subquery, parameter or
// non-deterministic call. The method chosen with USING (B-tree, GIN,
// full-text, ANN) is parametrised by a WITH (key = value, ...) list whose
// keys differ per method. Whether the table, the columns and the method fit
// together is decided by the DDL executor.
#pragma once

#include <string>
#include <vector>

#include "sql/convert/convert_support.h"
#include "sql/parser/syntax_tree.h"
#include "sql/stmt/statement.h"

namespace roz::sql {

Converted<CreateIndexStmt> convert_create_index(const parser::CreateIndex& create);

Converted<GinOpClass> parse_gin_options(const std::vector<parser::Expr>& with);
Converted<std::uint8_t> parse_fts_options(const std::vector<parser::Expr>& with);

struct AnnOptions {
  AnnMetric metric = AnnMetric::L2;
  std::vector<std::string> filter_columns;
};
Converted<AnnOptions> parse_ann_options(const std::vector<parser::Expr>& with);

}  // namespace roz::sql
