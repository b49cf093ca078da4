// IndexOrderCache: the ordered index walk of a cached SELECT, planned once
// and kept for the runs that follow, so that `ORDER BY b LIMIT 10` does not
// plan the walk again on every run.
//
// A plan is kept only when `index_order_is_value_free` proves that no
// parameter value changes it apart from its row count, which each run takes
// anew from its LIMIT and OFFSET. An entry is bound to the schema
// generation it was planned under, to the statement's SELECT node and to the
// table definition it read; a lookup that differs in any of them misses, so
// a schema change (this connection's or another's, which reloads the cache
// and moves its generation) plans again. The cached plan itself is dropped
// with its statement's plan on such a change.
//
// The SELECT executor reaches the cache through the thread's scope: the
// cached plan installs it around the general path of its run, and only the
// scope's own SELECT node (not a view body, a CTE or a subquery) uses it.
// The entry is read and replaced under its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "sql/executor/scan/index_order.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"

namespace roz::sql {

class IndexOrderCache {
 public:
  // The kept plan; null when there is none for these keys.
  std::shared_ptr<const IndexOrderPlan> find(std::uint64_t generation, const SelectStmt* select,
                                             const TableSchema* table) const;
  // Whether the entry is for these keys, with a plan or refused (null).
  bool settled(std::uint64_t generation, const SelectStmt* select, const TableSchema* table) const;
  void store(std::uint64_t generation, const SelectStmt* select, const TableSchema* table,
             std::shared_ptr<const IndexOrderPlan> plan);

 private:
  mutable std::mutex lock_;
  std::uint64_t generation_ = 0;
  const SelectStmt* select_ = nullptr;
  const TableSchema* table_ = nullptr;
  bool settled_ = false;
  std::shared_ptr<const IndexOrderPlan> plan_;
};

// While alive, the thread's SELECT `select` (null: none) plans its ordered
// walk through `cache` under schema generation `generation`; the previous
// scope comes back when it ends.
class IndexOrderCacheScope {
 public:
  IndexOrderCacheScope(IndexOrderCache* cache, const SelectStmt* select, std::uint64_t generation);
  ~IndexOrderCacheScope();
  IndexOrderCacheScope(const IndexOrderCacheScope&) = delete;
  IndexOrderCacheScope& operator=(const IndexOrderCacheScope&) = delete;

 private:
  IndexOrderCache* cache_;
  const SelectStmt* select_;
  std::uint64_t generation_;
  const IndexOrderCacheScope* previous_;

  friend std::shared_ptr<const IndexOrderPlan> cached_index_order(const SelectStmt& select, const TableSchema& table);
  friend void offer_index_order(const SelectStmt& select, const TableSchema& table, const IndexOrderPlan& plan);
};

// The kept plan of `select` over `table` in the thread's scope, its row
// count that of the current parameters; null when there is none or the
// LIMIT does not evaluate (the general planning then decides).
std::shared_ptr<const IndexOrderPlan> cached_index_order(const SelectStmt& select, const TableSchema& table);

// Keeps `plan`, just planned for `select` over `table`, when the thread's
// scope is for `select` and no parameter value can change the plan; a plan
// that fails the proof is refused once per generation, not tested again.
void offer_index_order(const SelectStmt& select, const TableSchema& table, const IndexOrderPlan& plan);

}  // namespace roz::sql
