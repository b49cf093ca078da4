// The session that serves Database objects: the SQL layer's connection.
#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "mem/region_row.h"
#include "mem/schema.h"
#include "python/sql/sql_session.h"
#include "sql/connection/connection.h"
#include "sql/types/ascii_text.h"

namespace roz::python {
namespace {

using sql::SqlError;
using sql::Value;

SqlRows rows_of(sql::QueryResult result) { return SqlRows{std::move(result.columns), std::move(result.rows)}; }

SqlOutcome outcome_of(sql::ExecutionResult result) {
  if (sql::QueryResult* rows = result.query_result()) return rows_of(std::move(*rows));
  if (const auto* affected = result.affected()) return static_cast<std::int64_t>(affected->count);
  return SqlDone{};
}

// The table of that name in the schema, or null.
const sql::TableSchema* table_in(const sql::SchemaCache& schema, std::string_view name) {
  const auto it = schema.tables().find(name);
  return it == schema.tables().end() ? nullptr : &it->second;
}

// The tables the user made, under the names the user knows them by and in
// name order: TEMP tables under their own names, and neither the engine's
// hidden tables, a materialised view's backing table nor, in a database
// that holds the memory engine (`memory`), the memory engine's tables:
// those of its script and the atom tables it made or its regions name
// (`atom_tables`). Any other table named like an atom table is the user's
// and is listed.
std::vector<std::string> user_tables(const sql::SchemaCache& schema, bool memory,
                                     const std::optional<std::set<std::string, std::less<>>>& atom_tables) {
  std::unordered_set<std::string> backing;
  for (const auto& [name, matview] : schema.matviews()) backing.insert(sql::ascii_lower(matview.backing_table));
  std::vector<std::string> names;
  for (const auto& [name, table] : schema.tables()) {
    if (name.starts_with("__") || backing.contains(name)) continue;
    if (memory && mem::is_memory_table(name, atom_tables)) continue;
    names.push_back(name);
  }
  for (const auto& [name, stored] : schema.aliases()) {
    if (schema.tables().contains(stored)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

class ConnectionSession final : public SqlSession {
 public:
  explicit ConnectionSession(sql::Connection connection) : connection_(std::move(connection)) {}

  std::expected<SqlOutcome, SqlError> execute(std::string_view sql) override {
    auto result = connection_.execute(sql);
    if (!result) return std::unexpected(std::move(result.error()));
    return outcome_of(std::move(*result));
  }

  std::expected<SqlOutcome, SqlError> execute_params(std::string_view sql,
                                                     std::span<const Value> params) override {
    auto result = connection_.execute_params(sql, params);
    if (!result) return std::unexpected(std::move(result.error()));
    return outcome_of(std::move(*result));
  }

  std::expected<SqlRows, SqlError> query(std::string_view sql, std::span<const Value> params) override {
    auto result = connection_.query(sql, params);
    if (!result) return std::unexpected(std::move(result.error()));
    return rows_of(std::move(*result));
  }

  std::expected<std::vector<SqlOutcome>, SqlError> execute_script(std::string_view sql) override {
    auto results = connection_.execute_script(sql);
    if (!results) return std::unexpected(std::move(results.error()));
    std::vector<SqlOutcome> out;
    out.reserve(results->size());
    for (auto& result : *results) out.push_back(outcome_of(std::move(result)));
    return out;
  }

  std::expected<std::vector<std::string>, SqlError> tables() override {
    if (auto refreshed = connection_.refresh_schema(); !refreshed) return std::unexpected(std::move(refreshed.error()));
    // Decided as sync decides it.
    const sql::SchemaCache& schema = connection_.state().schema;
    auto memory = mem::holds_memory_engine(table_in(schema, "memory_meta"), table_in(schema, "memory_regions"));
    if (!memory) return std::unexpected(std::move(memory.error()));
    auto atom_tables = *memory ? mem::atom_tables_named(connection_) : std::nullopt;
    return user_tables(schema, *memory, atom_tables);
  }
  bool in_transaction() override { return connection_.in_transaction(); }
  void set_busy_timeout(double seconds) override {
    connection_.set_busy_timeout(std::chrono::duration<double>(seconds));
  }
  double busy_timeout() override {
    const txn::WriterPatience& timeout = connection_.state().busy_timeout;
    return timeout ? timeout->count() : 0.0;
  }

  std::expected<std::optional<AnnCacheStatus>, SqlError> ann_cache_status(std::string_view table,
                                                                          std::string_view column) override {
    return ann_cache_status_of(connection_, table, column);
  }
  std::expected<AnnSegmentManifest, SqlError> persist_ann_segment(std::string_view table,
                                                                  std::string_view column) override {
    return persist_ann_segment_of(connection_, table, column);
  }

 private:
  sql::Connection connection_;
};

}  // namespace

std::expected<std::unique_ptr<SqlSession>, SqlError> open_sql_session(std::shared_ptr<core::Database> database) {
  auto connection = sql::Connection::open(std::move(database));
  if (!connection) return std::unexpected(std::move(connection.error()));
  return std::make_unique<ConnectionSession>(std::move(*connection));
}

std::expected<std::optional<AnnCacheStatus>, SqlError> ann_cache_status_of(sql::Connection& connection,
                                                                           std::string_view table,
                                                                           std::string_view column, bool wait) {
  auto status = connection.ann_cache_status(table, column, wait);
  if (!status) return std::unexpected(std::move(status.error()));
  if (!*status) return std::optional<AnnCacheStatus>();
  AnnCacheStatus out;
  out.generation = (*status)->generation;
  if (const auto* loaded = std::get_if<sql::AnnCacheEntry::Loaded>(&(*status)->source)) {
    out.loaded_segment = loaded->segment_b3;
  } else if (const auto* built = std::get_if<sql::AnnCacheEntry::Built>(&(*status)->source)) {
    out.refusal = built->refusal;
  } else {
    out.refusal = std::get<sql::AnnCacheStatus::Refused>((*status)->source).reason;
    out.build_refused = true;
  }
  return std::optional<AnnCacheStatus>(std::move(out));
}

std::expected<AnnSegmentManifest, SqlError> persist_ann_segment_of(sql::Connection& connection, std::string_view table,
                                                                  std::string_view column) {
  auto report = connection.persist_ann_segment(table, column);
  if (!report) return std::unexpected(std::move(report.error()));
  return AnnSegmentManifest{report->segment_b3, report->content_fingerprint, report->n,
                            report->dim,        report->metric_tag,          report->chunk_count};
}

}  // namespace roz::python
