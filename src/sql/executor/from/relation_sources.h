// Named relations read inside the write transaction: a FROM name becomes a
// table description and every row of the relation, as the transaction sees
// it now (its own inserts, updates and deletes included).
//
// A table is scanned whole in key order; a view is materialised by running
// its stored query in the transaction; a system table computes its rows
// from the schema cache. A name that is none of them is TableNotFound as
// written. Views being materialised on one thread at once are counted, and
// the 33rd nested one fails with CircularViewReference naming it, which is
// also how a view that reads itself ends; the count is back where it was
// when the call returns, whatever the outcome.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/executor/row_set.h"
#include "sql/schema/schema_cache.h"
#include "txn/write_txn.h"

namespace roz::sql {

inline constexpr std::size_t kMaxViewNesting = 32;

// One more view being materialised on this thread, while it is held.
class ViewNesting {
 public:
  static std::expected<ViewNesting, SqlError> enter(std::string_view view);
  ViewNesting(ViewNesting&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  ViewNesting& operator=(ViewNesting&&) = delete;
  ~ViewNesting();

  static std::size_t depth();

 private:
  ViewNesting() : held_(true) {}
  bool held_;
};

// A table description of a materialised result: one column per name, of no
// known type, with the given collation bytes (binary past their end).
std::expected<TableSchema, SqlError> result_table_schema(std::string name, std::span<const std::string> columns,
                                                         std::span<const std::uint8_t> collations);

struct RelationRows {
  TableSchema table;
  std::vector<Row> rows;
};

// Runs a view's stored query inside the write transaction.
using ViewMaterializer = std::function<std::expected<RowSet, SqlError>(txn::WriteTxn&, const ViewDef&)>;

std::expected<RelationRows, SqlError> load_relation_rows(txn::WriteTxn& txn, const SchemaCache& schema,
                                                         std::string_view name, const ViewMaterializer& materialize);

}  // namespace roz::sql
