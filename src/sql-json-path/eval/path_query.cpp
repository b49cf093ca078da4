#include "sql-json-path/eval/path_query.h"

namespace roz::jsonpath {
namespace {

std::expected<Sequence, Error> run(const JsonPath& path, const JsonValue& target, const PathQueryOptions& o,
                                   bool first_only) {
  if (o.vars && !o.vars->is_object()) return std::unexpected(Error::make(ErrorCode::VarsNotObject));
  EvalOptions eval;
  eval.vars = o.vars;
  eval.first_only = first_only;
  eval.use_tz = o.use_tz;
  eval.cancel = o.cancel;
  eval.absent_variables_null = o.absent_variables_null;
  return evaluate_path(path, target, eval);
}

bool discarded(const Error& e, const PathQueryOptions& o) { return o.silent && !e.survives_silent_mode(); }

}  // namespace

std::expected<JsonPath, ParseError> compile_path(std::string_view text, std::optional<sql::TimeZone> session_zone,
                                                 std::optional<sql::CivilDate> current_date) {
  auto path = parse(text);
  if (!path) return path;
  path->session_zone = std::move(session_zone);
  path->current_date = current_date;
  return path;
}

std::expected<std::optional<bool>, Error> path_exists(const JsonPath& path, const JsonValue& target,
                                                      const PathQueryOptions& options) {
  auto items = run(path, target, options, true);
  if (!items) {
    if (discarded(items.error(), options)) return std::optional<bool>();
    return std::unexpected(items.error());
  }
  return std::optional<bool>(!items->empty());
}

std::expected<std::vector<JsonValue>, Error> path_query(const JsonPath& path, const JsonValue& target,
                                                        const PathQueryOptions& options) {
  auto items = run(path, target, options, false);
  if (!items) {
    if (discarded(items.error(), options)) return std::vector<JsonValue>();
    return std::unexpected(items.error());
  }
  std::vector<JsonValue> out;
  out.reserve(items->size());
  for (const JsonItem& item : *items) out.push_back(result_value(item));
  return out;
}

std::expected<std::optional<JsonValue>, Error> path_query_first(const JsonPath& path, const JsonValue& target,
                                                                const PathQueryOptions& options) {
  auto items = run(path, target, options, true);
  if (!items) {
    if (discarded(items.error(), options)) return std::optional<JsonValue>();
    return std::unexpected(items.error());
  }
  if (items->empty()) return std::optional<JsonValue>();
  return std::optional<JsonValue>(result_value(items->front()));
}

}  // namespace roz::jsonpath
