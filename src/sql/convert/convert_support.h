// The pieces every converter of the front end shares: the result type, the
// propagation of the first failure, and the refusals by name.
//
// Conversion turns the parser's syntax tree into the engine's records. It is
// purely syntactic (no catalog, no transaction), reads the tree without
// changing it, and ends at the first failure, which is returned unchanged by
// every caller; a partly built result is simply dropped.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "sql/types/sql_error.h"

namespace roz::sql {

template <class T>
using Converted = std::expected<T, SqlError>;

#define ROZ_CV_CONCAT_(a, b) a##b
#define ROZ_CV_CONCAT(a, b) ROZ_CV_CONCAT_(a, b)
// Binds the value of a `Converted<T>` expression to `var`, or returns its error.
#define ROZ_CV_TRY(var, expr)                                                                        \
  auto ROZ_CV_CONCAT(cv_try_, __LINE__) = (expr);                                                    \
  if (!ROZ_CV_CONCAT(cv_try_, __LINE__)) {                                                           \
    return std::unexpected(std::move(ROZ_CV_CONCAT(cv_try_, __LINE__).error()));                     \
  }                                                                                                  \
  auto var = std::move(*ROZ_CV_CONCAT(cv_try_, __LINE__))
// Returns the error of a `Converted<void>` (or any `Converted<T>`) expression.
#define ROZ_CV_CHECK(expr)                                                        \
  do {                                                                            \
    auto cv_check_ = (expr);                                                      \
    if (!cv_check_) return std::unexpected(std::move(cv_check_.error()));         \
  } while (0)

// `Unsupported`, shown as "unsupported: {text}".
inline std::unexpected<SqlError> refuse_unsupported(std::string text) {
  return std::unexpected(SqlError::unsupported(std::move(text)));
}

// `Parse`, shown as "parse error: {text}".
inline std::unexpected<SqlError> refuse_parse(std::string text) {
  return std::unexpected(SqlError::parse(std::move(text)));
}

// A sum record made from one of its kinds directly in the result, without a
// temporary sum to move from.
template <class Sum, class Kind>
Converted<Sum> converted_kind(Kind kind) {
  return Converted<Sum>(std::in_place, std::move(kind));
}

// Converts the items in order with `convert` (returning `Converted<Out>`);
// the first failure ends the list.
template <class Out, class In, class F>
Converted<std::vector<Out>> convert_each(const std::vector<In>& items, F&& convert) {
  std::vector<Out> out;
  out.reserve(items.size());
  for (const In& item : items) {
    auto converted = convert(item);
    if (!converted) return std::unexpected(std::move(converted.error()));
    out.push_back(std::move(*converted));
  }
  return out;
}

}  // namespace roz::sql
