#include "sql/executor/foreign_key/fk_parent.h"

#include <algorithm>
#include <utility>

#include "sql/encoding/key_encoding.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/write/index_maintenance.h"
#include "sql/schema/catalog_source.h"
#include "sql/schema/index_fill.h"
#include "sql/schema/stored_row.h"
#include "txn/named_tables.h"

namespace roz::sql {

namespace {

std::uint8_t key_collation(const IndexDef& index, std::size_t i) {
  if (i >= index.keys.size()) return 0;
  const auto* column = std::get_if<IndexKeyColumn>(&index.keys[i]);
  return column != nullptr ? static_cast<std::uint8_t>(column->collation) : 0;
}

// Under a rule other than binary, equal normalised keys are the same key.
bool same_under_rule(const Value& a, const Value& b, std::uint8_t rule) {
  if (rule == 0 || a.kind() != b.kind()) return values_identical(a, b);
  std::vector<std::uint8_t> left;
  std::vector<std::uint8_t> right;
  encode_key_value_normalized(a, rule, left);
  encode_key_value_normalized(b, rule, right);
  return left == right;
}

std::uint32_t narrow(std::size_t n) { return static_cast<std::uint32_t>(n); }

}  // namespace

std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> IndexMatch::slices(
    std::span<const std::uint8_t> bytes) const {
  const auto entry = bytes.subspan(entry_offset, entry_length);
  if (kind == 1) return {entry, bytes.subspan(pk_offset, pk_length)};
  return {entry, entry.subspan(pk_offset)};
}

void IndexProbeBuffer::push(std::span<const std::uint8_t> entry,
                            std::optional<std::span<const std::uint8_t>> primary_key, std::uint32_t value_length,
                            std::uint32_t prefix_length) {
  IndexMatch match;
  match.entry_offset = narrow(bytes.size());
  match.entry_length = narrow(entry.size());
  bytes.insert(bytes.end(), entry.begin(), entry.end());
  if (primary_key) {
    match.kind = 1;
    match.pk_offset = narrow(bytes.size());
    match.pk_length = narrow(primary_key->size());
    bytes.insert(bytes.end(), primary_key->begin(), primary_key->end());
  } else {
    match.pk_offset = prefix_length;
    match.pk_length = value_length;
  }
  matches.push_back(match);
}

std::expected<bool, SqlError> fk_referenced_key_changed(const TableSchema& parent, const ForeignKeyConstraint& fk,
                                                        const Row* old_row, const Row* new_row) {
  if (old_row == nullptr) return true;
  ROZ_EX_TRY(referenced, resolve_fk_referenced_columns(parent, fk));
  bool changed = false;
  for (std::size_t k = 0; k < referenced.positions.size(); ++k) {
    const std::size_t p = referenced.positions[k];
    if (p >= old_row->size()) return std::unexpected(SqlError::internal_fault("referenced column outside the row"));
    const Value& old_value = (*old_row)[p];
    if (old_value.is_null()) return false;
    if (new_row == nullptr) {
      changed = true;
    } else if (p >= new_row->size() || !same_under_rule(old_value, (*new_row)[p], referenced.rules[k])) {
      changed = true;
    }
  }
  return changed;
}

std::expected<std::vector<std::uint8_t>, SqlError> encode_fk_parent_key(const TableSchema& parent,
                                                                       const ForeignKeyConstraint& fk,
                                                                       std::span<const Value> row) {
  std::vector<std::uint8_t> key;
  for (const std::string& name : fk.referred_columns) {
    const auto position = parent.find_column(name);
    if (!position) return std::unexpected(SqlError::column_not_found(name));
    if (*position >= row.size()) return std::unexpected(SqlError::internal_fault("referenced column outside the row"));
    encode_key_value(row[*position], key);
  }
  return key;
}

const IndexDef* find_fk_backing_index(const TableSchema& child, const ForeignKeyConstraint& fk,
                                      const ResolvedFkColumns& referenced) {
  for (const IndexDef& index : child.indexes) {
    if (is_fk_child_index(index, fk, referenced)) return &index;
  }
  return nullptr;
}

std::expected<void, SqlError> probe_foreign_key(txn::WriteTxn& txn, const TableSchema& child, const IndexDef& index,
                                                std::span<const std::uint8_t> rules,
                                                std::span<const std::uint8_t> probe_key, IndexProbeBuffer& out) {
  const std::string tree = index_tree_name(child.name, index.name);
  bool exact = true;
  for (std::size_t i = 0; i < rules.size(); ++i) exact = exact && rules[i] == key_collation(index, i);
  bool collated = false;
  for (std::size_t i = 0; i < index.keys.size(); ++i) collated = collated || key_collation(index, i) != 0;

  // The index stores its key parts normalised under their collations, so
  // the probe is too; the plain probe key serves when nothing is collated.
  std::vector<Value> values;
  std::vector<std::uint8_t> normalised;
  std::span<const std::uint8_t> prefix = probe_key;
  if (!exact || collated) {
    ROZ_EX_TRY(decoded, decode_key_values(probe_key, index.keys.size()));
    values = std::move(decoded);
    if (collated) {
      for (std::size_t i = 0; i < values.size(); ++i) encode_key_value_normalized(values[i], key_collation(index, i), normalised);
      prefix = normalised;
    }
  }

  IndexProbeBuffer loose;
  IndexProbeBuffer& target = exact ? out : loose;
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());
  ROZ_EX_CHECK(check_cancel(cancel));
  const auto prefix_length = narrow(prefix.size());
  auto walked = txn.for_each_from(
      txn::name_bytes(tree), prefix, [&](txn::Bytes key, txn::Bytes value) -> std::expected<bool, io::StorageError> {
        if (token_is_set(cancel)) return std::unexpected(io::StorageError(io::StorageError::Interrupted{}));
        if (key.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), key.begin())) return false;
        std::optional<std::span<const std::uint8_t>> primary_key;
        if (index.unique && !value.empty()) primary_key = value;
        target.push(key, primary_key, narrow(value.size()), prefix_length);
        return true;
      });
  if (!walked) return std::unexpected(SqlError::storage(std::move(walked.error())));
  if (exact) return {};

  // The index is looser than the referenced columns (NOCASE over a binary
  // parent key): each match is confirmed on the child row itself.
  std::vector<std::uint8_t> wanted;
  for (std::size_t i = 0; i < std::min(rules.size(), values.size()); ++i) {
    encode_key_value_normalized(values[i], rules[i], wanted);
  }
  std::vector<std::uint8_t> candidate;
  for (const IndexMatch& match : loose.matches) {
    ROZ_EX_CHECK(check_cancel(cancel));
    const auto [entry, primary_key] = match.slices(loose.bytes);
    auto stored = txn.get(txn::name_bytes(child.name), primary_key);
    if (!stored) return std::unexpected(SqlError::storage(std::move(stored.error())));
    if (!*stored) continue;
    ROZ_EX_TRY(row, decode_table_row(child, primary_key, **stored, cancel));
    candidate.clear();
    for (std::size_t i = 0; i < std::min(rules.size(), index.keys.size()); ++i) {
      const std::size_t p = std::get<IndexKeyColumn>(index.keys[i]).position;
      if (p >= row.size()) return std::unexpected(SqlError::internal_fault("index key column outside the row"));
      encode_key_value_normalized(row[p], rules[i], candidate);
    }
    if (candidate == wanted) out.push(entry, primary_key, narrow(primary_key.size()), 0);
  }
  return {};
}

std::expected<std::vector<KeyedRow>, SqlError> fetch_rows_by_matches(txn::WriteTxn& txn, const TableSchema& child,
                                                                     const IndexProbeBuffer& probe) {
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());
  std::vector<KeyedRow> rows;
  rows.reserve(probe.matches.size());
  for (const IndexMatch& match : probe.matches) {
    const auto primary_key = match.slices(probe.bytes).second;
    auto stored = txn.get(txn::name_bytes(child.name), primary_key);
    if (!stored) return std::unexpected(SqlError::storage(std::move(stored.error())));
    if (!*stored) continue;
    ROZ_EX_TRY(row, decode_table_row(child, primary_key, **stored, cancel));
    rows.push_back({{primary_key.begin(), primary_key.end()}, std::move(row)});
  }
  return rows;
}

}  // namespace roz::sql
