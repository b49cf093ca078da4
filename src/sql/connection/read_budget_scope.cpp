#include "sql/connection/read_budget_scope.h"

#include <utility>
#include <vector>

namespace roz::sql {
namespace {

thread_local std::vector<txn::SharedReadBudget> t_budgets;

}  // namespace

void read_budget_push_scope(txn::SharedReadBudget budget) { t_budgets.push_back(std::move(budget)); }

std::expected<void, SqlError> read_budget_pop_scope() {
  if (t_budgets.empty()) {
    return std::unexpected(SqlError::internal_fault("read-budget scope stack remains balanced"));
  }
  t_budgets.pop_back();
  return {};
}

bool read_budget_scope_active() { return !t_budgets.empty(); }

txn::SharedReadBudget read_budget_innermost() { return t_budgets.empty() ? nullptr : t_budgets.back(); }

}  // namespace roz::sql
