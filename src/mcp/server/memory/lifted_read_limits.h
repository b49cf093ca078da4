// LiftedReadLimits: for its lifetime the calling thread reads without the
// request's read limits. The tools that hand back no atom content (forget,
// evict, verify) call the engine inside one, so an atom too large for the
// limits (stored through Python, which has none) can still be forgotten,
// evicted and verified; what they read is never returned, so charging it
// would only make such an atom impossible to remove.
//
// It pushes an empty entry on the engine's two read-limit stacks and on the
// SQL read-budget stack (an empty entry charges nothing) and pops them in
// reverse order, leaving the request's own scopes as they were.
#pragma once

#include "mem/read_limits.h"
#include "sql/connection/read_budget_scope.h"

namespace roz::mcp {

class LiftedReadLimits {
 public:
  LiftedReadLimits()
      : work_(mem::ReadLimitKind::Materialization, nullptr), result_(mem::ReadLimitKind::Result, nullptr),
        sql_(nullptr) {}

 private:
  mem::read_limits::ScopeGuard work_;
  mem::read_limits::ScopeGuard result_;
  sql::ReadBudgetScope sql_;
};

}  // namespace roz::mcp
