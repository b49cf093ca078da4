// Time zones: UTC, fixed offsets and the zones of the system time-zone
// database, and the texts users write for them.
//
// A `TimeZone` is an immutable handle, cheap to copy and safe to share
// between threads. A fixed offset is held by value (whole seconds east of
// UTC, always within ±15:59:59 when made by `utc_offset_zone`); a database
// zone refers to transition rules that the zone library loads once per
// process and never frees. Database names are looked up case-sensitively, as
// files below the zoneinfo directory (TZDIR, else /usr/share/zoneinfo); a
// name that could leave that directory or select the library's own special
// sources (paths, "localtime", prefixes such as "file:") is never looked up.
//
// Local wall-clock times are counted as "local seconds": the seconds since
// 1970-01-01 00:00:00 of the civil date and time, as if it were UTC. A local
// time that a zone skips (a gap) resolves with the offset in force before
// the transition, so the result lies after the gap by the same distance; one
// that it shows twice (a fold) is the later instant, the standard-time one.
#pragma once

#include <cctz/time_zone.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/datetime/civil.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

// The instants the zone conversions accept: every finite TIMESTAMP,
// -9999-01-01 00:00:00 to 9999-12-31 23:59:59.999999 UTC. Shown in a zone
// east or west of UTC, the first and last hours of that range fall in the
// years beyond it, which are written with their own number of digits.
constexpr bool in_zone_range(std::int64_t micros) { return is_timestamp_in_range(micros); }

// The message of an instant outside that range.
std::string zone_range_message(std::int64_t micros);

// Offsets of fixed zones lie strictly within ±16 hours.
inline constexpr std::int32_t kMaxOffsetSeconds = 57'599;

class TimeZone {
 public:
  // UTC is the fixed offset 0.
  TimeZone() = default;
  static TimeZone utc() { return TimeZone(); }
  static TimeZone fixed(std::int32_t offset_seconds) { return TimeZone(offset_seconds); }

  bool is_fixed() const { return !zone_.has_value(); }

  // "UTC" for offset 0, "+05:30" (seconds when present) for other fixed
  // offsets, the database name otherwise.
  std::string name() const;

  struct Details {
    std::int32_t offset = 0;  // seconds east of UTC
    bool is_dst = false;
    std::string abbreviation;  // "CET"; a fixed zone's is its name
  };

  std::int32_t offset_at(std::int64_t unix_seconds) const;
  Details details_at(std::int64_t unix_seconds) const;

  // The instant (seconds since the epoch) shown as `local_seconds`, by the
  // gap and fold rule above.
  std::int64_t local_to_unix_seconds(std::int64_t local_seconds) const;

 private:
  explicit TimeZone(std::int32_t offset) : offset_(offset) {}
  explicit TimeZone(cctz::time_zone zone) : zone_(zone) {}
  friend std::optional<TimeZone> find_database_zone(std::string_view name);

  std::optional<cctz::time_zone> zone_;
  std::int32_t offset_ = 0;
};

// The zone of that name in the system time-zone database, if it has one.
std::optional<TimeZone> find_database_zone(std::string_view name);

// The names the system time-zone database offers, ascending: every file
// below the zoneinfo directory whose path is a name `find_database_zone`
// would look up, without the "posix" and "right" copies of the tree.
// Listed once per process; whether a name loads is `find_database_zone`'s
// to say.
const std::vector<std::string>& database_zone_names();

// A zone text as users write it: a database name, Z or UTC (any case), or an
// ISO-8601 offset (±HH, ±HHMM, ±H:MM, ±H:MM:SS). POSIX-style UTC+n and GMT+n,
// whose sign reads the other way round, are refused by name.
std::expected<TimeZone, SqlError> resolve_time_zone(std::string_view text);

// A fixed zone; offsets of 16 hours or more either way are refused.
std::expected<TimeZone, SqlError> utc_offset_zone(std::int64_t seconds);

// "+05:30", "-03:00:30", "+00:00": sign, hours and minutes, seconds only when
// not zero.
std::string format_offset_hhmm(std::int64_t seconds);

}  // namespace roz::sql
