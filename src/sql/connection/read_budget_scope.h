// The per-thread stack of read budgets: a caller that must bound how much a
// series of queries may read (memory recall, a served tool call) pushes a
// budget before it issues them and pops it afterwards; `Connection::query`
// runs inside the innermost one on its bounded, read-only path.
//
// The stack belongs to the thread, not to a connection; it starts empty and
// its entries are released when the thread ends. Every push must be paired
// with one pop on every way out; a pop of an empty stack is refused with an
// internal-fault error and changes nothing.
#pragma once

#include <expected>

#include "sql/types/sql_error.h"
#include "txn/read_budget.h"

namespace roz::sql {

void read_budget_push_scope(txn::SharedReadBudget budget);
std::expected<void, SqlError> read_budget_pop_scope();
// A new reference to the innermost budget, or null.
txn::SharedReadBudget read_budget_innermost();
bool read_budget_scope_active();

// Pushes for its lifetime.
class ReadBudgetScope {
 public:
  explicit ReadBudgetScope(txn::SharedReadBudget budget) { read_budget_push_scope(std::move(budget)); }
  ~ReadBudgetScope() { (void)read_budget_pop_scope(); }
  ReadBudgetScope(const ReadBudgetScope&) = delete;
  ReadBudgetScope& operator=(const ReadBudgetScope&) = delete;
};

}  // namespace roz::sql
