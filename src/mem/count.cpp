#include "mem/count.h"

#include <chrono>
#include <limits>

#include "mem/sealed_atom.h"
#include "mem/sql_session.h"
#include "mem/text_format.h"

namespace roz::mem {

namespace {

constexpr std::size_t kCountPage = 4096;

}  // namespace

std::int64_t now_micros() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return micros < 0 ? 0 : micros;
}

Result<std::uint64_t> count(core::Database& database, sql::Connection& connection, std::int64_t region_id,
                            bool encrypted, std::string_view atom_table, const buffer::SharedCancelToken& token) {
  const std::int64_t now = now_micros();
  if (encrypted) return count_live_sealed_atoms(database, connection, region_id, atom_table, now, token);
  const sql::Value parameters[] = {sql::Value::integer(region_id), sql::Value::timestamp(now)};
  auto rows = run_query(connection,
                        format_text("SELECT COUNT(*) FROM {} WHERE region_id = $1 AND (expires_at IS NULL OR "
                                    "expires_at > $2)",
                                    atom_table),
                        parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  const sql::Value* first = rows->rows.empty() || rows->rows.front().empty() ? nullptr : &rows->rows.front()[0];
  if (first == nullptr || first->kind() != sql::ValueKind::Integer || first->as_integer() < 0) {
    const std::string shown = first == nullptr ? "None" : "Some(" + value_debug(*first) + ")";
    return std::unexpected(MemoryError::invalid("COUNT returned no non-negative integer: " + shown));
  }
  return static_cast<std::uint64_t>(first->as_integer());
}

Result<std::uint64_t> count_live_sealed_atoms(core::Database& database, sql::Connection& connection,
                                              std::int64_t region_id, std::string_view atom_table, std::int64_t now,
                                              const buffer::SharedCancelToken& token) {
  const std::string statement = format_text(
      "SELECT id, key_slot, key_gen FROM {} WHERE region_id = $1 AND (expires_at IS NULL OR expires_at > $2) AND id "
      "> $3 ORDER BY id LIMIT {}",
      atom_table, kCountPage);
  std::int64_t cursor = std::numeric_limits<std::int64_t>::min();
  std::uint64_t total = 0;
  for (;;) {
    if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
    const sql::Value parameters[] = {sql::Value::integer(region_id), sql::Value::timestamp(now),
                                     sql::Value::integer(cursor)};
    auto page = run_query(connection, statement, parameters);
    if (!page) return std::unexpected(std::move(page.error()));
    if (page->rows.empty()) break;
    auto last = decode_stored_integer(page->rows.back().at(0));
    if (!last) return std::unexpected(std::move(last.error()));
    cursor = *last;
    auto live = read_atom_key_records_from_file(database, page->rows, 1, 2);
    if (!live) return std::unexpected(std::move(live.error()));
    for (bool usable : *live) {
      if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
      if (!usable) continue;
      if (total == std::numeric_limits<std::uint64_t>::max()) {
        return std::unexpected(MemoryError::invalid("live atom count overflow"));
      }
      ++total;
    }
    if (page->rows.size() < kCountPage) break;
  }
  return total;
}

}  // namespace roz::mem
