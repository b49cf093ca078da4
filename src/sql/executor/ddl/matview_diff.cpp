#include "sql/executor/ddl/matview_diff.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sql/encoding/key_encoding.h"
#include "sql/executor/ddl/matviews.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/write/index_maintenance.h"
#include "sql/executor/write/table_changes.h"
#include "sql/schema/catalog_source.h"
#include "sql/schema/stored_row.h"
#include "txn/named_tables.h"

namespace roz::sql {

namespace {

using KeyBytes = std::vector<std::uint8_t>;

struct KeyHash {
  std::size_t operator()(const KeyBytes& key) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  }
};

// A stored row that must change: rewritten to `new_row`, or deleted.
struct ChangeRecord {
  KeyBytes key;
  Row stored;
  const Row* new_row = nullptr;
};

bool rows_identical(const Row& a, const Row& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!values_identical(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

std::expected<void, SqlError> prepare_matview_write(DdlContext& ctx, const TableSchema& backing) {
  ROZ_EX_CHECK(check_cancel(cancel_flag_of(ctx.txn.cancel_token())));
  ctx.cache.mark_table_dirty(backing.name);
  if (has_ann_index(backing)) ROZ_EX_CHECK(drop_ann_segment_table(ctx.txn, backing.name));
  return {};
}

std::expected<void, SqlError> diff_matview_rows(DdlContext& ctx, const TableSchema& backing,
                                                std::span<const Row> rows) {
  const json::CancelFlag* cancel = cancel_flag_of(ctx.txn.cancel_token());
  // The new rows by key bytes; `unmatched` keeps result order for the inserts.
  std::unordered_map<KeyBytes, std::size_t, KeyHash> by_key;
  std::vector<KeyBytes> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ROZ_EX_CHECK(check_cancel(cancel));
    ROZ_EX_TRY(first, matview_row_key(backing.columns().size(), rows[i]));
    KeyBytes key;
    ROZ_EX_CHECK(encode_stored_key_value(*first, key));
    if (!by_key.emplace(key, i).second) return std::unexpected(SqlError::duplicate_key());
    keys.push_back(std::move(key));
  }
  std::vector<bool> matched(rows.size(), false);

  std::vector<ChangeRecord> changes;
  std::optional<SqlError> failure;
  auto walked = ctx.txn.for_each_from(
      txn::name_bytes(backing.name), txn::Bytes{},
      [&](txn::Bytes key, txn::Bytes value) -> std::expected<bool, io::StorageError> {
        if (token_is_set(cancel)) return std::unexpected(io::StorageError(io::StorageError::Interrupted{}));
        auto stored = decode_table_row(backing, key, value, cancel);
        if (!stored) {
          failure = std::move(stored.error());
          return false;
        }
        KeyBytes stored_key(key.begin(), key.end());
        const Row* new_row = nullptr;
        if (auto found = by_key.find(stored_key); found != by_key.end()) {
          matched[found->second] = true;
          new_row = &rows[found->second];
          if (rows_identical(*stored, *new_row)) return true;
        }
        changes.push_back({std::move(stored_key), std::move(*stored), new_row});
        return true;
      });
  if (!walked) return std::unexpected(SqlError::storage(walked.error()));
  if (failure) return std::unexpected(std::move(*failure));
  const bool inserts = std::find(matched.begin(), matched.end(), false) != matched.end();
  if (changes.empty() && !inserts) return {};

  ROZ_EX_CHECK(prepare_matview_write(ctx, backing));
  const txn::Bytes table = txn::name_bytes(backing.name);
  for (const ChangeRecord& change : changes) {
    ROZ_EX_CHECK(check_cancel(cancel));
    ROZ_EX_CHECK(remove_index_entries(ctx.txn, backing, change.stored, std::span<const Value>(change.stored.data(), 1)));
    if (change.new_row != nullptr) continue;
    if (auto erased = ctx.txn.erase(table, change.key); !erased) return std::unexpected(SqlError::storage(erased.error()));
  }
  MatviewRowScratch scratch;
  for (const ChangeRecord& change : changes) {
    if (change.new_row == nullptr) continue;
    ROZ_EX_CHECK(check_cancel(cancel));
    ROZ_EX_CHECK(store_matview_row(ctx.txn, backing, change.key, *change.new_row, false, scratch));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (matched[i]) continue;
    ROZ_EX_CHECK(check_cancel(cancel));
    ROZ_EX_CHECK(store_matview_row(ctx.txn, backing, keys[i], rows[i], true, scratch));
  }
  if (!changes.empty()) ROZ_EX_CHECK(recheck_referencing_foreign_keys(ctx, backing));
  return {};
}

}  // namespace roz::sql
