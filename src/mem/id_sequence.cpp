#include "mem/id_sequence.h"

#include "mem/sql_session.h"
#include "mem/text_format.h"

namespace roz::mem {

Result<std::int64_t> allocate_id_range(sql::Connection& connection, std::string_view key, std::int64_t count) {
  const sql::Value select_parameters[] = {sql::Value::text(key)};
  auto rows = run_query(connection, "SELECT value FROM memory_meta WHERE key = $1", select_parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->rows.empty()) return std::unexpected(MemoryError::invalid(format_text("memory_meta missing key '{}'", key)));
  auto first = decode_stored_integer(rows->rows.front().at(0));
  if (!first) return std::unexpected(std::move(first.error()));
  if (*first < 0) {
    return std::unexpected(
        MemoryError::invalid(format_text("memory_meta key '{}' contains negative next id {}", key, *first)));
  }
  std::int64_t next = 0;
  if (__builtin_add_overflow(*first, count, &next)) {
    return std::unexpected(MemoryError::invalid(format_text("memory_meta key '{}' id sequence overflowed", key)));
  }
  const sql::Value update_parameters[] = {sql::Value::integer(next), sql::Value::text(key)};
  if (auto done = run_statement(connection, "UPDATE memory_meta SET value = $1 WHERE key = $2", update_parameters);
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  return *first;
}

}  // namespace roz::mem
