#include "sql/eval/json_fts_dispatch.h"

#include <string>

#include "platform/bytes.h"

namespace roz::sql {

std::expected<Value, SqlError> eval_json_concat(const Value&, const Value&, const json::CancelFlag*) {
  return std::unexpected(SqlError::unsupported("JSON concatenation"));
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

std::expected<Value, SqlError> eval_json_or_fts_function(std::string_view name, std::span<const Value>,
                                                         const json::CancelFlag*) {
  return std::unexpected(SqlError::unsupported("scalar function: " + std::string(name)));
}

}  // namespace roz::sql
