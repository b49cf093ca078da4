#include "txn/read_counters.h"

#include <algorithm>
#include <utility>

#include "platform/per_thread.h"
#include "txn/manager.h"
#include "txn/read_txn.h"

namespace roz::txn {

namespace {

std::vector<std::pair<SharedCounterScope, std::uint64_t>>& registry() {
  thread_local constinit platform::PerThread<std::vector<std::pair<SharedCounterScope, std::uint64_t>>> scopes;
  return scopes.get();
}

}  // namespace

namespace read_counters {

Guard::~Guard() {
  if (scope_) unregister(scope_, manager_id_);
}

Guard register_scope(const TxnManager& manager) {
  auto scope = std::make_shared<ReadCounterScope>();
  registry().emplace_back(scope, manager.id());
  return Guard(std::move(scope), manager.id());
}

void unregister(const SharedCounterScope& scope, std::uint64_t manager_id) {
  auto& list = registry();
  for (std::size_t i = list.size(); i-- > 0;) {
    if (list[i].first == scope && list[i].second == manager_id) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

std::vector<SharedCounterScope> thread_scopes(const TxnManager& manager) {
  std::vector<SharedCounterScope> out;
  for (const auto& [scope, id] : registry()) {
    if (id == manager.id()) out.push_back(scope);
  }
  return out;
}

Guard open_in_txn(ReadTxn& txn) {
  auto& weak = txn.counter_scopes_;
  std::erase_if(weak, [](const std::weak_ptr<ReadCounterScope>& w) { return w.expired(); });
  Guard guard = register_scope(txn.manager());
  weak.push_back(guard.scope());
  return guard;
}

std::vector<SharedCounterScope> unique_scopes(const ReadTxn& txn) {
  std::vector<SharedCounterScope> out = thread_scopes(txn.manager());
  for (const auto& w : txn.counter_scopes_) {
    if (auto scope = w.lock(); scope && std::find(out.begin(), out.end(), scope) == out.end()) {
      out.push_back(std::move(scope));
    }
  }
  return out;
}

}  // namespace read_counters

ReadCountCharge::~ReadCountCharge() {
  if (count_ == 0) return;
  manager_.add_read_count(count_);
  for (const auto& scope : scopes_) scope->add(count_);
}

}  // namespace roz::txn
