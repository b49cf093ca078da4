#include "sql/json/json_path_evaluation.h"

#include "sql/datetime/civil.h"
#include "sql/eval/session_cells.h"
#include "sql/json/json_convert.h"

namespace roz::sql::json {

namespace {

SqlError no_path_language() { return SqlError::unsupported("SQL/JSON path language"); }

SqlError eval_error(std::string message) {
  return to_sql_error(JsonError::with_detail(JsonError::Code::JsonPathEval, std::move(message)));
}

// A failure under a tripped flag is the cancellation, whatever its text.
template <typename T>
std::expected<T, SqlError> lift_eval(std::expected<T, std::string> r, const PathRunOptions& options) {
  if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed)) {
    return std::unexpected(SqlError::interrupted());
  }
  if (!r) return std::unexpected(eval_error(std::move(r.error())));
  return std::move(*r);
}

}  // namespace

PathRunOptions cancellable(const CancelPoll& poll) {
  PathRunOptions options;
  options.cancel = poll.flag();
  return options;
}

std::expected<std::string, SqlError> json_path_text_argument(const Value& value, CancelPoll& poll) {
  if (value.kind() != ValueKind::Text && value.kind() != ValueKind::Json) {
    return std::unexpected(SqlError::type_mismatch("TEXT path", value.data_type().to_string()));
  }
  return lift(json_string_from_bytes(value.as_text(), poll));
}

std::expected<std::optional<JsonValue>, SqlError> json_path_vars_argument(const Value& value, CancelPoll& poll) {
  if (value.is_null()) return std::optional<JsonValue>();
  auto vars = value_to_json(value, poll);
  if (!vars) return std::unexpected(std::move(vars.error()));
  if (!vars->is_object()) return std::unexpected(to_sql_error(JsonError(JsonError::Code::PathVarsNotObject)));
  return std::optional<JsonValue>(std::move(*vars));
}

std::expected<bool, SqlError> json_path_silent_argument(const Value& value) {
  if (value.is_null()) return false;
  if (value.kind() != ValueKind::Boolean) {
    return std::unexpected(SqlError::type_mismatch("BOOLEAN", value.data_type().to_string()));
  }
  return value.as_boolean();
}

std::expected<PathTarget, SqlError> read_path_target(const Value& document, const Value& path, CancelPoll& poll) {
  auto doc = value_to_json(document, poll);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto text = json_path_text_argument(path, poll);
  if (!text) return std::unexpected(std::move(text.error()));
  return PathTarget{std::move(*doc), std::move(*text)};
}

std::expected<std::unique_ptr<const CompiledJsonPath>, SqlError> compile_json_path(std::string_view text) {
  const JsonPathLanguage* language = json_path_language();
  if (language == nullptr) return std::unexpected(no_path_language());
  std::optional<TimeZone> zone;
  std::optional<CivilDate> date;
  if (const auto& scope = json_session_scope()) {
    zone = scope->zone;
    date = civil_from_days(scope->local_date);
  }
  auto compiled = language->compile(text, std::move(zone), date);
  if (!compiled) {
    return std::unexpected(to_sql_error(JsonError::with_detail(JsonError::Code::InvalidJsonPath, compiled.error())));
  }
  return std::move(*compiled);
}

std::expected<std::optional<bool>, SqlError> json_path_exists(const JsonValue& document, std::string_view path,
                                                              const PathRunOptions& options) {
  auto compiled = compile_json_path(path);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return lift_eval((*compiled)->exists(document, options), options);
}

std::expected<std::vector<JsonValue>, SqlError> json_path_query(const JsonValue& document, std::string_view path,
                                                                const PathRunOptions& options) {
  auto compiled = compile_json_path(path);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return lift_eval((*compiled)->query(document, options), options);
}

std::expected<std::optional<JsonValue>, SqlError> json_path_query_first(const JsonValue& document,
                                                                        std::string_view path,
                                                                        const PathRunOptions& options) {
  auto compiled = compile_json_path(path);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return lift_eval((*compiled)->first(document, options), options);
}

std::expected<Value, SqlError> json_path_exists_operator(const Value& left, const Value& right,
                                                         const CancelFlag* token) {
  CancelPoll poll(token);
  if (poll.cancelled()) return std::unexpected(SqlError::interrupted());
  auto target = read_path_target(left, right, poll);
  if (!target) return std::unexpected(std::move(target.error()));
  PathRunOptions options = cancellable(poll);
  options.silent = true;
  options.absent_variables_null = true;
  auto found = json_path_exists(target->document, target->path, options);
  if (!found) return std::unexpected(std::move(found.error()));
  if (poll.cancelled()) return std::unexpected(SqlError::interrupted());
  return *found ? Value::boolean(**found) : Value::null();
}

std::expected<Value, SqlError> json_path_match_operator(const Value& left, const Value& right,
                                                        const CancelFlag* token) {
  CancelPoll poll(token);
  if (poll.cancelled()) return std::unexpected(SqlError::interrupted());
  auto target = read_path_target(left, right, poll);
  if (!target) return std::unexpected(std::move(target.error()));
  if (poll.cancelled()) return std::unexpected(SqlError::interrupted());
  PathRunOptions options = cancellable(poll);
  options.silent = true;
  options.absent_variables_null = true;
  auto items = json_path_query(target->document, target->path, options);
  if (!items) return std::unexpected(std::move(items.error()));
  if (poll.cancelled()) return std::unexpected(SqlError::interrupted());
  if (items->size() != 1 || !items->front().is_bool()) return Value::null();
  return Value::boolean(items->front().as_bool());
}

}  // namespace roz::sql::json
