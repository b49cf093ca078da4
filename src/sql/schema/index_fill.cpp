#include "sql/schema/index_fill.h"

#include "platform/per_thread.h"
#include "sql/convert/convert_support.h"
#include "sql/fts/inverted_entries.h"
#include "sql/schema/catalog_source.h"
#include "sql/schema/schema_script.h"
#include "sql/schema/sorted_index_build.h"
#include "sql/schema/unique_violation.h"

namespace roz::sql {

namespace {

bool cancelled(const json::CancelFlag* cancel) { return cancel != nullptr && cancel->load(std::memory_order_relaxed); }

FtsIndexInput empty_input(const IndexKeyPlan& plan) {
  FtsIndexInput input;
  input.kind = plan.kind;
  return input;
}

// The per-row step with its reused buffers.
class RowCollector {
 public:
  explicit RowCollector(const IndexKeyPlan& plan) : plan_(plan), input_(empty_input(plan)) {}

  std::expected<void, SqlError> add(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
    return plan_.collect_row_entries(key, value, row_, primary_key_, input_);
  }

  std::expected<FtsIndexInput, SqlError> finish() {
    if (cancelled(plan_.cancel)) return std::unexpected(SqlError::interrupted());
    return std::move(input_);
  }

 private:
  const IndexKeyPlan& plan_;
  FtsIndexInput input_;
  Row row_;
  std::vector<Value> primary_key_;
};

}  // namespace

std::expected<void, SqlError> add_to_build(SortedIndexBuild& build, FtsIndexInput& input,
                                           const json::CancelFlag* cancel) {
  for (const PreparedIndexEntry& entry : input.prepared) build.add(entry.key, entry.value);
  thread_local constinit platform::PerThread<fts::InvertedEntryList> entries_cell;
  fts::InvertedEntryList& entries = entries_cell.get();
  for (const IndexColumnValue& item : input.column_values) {
    if (cancelled(cancel)) return std::unexpected(SqlError::interrupted());
    if (auto made = fts::update_fts_index_into(item.value, input.kind.tag(), input.kind.param(), cancel, entries);
        !made) {
      // Inserted one by one, the entries of the rows before would have met
      // their limit error first.
      if (build.limit_error()) return std::unexpected(SqlError::storage(*build.limit_error()));
      return std::unexpected(std::move(made.error()));
    }
    build.add_inverted(item.primary_key, entries);
    entries.release_over(std::size_t{1} << 20);
  }
  input.prepared.clear();
  input.column_values.clear();
  return {};
}

std::string index_tree_name(std::string_view table, std::string_view index) {
  std::string out = "__idx_";
  out += table;
  out += '_';
  out += index;
  return out;
}

std::expected<FtsIndexInput, SqlError> collect_index_entries(const IndexKeyPlan& plan, txn::WriteTxn& txn,
                                                             std::string_view table) {
  RowCollector collector(plan);
  ROZ_CV_CHECK(WriteTxnCatalog(txn).scan(table, [&collector](std::span<const std::uint8_t> key,
                                                             std::span<const std::uint8_t> value) {
    return collector.add(key, value);
  }));
  return collector.finish();
}

std::expected<FtsIndexInput, SqlError> collect_index_entries_snapshot(const IndexKeyPlan& plan, txn::ReadTxn& txn,
                                                                      std::string_view table) {
  RowCollector collector(plan);
  ROZ_CV_CHECK(scan_catalog_table(txn, table, [&collector](std::span<const std::uint8_t> key,
                                                           std::span<const std::uint8_t> value) {
    return collector.add(key, value);
  }));
  return collector.finish();
}

std::expected<void, SqlError> fts_index_insert(const IndexDef& index, const json::CancelFlag* cancel,
                                               txn::WriteTxn& txn, std::string_view tree, FtsIndexInput input,
                                               std::size_t batch_bytes) {
  SortedIndexBuild build(index, cancel, batch_bytes);
  ROZ_CV_CHECK(add_to_build(build, input, cancel));
  return build.finish(txn, tree);
}

std::expected<void, SqlError> fill_index(const IndexKeyPlan& plan, txn::WriteTxn& txn, std::string_view tree,
                                         std::size_t batch_bytes) {
  SortedIndexBuild build(*plan.index, plan.cancel, batch_bytes);
  FtsIndexInput row_entries = empty_input(plan);
  Row row;
  std::vector<Value> primary_key;
  ROZ_CV_CHECK(WriteTxnCatalog(txn).scan(plan.table->name, [&](std::span<const std::uint8_t> key,
                                                               std::span<const std::uint8_t> value)
                                                               -> std::expected<void, SqlError> {
    ROZ_CV_CHECK(plan.collect_row_entries(key, value, row, primary_key, row_entries));
    return add_to_build(build, row_entries, plan.cancel);
  }));
  if (cancelled(plan.cancel)) return std::unexpected(SqlError::interrupted());
  auto finished = build.finish(txn, tree);
  if (!finished && finished.error().kind() == SqlErrorKind::UniqueViolation && is_constraint_index(*plan.index)) {
    return std::unexpected(unique_violation_of(*plan.table, *plan.index));
  }
  return finished;
}

}  // namespace roz::sql
