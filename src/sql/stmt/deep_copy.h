// Deep copies of the statement and expression records.
//
// A copy shares nothing with its source: every box, list, expression,
// nested query and statement is copied (values are immutable and share
// their payload by reference count, which is indistinguishable). The copy
// works through an explicit stack, so trees of any depth are copied in
// constant stack depth.
#pragma once

#include <optional>
#include <vector>

#include "sql/stmt/expr_key.h"
#include "sql/stmt/statement.h"

namespace roz::sql {

// Defined for every type of `ROZ_FOR_EACH_STMT_RECORD`.
template <class T>
T deep_copy(const T& record);

template <class T>
std::vector<T> deep_copy(const std::vector<T>& list) {
  std::vector<T> out;
  out.reserve(list.size());
  for (const T& item : list) out.push_back(deep_copy(item));
  return out;
}

template <class T>
std::optional<T> deep_copy(const std::optional<T>& item) {
  if (!item) return std::nullopt;
  return deep_copy(*item);
}

}  // namespace roz::sql
