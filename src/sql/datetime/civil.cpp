#include "sql/datetime/civil.h"



namespace roz::sql {

std::optional<std::int32_t> date_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  const auto m = static_cast<unsigned>(month);
  if (day > days_in_month(year, m)) return std::nullopt;
  // Beyond this many years no day number fits in 32 bits, and the era
  // arithmetic below stays far from overflowing.
  constexpr std::int64_t kYearLimit = 10'000'000;
  if (year > kYearLimit || year < -kYearLimit) return std::nullopt;
  const std::int64_t days = days_from_civil(year, m, static_cast<unsigned>(day));
  if (days <= kDateNegativeInfinity || days >= kDatePositiveInfinity) return std::nullopt;
  return static_cast<std::int32_t>(days);
}

TimeOfDay split_time_of_day(std::int64_t micros) {
  const std::int64_t seconds = micros / kMicrosPerSecond;
  return {static_cast<std::uint8_t>(seconds / 3600), static_cast<std::uint8_t>(seconds / 60 % 60),
          static_cast<std::uint8_t>(seconds % 60), static_cast<std::uint32_t>(micros % kMicrosPerSecond)};
}

}  // namespace roz::sql
