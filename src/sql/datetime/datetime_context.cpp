#include "sql/datetime/datetime_context.h"

#include <chrono>

#include "platform/per_thread.h"
#include "sql/datetime/civil.h"
#include "sql/types/value.h"

namespace roz::sql {

namespace {

thread_local constinit platform::PerThread<DateTimeContext> t_context;

DateTimeContext& thread_context() { return t_context.get(); }

}  // namespace

const DateTimeContext& current_datetime_context() {
  // A thread that never installed one reads the empty context.
  static const DateTimeContext none;
  const DateTimeContext* context = t_context.if_made();
  return context != nullptr ? *context : none;
}

DateTimeContextScope::DateTimeContextScope(DateTimeContext context)
    : previous_(std::exchange(thread_context(), std::move(context))) {}

DateTimeContextScope::~DateTimeContextScope() { thread_context() = std::move(previous_); }

SessionZoneScope::SessionZoneScope(TimeZone zone)
    : previous_(std::exchange(thread_context().session_zone, std::move(zone))) {}

SessionZoneScope::~SessionZoneScope() { thread_context().session_zone = std::move(previous_); }

std::int64_t system_clock_micros() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::microseconds>(now).count();
}

std::int64_t current_instant() {
  const auto& clock = thread_context().statement_clock;
  return clock ? *clock : system_clock_micros();
}

std::int64_t statement_start_instant() {
  const auto& start = thread_context().statement_start;
  return start ? *start : system_clock_micros();
}

TimeZone session_zone() {
  const auto& zone = thread_context().session_zone;
  return zone ? *zone : TimeZone::utc();
}

std::expected<LocalDateTime, SqlError> instant_to_local(std::int64_t micros) {
  if (!in_zone_range(micros)) return std::unexpected(SqlError::invalid_timestamp_literal(zone_range_message(micros)));
  const std::int64_t seconds = floor_div(micros, kMicrosPerSecond);
  const std::int64_t local = seconds + session_zone().offset_at(seconds);
  const std::int64_t days = floor_div(local, 86'400);
  if (days <= kDateNegativeInfinity || days >= kDatePositiveInfinity) {
    return std::unexpected(SqlError::integer_overflow());
  }
  return LocalDateTime{static_cast<std::int32_t>(days),
                       floor_mod(local, 86'400) * kMicrosPerSecond + floor_mod(micros, kMicrosPerSecond)};
}

std::expected<std::int32_t, SqlError> local_now_date() {
  auto local = instant_to_local(current_instant());
  if (!local) return std::unexpected(local.error());
  return local->date;
}

std::expected<std::int64_t, SqlError> local_now_time() {
  auto local = instant_to_local(current_instant());
  if (!local) return std::unexpected(local.error());
  return local->time_of_day;
}

std::expected<std::int64_t, SqlError> local_now_timestamp() {
  auto local = instant_to_local(current_instant());
  if (!local) return std::unexpected(local.error());
  std::int64_t micros;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(local->date), kMicrosPerDay, &micros) ||
      __builtin_add_overflow(micros, local->time_of_day, &micros) || is_infinite_timestamp(micros)) {
    return std::unexpected(SqlError::invalid_value("timestamp out of range"));
  }
  return micros;
}

}  // namespace roz::sql
