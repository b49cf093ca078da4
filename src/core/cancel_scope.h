// Per-thread scoped cancellation: while a CancelScope lives, transactions
// that this thread begins on its database carry the scope's token instead
// of the database-wide one.
//
// Each thread keeps a stack of (database identity, token) entries, innermost
// last; entries of different databases may interleave. The identity is the
// database's address and is only compared, never dereferenced. Scopes are
// strictly nested per thread: a scope cannot be copied or moved, so scopes
// end in reverse order of creation, and the pop checks it.
#pragma once

#include "buffer/cancel_token.h"

namespace roz::core {

class CancelScope {
 public:
  CancelScope(const void* database, buffer::SharedCancelToken token);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  CancelScope(CancelScope&&) = delete;
  CancelScope& operator=(CancelScope&&) = delete;

  // The innermost token this thread holds for `database`, if any; `found`
  // tells a scope holding no token from no scope at all.
  static buffer::SharedCancelToken innermost(const void* database, bool& found);

 private:
  const void* database_;
};

}  // namespace roz::core
