#include "sql/stmt/recursion_guard.h"

#include "platform/thread_stack.h"

namespace roz::sql {
namespace {

thread_local int open_levels = 0;

}  // namespace

RecursionGuard::RecursionGuard() {
  ++open_levels;
  auto left = platform::remaining_stack();
  exceeded_ = open_levels > kTreeDepthLimit || (left && *left < kRecursionStackReserve);
}

RecursionGuard::~RecursionGuard() { --open_levels; }

SqlError recursion_limit_exceeded() { return SqlError::parse("sql parser error: recursion limit exceeded"); }

}  // namespace roz::sql
