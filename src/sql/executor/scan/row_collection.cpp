#include "sql/executor/scan/row_collection.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "sql/encoding/column_access.h"
#include "sql/encoding/key_encoding.h"
#include "sql/encoding/value_tags.h"
#include "sql/executor/exec_support.h"
#include "txn/named_tables.h"

namespace roz::sql {

namespace {

std::vector<std::uint8_t> owned(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

std::expected<StoredPairs, SqlError> collect_entries(txn::WriteTxn& txn, const TableSchema& table) {
  StoredPairs pairs;
  auto walked = txn.for_each_entry(txn::name_bytes(table.name),
                                   [&](txn::Bytes key, txn::Bytes value) -> std::expected<void, io::StorageError> {
                                     pairs.emplace_back(owned(key), owned(value));
                                     return {};
                                   });
  if (!walked) return std::unexpected(SqlError::storage(std::move(walked.error())));
  return pairs;
}

std::expected<StoredPairs, SqlError> collect_key(txn::WriteTxn& txn, const TableSchema& table,
                                                 std::span<const Value> key_values) {
  std::vector<std::uint8_t> key;
  for (const Value& v : key_values) encode_key_value(v, key);
  auto stored = txn.get(txn::name_bytes(table.name), key);
  if (!stored) return std::unexpected(SqlError::storage(std::move(stored.error())));
  StoredPairs pairs;
  if (*stored) pairs.emplace_back(std::move(key), std::move(**stored));
  return pairs;
}

std::expected<void, SqlError> walk_key_range(txn::WriteTxn& txn, const TableSchema& table,
                                             const AccessPath::PkRangeScan& range, const RangeEntry& take) {
  const std::size_t key_columns = std::max<std::uint64_t>(range.key_column_count, 1);
  // Every key of a single INTEGER key column is an integer key; another
  // one is damage, reported rather than ordered among the integers.
  const auto& keys = table.key_positions();
  const bool integer_key = keys.size() == 1 && table.columns()[keys[0]].data_type.kind == ValueKind::Integer;
  std::optional<SqlError> failure;
  auto walked = txn.for_each_from(txn::name_bytes(table.name), range.start_key,
                                  [&](txn::Bytes key, txn::Bytes value) -> std::expected<bool, io::StorageError> {
                                    if (integer_key && (key.empty() || key.front() != kTagInteger)) {
                                      failure = SqlError::invalid_value("not an integer key");
                                      return false;
                                    }
                                    auto place = key_range_check(key, 0, range.bounds, key_columns);
                                    if (!place) {
                                      failure = std::move(place.error());
                                      return false;
                                    }
                                    if (*place == KeyRange::Past) return false;
                                    if (*place == KeyRange::Below) return true;
                                    if (auto taken = take(key, value); !taken) {
                                      failure = std::move(taken.error());
                                      return false;
                                    }
                                    return true;
                                  });
  if (!walked) return std::unexpected(SqlError::storage(std::move(walked.error())));
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

std::expected<StoredPairs, SqlError> collect_in_range(txn::WriteTxn& txn, const TableSchema& table,
                                                      const AccessPath::PkRangeScan& range) {
  StoredPairs pairs;
  ROZ_EX_CHECK(walk_key_range(txn, table, range, [&](auto key, auto value) -> std::expected<void, SqlError> {
    pairs.emplace_back(owned(key), owned(value));
    return {};
  }));
  return pairs;
}

}  // namespace roz::sql
