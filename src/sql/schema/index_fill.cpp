#include "sql/schema/index_fill.h"

#include "sql/convert/convert_support.h"
#include "sql/fts/inverted_entries.h"
#include "sql/schema/catalog_source.h"
#include "sql/types/ascii_text.h"
#include "txn/named_tables.h"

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

std::expected<void, SqlError> insert_entry(txn::WriteTxn& txn, std::string_view tree, const IndexDef& index,
                                           std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
  auto fresh = txn.insert(txn::name_bytes(tree), key, value);
  if (!fresh) return std::unexpected(SqlError::storage(fresh.error()));
  if (!*fresh && index.unique) return std::unexpected(SqlError::unique_violation(ascii_lower(index.name)));
  return {};
}

}  // namespace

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
                                               txn::WriteTxn& txn, std::string_view tree, FtsIndexInput input) {
  for (const PreparedIndexEntry& entry : input.prepared) {
    if (cancelled(cancel)) return std::unexpected(SqlError::interrupted());
    ROZ_CV_CHECK(insert_entry(txn, tree, index, entry.key, entry.value));
  }
  for (const IndexColumnValue& item : input.column_values) {
    if (cancelled(cancel)) return std::unexpected(SqlError::interrupted());
    ROZ_CV_TRY(entries, fts::update_fts_index(item.value, input.kind.tag(), input.kind.param(), cancel));
    for (const fts::InvertedEntry& entry : entries) {
      if (cancelled(cancel)) return std::unexpected(SqlError::interrupted());
      ROZ_CV_CHECK(insert_entry(txn, tree, index, fts::fts_index_key(entry.key, item.primary_key), entry.value));
    }
  }
  return {};
}

std::expected<void, SqlError> fill_index(const IndexKeyPlan& plan, txn::WriteTxn& txn, std::string_view tree) {
  ROZ_CV_TRY(input, collect_index_entries(plan, txn, plan.table->name));
  return fts_index_insert(*plan.index, plan.cancel, txn, tree, std::move(input));
}

}  // namespace roz::sql
