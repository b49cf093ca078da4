#include "sql/system_tables/time_zone_tables.h"

#include <array>
#include <chrono>
#include <unordered_set>

#include "sql/convert/convert_support.h"
#include "sql/datetime/time_zone.h"

namespace roz::sql {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Value offset_value(std::int32_t seconds) { return Value::interval(0, 0, std::int64_t{seconds} * kMicrosPerSecond); }

// Calls `row(name, details)` for every listed zone that loads, polling per
// listed name.
template <class Row>
std::expected<void, SqlError> each_zone(SystemTablePoll& poll, Row row) {
  const std::int64_t now = now_seconds();
  for (const std::string& name : database_zone_names()) {
    ROZ_CV_CHECK(poll.item());
    auto zone = find_database_zone(name);
    if (!zone) continue;
    row(name, zone->details_at(now));
  }
  return {};
}

constexpr std::array<std::string_view, 3> kNamesColumns = {"name", "utc_offset", "is_dst"};
constexpr std::array<std::string_view, 3> kAbbrevsColumns = {"abbrev", "utc_offset", "is_dst"};

class ZoneNamesTable final : public ComputedSystemTable {
 public:
  std::string_view name() const override { return "pg_timezone_names"; }

 protected:
  std::span<const std::string_view> columns() const override { return kNamesColumns; }
  std::expected<void, SqlError> collect(const SchemaCache&, const json::CancelFlag*, SystemTablePoll& poll,
                                        std::vector<Row>& rows) const override {
    ROZ_CV_CHECK(each_zone(poll, [&rows](const std::string& name, const TimeZone::Details& d) {
      rows.push_back({Value::text(name), offset_value(d.offset), Value::boolean(d.is_dst)});
    }));
    return {};
  }
};

class ZoneAbbrevsTable final : public ComputedSystemTable {
 public:
  std::string_view name() const override { return "pg_timezone_abbrevs"; }

 protected:
  std::span<const std::string_view> columns() const override { return kAbbrevsColumns; }
  std::expected<void, SqlError> collect(const SchemaCache&, const json::CancelFlag*, SystemTablePoll& poll,
                                        std::vector<Row>& rows) const override {
    std::unordered_set<std::string> seen;
    ROZ_CV_CHECK(each_zone(poll, [&](const std::string&, const TimeZone::Details& d) {
      if (!seen.insert(d.abbreviation).second) return;
      rows.push_back({Value::text(d.abbreviation), offset_value(d.offset), Value::boolean(d.is_dst)});
    }));
    return {};
  }
};

}  // namespace

std::vector<SystemTableEntry> time_zone_entries() {
  return {SystemTableEntry{std::make_shared<const ZoneNamesTable>(), kNamesColumns},
          SystemTableEntry{std::make_shared<const ZoneAbbrevsTable>(), kAbbrevsColumns}};
}

}  // namespace roz::sql
