#include "sql/eval/json_fts_dispatch.h"

#include <string>

#include "sql/fts/tsquery_construction.h"
#include "sql/fts/tsvector.h"
#include "sql/json/json_concat.h"
#include "sql/json/json_convert.h"
#include "sql/json/json_function_catalogue.h"
#include "sql/json/json_path_evaluation.h"

namespace roz::sql {

std::expected<Value, SqlError> eval_json_concat(const Value& left, const Value& right, const json::CancelFlag* cancel) {
  return json::json_concat(left, right, cancel);
}

std::expected<Value, SqlError> eval_json_path_operator(BinOp op, const Value& left, const Value& right,
                                                       const json::CancelFlag* cancel) {
  // The zoned operators are their functions called with the two operands.
  const auto zoned = [&](std::string_view function) -> std::expected<Value, SqlError> {
    const Value args[] = {left, right};
    return eval_json_or_fts_function(function, args, cancel);
  };
  switch (op) {
    case BinOp::JsonPathExists: return json::json_path_exists_operator(left, right, cancel);
    case BinOp::JsonPathMatch:
      if (json::is_document(left) && right.kind() == ValueKind::Text) {
        return json::json_path_match_operator(left, right, cancel);
      }
      break;
    case BinOp::JsonPathExistsTz: return zoned("JSONB_PATH_EXISTS_TZ");
    case BinOp::JsonPathMatchTz: return zoned("JSONB_PATH_MATCH_TZ");
    default: break;
  }
  return std::unexpected(SqlError::unsupported("operator " + std::string(sql_form(op))));
}

std::expected<Value, SqlError> eval_tsvector_concat(const Value& left, const Value& right,
                                                    const json::CancelFlag* cancel) {
  return fts::tsvector_concat(left.as_bytes(), right.as_bytes(), cancel);
}

std::expected<Value, SqlError> eval_tsquery_concat(const Value& left, const Value& right,
                                                   const json::CancelFlag* cancel) {
  return fts::tsquery_or(left.as_bytes(), right.as_bytes(), cancel);
}

std::expected<Value, SqlError> tsvector_lexeme_count(std::span<const std::uint8_t> bytes,
                                                     const json::CancelFlag* cancel) {
  return fts::tsvector_length(bytes, cancel);
}

std::expected<Value, SqlError> eval_json_or_fts_function(std::string_view name, std::span<const Value> args,
                                                         const json::CancelFlag* cancel) {
  if (auto json_result = json::eval_json_function(name, args, cancel)) return std::move(*json_result);
  return std::unexpected(SqlError::unsupported("scalar function: " + std::string(name)));
}

}  // namespace roz::sql
