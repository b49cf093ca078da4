// QueryContext: the transaction a query runs in (a read snapshot or the write
// transaction) and the connection's schema cache, handed by reference to
// every step of query execution.
//
// Every operation that touches storage has a read form and a write form with
// the same results; the context tells which one applies. It holds its own
// reference to the transaction's cancel token, taken when the context is
// made, so the flag stays valid while the statement runs even if the
// transaction's token is replaced; `cancel()` is null when there is none.
// The transaction and the cache are borrowed and must outlive the context.
//
// A data-changing body in query position (a CTE or derived table that is an
// INSERT, UPDATE or DELETE) is run by the data-changing statements, which
// install `run_data_changing` on a write context; without it such a body is
// refused.
#pragma once

#include <expected>
#include <functional>

#include "buffer/cancel_token.h"
#include "sql/executor/cte_bindings.h"
#include "sql/executor/execution_result.h"
#include "sql/json/cancel_poll.h"
#include "sql/schema/schema_cache.h"
#include "sql/stmt/query.h"
#include "sql/types/sql_error.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace roz::sql {

class QueryContext {
 public:
  using DataChangingRunner =
      std::function<std::expected<ExecutionResult, SqlError>(const SelectBody& body, const CteBindings& ctes)>;

  QueryContext(txn::ReadTxn& txn, const SchemaCache& schema)
      : read_(&txn), schema_(schema), token_(txn.cancel_token()) {}
  QueryContext(txn::WriteTxn& txn, const SchemaCache& schema)
      : write_(&txn), schema_(schema), token_(txn.cancel_token()) {}

  // Exactly one of the two is set.
  txn::ReadTxn* read_txn() const { return read_; }
  txn::WriteTxn* write_txn() const { return write_; }
  const SchemaCache& schema() const { return schema_; }
  const json::CancelFlag* cancel() const { return token_ ? &token_->flag() : nullptr; }

  void set_data_changing_runner(DataChangingRunner runner) { run_data_changing_ = std::move(runner); }
  const DataChangingRunner& data_changing_runner() const { return run_data_changing_; }

 private:
  txn::ReadTxn* read_ = nullptr;
  txn::WriteTxn* write_ = nullptr;
  const SchemaCache& schema_;
  buffer::SharedCancelToken token_;
  DataChangingRunner run_data_changing_;
};

}  // namespace roz::sql
