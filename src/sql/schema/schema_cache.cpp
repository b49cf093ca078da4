#include "sql/schema/schema_cache.h"

#include <algorithm>

#include "platform/per_thread.h"
#include "sql/schema/catalog_entries.h"
#include "sql/schema/constraint_indexes.h"
#include "sql/schema/fk_binding.h"
#include "sql/schema/schema_format.h"
#include "sql/schema/volatile_checks.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

namespace {

thread_local constinit platform::PerThread<std::vector<AliasScope>> alias_scopes;

// The name itself when it has no upper-case ASCII letter, else a lowered copy.
struct LoweredName {
  explicit LoweredName(std::string_view name) : view(ascii_lowercase_view(name, copy)) {}
  std::string copy;
  std::string_view view;
};

// An empty map is not asked: a lookup hashes the name even then, and most
// of these maps (aliases, views, appended tables) are empty on every
// statement.
template <class Map>
auto* find_in(Map& map, std::string_view key) {
  using Value = decltype(&map.begin()->second);
  if (map.empty()) return Value{nullptr};
  auto it = map.find(key);
  return it == map.end() ? Value{nullptr} : &it->second;
}

// Heterogeneous erase, which this standard library lacks.
template <class Map>
bool erase_key(Map& map, std::string_view key) {
  if (map.empty()) return false;
  auto it = map.find(key);
  if (it == map.end()) return false;
  map.erase(it);
  return true;
}

const std::string* scoped_alias(std::string_view name) {
  const std::vector<AliasScope>* scopes = alias_scopes.if_made();
  if (scopes == nullptr) return nullptr;
  for (auto scope = scopes->rbegin(); scope != scopes->rend(); ++scope) {
    if (const std::string* hidden = find_in(*scope, name)) return hidden;
  }
  return nullptr;
}

// The first table whose foreign keys are not all bound and indexed.
std::optional<std::string> first_table_with_pending_fk(const SchemaCache& cache) {
  for (const TableSchema* table : tables_by_name(cache.tables())) {
    for (const ForeignKeyConstraint& fk : table->foreign_keys) {
      const TableSchema* parent =
          fk.foreign_table == table->name ? table : cache.lookup_table(ascii_lower(fk.foreign_table));
      // A parent the catalog lacks (a TEMP table an older build let an
      // ordinary table reference) leaves nothing to build: the key is
      // dangling, and integrity_check reports it.
      if (parent == nullptr) continue;
      auto resolved = resolve_fk_referenced_columns(*parent, fk);
      if (!resolved || !find_fk_parent_index(*parent, *resolved)) return table->name;
      const bool indexed = std::any_of(table->indexes.begin(), table->indexes.end(), [&](const IndexDef& index) {
        return is_fk_child_index(index, fk, *resolved);
      });
      if (!indexed) return table->name;
    }
  }
  return std::nullopt;
}

}  // namespace

void push_alias_scope(AliasScope scope) { alias_scopes.get().push_back(std::move(scope)); }

std::expected<void, SqlError> pop_alias_scope() {
  std::vector<AliasScope>* scopes = alias_scopes.if_made();
  if (scopes == nullptr || scopes->empty()) {
    return std::unexpected(SqlError::internal_fault("pop_alias_scope: no scope is pushed"));
  }
  scopes->pop_back();
  return {};
}

const TableSchema* SchemaCache::get_table(std::string_view name) const { return lookup_table(LoweredName(name).view); }

const TableSchema* SchemaCache::lookup_table(std::string_view lowered) const {
  if (const std::string* hidden = scoped_alias(lowered)) {
    if (const TableSchema* t = find_in(tables_, *hidden)) return t;
    if (const TableSchema* t = find_in(transition_tables_, *hidden)) return t;
  }
  if (const MatviewDef* matview = find_in(matviews_, lowered)) return find_in(tables_, matview->backing_table);
  if (const std::string* target = find_in(aliases_, lowered)) return find_in(tables_, *target);
  return find_in(tables_, lowered);
}

const MatviewDef* SchemaCache::get_matview(std::string_view name) const {
  if (matviews_.empty()) return nullptr;
  return find_in(matviews_, ascii_lower(name));
}

const ViewDef* SchemaCache::get_view(std::string_view name) const {
  if (views_.empty()) return nullptr;
  return find_in(views_, LoweredName(name).view);
}

std::optional<FoundTrigger> SchemaCache::find_trigger(std::string_view name) const {
  std::vector<std::string_view> tables;
  tables.reserve(triggers_.size());
  for (const auto& [table, list] : triggers_) tables.push_back(table);
  std::sort(tables.begin(), tables.end());
  for (std::string_view table : tables) {
    for (const TriggerDef& trigger : triggers_.find(table)->second) {
      if (equals_ignoring_ascii_case(trigger.name, name)) return FoundTrigger{triggers_.find(table)->first, &trigger};
    }
  }
  return std::nullopt;
}

bool SchemaCache::name_taken(std::string_view lowered) const {
  return scoped_alias(lowered) != nullptr || matviews_.contains(lowered) || aliases_.contains(lowered) ||
         tables_.contains(lowered);
}

bool SchemaCache::is_matview_or_alias(std::string_view name) const { return name_taken(LoweredName(name).view); }

void SchemaCache::put_table(TableSchema table) {
  std::string key = ascii_lower(table.name);
  tables_.insert_or_assign(std::move(key), std::move(table));
  resolve_constraint_indexes();
  changed();
}

bool SchemaCache::remove_table(std::string_view name) {
  if (!erase_key(tables_, LoweredName(name).view)) return false;
  resolve_constraint_indexes();
  changed();
  return true;
}

void SchemaCache::put_view(ViewDef view) {
  std::string key = ascii_lower(view.name);
  views_.insert_or_assign(std::move(key), std::move(view));
  changed();
}

bool SchemaCache::remove_view(std::string_view name) {
  if (!erase_key(views_, LoweredName(name).view)) return false;
  changed();
  return true;
}

void SchemaCache::put_matview(MatviewDef matview) {
  std::string key = ascii_lower(matview.name);
  matviews_.insert_or_assign(std::move(key), std::move(matview));
  changed();
}

bool SchemaCache::remove_matview(std::string_view name) {
  if (!erase_key(matviews_, LoweredName(name).view)) return false;
  changed();
  return true;
}

std::expected<void, SqlError> SchemaCache::add_trigger(TriggerDef trigger) {
  if (find_trigger(trigger.name)) {
    return std::unexpected(SqlError::unsupported("trigger '" + trigger.name + "' already exists"));
  }
  std::vector<TriggerDef>& list = triggers_[ascii_lower(trigger.target)];
  list.push_back(std::move(trigger));
  sort_triggers_by_name(list);
  changed();
  return {};
}

bool SchemaCache::remove_trigger(std::string_view name) {
  for (auto& [table, list] : triggers_) {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const TriggerDef& t) { return equals_ignoring_ascii_case(t.name, name); });
    if (it == list.end()) continue;
    list.erase(it);
    changed();
    return true;
  }
  return false;
}

bool SchemaCache::set_trigger_enabled(std::string_view name, bool enabled) {
  auto found = find_trigger(name);
  if (!found) return false;
  for (TriggerDef& trigger : triggers_.find(found->table)->second) {
    if (&trigger != found->trigger) continue;
    trigger.enabled = enabled;
    changed();
    return true;
  }
  return false;
}

void SchemaCache::set_alias(std::string name, std::string stored_table) {
  aliases_.insert_or_assign(std::move(name), std::move(stored_table));
  changed();
}

bool SchemaCache::remove_alias(std::string_view name) {
  if (!erase_key(aliases_, name)) return false;
  changed();
  return true;
}

void SchemaCache::put_transition_table(std::string hidden_name, TableSchema table) {
  transition_tables_.insert_or_assign(std::move(hidden_name), std::move(table));
}

void SchemaCache::remove_transition_table(std::string_view hidden_name) { erase_key(transition_tables_, hidden_name); }

void SchemaCache::mark_table_dirty(std::string_view table) {
  LoweredName lowered(table);
  if (changes_.dirty.contains(lowered.view)) return;
  erase_key(changes_.appended, lowered.view);
  erase_key(changes_.deleted, lowered.view);
  changes_.dirty.emplace(lowered.view);
}

void SchemaCache::record_append(std::string_view table, std::int64_t smallest_key) {
  LoweredName lowered(table);
  if (changes_.dirty.contains(lowered.view)) return;
  auto [it, fresh] = changes_.appended.try_emplace(std::string(lowered.view), smallest_key);
  if (!fresh) it->second = std::min(it->second, smallest_key);
}

void SchemaCache::record_deleted_keys(std::string_view table, std::span<const std::int64_t> keys) {
  LoweredName lowered(table);
  if (changes_.dirty.contains(lowered.view)) return;
  std::vector<std::int64_t>& deleted = changes_.deleted[std::string(lowered.view)];
  if (deleted.size() + keys.size() > kMaxDeletedKeys) {
    mark_table_dirty(table);
    return;
  }
  deleted.insert(deleted.end(), keys.begin(), keys.end());
}

void SchemaCache::restore_name_sets(TableChangeSets changes) { changes_ = std::move(changes); }

const std::vector<FkChild>& SchemaCache::fk_children(std::string_view parent) const {
  static const std::vector<FkChild> kNone;
  if (!fk_children_.map || fk_children_.generation != generation_) {
    txn::NameMap<std::vector<FkChild>> map;
    for (const TableSchema* table : tables_by_name(tables_)) {
      for (std::size_t i = 0; i < table->foreign_keys.size(); ++i) {
        map[ascii_lower(table->foreign_keys[i].foreign_table)].push_back({table->name, i});
      }
    }
    fk_children_.map = std::move(map);
    fk_children_.generation = generation_;
  }
  const auto* children = find_in(*fk_children_.map, LoweredName(parent).view);
  return children != nullptr ? *children : kNone;
}

SchemaSnapshot SchemaCache::snapshot() const {
  return SchemaSnapshot{tables_,         views_,       triggers_,         matviews_,
                        aliases_,        changes_,      shared_state_,
                        loaded_for_,     catalog_identity_, validation_,   generation_};
}

void SchemaCache::restore(SchemaSnapshot snapshot) {
  if (generation_ != snapshot.generation) generation_ = std::max(generation_, snapshot.generation) + 1;
  shared_state_ = std::move(snapshot.shared_state);
  loaded_for_ = snapshot.loaded_for;
  catalog_identity_ = snapshot.catalog_identity;
  validation_ = snapshot.validation;
  tables_ = std::move(snapshot.tables);
  views_ = std::move(snapshot.views);
  triggers_ = std::move(snapshot.triggers);
  matviews_ = std::move(snapshot.matviews);
  aliases_ = std::move(snapshot.aliases);
  changes_ = std::move(snapshot.changes);
  resolve_constraint_indexes();
}

void SchemaCache::forget_after_fault() noexcept {
  validation_ = CacheValidation{};
  changes_.dirty.clear();
  changes_.appended.clear();
  changes_.deleted.clear();
  ++generation_;
}

void SchemaCache::resolve_constraint_indexes() {
  legacy_recovery_reason_ = check_volatile_calls(tables_);
  const TableSchema* missing = first_table_missing_pk_equality_index(tables_);
  pending_pk_index_table_ = missing != nullptr ? std::optional<std::string>(missing->name) : std::nullopt;
  pending_fk_index_table_ = first_table_with_pending_fk(*this);
}

void SchemaCache::record_catalog_identity(CatalogIdentity identity) {
  catalog_identity_ = identity;
  validation_ = CacheValidation{CacheValidation::State::IdentityRecorded, 0, generation_};
}

void SchemaCache::mark_committed(std::uint64_t manager_id, std::uint64_t commit_generation) {
  if (loaded_for_ != manager_id || !catalog_identity_ || validation_.state == CacheValidation::State::Unset ||
      validation_.cache_generation != generation_) {
    return;
  }
  validation_ = CacheValidation{CacheValidation::State::ValidatedAt, commit_generation, generation_};
}

void SchemaCache::replace_after_reload(SchemaCache fresh) {
  if (generation_ >= fresh.generation_) fresh.generation_ = generation_ + 1;
  carry_aliases(*this, fresh);
  *this = std::move(fresh);
}

void SchemaCache::replace_by_reload(SchemaCache fresh, std::uint64_t manager_id) {
  if (generation_ >= fresh.generation_) fresh.generation_ = generation_ + 1;
  if (loaded_for_ == manager_id) {
    carry_aliases(*this, fresh);
    fresh.changes_ = std::move(changes_);
  }
  if (loaded_for_ == manager_id || !loaded_for_) {
    for (auto& [name, entry] : system_tables_.entries()) fresh.system_tables_.insert(name, entry);
  }
  fresh.validation_ =
      CacheValidation{CacheValidation::State::ValidatedAt, fresh.validation_.commit_generation, fresh.generation_};
  *this = std::move(fresh);
}

std::expected<void, SqlError> SchemaCache::refresh_from(CatalogSource& source, core::Database& database) {
  const std::uint64_t manager_id = source.manager_id();
  if (manager_id != database.manager().id()) {
    return std::unexpected(SqlError::invalid_value("transaction belongs to a different database manager"));
  }
  const std::uint64_t commit_generation = source.commit_generation();
  if (loaded_for_ == manager_id && validation_.state == CacheValidation::State::ValidatedAt &&
      validation_.cache_generation == generation_ && validation_.commit_generation == commit_generation) {
    return {};
  }
  auto identity = source.catalog_identity();
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (loaded_for_ == manager_id && catalog_identity_ == *identity &&
      validation_.state != CacheValidation::State::Unset && validation_.cache_generation == generation_) {
    validation_ = CacheValidation{CacheValidation::State::ValidatedAt, commit_generation, generation_};
    return {};
  }
  auto fresh = load_catalog(database.shared_state_handle(), source);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  replace_by_reload(std::move(*fresh), manager_id);
  return {};
}

std::expected<void, SqlError> SchemaCache::refresh(CatalogSource& source, core::Database& database) {
  return refresh_from(source, database);
}

std::expected<void, SqlError> SchemaCache::refresh(txn::ReadTxn& txn, core::Database& database) {
  ReadTxnCatalog source(txn);
  return refresh_from(source, database);
}

std::expected<std::optional<SchemaSnapshot>, SqlError> SchemaCache::refresh_write(txn::WriteTxn& txn,
                                                                                  core::Database& database) {
  WriteTxnCatalog source(txn);
  if (auto ok = refresh_from(source, database); !ok) return std::unexpected(std::move(ok.error()));
  return build_constraint_indexes(txn, *this);
}

void carry_aliases(const SchemaCache& from, SchemaCache& to) {
  for (const auto& [name, target] : from.aliases_) {
    if (to.tables_.contains(ascii_lower(target))) to.aliases_.insert_or_assign(name, target);
  }
}

std::expected<void, SqlError> save_table_schema(txn::WriteTxn& txn, const TableSchema& table) {
  auto value = encode_table_schema(table);
  if (!value) return std::unexpected(std::move(value.error()));
  if (auto ok = ensure_catalog_table(txn, kSchemaCatalogTable); !ok) return ok;
  const std::string key = ascii_lower(table.name);
  if (auto put = txn.insert(txn::name_bytes(kSchemaCatalogTable), txn::name_bytes(key), *value); !put) {
    return std::unexpected(SqlError::storage(put.error()));
  }
  return {};
}

void sort_triggers_by_name(std::vector<TriggerDef>& triggers) {
  std::stable_sort(triggers.begin(), triggers.end(),
                   [](const TriggerDef& a, const TriggerDef& b) { return a.name < b.name; });
}

const TableSchema* first_table_missing_pk_equality_index(const TableMap& tables) {
  for (const TableSchema* table : tables_by_name(tables)) {
    if (!table->needs_pk_equality_index()) continue;
    const bool backed = std::any_of(table->indexes.begin(), table->indexes.end(),
                                    [table](const IndexDef& index) { return table->is_pk_equality_index(index); });
    if (!backed) return table;
  }
  return nullptr;
}

}  // namespace roz::sql
