#include "sql/executor/ddl/constraint_definitions.h"

#include <algorithm>
#include <string>

#include "sql/executor/ddl/index_build.h"
#include "sql/executor/exec_support.h"
#include "sql/schema/fk_binding.h"
#include "sql/types/ascii_text.h"
#include "sql/types/temp_table_name.h"

namespace roz::sql {

namespace {

bool any_table_has_index(const SchemaCache& cache, std::string_view name) {
  for (const auto& [table_name, table] : cache.tables()) {
    for (const IndexDef& index : table.indexes) {
      if (index.name == name) return true;
    }
  }
  return false;
}

// The base name, or the first "{base}_{n}" that `taken` refuses no more.
template <class Taken>
std::string free_name(const std::string& base, Taken&& taken) {
  std::string candidate = base;
  for (std::size_t n = 1; taken(candidate); ++n) candidate = base + "_" + std::to_string(n);
  return candidate;
}

bool keys_are_columns(const IndexDef& index, std::span<const std::uint16_t> positions) {
  if (index.keys.size() != positions.size()) return false;
  for (std::size_t k = 0; k < positions.size(); ++k) {
    const auto* column = std::get_if<IndexKeyColumn>(&index.keys[k]);
    if (column == nullptr || column->position != positions[k]) return false;
  }
  return true;
}

bool is_plain(const IndexDef& index) {
  return index.kind.is_btree() && !index.predicate_sql && !index.predicate_expr;
}

const TableSchema* parent_of(const SchemaCache& cache, const TableSchema& table, const ForeignKeyConstraint& fk) {
  return fk.foreign_table == table.name ? &table : cache.get_table(fk.foreign_table);
}

// A parent named through a TEMP alias is recorded under its stored name,
// which every connection's catalog holds and the alias-less write paths
// find; a TEMP table naming itself by the user's name is a self-reference.
void bind_temp_parent(const SchemaCache& cache, const TableSchema& table, ForeignKeyConstraint& fk) {
  if (fk.foreign_table == table.name) return;
  if (is_temp_table_name(table.name) && fk.foreign_table == user_table_name(table.name)) {
    fk.foreign_table = table.name;
    return;
  }
  if (auto alias = cache.aliases().find(fk.foreign_table); alias != cache.aliases().end()) {
    fk.foreign_table = ascii_lower(alias->second);
  }
}

std::vector<Collation> collations_of(const TableSchema& table, std::span<const std::uint16_t> positions) {
  std::vector<Collation> out;
  for (std::uint16_t p : positions) out.push_back(table.columns()[p].collation);
  return out;
}

}  // namespace

ForeignKeyConstraint foreign_key_from_def(const ForeignKeyDef& def, std::vector<std::uint16_t> child_positions) {
  ForeignKeyConstraint fk;
  fk.name = def.name;
  fk.columns = std::move(child_positions);
  fk.foreign_table = ascii_lower(def.foreign_table);
  for (const std::string& column : def.referred_columns) fk.referred_columns.push_back(ascii_lower(column));
  fk.on_delete = def.on_delete;
  fk.on_update = def.on_update;
  fk.deferrable = def.deferrable;
  fk.initially_deferred = def.initially_deferred;
  return fk;
}

std::expected<void, SqlError> add_constraint_indexes(const SchemaCache& cache, TableSchema& table,
                                                     std::span<const UniqueIndexDef> unique) {
  for (std::size_t i = 0; i < unique.size(); ++i) {
    const UniqueIndexDef& constraint = unique[i];
    ROZ_EX_TRY(positions, table.resolve_column_positions(constraint.columns));
    if (positions == table.primary_key()) continue;
    const bool covered = std::any_of(table.indexes.begin(), table.indexes.end(), [&](const IndexDef& index) {
      return index.unique && is_plain(index) && keys_are_columns(index, positions);
    });
    if (covered) continue;
    std::string name;
    if (constraint.name) {
      if (table.find_index(*constraint.name) != nullptr) {
        return std::unexpected(SqlError::index_already_exists(*constraint.name));
      }
      name = ascii_lower(*constraint.name);
    } else {
      name = "__uq_" + table.name + "_" + std::to_string(i);
    }
    table.indexes.push_back(IndexDef::for_columns(std::move(name), positions, collations_of(table, positions), true));
  }
  if (auto pk = pk_equality_index(table, cache)) table.indexes.push_back(std::move(*pk));
  return {};
}

std::optional<IndexDef> pk_equality_index(const TableSchema& table, const SchemaCache& cache) {
  if (!table.needs_pk_equality_index()) return std::nullopt;
  const bool backed = std::any_of(table.indexes.begin(), table.indexes.end(),
                                  [&](const IndexDef& index) { return table.is_pk_equality_index(index); });
  if (backed) return std::nullopt;
  std::string name = free_name("__pk_" + table.name, [&](const std::string& candidate) {
    return table.find_index(candidate) != nullptr || any_table_has_index(cache, candidate);
  });
  return IndexDef::for_columns(std::move(name), table.primary_key(), collations_of(table, table.primary_key()), true);
}

std::expected<void, SqlError> check_foreign_key_targets(const SchemaCache& cache, TableSchema& table) {
  for (ForeignKeyConstraint& fk : table.foreign_keys) {
    bind_temp_parent(cache, table, fk);
    const TableSchema* parent = parent_of(cache, table, fk);
    if (parent == nullptr) {
      return std::unexpected(
          SqlError::unsupported("FOREIGN KEY references non-existent table '" + fk.foreign_table + "'"));
    }
    if (is_temp_table_name(parent->name) && !is_temp_table_name(table.name)) {
      return std::unexpected(
          SqlError::unsupported("constraints on permanent tables may reference only permanent tables"));
    }
    auto resolved = resolve_fk_parent(*parent, fk);
    if (!resolved) {
      if (resolved.error().kind() == SqlErrorKind::ForeignKeyViolation) {
        return std::unexpected(SqlError::unsupported(std::string(resolved.error().text())));
      }
      return std::unexpected(std::move(resolved.error()));
    }
  }
  return {};
}

std::expected<void, SqlError> add_foreign_key_indexes(txn::WriteTxn& txn, const SchemaCache& cache,
                                                      TableSchema& table) {
  std::vector<IndexDef> chosen;
  for (std::size_t k = 0; k < table.foreign_keys.size(); ++k) {
    const ForeignKeyConstraint& fk = table.foreign_keys[k];
    const TableSchema* parent = parent_of(cache, table, fk);
    if (parent == nullptr) return std::unexpected(SqlError::table_not_found(fk.foreign_table));
    ROZ_EX_TRY(resolved, resolve_fk_referenced_columns(*parent, fk));
    auto covers = [&](const IndexDef& index) { return is_fk_child_index(index, fk, resolved); };
    if (std::any_of(table.indexes.begin(), table.indexes.end(), covers) ||
        std::any_of(chosen.begin(), chosen.end(), covers)) {
      continue;
    }
    const std::string base = "__fk_" + table.name + "_" + (fk.name ? ascii_lower(*fk.name) : std::to_string(k));
    std::string name = free_name(base, [&](const std::string& candidate) {
      const std::string lowered = ascii_lower(candidate);
      const bool chosen_here = std::any_of(chosen.begin(), chosen.end(), [&](const IndexDef& index) {
        return equals_ignoring_ascii_case(index.name, lowered);
      });
      const bool own = std::any_of(table.indexes.begin(), table.indexes.end(),
                                   [&](const IndexDef& index) { return index.name == lowered; });
      return own || chosen_here || any_table_has_index(cache, lowered);
    });
    std::vector<Collation> rules;
    for (std::uint8_t rule : resolved.rules) rules.push_back(static_cast<Collation>(rule));
    chosen.push_back(IndexDef::for_columns(std::move(name), fk.columns, rules, false));
  }
  for (IndexDef& index : chosen) {
    ROZ_EX_CHECK(build_index_tree(txn, table, index));
    table.indexes.push_back(std::move(index));
  }
  return {};
}

}  // namespace roz::sql
