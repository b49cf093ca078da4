#include "sql/connection/statement_cache.h"

#include <algorithm>
#include <utility>

#include "platform/xxhash64.h"
#include "sql/stmt/walkers.h"

namespace roz::sql {

std::size_t StatementCache::SeededHash::operator()(std::string_view s) const {
  return static_cast<std::size_t>(
      platform::xxh64({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}, seed));
}

StatementCache::StatementCache(std::uint64_t seed) : index_(0, SeededHash{seed}) {}

CacheEntry* StatementCache::find(std::string_view sql) {
  // A client repeating one text finds it most recent already: no hashing.
  if (!order_.empty() && order_.front().first == sql) return &order_.front().second;
  const auto it = index_.find(sql);
  if (it == index_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return &it->second->second;
}

void StatementCache::put(std::string_view sql, CacheEntry entry) {
  if (CacheEntry* present = find(sql)) {
    *present = std::move(entry);
    return;
  }
  if (order_.size() >= kCapacity) {
    index_.erase(std::string_view(order_.back().first));
    order_.pop_back();
  }
  order_.emplace_front(std::string(sql), std::move(entry));
  index_.emplace(std::string_view(order_.front().first), order_.begin());
}

bool never_cached(StatementKind kind) {
  switch (kind) {
    case StatementKind::CreateTable:
    case StatementKind::DropTable:
    case StatementKind::CreateIndex:
    case StatementKind::DropIndex:
    case StatementKind::CreateView:
    case StatementKind::DropView:
    case StatementKind::AlterTable: return true;
    default: return false;
  }
}

std::size_t count_parameters(const Statement& statement) {
  const Statement* s = &statement;
  while (const auto* explain = s->get_if<Statement::Explain>()) {
    if (!explain->inner) return 0;
    s = explain->inner.get();
  }
  switch (s->kind()) {
    case StatementKind::Insert:
    case StatementKind::Select:
    case StatementKind::Update:
    case StatementKind::Delete: break;
    default: return 0;
  }
  std::uint64_t count = 0;
  walk_exprs(*s, [&count](const Expr& e) {
    if (const auto* p = e.get_if<Expr::Parameter>()) count = std::max(count, p->number);
  });
  return static_cast<std::size_t>(count);
}

}  // namespace roz::sql
