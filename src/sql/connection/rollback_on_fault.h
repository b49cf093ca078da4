// RollbackOnFault: the end of a client's explicit transaction when a fault
// unwinds through the client's code.
//
// A client that opens a transaction with BEGIN ends it itself: COMMIT after
// its work, ROLLBACK after a failure its code returns. A fault that unwinds
// instead (an exhausted heap, any exception) would pass both and leave the
// connection inside the transaction, where every later statement of the
// connection would run uncommitted. Declared right after the BEGIN, this
// guard rolls the transaction back as the fault leaves its scope
// (`Connection::roll_back_after_fault`); on every other way out it does
// nothing, so the client's own COMMIT and ROLLBACK stay as they were.
#pragma once

#include <exception>

#include "sql/connection/connection.h"

namespace roz::sql {

class RollbackOnFault {
 public:
  explicit RollbackOnFault(Connection& connection) noexcept
      : connection_(connection), uncaught_(std::uncaught_exceptions()) {}
  ~RollbackOnFault() {
    if (std::uncaught_exceptions() > uncaught_) connection_.roll_back_after_fault();
  }
  RollbackOnFault(const RollbackOnFault&) = delete;
  RollbackOnFault& operator=(const RollbackOnFault&) = delete;

 private:
  Connection& connection_;
  int uncaught_;
};

}  // namespace roz::sql
