#include "sql/executor/write/index_maintenance.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/per_thread.h"
#include "sql/eval/decode_plan.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/inverted/inverted_index_entries.h"
#include "sql/schema/index_key_plan.h"
#include "sql/schema/schema_cache.h"
#include "sql/schema/stored_row.h"
#include "sql/schema/sync_apply_scope.h"
#include "sql/schema/unique_violation.h"

namespace roz::sql {

SqlError unique_collision_error(const TableSchema& table, const IndexDef& index) {
  if (table.is_pk_equality_index(index)) return SqlError::duplicate_key();
  return unique_violation_of(table, index);
}

namespace {

// The per-thread buffers of the index-table name and the entry key: reused
// for every row and index, never re-entered (nothing here runs a statement).
struct IndexBuffers {
  std::string tree;
  std::vector<std::uint8_t> key;
};

IndexBuffers& buffers() {
  thread_local constinit platform::PerThread<IndexBuffers> b;
  return b.get();
}

std::span<const std::uint8_t> tree_name(std::string& out, std::string_view table, std::string_view index) {
  out.assign("__idx_");
  out.append(table);
  out.push_back('_');
  out.append(index);
  return txn::name_bytes(out);
}

const json::CancelFlag* flag_of(const txn::WriteTxn& txn) { return cancel_flag_of(txn.cancel_token()); }

bool has_predicate(const TableSchema& table) {
  for (const IndexDef& index : table.indexes) {
    if (index.predicate_expr) return true;
  }
  return false;
}

std::expected<bool, SqlError> admits(const IndexDef& index, std::span<const Value> row, const ColumnResolver& resolver,
                                     const json::CancelFlag* cancel) {
  return IndexKeyPlan::predicate_matches(index.predicate_expr.get(), row, resolver, cancel);
}

bool plain_key_has_null(const IndexDef& index, std::span<const Value> row) {
  for (const IndexKey& key : index.keys) {
    const auto* column = std::get_if<IndexKeyColumn>(&key);
    if (column != nullptr && column->position < row.size() && row[column->position].is_null()) return true;
  }
  return false;
}

// A unique key written inside a sync apply scope: a collision contests the
// key (the entry stays its holder's), and a row taking a contested key
// joins the contest; `row_key` is the written row's primary key.
std::expected<void, SqlError> note_unique_key(txn::WriteTxn& txn, SyncApplyScope& scope, const TableSchema& table,
                                              const IndexDef& index, std::span<const std::uint8_t> tree,
                                              std::span<const std::uint8_t> key,
                                              std::span<const std::uint8_t> row_key, bool collided) {
  const std::string id = contest_id(txn::name_view(tree), key);
  auto it = scope.contested.find(id);
  if (it == scope.contested.end()) {
    if (!collided) return {};
    auto holder = txn.get(tree, key);
    if (!holder) return std::unexpected(SqlError::storage(std::move(holder.error())));
    SyncApplyScope::ContestedKey contest{table.name, index.name, {key.begin(), key.end()}, {}};
    if (*holder) contest.rows.insert(std::move(**holder));
    it = scope.contested.emplace(id, std::move(contest)).first;
  }
  it->second.rows.emplace(row_key.begin(), row_key.end());
  return {};
}

// Whether the entry went in; false when a unique index already holds the
// key for another row (outside a sync apply scope, which settles such keys
// at the commit).
std::expected<bool, SqlError> store_btree_entry(txn::WriteTxn& txn, const TableSchema& table, const IndexDef& index,
                                                std::span<const Value> row, std::span<const Value> key_values,
                                                std::span<const std::uint8_t> tree, const json::CancelFlag* cancel) {
  std::vector<std::uint8_t>& key = buffers().key;
  ROZ_EX_CHECK(IndexKeyPlan::encode_key(index, row, key_values, table, key, cancel));
  const std::vector<std::uint8_t> value = IndexKeyPlan::encode_value(index, row, key_values);
  // An entry already present under the key is left untouched: for a unique
  // index it belongs to another row, and for the others it is this row's own.
  auto stored = txn.insert_new(tree, key, value);
  if (!stored) return std::unexpected(SqlError::storage(std::move(stored.error())));
  if (!index.unique || plain_key_has_null(index, row)) return true;
  SyncApplyScope* scope = sync_apply_scope();
  if (scope == nullptr || table.is_pk_equality_index(index)) return *stored;
  ROZ_EX_CHECK(note_unique_key(txn, *scope, table, index, tree, key, value, !*stored));
  return true;
}

// The entry of one index, `false` for a unique collision.
std::expected<bool, SqlError> store_index_entry(txn::WriteTxn& txn, const TableSchema& table, const IndexDef& index,
                                                std::span<const Value> row, std::span<const Value> key_values) {
  const auto tree = tree_name(buffers().tree, table.name, index.name);
  if (!index.kind.is_btree()) {
    ROZ_EX_CHECK(insert_inverted_entries(txn, index, row, key_values, tree));
    return true;
  }
  return store_btree_entry(txn, table, index, row, key_values, tree, flag_of(txn));
}

// Runs `step` for every index of the table, in declaration order, whose
// predicate admits the row; the first error ends the walk.
template <typename Step>
std::expected<void, SqlError> for_each_admitting_index(const txn::WriteTxn& txn, const TableSchema& table,
                                                       std::span<const Value> row, Step&& step) {
  const json::CancelFlag* cancel = flag_of(txn);
  std::shared_ptr<const ColumnResolver> resolver;
  if (has_predicate(table)) resolver = table.resolver();
  for (const IndexDef& index : table.indexes) {
    if (resolver) {
      ROZ_EX_TRY(in, admits(index, row, *resolver, cancel));
      if (!in) continue;
    }
    ROZ_EX_CHECK(step(index));
  }
  return {};
}

}  // namespace

bool values_identical(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::Real: return std::bit_cast<std::uint64_t>(a.as_real()) == std::bit_cast<std::uint64_t>(b.as_real());
    case ValueKind::Vector: {
      const auto x = a.as_vector();
      const auto y = b.as_vector();
      return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size_bytes()) == 0);
    }
    case ValueKind::Array: {
      const auto x = a.as_array();
      const auto y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!values_identical(x[i], y[i])) return false;
      }
      return true;
    }
    default: return a.eq(b);
  }
}

std::expected<void, SqlError> insert_index_entry(txn::WriteTxn& txn, const TableSchema& table, const IndexDef& index,
                                                 std::span<const Value> row, std::span<const Value> key_values) {
  ROZ_EX_TRY(stored, store_index_entry(txn, table, index, row, key_values));
  if (!stored) return std::unexpected(unique_collision_error(table, index));
  return {};
}

std::expected<void, SqlError> insert_index_entries(txn::WriteTxn& txn, const TableSchema& table,
                                                   std::span<const Value> row, std::span<const Value> key_values) {
  return for_each_admitting_index(txn, table, row, [&](const IndexDef& index) {
    return insert_index_entry(txn, table, index, row, key_values);
  });
}

std::expected<std::optional<std::size_t>, SqlError> insert_index_entries_until_collision(
    txn::WriteTxn& txn, const TableSchema& table, std::span<const Value> row, std::span<const Value> key_values) {
  const json::CancelFlag* cancel = flag_of(txn);
  const auto resolver = table.resolver();
  for (std::size_t i = 0; i < table.indexes.size(); ++i) {
    const IndexDef& index = table.indexes[i];
    ROZ_EX_TRY(in, admits(index, row, *resolver, cancel));
    if (!in) continue;
    ROZ_EX_TRY(stored, store_index_entry(txn, table, index, row, key_values));
    if (!stored) return std::optional<std::size_t>(i);
  }
  return std::optional<std::size_t>();
}

std::expected<void, SqlError> remove_index_entries_before(txn::WriteTxn& txn, const TableSchema& table,
                                                          std::size_t end, std::span<const Value> row,
                                                          std::span<const Value> key_values) {
  const json::CancelFlag* cancel = flag_of(txn);
  const auto resolver = table.resolver();
  for (std::size_t i = std::min(end, table.indexes.size()); i-- > 0;) {
    const IndexDef& index = table.indexes[i];
    ROZ_EX_TRY(in, admits(index, row, *resolver, cancel));
    if (in) ROZ_EX_CHECK(remove_index_entry(txn, table, index, row, key_values));
  }
  return {};
}

std::expected<void, SqlError> remove_index_entry(txn::WriteTxn& txn, const TableSchema& table, const IndexDef& index,
                                                 std::span<const Value> row, std::span<const Value> key_values) {
  const auto tree = tree_name(buffers().tree, table.name, index.name);
  if (!index.kind.is_btree()) return remove_inverted_entries(txn, index, row, key_values, tree);
  std::vector<std::uint8_t>& key = buffers().key;
  ROZ_EX_CHECK(IndexKeyPlan::encode_key(index, row, key_values, table, key, flag_of(txn)));
  auto erased = txn.erase(tree, key);
  if (!erased) return std::unexpected(SqlError::storage(std::move(erased.error())));
  return {};
}

std::expected<void, SqlError> remove_index_entries(txn::WriteTxn& txn, const TableSchema& table,
                                                   std::span<const Value> row, std::span<const Value> key_values) {
  return for_each_admitting_index(
      txn, table, row, [&](const IndexDef& index) { return remove_index_entry(txn, table, index, row, key_values); });
}

std::expected<void, SqlError> for_each_index_entry_key(const txn::WriteTxn& txn, const TableSchema& table,
                                                       std::span<const Value> row, std::span<const Value> key_values,
                                                       const IndexEntryKeySink& key) {
  return for_each_admitting_index(txn, table, row, [&](const IndexDef& index) -> std::expected<void, SqlError> {
    const auto position = static_cast<std::size_t>(&index - table.indexes.data());
    if (!index.kind.is_btree()) {
      return for_each_inverted_key(txn, index, row, key_values,
                                   [&](std::span<const std::uint8_t> bytes) { key(position, bytes); });
    }
    std::vector<std::uint8_t>& bytes = buffers().key;
    ROZ_EX_CHECK(IndexKeyPlan::encode_key(index, row, key_values, table, bytes, flag_of(txn)));
    key(position, bytes);
    return {};
  });
}

std::expected<std::vector<IndexChange>, SqlError> index_change_flags(const TableSchema& table,
                                                                     std::span<const Value> old_row,
                                                                     std::span<const Value> new_row, bool key_moved,
                                                                     bool check_predicates,
                                                                     const json::CancelFlag* cancel) {
  const auto differs = [&](std::size_t p) {
    return p >= old_row.size() || p >= new_row.size() || !values_identical(old_row[p], new_row[p]);
  };
  std::vector<IndexChange> out;
  out.reserve(table.indexes.size());
  std::shared_ptr<const ColumnResolver> resolver;
  for (const IndexDef& index : table.indexes) {
    bool changed = key_moved;
    for (const IndexKey& key : index.keys) {
      if (changed) break;
      if (const auto* column = std::get_if<IndexKeyColumn>(&key)) {
        changed = differs(column->position);
      } else {
        for (std::size_t p : referenced_columns_sorted(*std::get<IndexKeyExpression>(key).expr, table.columns())) {
          if ((changed = differs(p))) break;
        }
      }
    }
    IndexChange change{changed, changed};
    if (check_predicates && index.predicate_expr) {
      if (!resolver) resolver = table.resolver();
      ROZ_EX_TRY(old_in, admits(index, old_row, *resolver, cancel));
      ROZ_EX_TRY(new_in, admits(index, new_row, *resolver, cancel));
      change.remove = old_in && (changed || !new_in);
      change.insert = new_in && (changed || !old_in);
    }
    out.push_back(change);
  }
  return out;
}

std::expected<void, SqlError> settle_contested_unique_keys(txn::WriteTxn& txn, const SchemaCache& schema,
                                                          const std::map<std::string, SyncApplyScope::ContestedKey>& contested) {
  const json::CancelFlag* cancel = flag_of(txn);
  std::vector<std::uint8_t> key;
  std::vector<Value> key_values;
  for (const auto& [_, contest] : contested) {
    ROZ_EX_CHECK(check_cancel(cancel));
    // By stored name: a TEMP alias of the same name must not stand in for it.
    const auto found = schema.tables().find(contest.table);
    if (found == schema.tables().end()) continue;
    const TableSchema& table = found->second;
    const auto index = std::find_if(table.indexes.begin(), table.indexes.end(),
                                    [&](const IndexDef& i) { return i.name == contest.index; });
    if (index == table.indexes.end()) continue;
    const std::shared_ptr<const ColumnResolver> resolver = table.resolver();
    const std::vector<std::uint8_t>* holder = nullptr;
    for (const std::vector<std::uint8_t>& row_key : contest.rows) {
      auto stored = txn.get(txn::name_bytes(table.name), row_key);
      if (!stored) return std::unexpected(SqlError::storage(std::move(stored.error())));
      if (!*stored) continue;
      ROZ_EX_TRY(row, decode_table_row(table, row_key, **stored, cancel));
      ROZ_EX_TRY(in, admits(*index, row, *resolver, cancel));
      if (!in) continue;
      key_values.clear();
      for (std::size_t p : table.key_positions()) key_values.push_back(row[p]);
      ROZ_EX_TRY(has_null, IndexKeyPlan::encode_key(*index, row, key_values, table, key, cancel));
      if (has_null || key != contest.key) continue;
      if (holder != nullptr) return std::unexpected(unique_collision_error(table, *index));
      holder = &row_key;
    }
    const auto tree = tree_name(buffers().tree, table.name, index->name);
    if (holder != nullptr) {
      auto put = txn.insert(tree, contest.key, *holder);
      if (!put) return std::unexpected(SqlError::storage(std::move(put.error())));
    } else {
      auto erased = txn.erase(tree, contest.key);
      if (!erased) return std::unexpected(SqlError::storage(std::move(erased.error())));
    }
  }
  return {};
}

}  // namespace roz::sql
