#include "sql/schema/constraint_indexes.h"

#include <string>
#include <vector>

#include "sql/convert/convert_support.h"
#include "sql/schema/fk_binding.h"
#include "sql/schema/index_fill.h"
#include "sql/schema/index_key_plan.h"
#include "sql/types/ascii_text.h"
#include "txn/named_tables.h"

namespace roz::sql {

namespace {

// Hands out index names that no index of the catalog, nor one made in this
// run, carries.
class IndexNames {
 public:
  explicit IndexNames(const TableMap& tables) {
    for (const auto& [name, table] : tables) {
      for (const IndexDef& index : table.indexes) taken_.insert(ascii_lower(index.name));
    }
  }

  std::string fresh(const std::string& base) {
    std::string candidate = base;
    for (std::size_t n = 1; taken_.contains(ascii_lower(candidate)); ++n) candidate = base + "_" + std::to_string(n);
    taken_.insert(ascii_lower(candidate));
    return candidate;
  }

 private:
  NameSet taken_;
};

std::vector<Collation> key_collations(const TableSchema& table) {
  std::vector<Collation> out;
  for (std::uint16_t p : table.primary_key()) out.push_back(table.columns()[p].collation);
  return out;
}

// The indexes table `s` lacks, the primary-key one first.
std::expected<std::vector<IndexDef>, SqlError> missing_indexes(const TableSchema& s, const SchemaCache& cache,
                                                               IndexNames& names) {
  std::vector<IndexDef> fresh;
  if (s.needs_pk_equality_index() &&
      std::none_of(s.indexes.begin(), s.indexes.end(), [&](const IndexDef& i) { return s.is_pk_equality_index(i); })) {
    const auto collations = key_collations(s);
    fresh.push_back(IndexDef::for_columns(names.fresh("__pk_" + s.name), s.primary_key(), collations, true));
  }
  const std::size_t first_fk_index = fresh.size();
  for (std::size_t i = 0; i < s.foreign_keys.size(); ++i) {
    const ForeignKeyConstraint& fk = s.foreign_keys[i];
    const TableSchema* parent = fk.foreign_table == s.name ? &s : cache.get_table(fk.foreign_table);
    if (parent == nullptr) continue;  // dangling: nothing to index it by
    ROZ_CV_TRY(resolved, resolve_fk_referenced_columns(*parent, fk));
    auto serves = [&](const IndexDef& index) { return is_fk_child_index(index, fk, resolved); };
    if (std::any_of(s.indexes.begin(), s.indexes.end(), serves) ||
        std::any_of(fresh.begin() + static_cast<std::ptrdiff_t>(first_fk_index), fresh.end(), serves)) {
      continue;
    }
    std::vector<Collation> rules;
    for (std::uint8_t rule : resolved.rules) rules.push_back(static_cast<Collation>(rule));
    const std::string suffix = fk.name ? *fk.name : std::to_string(i);
    fresh.push_back(IndexDef::for_columns(names.fresh("__fk_" + s.name + "_" + suffix), fk.columns, rules, false));
  }
  return fresh;
}

// Creates and fills the trees of the last `added` indexes of `s`.
std::expected<void, SqlError> build_trees(txn::WriteTxn& txn, const TableSchema& s, std::size_t added) {
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());
  for (std::size_t k = s.indexes.size() - added; k < s.indexes.size(); ++k) {
    const IndexDef& index = s.indexes[k];
    ROZ_CV_TRY(plan, IndexKeyPlan::compile(s, index, cancel));
    const std::string tree = index_tree_name(s.name, index.name);
    if (auto created = txn.create_table(txn::name_bytes(tree)); !created) {
      return std::unexpected(SqlError::storage(created.error()));
    }
    auto filled = fill_index(plan, txn, tree);
    if (!filled) {
      if (filled.error().kind() == SqlErrorKind::UniqueViolation && s.is_pk_equality_index(index)) {
        return std::unexpected(SqlError::unique_violation("primary key of '" + s.name + "' under its declared collation"));
      }
      return filled;
    }
  }
  return {};
}

std::expected<void, SqlError> check_foreign_keys(const SchemaCache& cache) {
  for (const TableSchema* table : tables_by_name(cache.tables())) {
    for (const ForeignKeyConstraint& fk : table->foreign_keys) {
      const TableSchema* parent = cache.get_table(fk.foreign_table);
      if (parent == nullptr) continue;
      ROZ_CV_CHECK(resolve_fk_parent(*parent, fk));
    }
  }
  return {};
}

SqlError still_pending(const std::string& table) {
  return SqlError::invalid_value("constraints on '" + table +
                                 "' require equality indexes; use mutable SQL admission to build them before insertion");
}

std::expected<void, SqlError> build(txn::WriteTxn& txn, SchemaCache& cache) {
  IndexNames names(cache.tables());
  std::vector<TableSchema> kept;
  for (const TableSchema* table : tables_by_name(cache.tables())) {
    TableSchema s = *table;
    ROZ_CV_TRY(fresh, missing_indexes(s, cache, names));
    if (fresh.empty()) continue;
    const std::size_t added = fresh.size();
    for (IndexDef& index : fresh) s.indexes.push_back(std::move(index));
    ROZ_CV_CHECK(build_trees(txn, s, added));
    ROZ_CV_CHECK(save_table_schema(txn, s));
    kept.push_back(std::move(s));
  }
  for (TableSchema& s : kept) cache.put_table(std::move(s));
  ROZ_CV_CHECK(check_foreign_keys(cache));
  if (cache.pending_pk_index_table()) return std::unexpected(still_pending(*cache.pending_pk_index_table()));
  if (cache.pending_fk_index_table()) return std::unexpected(still_pending(*cache.pending_fk_index_table()));
  ROZ_CV_TRY(identity, catalog_identity_for_write(txn));
  cache.record_catalog_identity(identity);
  return {};
}

}  // namespace

std::expected<std::optional<SchemaSnapshot>, SqlError> build_constraint_indexes(txn::WriteTxn& txn, SchemaCache& cache) {
  if (!cache.pending_pk_index_table() && !cache.pending_fk_index_table()) return std::optional<SchemaSnapshot>();
  SchemaSnapshot before = cache.snapshot();
  auto savepoint = txn.savepoint();
  if (!savepoint) return std::unexpected(SqlError::storage(savepoint.error()));
  if (auto built = build(txn, cache); !built) {
    auto rolled_back = txn.rollback_to(std::move(*savepoint));
    cache.restore(std::move(before));
    if (!rolled_back) return std::unexpected(SqlError::storage(rolled_back.error()));
    return std::unexpected(std::move(built.error()));
  }
  return std::optional<SchemaSnapshot>(std::move(before));
}

}  // namespace roz::sql
