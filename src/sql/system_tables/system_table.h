// System tables: read-only tables that are not stored but computed, each time
// a query reads one, from the connection's schema cache or from the
// time-zone database. Nine exist: five information_schema views of the
// catalog, pg_matviews, kestrix_triggers_status, pg_timezone_names and
// pg_timezone_abbrevs.
//
// Every schema cache holds a registry of them under their lower-cased names
// (the information_schema ones under the whole dotted name). A query reaches
// one when its FROM name names neither a table nor a view; the executor
// looks the name up (`find_system_table` also maps the aliases
// timezone_names and timezone_abbrevs) and calls `rows` with the cache and
// the statement's cancel flag. `rows` never changes the cache; its only
// error is the cancellation error, and it never returns part of a result.
// The objects have no state and are shared by reference count.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/executor/query_result.h"
#include "sql/json/cancel_poll.h"
#include "sql/types/sql_error.h"
#include "txn/named_tables.h"

namespace roz::sql {

class SchemaCache;

// The catalog and schema names every system table reports.
inline constexpr std::string_view kSystemCatalogName = "kestrix";
inline constexpr std::string_view kSystemSchemaName = "public";

class SystemTable {
 public:
  virtual ~SystemTable() = default;
  virtual std::string_view name() const = 0;
  virtual std::expected<QueryResult, SqlError> rows(const SchemaCache& schema, const json::CancelFlag* cancel) const = 0;
};

struct SystemTableEntry {
  std::shared_ptr<const SystemTable> table;
  // The column names `rows` returns, known without computing any row.
  std::span<const std::string_view> columns;
};

class SystemTableRegistry {
 public:
  // Exact lookup of a lower-cased name.
  const SystemTableEntry* get(std::string_view name) const;
  // Replaces an entry of the same name.
  void insert(std::string name, SystemTableEntry entry) { entries_.insert_or_assign(std::move(name), std::move(entry)); }
  std::size_t size() const { return entries_.size(); }
  const txn::NameMap<SystemTableEntry>& entries() const { return entries_; }

 private:
  txn::NameMap<SystemTableEntry> entries_;
};

// Creates the nine tables and enters them under their lower-cased names.
void register_system_tables(SystemTableRegistry& registry);

// The entry a FROM name reaches: lower-cased, with timezone_names and
// timezone_abbrevs standing for the pg_ tables; null when none.
const SystemTableEntry* find_system_table(const SystemTableRegistry& registry, std::string_view name);

// Polls the cancel flag as every system table does: before any work, at
// every 64th item (the 1st, 65th, ...), and once after the last row.
class SystemTablePoll {
 public:
  explicit SystemTablePoll(const json::CancelFlag* cancel) : cancel_(cancel) {}

  std::expected<void, SqlError> check() const {
    if (cancel_ != nullptr && cancel_->load(std::memory_order_relaxed)) return std::unexpected(SqlError::interrupted());
    return {};
  }
  std::expected<void, SqlError> item() {
    if (items_++ % 64 == 0) return check();
    return {};
  }

 private:
  const json::CancelFlag* cancel_;
  std::size_t items_ = 0;
};

// The frame the nine tables share: the first poll, the table's own rows,
// the last poll, and the columns beside the rows.
class ComputedSystemTable : public SystemTable {
 public:
  std::expected<QueryResult, SqlError> rows(const SchemaCache& schema, const json::CancelFlag* cancel) const final;

 protected:
  virtual std::span<const std::string_view> columns() const = 0;
  virtual std::expected<void, SqlError> collect(const SchemaCache& schema, const json::CancelFlag* cancel,
                                                SystemTablePoll& poll, std::vector<Row>& rows) const = 0;
};

}  // namespace roz::sql
