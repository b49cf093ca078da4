#include "sql/dispatch/cached_plan.h"
#include "sql/planner/compiled_delete.h"
#include "sql/planner/compiled_insert.h"
#include "sql/planner/compiled_select.h"
#include "sql/planner/compiled_update.h"
#include "sql/planner/compiled_upsert.h"

namespace roz::sql {

// SELECT, INSERT, UPDATE and DELETE statements of the shapes the plans
// serve; every other statement runs the connection's general path.
SharedPlan build_cached_plan(const SchemaCache& schema, const Statement& statement) {
  if (const auto* query = statement.get_if<SelectQuery>()) return build_select_plan(schema, *query);
  if (const auto* insert = statement.get_if<InsertStmt>()) {
    if (insert->on_conflict) return build_upsert_plan(schema, *insert);
    // A VALUES insert the trivial program cannot write (a TEXT or REAL
    // parameter, an index with a TEXT key, DEFAULT, CHECK) still has its
    // per-statement decisions made once.
    if (auto program = build_insert_plan(schema, *insert)) return program;
    return build_upsert_plan(schema, *insert);
  }
  if (const auto* update = statement.get_if<UpdateStmt>()) return build_update_plan(schema, *update);
  if (const auto* del = statement.get_if<DeleteStmt>()) return build_delete_plan(schema, *del);
  return nullptr;
}

}  // namespace roz::sql
