#include "sql/connection/cached_plan.h"

namespace roz::sql {

// No statement shape compiles yet: every statement takes the general path.
SharedPlan build_cached_plan(const SchemaCache&, const Statement&) { return nullptr; }

}  // namespace roz::sql
