// The per-thread cells that carry a statement's parameters and JSON session
// scope to the evaluator and the SQL/JSON path routines, and the scope the
// connection installs around each statement.
//
// The statement clock, its start time and the session time zone live in the
// date/time context (sql/datetime/datetime_context.h). Beside them this file
// keeps the statement's parameters (read by `$n` when an evaluation context
// brings none) and the JSON session scope: a zone and the local date of the
// statement clock in it, which the `_tz` path functions read. A
// `StatementScope` installs all of them for one statement and restores the
// previous contents when it ends, so nested statements stack their settings.
//
// A clock is checked when it is set: it must lie within the instants the
// date and time library handles, -9999-01-02T01:59:59Z to
// 9999-12-30T22:00:00Z. Nothing is shared between threads; every cell starts
// empty on each thread. The parameters cell borrows the caller's values for
// the life of the scope that set it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "sql/datetime/datetime_context.h"
#include "sql/datetime/time_zone.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

struct JsonSessionScope {
  TimeZone zone;
  std::int32_t local_date = 0;  // days, in the zone, of the statement clock
};

std::span<const Value> statement_parameters();
const std::optional<JsonSessionScope>& json_session_scope();

// InvalidValue "SQL statement clock must be a valid timestamp" outside the
// library's range; the connection checks a fixed clock with it when the
// clock is set.
std::expected<void, SqlError> validate_statement_clock(std::int64_t micros);

// The local calendar day of an instant in a zone; the instant lies in the
// library's range.
std::int32_t local_date_in_zone(const TimeZone& zone, std::int64_t micros);

// Sets the two cells of this file and restores them when it ends.
class StatementCells {
 public:
  StatementCells();
  ~StatementCells();
  StatementCells(const StatementCells&) = delete;
  StatementCells& operator=(const StatementCells&) = delete;

  void set_parameters(std::span<const Value> params);
  void set_json_session_scope(std::optional<JsonSessionScope> scope);

 private:
  std::span<const Value> params_;
  std::optional<JsonSessionScope> json_scope_;
};

// Everything the connection installs for one statement: the date/time
// context (the fixed clock, else the system clock now; the start time; the
// zone), the parameters and the JSON session scope of the zone at the clock.
class StatementScope {
 public:
  StatementScope() = default;
  StatementScope(const StatementScope&) = delete;
  StatementScope& operator=(const StatementScope&) = delete;

  // Refuses a fixed clock outside the library's range; nothing is installed
  // then.
  std::expected<void, SqlError> install(std::optional<TimeZone> zone, std::optional<std::int64_t> fixed_clock,
                                        std::span<const Value> params);

 private:
  // Destroyed in reverse: the cells, then the date/time context.
  std::optional<DateTimeContextScope> datetime_;
  std::optional<StatementCells> cells_;
};

namespace detail {
// The evaluator's session scope writes the JSON scope directly.
std::optional<JsonSessionScope>& json_scope_cell();
}  // namespace detail

}  // namespace roz::sql
