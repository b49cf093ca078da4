// QueryResult: the column names and rows a query hands back, the result of
// the SELECT pipeline and of the stages that finish a statement for it
// (grouping, window evaluation, projection). Output names may repeat; every
// row holds one value per name. The result owns its rows.
#pragma once

#include <string>
#include <vector>

#include "sql/types/value.h"

namespace roz::sql {

struct QueryResult {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

}  // namespace roz::sql
