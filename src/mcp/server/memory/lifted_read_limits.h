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

#include <cstdint>
#include <limits>
#include <memory>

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

// PerItemLimitLifted: for its lifetime the calling thread's work reads
// have no per-item limit but still no more in total than the request has
// left (what they read is not charged to the request). For reads whose
// rows are not the answer: a listing that only picks which atoms to return
// (then read under the request's own limits), the ends of the edges an
// edge read passes through.
class PerItemLimitLifted {
 public:
  PerItemLimitLifted()
      : work_(mem::ReadLimitKind::Materialization, std::make_shared<mem::ReadLimitScope>(work_left(), kUnlimited)),
        sql_(std::make_shared<txn::ReadBudget>(sql_left(), kUnlimited)) {}

 private:
  static constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

  static std::uint64_t work_left() {
    auto scope = mem::read_limits::current(mem::ReadLimitKind::Materialization);
    return scope ? scope->remaining.load(std::memory_order_acquire) : kUnlimited;
  }
  static std::uint64_t sql_left() {
    auto budget = sql::read_budget_innermost();
    return budget ? budget->remaining() : kUnlimited;
  }

  mem::read_limits::ScopeGuard work_;
  sql::ReadBudgetScope sql_;
};

}  // namespace roz::mcp
