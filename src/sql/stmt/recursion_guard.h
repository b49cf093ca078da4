// The guard of every stage that recurses over a statement tree.
//
// The parser reads chains (a UNION b UNION c ..., a + b + c ...) with loops,
// so a tree it returns may nest one level per arm of a chain, tens of
// thousands deep, within its own limits. The stages that walk such a tree
// recursively afterwards (conversion, scope checks, planning, building and
// running the executor, EXPLAIN) each open a `RecursionGuard` per level and
// stop with the parser's own error, "recursion limit exceeded", when the
// levels open on this thread pass `kTreeDepthLimit` or the thread's stack has
// less than `kRecursionStackReserve` left (threads of a pool or of a host may have
// small stacks). The count is per thread and shared by all stages, because
// they nest on the same stack.
#pragma once

#include <cstddef>

#include "sql/types/sql_error.h"

namespace roz::sql {

inline constexpr int kTreeDepthLimit = 10000;

// What a guarded level leaves free for the work below it that no guard sees
// (one SELECT block, its expressions, allocation, messages). Sanitized builds
// take several times the stack per frame.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kRecursionStackReserve = 512 * 1024;
#else
inline constexpr std::size_t kRecursionStackReserve = 128 * 1024;
#endif

class RecursionGuard {
 public:
  RecursionGuard();
  ~RecursionGuard();
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;

  bool exceeded() const noexcept { return exceeded_; }

 private:
  bool exceeded_;
};

// The error a stage returns when its guard is exceeded.
SqlError recursion_limit_exceeded();

}  // namespace roz::sql

// Opens a guard for the rest of the enclosing block and returns the error
// from the enclosing function when it is exceeded.
#define ROZ_SQL_RECURSION_GUARD()                                                            \
  ::roz::sql::RecursionGuard roz_recursion_guard_;                                           \
  if (roz_recursion_guard_.exceeded()) return std::unexpected(::roz::sql::recursion_limit_exceeded())
