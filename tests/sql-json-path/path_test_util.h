// Running a path over JSON text for the tests: the result items as compact
// JSON joined by ", " in brackets, "error N: message" for an evaluation error,
// "parse: at position P, message" for a parse error.
#pragma once

#include <string>
#include <string_view>

#include "sql-json-path/eval/path_eval.h"
#include "sql/datetime/time_zone.h"
#include "sql/json/json_reader.h"
#include "sql/json/json_render.h"

namespace roz::jsonpath::testing {

struct RunOptions {
  std::string vars;   // JSON text, empty for none
  bool first_only = false;
  bool use_tz = false;
  std::string zone;   // session zone text, empty for none (UTC)
};

inline std::string run(std::string_view path_text, std::string_view json_text, const RunOptions& o = {}) {
  auto path = parse(path_text);
  if (!path) return "parse: " + path.error().to_string();
  auto doc = sql::json::parse_json_text(json_text);
  if (!doc) return "bad test document";
  std::optional<JsonValue> vars;
  if (!o.vars.empty()) vars = *sql::json::parse_json_text(o.vars);
  if (!o.zone.empty()) path->session_zone = *sql::resolve_time_zone(o.zone);
  path->current_date = sql::CivilDate{2024, 6, 15};
  EvalOptions options;
  options.vars = vars ? &*vars : nullptr;
  options.first_only = o.first_only;
  options.use_tz = o.use_tz;
  auto result = evaluate_path(*path, *doc, options);
  if (!result) return "error " + std::to_string(result.error().number_of_kind()) + ": " + result.error().message();
  std::string out = "[";
  for (std::size_t i = 0; i < result->size(); ++i) {
    if (i) out += ", ";
    out += sql::json::to_json_text(result_value((*result)[i]));
  }
  return out + "]";
}

}  // namespace roz::jsonpath::testing
