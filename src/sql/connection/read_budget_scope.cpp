#include "sql/connection/read_budget_scope.h"

#include <utility>
#include <vector>

#include "platform/per_thread.h"

namespace roz::sql {
namespace {

thread_local constinit platform::PerThread<std::vector<txn::SharedReadBudget>> t_budgets;

}  // namespace

void read_budget_push_scope(txn::SharedReadBudget budget) { t_budgets.get().push_back(std::move(budget)); }

std::expected<void, SqlError> read_budget_pop_scope() {
  std::vector<txn::SharedReadBudget>* budgets = t_budgets.if_made();
  if (budgets == nullptr || budgets->empty()) {
    return std::unexpected(SqlError::internal_fault("read-budget scope stack remains balanced"));
  }
  budgets->pop_back();
  return {};
}

bool read_budget_scope_active() {
  const std::vector<txn::SharedReadBudget>* budgets = t_budgets.if_made();
  return budgets != nullptr && !budgets->empty();
}

txn::SharedReadBudget read_budget_innermost() {
  const std::vector<txn::SharedReadBudget>* budgets = t_budgets.if_made();
  return budgets == nullptr || budgets->empty() ? nullptr : budgets->back();
}

}  // namespace roz::sql
