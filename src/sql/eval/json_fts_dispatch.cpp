#include "sql/eval/json_fts_dispatch.h"

#include <string>

#include "platform/bytes.h"
#include "sql/json/json_concat.h"
#include "sql/json/json_function_catalogue.h"

namespace roz::sql {

std::expected<Value, SqlError> eval_json_concat(const Value& left, const Value& right, const json::CancelFlag* cancel) {
  return json::json_concat(left, right, cancel);
}

std::expected<Value, SqlError> eval_json_path_operator(BinOp op, const Value&, const Value&,
                                                       const json::CancelFlag*) {
  return std::unexpected(SqlError::unsupported("operator " + std::string(sql_form(op))));
}

std::expected<Value, SqlError> eval_tsvector_concat(const Value&, const Value&, const json::CancelFlag*) {
  return std::unexpected(SqlError::unsupported("tsvector concatenation"));
}

std::expected<Value, SqlError> tsvector_lexeme_count(std::span<const std::uint8_t> bytes,
                                                     const json::CancelFlag* cancel) {
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return std::unexpected(SqlError::interrupted());
  if (bytes.empty()) return std::unexpected(SqlError::invalid_value("empty tsvector"));
  if (bytes.size() < 5) return std::unexpected(SqlError::invalid_value("truncated tsvector header"));
  return Value::integer(platform::load_le<std::uint32_t>(bytes, 1));
}

std::expected<Value, SqlError> eval_json_or_fts_function(std::string_view name, std::span<const Value> args,
                                                         const json::CancelFlag* cancel) {
  if (auto json_result = json::eval_json_function(name, args, cancel)) return std::move(*json_result);
  return std::unexpected(SqlError::unsupported("scalar function: " + std::string(name)));
}

}  // namespace roz::sql
