#include "sql/eval/session_cells.h"

#include <utility>

#include "platform/per_thread.h"
#include "sql/datetime/civil.h"

namespace roz::sql {

namespace {

struct Cells {
  std::span<const Value> params;
  std::optional<JsonSessionScope> json_scope;
};

thread_local constinit platform::PerThread<Cells> t_cells;

}  // namespace

std::span<const Value> statement_parameters() {
  const Cells* cells = t_cells.if_made();
  return cells != nullptr ? cells->params : std::span<const Value>();
}
const std::optional<JsonSessionScope>& json_session_scope() {
  static const std::optional<JsonSessionScope> none;
  const Cells* cells = t_cells.if_made();
  return cells != nullptr ? cells->json_scope : none;
}
std::optional<JsonSessionScope>& detail::json_scope_cell() { return t_cells.get().json_scope; }

std::expected<void, SqlError> validate_statement_clock(std::int64_t micros) {
  if (in_zone_range(micros)) return {};
  return std::unexpected(SqlError::invalid_value("SQL statement clock must be a valid timestamp"));
}

std::int32_t local_date_in_zone(const TimeZone& zone, std::int64_t micros) {
  const std::int64_t seconds = floor_div(micros, kMicrosPerSecond);
  const std::int64_t local = seconds + zone.offset_at(seconds);
  return static_cast<std::int32_t>(floor_div(local, 86'400));
}

StatementCells::StatementCells() : params_(t_cells.get().params), json_scope_(t_cells.get().json_scope) {}

StatementCells::~StatementCells() {
  Cells& cells = t_cells.get();
  cells.params = params_;
  cells.json_scope = std::move(json_scope_);
}

void StatementCells::set_parameters(std::span<const Value> params) { t_cells.get().params = params; }
void StatementCells::set_json_session_scope(std::optional<JsonSessionScope> scope) {
  t_cells.get().json_scope = std::move(scope);
}

std::expected<void, SqlError> StatementScope::install(std::optional<TimeZone> zone,
                                                      std::optional<std::int64_t> fixed_clock,
                                                      std::span<const Value> params) {
  const std::int64_t now = system_clock_micros();
  const std::int64_t clock = fixed_clock.value_or(now);
  if (auto ok = validate_statement_clock(clock); !ok) return ok;
  std::optional<JsonSessionScope> scope;
  if (zone) scope = JsonSessionScope{*zone, local_date_in_zone(*zone, clock)};
  datetime_.emplace(DateTimeContext{clock, now, std::move(zone)});
  cells_.emplace();
  cells_->set_parameters(params);
  cells_->set_json_session_scope(std::move(scope));
  return {};
}

}  // namespace roz::sql
