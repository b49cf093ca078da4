// SqlSession: the narrow view of a SQL connection that the Python Database
// class uses, so that the class does not depend on how statements run.
//
// One session belongs to one DatabaseHandle and is used under that
// handle's connection lock only; it never touches Python. Results are
// engine values (moved into a QueryResult object without copying); errors
// are SqlError values that the caller converts at the Python boundary.
//
// `open_sql_session` is the single place that decides which engine serves
// the session: a connection of the SQL layer (sql::Connection).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/database.h"
#include "sql/connection/connection.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::python {

struct SqlRows {
  std::vector<std::string> columns;
  std::vector<std::vector<sql::Value>> rows;
};

// What one statement produced: nothing, a count of affected rows, or rows.
struct SqlDone {};
using SqlOutcome = std::variant<SqlDone, std::int64_t, SqlRows>;

struct AnnCacheStatus {
  // Loaded from a persisted segment (its digest), or built by a scan (with
  // the reason no segment was used, when there was one); or, with none
  // cached, refused: the build failed (`refusal` its error).
  std::optional<std::array<std::uint8_t, 32>> loaded_segment;
  std::optional<std::string> refusal;
  bool build_refused = false;
  std::uint64_t generation = 0;
};

struct AnnSegmentManifest {
  std::array<std::uint8_t, 32> segment_b3{};
  std::array<std::uint8_t, 32> content_fingerprint{};
  std::uint64_t n = 0;
  std::uint16_t dim = 0;
  std::uint8_t metric_tag = 0;
  std::uint32_t chunk_count = 0;
};

class SqlSession {
 public:
  virtual ~SqlSession() = default;

  virtual std::expected<SqlOutcome, sql::SqlError> execute(std::string_view sql) = 0;
  virtual std::expected<SqlOutcome, sql::SqlError> execute_params(std::string_view sql,
                                                                   std::span<const sql::Value> params) = 0;
  virtual std::expected<SqlRows, sql::SqlError> query(std::string_view sql, std::span<const sql::Value> params) = 0;
  // The outcomes of the statements run, or the error that stopped the script.
  virtual std::expected<std::vector<SqlOutcome>, sql::SqlError> execute_script(std::string_view sql) = 0;
  // The user's tables, current at the call, sorted (connection_session.cpp).
  virtual std::expected<std::vector<std::string>, sql::SqlError> tables() = 0;
  // Whether an explicit transaction is open.
  virtual bool in_transaction() = 0;
  // How long a statement that needs the writer waits while another thread
  // holds it (sql::Connection::set_busy_timeout), read back by the
  // administration methods that need the writer too.
  virtual void set_busy_timeout(double seconds) = 0;
  virtual double busy_timeout() = 0;
  virtual std::expected<std::optional<AnnCacheStatus>, sql::SqlError> ann_cache_status(std::string_view table,
                                                                                        std::string_view column) = 0;
  virtual std::expected<AnnSegmentManifest, sql::SqlError> persist_ann_segment(std::string_view table,
                                                                               std::string_view column) = 0;
};

std::expected<std::unique_ptr<SqlSession>, sql::SqlError> open_sql_session(std::shared_ptr<core::Database> database);

// A connection's ANN answers in the session's form; the status waits for
// the builds queries asked for unless `wait` is false.
std::expected<std::optional<AnnCacheStatus>, sql::SqlError> ann_cache_status_of(sql::Connection& connection,
                                                                                std::string_view table,
                                                                                std::string_view column,
                                                                                bool wait = true);
std::expected<AnnSegmentManifest, sql::SqlError> persist_ann_segment_of(sql::Connection& connection,
                                                                       std::string_view table,
                                                                       std::string_view column);

}  // namespace roz::python
