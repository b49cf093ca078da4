// The fused strategy of a one-table SELECT: which path, if any, answers it
// without the general pipeline (materialise, filter, group, sort, limit,
// project).
//
// The paths are tried in a fixed order and the first that applies wins:
// COUNT(*) from the catalog, the stream aggregate, the stream GROUP BY, the
// ANN top-k, the exact vector top-k, the ordered index walk, the TOPK scan;
// otherwise the general path, whose scan may stop after LIMIT + OFFSET rows. The query executor
// runs what this chooses and EXPLAIN prints it, so both agree. An ORDER BY
// that names an output column is resolved first, and its error ends the
// statement; a recogniser's error does too. The chosen plan is owned by the
// result.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "sql/executor/ann/ann_topk_plan.h"
#include "sql/executor/scan/fast_path_recognition.h"
#include "sql/executor/scan/index_order.h"
#include "sql/executor/scan/topk.h"
#include "sql/executor/scan/vector_topk.h"
#include "sql/json/cancel_poll.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"

namespace roz::sql {

struct FastPath {
  struct Plain {
    std::optional<std::uint64_t> row_limit;
  };
  struct CountFromCatalog {};
  std::variant<Plain, CountFromCatalog, std::unique_ptr<StreamAggregatePlan>, std::unique_ptr<StreamGroupByPlan>,
               std::unique_ptr<AnnTopkPlan>, std::unique_ptr<VectorTopkPlan>, std::unique_ptr<IndexOrderPlan>,
               std::unique_ptr<TopkPlan>>
      node;
};

// The caller guarantees that the SELECT reads this one table and has no
// joins. The token goes to the stream aggregate's planning.
std::expected<FastPath, SqlError> plan_fast_path(const SelectStmt& select, const TableSchema& table,
                                                 const json::CancelFlag* cancel);

// "STREAM AGGREGATE (fused scan+aggregate)" and the other labels of the
// fused paths, as EXPLAIN prints them; empty for the general path.
std::string_view fast_path_label(const FastPath& path);

}  // namespace roz::sql
