// SchemaCache: the in-memory catalog every connection owns.
//
// It holds what the four catalog tables hold (tables, views, triggers per
// table, materialised views), the system tables, the names only its
// connection sees (TEMP aliases, transition tables of running triggers), the
// catalog's health marks (the legacy-recovery reason, tables still lacking a
// constraint index) and two trackers of the current write transaction
// (tables changed other than by appends, and the smallest key appended per
// table). Executors reach table definitions through `get_table` and borrow
// them for one statement.
//
// Before each statement's transaction the connection calls `refresh`: the
// cache is kept when it was confirmed for the same commit generation, kept
// and re-confirmed when the four catalog tables have the identities it
// recorded, and reloaded from the catalog otherwise (a reload keeps this
// connection's TEMP aliases whose tables still exist, the trackers and the
// system tables). DDL takes a `SchemaSnapshot` first and restores it when the
// statement fails; DML saves and restores only the two trackers.
//
// `generation` changes whenever the contents change and only grows (a
// reload gives at least the old value plus one, a restore to a different
// value the larger plus one), so dependent caches (cached plans, the reverse
// foreign-key map, the commit mark) can tell they are stale.
//
// Table names are keys as stored (CREATE TABLE lower-cases them); lookups
// lower-case a name in ASCII only when it holds an upper-case letter. A cache
// is used by one thread at a time; the scoped-alias stack of trigger
// transition tables is per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/database.h"
#include "core/shared_state.h"
#include "sql/schema/catalog_objects.h"
#include "sql/schema/catalog_source.h"
#include "sql/schema/table_map.h"
#include "sql/system_tables/system_table.h"
#include "sql/types/sql_error.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace roz::sql {

using ViewMap = txn::NameMap<ViewDef>;
using TriggerMap = txn::NameMap<std::vector<TriggerDef>>;  // table name -> triggers sorted by name
using MatviewMap = txn::NameMap<MatviewDef>;
using AliasMap = txn::NameMap<std::string>;  // user-visible name -> stored table name
using NameSet = std::unordered_set<std::string, txn::NameHash, std::equal_to<>>;
using AppendedTables = txn::NameMap<std::int64_t>;  // table -> smallest key appended
using DeletedKeys = txn::NameMap<std::vector<std::int64_t>>;  // table -> integer keys of the rows deleted

// The trackers of one write transaction: the tables changed other than by
// appends or row deletes, those only appended to (with the smallest key),
// and those whose only other change was deleting rows (with their keys).
struct TableChangeSets {
  NameSet dirty;
  AppendedTables appended;
  DeletedKeys deleted;
};

// When the cache was last confirmed current.
struct CacheValidation {
  enum class State : std::uint8_t { Unset, IdentityRecorded, ValidatedAt };
  State state = State::Unset;
  std::uint64_t commit_generation = 0;
  std::uint64_t cache_generation = 0;  // `generation` when the mark was set
};

// A copy of the definitions and trackers, taken before DDL and by savepoints.
struct SchemaSnapshot {
  TableMap tables;
  ViewMap views;
  TriggerMap triggers;
  MatviewMap matviews;
  AliasMap aliases;
  TableChangeSets changes;
  std::shared_ptr<core::SharedStateRegistry> shared_state;
  std::optional<std::uint64_t> loaded_for;
  std::optional<CatalogIdentity> catalog_identity;
  CacheValidation validation;
  std::uint64_t generation = 0;
};

// A child of a parent table in the reverse foreign-key map.
struct FkChild {
  std::string table;
  std::size_t foreign_key;  // position in the child's foreign-key list
};

struct FoundTrigger {
  std::string_view table;  // the key of its table's trigger list
  const TriggerDef* trigger;
};

class SchemaCache {
 public:
  // An empty cache that was never loaded.
  SchemaCache() = default;

  // Lookups. `get_table` takes a name in any case; `lookup_table` an
  // already lower-cased one: a scoped alias in force (innermost scope first),
  // then a materialised view's backing table, then a TEMP alias, then the
  // table itself.
  const TableSchema* get_table(std::string_view name) const;
  const TableSchema* lookup_table(std::string_view lowered) const;
  const MatviewDef* get_matview(std::string_view name) const;
  const ViewDef* get_view(std::string_view name) const;
  // The first trigger of any table whose name equals `name` ignoring ASCII
  // case (tables in ascending name order).
  std::optional<FoundTrigger> find_trigger(std::string_view name) const;
  // Whether DDL must treat a lower-cased name as taken: a scoped alias in
  // force, a materialised view, a TEMP alias or a table (views are not
  // tested here).
  bool name_taken(std::string_view lowered) const;
  // `name_taken` of a name in any case.
  bool is_matview_or_alias(std::string_view name) const;

  const TableMap& tables() const { return tables_; }
  const ViewMap& views() const { return views_; }
  const TriggerMap& triggers() const { return triggers_; }
  const MatviewMap& matviews() const { return matviews_; }
  const AliasMap& aliases() const { return aliases_; }
  const SystemTableRegistry& system_tables() const { return system_tables_; }

  // Definition changes; each moves `generation`.
  // Inserts or replaces the table under its lower-cased name, then
  // recomputes the health marks.
  void put_table(TableSchema table);
  bool remove_table(std::string_view name);
  void put_view(ViewDef view);
  bool remove_view(std::string_view name);
  void put_matview(MatviewDef matview);
  bool remove_matview(std::string_view name);
  // Appends to its lower-cased target's list and keeps the list sorted by
  // name. Trigger names are unique across the database (`_triggers` is keyed
  // by name alone): a name any table already uses is refused with
  // `Unsupported` "trigger '{}' already exists" and nothing changes.
  std::expected<void, SqlError> add_trigger(TriggerDef trigger);
  // Removes the first trigger whose name matches ignoring ASCII case.
  bool remove_trigger(std::string_view name);
  bool set_trigger_enabled(std::string_view name, bool enabled);
  void set_alias(std::string name, std::string stored_table);
  bool remove_alias(std::string_view name);

  // The tables of running triggers' transition tables, by hidden name.
  void put_transition_table(std::string hidden_name, TableSchema table);
  void remove_transition_table(std::string_view hidden_name);

  // The trackers of the current write transaction.
  void mark_table_dirty(std::string_view table);
  // A pure append of keys from `smallest_key` on; nothing for a dirty table.
  void record_append(std::string_view table, std::int64_t smallest_key);
  // Rows deleted by these integer keys, and nothing else done to them; a
  // table past `kMaxDeletedKeys` in one transaction becomes dirty, and a
  // dirty table stays so.
  static constexpr std::size_t kMaxDeletedKeys = 65536;
  void record_deleted_keys(std::string_view table, std::span<const std::int64_t> keys);
  const NameSet& dirty_tables() const { return changes_.dirty; }
  const AppendedTables& appended_tables() const { return changes_.appended; }
  const DeletedKeys& deleted_keys() const { return changes_.deleted; }
  TableChangeSets save_name_sets() const { return changes_; }
  void restore_name_sets(TableChangeSets changes);

  // The children (table, foreign-key position) of a parent table, from the
  // reverse map rebuilt whenever `generation` moved since it was built.
  const std::vector<FkChild>& fk_children(std::string_view parent) const;

  SchemaSnapshot snapshot() const;
  void restore(SchemaSnapshot snapshot);
  // After a fault that left the cache in no state it can vouch for (a
  // restore that ran out of memory): it stops trusting what it holds, so
  // that the next refresh loads the committed catalog afresh (keeping the
  // TEMP aliases whose tables remain), and drops the trackers of the
  // abandoned transaction. Never fails and never allocates.
  void forget_after_fault() noexcept;
  // Takes the place of a fresh load after a rollback or failed commit:
  // `generation` keeps growing and the TEMP aliases whose tables the fresh
  // cache holds are kept.
  void replace_after_reload(SchemaCache fresh);

  // The health marks, recomputed from the tables after every change.
  const std::optional<std::string>& legacy_recovery_reason() const { return legacy_recovery_reason_; }
  const std::optional<std::string>& pending_pk_index_table() const { return pending_pk_index_table_; }
  const std::optional<std::string>& pending_fk_index_table() const { return pending_fk_index_table_; }
  void resolve_constraint_indexes();

  std::optional<std::uint64_t> loaded_for() const { return loaded_for_; }
  const std::optional<CatalogIdentity>& catalog_identity() const { return catalog_identity_; }
  const CacheValidation& validation() const { return validation_; }
  std::uint64_t generation() const { return generation_; }
  const std::shared_ptr<core::SharedStateRegistry>& shared_state() const { return shared_state_; }
  // Records the identity read after this cache's own catalog writes; the
  // next refresh compares it before keeping the cache.
  void record_catalog_identity(CatalogIdentity identity);
  // After this connection's own commit: confirmed for the new commit
  // generation when nothing changed the cache since it was last confirmed.
  void mark_committed(std::uint64_t manager_id, std::uint64_t commit_generation);

  // Brings the cache up to date for a read snapshot. "transaction belongs
  // to a different database manager" (`InvalidValue`) when the transaction is
  // not the database's; errors leave the cache as it was.
  std::expected<void, SqlError> refresh(CatalogSource& source, core::Database& database);
  std::expected<void, SqlError> refresh(txn::ReadTxn& txn, core::Database& database);
  // The same for the write transaction, ending with the build of missing
  // constraint indexes; returns the snapshot that build took when it built
  // any, so that the caller can restore the cache when its statement fails.
  std::expected<std::optional<SchemaSnapshot>, SqlError> refresh_write(txn::WriteTxn& txn, core::Database& database);

 private:
  friend std::expected<SchemaCache, SqlError> load_catalog(std::shared_ptr<core::SharedStateRegistry> shared_state,
                                                           CatalogSource& source);
  friend void carry_aliases(const SchemaCache& from, SchemaCache& to);

  // The refresh steps both forms share; `reload` reads the catalog anew.
  std::expected<void, SqlError> refresh_from(CatalogSource& source, core::Database& database);
  void replace_by_reload(SchemaCache fresh, std::uint64_t manager_id);
  void changed() { ++generation_; }

  std::optional<std::uint64_t> loaded_for_;
  std::optional<CatalogIdentity> catalog_identity_;
  CacheValidation validation_;
  TableMap tables_;
  ViewMap views_;
  SystemTableRegistry system_tables_;
  TriggerMap triggers_;
  MatviewMap matviews_;
  AliasMap aliases_;
  TableMap transition_tables_;
  std::optional<std::string> legacy_recovery_reason_;
  std::optional<std::string> pending_pk_index_table_;
  std::optional<std::string> pending_fk_index_table_;
  std::shared_ptr<core::SharedStateRegistry> shared_state_;
  std::uint64_t generation_ = 0;
  TableChangeSets changes_;
  struct FkChildren {
    std::uint64_t generation = 0;
    std::optional<txn::NameMap<std::vector<FkChild>>> map;
  };
  mutable FkChildren fk_children_;
};

// A fresh cache of the catalog as the source sees it (a missing catalog
// table counts as empty), holding the nine system tables. A value that does
// not decode does not stop the scan of its table, but the load fails with
// the error of the last such value of the first catalog table that has one.
std::expected<SchemaCache, SqlError> load_catalog(std::shared_ptr<core::SharedStateRegistry> shared_state,
                                                  CatalogSource& source);
std::expected<SchemaCache, SqlError> load_catalog(core::Database& database, txn::ReadTxn& txn);

// Copies every alias of `from` whose target table exists in `to`.
void carry_aliases(const SchemaCache& from, SchemaCache& to);

// Stores the table's schema in `_schema` under its lower-cased name.
std::expected<void, SqlError> save_table_schema(txn::WriteTxn& txn, const TableSchema& table);

// Byte order of the names, a name that is a prefix of another first.
void sort_triggers_by_name(std::vector<TriggerDef>& triggers);

// The first table (ascending name order) whose primary key needs an
// equality index that none of its indexes provides.
const TableSchema* first_table_missing_pk_equality_index(const TableMap& tables);

// The per-thread stack of trigger transition-table scopes (user-visible
// name -> hidden table name), innermost last. A pop with no scope pushed is
// an internal-fault error.
using AliasScope = txn::NameMap<std::string>;
void push_alias_scope(AliasScope scope);
std::expected<void, SqlError> pop_alias_scope();

}  // namespace roz::sql
