// The per-thread date/time context: the statement clock, the statement start
// time and the session time zone, and the "now" values derived from them.
//
// The connection installs a whole context around each statement (the clock
// fixed for the statement, so every read within it gives the same instant);
// the evaluator installs just a session zone around an evaluation whose
// context carries one. Both are scopes: the previous values come back when
// the scope ends, on every path. With nothing installed the clock is the
// system clock, read at each call, and the zone is UTC. Each thread sees only
// its own context, so evaluations on different threads never interfere.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "sql/datetime/time_zone.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

struct DateTimeContext {
  std::optional<std::int64_t> statement_clock;  // microseconds since the epoch
  std::optional<std::int64_t> statement_start;  // microseconds since the epoch
  std::optional<TimeZone> session_zone;         // UTC when absent
};

const DateTimeContext& current_datetime_context();

// Installs a whole context for its lifetime.
class DateTimeContextScope {
 public:
  explicit DateTimeContextScope(DateTimeContext context);
  ~DateTimeContextScope();
  DateTimeContextScope(const DateTimeContextScope&) = delete;
  DateTimeContextScope& operator=(const DateTimeContextScope&) = delete;

 private:
  DateTimeContext previous_;
};

// Installs only a session zone; the clocks stay as they are.
class SessionZoneScope {
 public:
  explicit SessionZoneScope(TimeZone zone);
  ~SessionZoneScope();
  SessionZoneScope(const SessionZoneScope&) = delete;
  SessionZoneScope& operator=(const SessionZoneScope&) = delete;

 private:
  std::optional<TimeZone> previous_;
};

// The system clock: whole seconds x 10^6 + nanoseconds / 1000.
std::int64_t system_clock_micros();

// The statement clock when one is installed, else the system clock.
std::int64_t current_instant();

// The statement start time when one is installed, else the system clock.
std::int64_t statement_start_instant();

// The session zone, UTC when none is installed.
TimeZone session_zone();

struct LocalDateTime {
  std::int32_t date = 0;      // days
  std::int64_t time_of_day = 0;  // microseconds, below one day
};

// The civil date and time of an instant in the session zone; instants
// outside the zone range are refused (InvalidTimestampLiteral).
std::expected<LocalDateTime, SqlError> instant_to_local(std::int64_t micros);

std::expected<std::int32_t, SqlError> local_now_date();
std::expected<std::int64_t, SqlError> local_now_time();
// The session zone's wall clock written as a TIMESTAMP (as if it were UTC).
std::expected<std::int64_t, SqlError> local_now_timestamp();

}  // namespace roz::sql
