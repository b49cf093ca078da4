#include "sql-json-path/sql_json_path.h"

#include "sql-json-path/eval/path_query.h"
#include "sql/json/json_path_language.h"

namespace roz::jsonpath {

namespace {

using sql::json::PathRunOptions;

PathQueryOptions query_options(const PathRunOptions& o) { return {o.vars, o.use_tz, o.silent, o.cancel, o.absent_variables_null}; }

template <typename T>
std::expected<T, std::string> with_message(std::expected<T, Error> r) {
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

class CompiledPath final : public sql::json::CompiledJsonPath {
 public:
  explicit CompiledPath(JsonPath path) : path_(std::move(path)) {}

  std::expected<std::optional<bool>, std::string> exists(const JsonValue& target,
                                                         const PathRunOptions& o) const override {
    return with_message(path_exists(path_, target, query_options(o)));
  }
  std::expected<std::vector<JsonValue>, std::string> query(const JsonValue& target,
                                                           const PathRunOptions& o) const override {
    return with_message(path_query(path_, target, query_options(o)));
  }
  std::expected<std::optional<JsonValue>, std::string> first(const JsonValue& target,
                                                             const PathRunOptions& o) const override {
    return with_message(path_query_first(path_, target, query_options(o)));
  }

 private:
  JsonPath path_;
};

class Language final : public sql::json::JsonPathLanguage {
 public:
  std::expected<std::unique_ptr<const sql::json::CompiledJsonPath>, std::string> compile(
      std::string_view text, std::optional<sql::TimeZone> session_zone,
      std::optional<sql::CivilDate> current_date) const override {
    auto path = compile_path(text, std::move(session_zone), current_date);
    if (!path) return std::unexpected(std::move(path.error().message));
    return std::make_unique<const CompiledPath>(std::move(*path));
  }
};

}  // namespace

void install_sql_json_path() {
  static const Language language;
  sql::json::install_json_path_language(language);
}

}  // namespace roz::jsonpath
