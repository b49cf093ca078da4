#include "sql/executor/scan/index_order_cache.h"

#include <utility>

namespace roz::sql {
namespace {

thread_local const IndexOrderCacheScope* current_scope = nullptr;

}  // namespace

std::shared_ptr<const IndexOrderPlan> IndexOrderCache::find(std::uint64_t generation, const SelectStmt* select,
                                                            const TableSchema* table) const {
  const std::lock_guard guard(lock_);
  if (generation_ != generation || select_ != select || table_ != table) return nullptr;
  return plan_;
}

bool IndexOrderCache::settled(std::uint64_t generation, const SelectStmt* select, const TableSchema* table) const {
  const std::lock_guard guard(lock_);
  return settled_ && generation_ == generation && select_ == select && table_ == table;
}

void IndexOrderCache::store(std::uint64_t generation, const SelectStmt* select, const TableSchema* table,
                            std::shared_ptr<const IndexOrderPlan> plan) {
  const std::lock_guard guard(lock_);
  generation_ = generation;
  select_ = select;
  table_ = table;
  settled_ = true;
  plan_ = std::move(plan);
}

IndexOrderCacheScope::IndexOrderCacheScope(IndexOrderCache* cache, const SelectStmt* select,
                                           std::uint64_t generation)
    : cache_(cache), select_(select), generation_(generation), previous_(current_scope) {
  current_scope = this;
}

IndexOrderCacheScope::~IndexOrderCacheScope() { current_scope = previous_; }

std::shared_ptr<const IndexOrderPlan> cached_index_order(const SelectStmt& select, const TableSchema& table) {
  const IndexOrderCacheScope* scope = current_scope;
  if (scope == nullptr || scope->cache_ == nullptr || scope->select_ != &select) return nullptr;
  auto plan = scope->cache_->find(scope->generation_, &select, &table);
  if (!plan) return nullptr;
  const auto rows = index_order_rows(select);
  if (!rows) return nullptr;
  if (rows->k == plan->k && rows->skip == plan->skip) return plan;
  auto resized = std::make_shared<IndexOrderPlan>(*plan);
  resized->k = rows->k;
  resized->skip = rows->skip;
  return resized;
}

void offer_index_order(const SelectStmt& select, const TableSchema& table, const IndexOrderPlan& plan) {
  const IndexOrderCacheScope* scope = current_scope;
  if (scope == nullptr || scope->cache_ == nullptr || scope->select_ != &select) return;
  if (scope->cache_->settled(scope->generation_, &select, &table)) return;
  std::shared_ptr<const IndexOrderPlan> kept;
  if (index_order_is_value_free(plan, select, table)) kept = std::make_shared<const IndexOrderPlan>(plan);
  scope->cache_->store(scope->generation_, &select, &table, std::move(kept));
}

}  // namespace roz::sql
