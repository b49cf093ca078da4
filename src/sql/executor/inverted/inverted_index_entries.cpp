#include "sql/executor/inverted/inverted_index_entries.h"

#include "sql/executor/exec_support.h"
#include "sql/fts/inverted_entries.h"
#include "sql/schema/catalog_source.h"
#include "sql/schema/index_key_plan.h"

namespace roz::sql {

namespace {

// The value of the index's first plain-column key; null for a NULL there.
std::expected<const Value*, SqlError> indexed_value(const IndexDef& index, std::span<const Value> row) {
  for (const IndexKey& key : index.keys) {
    if (const auto* column = std::get_if<IndexKeyColumn>(&key)) {
      if (column->position >= row.size()) {
        return std::unexpected(SqlError::internal_fault("an index key column outside the row"));
      }
      const Value& v = row[column->position];
      return v.is_null() ? nullptr : &v;
    }
  }
  return std::unexpected(SqlError::unsupported("inverted index requires at least one column key"));
}

// The row's entries of the index (none for ANN and for a NULL value).
std::expected<std::vector<fts::InvertedEntry>, SqlError> row_entries(const txn::WriteTxn& txn, const IndexDef& index,
                                                                     std::span<const Value> row) {
  if (index.kind.tag() == IndexKind::kAnnTag) return std::vector<fts::InvertedEntry>{};
  ROZ_EX_TRY(value, indexed_value(index, row));
  if (value == nullptr) return std::vector<fts::InvertedEntry>{};
  return fts::update_fts_index(*value, index.kind.tag(), index.kind.param(), cancel_flag_of(txn.cancel_token()));
}

// Runs `write` with the B-tree key of each of the row's entries.
template <typename Write>
std::expected<void, SqlError> for_each_entry(txn::WriteTxn& txn, const IndexDef& index, std::span<const Value> row,
                                             std::span<const Value> key_values, Write&& write) {
  ROZ_EX_TRY(entries, row_entries(txn, index, row));
  if (entries.empty()) return {};
  const std::vector<std::uint8_t> row_key = encode_key_values(key_values);
  for (const fts::InvertedEntry& entry : entries) {
    auto written = write(fts::fts_index_key(entry.key, row_key), entry.value);
    if (!written) return std::unexpected(SqlError::storage(std::move(written.error())));
  }
  return {};
}

}  // namespace

std::expected<void, SqlError> insert_inverted_entries(txn::WriteTxn& txn, const IndexDef& index,
                                                      std::span<const Value> row, std::span<const Value> key_values,
                                                      std::span<const std::uint8_t> tree) {
  return for_each_entry(txn, index, row, key_values, [&](const std::vector<std::uint8_t>& key, const auto& value) {
    return txn.insert(tree, key, value);
  });
}

std::expected<void, SqlError> remove_inverted_entries(txn::WriteTxn& txn, const IndexDef& index,
                                                      std::span<const Value> row, std::span<const Value> key_values,
                                                      std::span<const std::uint8_t> tree) {
  return for_each_entry(txn, index, row, key_values,
                        [&](const std::vector<std::uint8_t>& key, const auto&) { return txn.erase(tree, key); });
}

std::expected<void, SqlError> for_each_inverted_key(const txn::WriteTxn& txn, const IndexDef& index,
                                                    std::span<const Value> row, std::span<const Value> key_values,
                                                    const std::function<void(std::span<const std::uint8_t>)>& key) {
  ROZ_EX_TRY(entries, row_entries(txn, index, row));
  if (entries.empty()) return {};
  const std::vector<std::uint8_t> row_key = encode_key_values(key_values);
  for (const fts::InvertedEntry& entry : entries) key(fts::fts_index_key(entry.key, row_key));
  return {};
}

}  // namespace roz::sql
