#include "sql/datetime/time_zone.h"

#include <algorithm>
#include <filesystem>

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "sql/types/ascii_text.h"
#include "sql/types/utf8.h"

namespace roz::sql {

namespace {

// Characters of database names ("America/Argentina/Buenos_Aires",
// "Etc/GMT+5", "EST5EDT"); components may not be empty, "." or "..".
bool is_safe_zone_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name == "localtime" || name.starts_with("Fixed/")) return false;
  std::size_t component = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      const std::string_view part = name.substr(component, i - component);
      if (part.empty() || part == "." || part == "..") return false;
      component = i + 1;
      continue;
    }
    const char c = name[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '+' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string zoneinfo_dir() {
  const char* dir = std::getenv("TZDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo";
}

std::string zoneinfo_path(std::string_view name) {
  std::string path = zoneinfo_dir();
  path += '/';
  path += name;
  return path;
}

std::vector<std::string> list_zone_names() {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  const fs::path root = zoneinfo_dir();
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path relative = it->path().lexically_relative(root);
    if (it.depth() == 0 && it->is_directory(ec) && (relative == "posix" || relative == "right")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    std::string name = relative.generic_string();
    if (is_safe_zone_name(name)) out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Found zones only: a name that is missing is looked up again next time
// (cheaply), so failed guesses never grow the cache.
class ZoneCache {
 public:
  std::optional<cctz::time_zone> find(const std::string& name) {
    {
      std::shared_lock lock(mutex_);
      if (auto it = zones_.find(name); it != zones_.end()) return it->second;
    }
    struct stat st {};
    if (::stat(zoneinfo_path(name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    cctz::time_zone zone;
    if (!cctz::load_time_zone(name, &zone)) return std::nullopt;
    std::unique_lock lock(mutex_);
    zones_.emplace(name, zone);
    return zone;
  }

 private:
  std::shared_mutex mutex_;
  std::unordered_map<std::string, cctz::time_zone> zones_;
};

ZoneCache& zone_cache() {
  static ZoneCache cache;
  return cache;
}

const cctz::civil_second kEpochCivil(1970, 1, 1, 0, 0, 0);

cctz::time_point<cctz::seconds> to_time_point(std::int64_t unix_seconds) {
  return cctz::time_point<cctz::seconds>(cctz::seconds(unix_seconds));
}

// A part of an ISO offset: ASCII digits, one leading '+' tolerated.
std::optional<std::int64_t> offset_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty() || part.size() > 9) return std::nullopt;
  std::int64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The offset in seconds of "+05:30", "-3:00:30", "+05", "+0530"; nothing when
// the text has another shape or a field out of range.
std::optional<std::int64_t> parse_iso_offset(std::string_view s) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return std::nullopt;
  const std::int64_t sign = s[0] == '-' ? -1 : 1;
  const std::string_view rest = s.substr(1);
  std::optional<std::int64_t> hours, minutes, seconds = 0;
  if (rest.find(':') != std::string_view::npos) {
    std::string_view parts[3];
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
      const std::size_t colon = rest.find(':', start);
      if (count == 3) return std::nullopt;
      parts[count++] = rest.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (count < 2) return std::nullopt;
    hours = offset_part(parts[0]);
    minutes = offset_part(parts[1]);
    if (count == 3) seconds = offset_part(parts[2]);
  } else if (s.size() == 3) {
    hours = offset_part(s.substr(1, 2));
    minutes = 0;
  } else if (s.size() == 5) {
    hours = offset_part(s.substr(1, 2));
    minutes = offset_part(s.substr(3, 2));
  } else {
    return std::nullopt;
  }
  if (!hours || !minutes || !seconds || *hours > 23 || *minutes > 59 || *seconds > 59) return std::nullopt;
  return sign * (*hours * 3600 + *minutes * 60 + *seconds);
}

bool starts_with_posix_form(std::string_view s) {
  if (s.size() <= 3) return false;
  const std::string head = ascii_lower(s.substr(0, 4));
  return head == "utc+" || head == "utc-" || head == "gmt+" || head == "gmt-";
}

}  // namespace

std::string zone_range_message(std::int64_t micros) {
  return "instant " + std::to_string(micros) + " is outside the supported range " +
         std::to_string(kMinTimestampMicros) + ".." + std::to_string(kMaxTimestampMicros);
}

std::string format_offset_hhmm(std::int64_t seconds) {
  const std::uint64_t magnitude = seconds < 0 ? 0 - static_cast<std::uint64_t>(seconds) : seconds;
  const auto two = [](std::uint64_t v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
  };
  std::string out = seconds < 0 ? "-" : "+";
  out += two(magnitude / 3600) + ":" + two(magnitude / 60 % 60);
  if (magnitude % 60 != 0) out += ":" + two(magnitude % 60);
  return out;
}

std::string TimeZone::name() const {
  if (zone_) return zone_->name();
  return offset_ == 0 ? "UTC" : format_offset_hhmm(offset_);
}

std::int32_t TimeZone::offset_at(std::int64_t unix_seconds) const {
  if (!zone_) return offset_;
  return zone_->lookup(to_time_point(unix_seconds)).offset;
}

TimeZone::Details TimeZone::details_at(std::int64_t unix_seconds) const {
  if (!zone_) return {offset_, false, name()};
  const auto lookup = zone_->lookup(to_time_point(unix_seconds));
  return {lookup.offset, lookup.is_dst, lookup.abbr};
}

std::int64_t TimeZone::local_to_unix_seconds(std::int64_t local_seconds) const {
  if (!zone_) return local_seconds - offset_;
  const auto lookup = zone_->lookup(kEpochCivil + local_seconds);
  // In a gap `pre` applies the offset in force before the transition, which
  // lands after the gap by the same distance; in a fold `post` is the later
  // of the two instants, the one of standard time.
  const bool fold = lookup.kind == cctz::time_zone::civil_lookup::REPEATED;
  return (fold ? lookup.post : lookup.pre).time_since_epoch().count();
}

const std::vector<std::string>& database_zone_names() {
  static const std::vector<std::string> names = list_zone_names();
  return names;
}

std::optional<TimeZone> find_database_zone(std::string_view name) {
  if (!is_safe_zone_name(name)) return std::nullopt;
  auto zone = zone_cache().find(std::string(name));
  if (!zone) return std::nullopt;
  return TimeZone(*zone);
}

std::expected<TimeZone, SqlError> utc_offset_zone(std::int64_t seconds) {
  if (seconds > kMaxOffsetSeconds || seconds < -kMaxOffsetSeconds) {
    return std::unexpected(SqlError::invalid_timezone("UTC offset " + format_offset_hhmm(seconds) +
                                                      " is outside PostgreSQL's -15:59:59..+15:59:59 range"));
  }
  return TimeZone::fixed(static_cast<std::int32_t>(seconds));
}

std::expected<TimeZone, SqlError> resolve_time_zone(std::string_view text) {
  const std::string_view s = trim_unicode_whitespace(text);
  if (auto zone = find_database_zone(s)) return *zone;
  if (equals_ignoring_ascii_case(s, "z") || equals_ignoring_ascii_case(s, "utc")) return TimeZone::utc();
  if (auto offset = parse_iso_offset(s)) {
    auto zone = utc_offset_zone(*offset);
    if (!zone) return std::unexpected(SqlError::invalid_timezone(std::string(text) + ": " + zone.error().message()));
    return zone;
  }
  if (starts_with_posix_form(s)) {
    return std::unexpected(SqlError::invalid_timezone(
        std::string(text) + ": ambiguous POSIX form; use ISO-8601 offset like '+05:00' or a named zone"));
  }
  return std::unexpected(
      SqlError::invalid_timezone(std::string(text) + ": not a recognized IANA name or ISO-8601 offset"));
}

}  // namespace roz::sql
