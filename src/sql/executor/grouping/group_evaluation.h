// Per-group work of the SELECT pipeline's grouping pass (the pass that runs
// before window functions when a windowed query also groups or aggregates):
// aggregate calls taken out of expressions as input slots, and HAVING
// decided for one group.
//
// An aggregate call becomes the input slot `slot_base` + its index in the
// aggregate list, in the depth-first order the calls are met; the window
// stage then reads an aggregate's value like any input column. The walk goes
// through every child expression, window calls' arguments, PARTITION BY and
// ORDER BY included (the window call itself stays), but never into a
// subquery or into an aggregate call. The same call written twice takes two
// slots.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "sql/eval/column_resolver.h"
#include "sql/eval/eval_context.h"
#include "sql/executor/grouping/aggregate.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"

namespace roz::sql {

// Rewrites `expr` in place; the slot carries the call's explicit, else
// implicit collation, else binary.
void collect_aggregates(Expr& expr, std::vector<Expr>& aggregates, std::size_t slot_base,
                        const ColumnResolver& resolver);

// HAVING for one group, under the WHERE truth rule. When it names a column
// the input does not have, it is tried once more with the select list's
// (window-free) expression items as names bound to the group's values, so
// select-list aliases can be used.
std::expected<bool, SqlError> eval_having_for_group(const Expr& having, std::span<const SelectColumn> select_list,
                                                    std::span<const ColumnDef> input_columns,
                                                    const ColumnResolver& resolver, GroupRows group,
                                                    std::size_t row_width, const json::CancelFlag* token,
                                                    const SlotSource* hook);

}  // namespace roz::sql
