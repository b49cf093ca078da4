// CteBindings: the common table expressions in force while a query runs,
// each a materialised relation under its lower-cased name.
//
// A bound RowSet is immutable and shared by reference count with every
// reader; nobody copies or changes it. A map belongs to one query execution.
// Nested executions (a CTE body, a derived table, a subquery) receive the
// map of the enclosing query by reference and copy it before they bind
// names of their own, so a binding made inside never leaks outward; copying
// a map copies the names and shares the relations. Names are exact bytes:
// every caller binds and looks up the lower-cased name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "sql/executor/row_set.h"
#include "txn/named_tables.h"

namespace roz::sql {

using SharedRowSet = std::shared_ptr<const RowSet>;

class CteBindings {
 public:
  // Null when the name is not bound.
  const SharedRowSet* get(std::string_view name) const {
    auto it = map_.find(name);
    return it == map_.end() ? nullptr : &it->second;
  }
  // Adds the binding or replaces one of the same name.
  void insert(std::string name, SharedRowSet rows) { map_.insert_or_assign(std::move(name), std::move(rows)); }
  void remove(std::string_view name) {
    if (auto it = map_.find(name); it != map_.end()) map_.erase(it);
  }
  bool empty() const { return map_.empty(); }
  template <class F>
  void for_each_name(F&& f) const {
    for (const auto& [name, rows] : map_) f(std::string_view(name));
  }
  std::size_t size() const { return map_.size(); }

 private:
  txn::NameMap<SharedRowSet> map_;
};

}  // namespace roz::sql
