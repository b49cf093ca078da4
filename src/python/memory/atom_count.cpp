#include "python/memory/atom_count.h"

#include "mem/count.h"
#include "mem/region_resolution.h"
#include "mem/sealed_atom.h"
#include "mem/sealed_span.h"
#include "mem/text_format.h"

namespace roz::python {
namespace {

using mem::MemoryError;

constexpr std::string_view kClauses = " AND kind = $2 AND (expires_at IS NULL OR expires_at > $3)";

mem::Result<std::uint64_t> count_sealed(core::Database& database, sql::Connection& connection, std::string_view table,
                                        std::span<const sql::Value> parameters,
                                        const buffer::SharedCancelToken& token) {
  auto rows = mem::run_query(
      connection, mem::format_text("SELECT id, key_slot, key_gen FROM {} WHERE region_id = $1{}", table, kClauses),
      parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->rows.empty()) return 0;
  auto live = mem::read_atom_key_records_from_file(database, rows->rows, 1, 2);
  if (!live) return std::unexpected(std::move(live.error()));
  std::uint64_t total = 0;
  for (bool usable : *live) {
    if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
    if (usable) ++total;
  }
  return total;
}

mem::Result<std::uint64_t> count_plain(sql::Connection& connection, std::string_view table,
                                       std::span<const sql::Value> parameters) {
  auto rows = mem::run_query(connection,
                             mem::format_text("SELECT COUNT(*) FROM {} WHERE region_id = $1{}", table, kClauses),
                             parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  const sql::Value* first = rows->rows.empty() || rows->rows.front().empty() ? nullptr : &rows->rows.front()[0];
  if (first == nullptr || first->kind() != sql::ValueKind::Integer || first->as_integer() < 0) {
    const std::string shown = first == nullptr ? "None" : "Some(" + mem::value_debug(*first) + ")";
    return std::unexpected(MemoryError::invalid("COUNT returned no integer: " + shown));
  }
  return static_cast<std::uint64_t>(first->as_integer());
}

}  // namespace

mem::Result<std::uint64_t> count_kind(mem::Memory& memory, std::string_view region, std::string_view kind) {
  core::Database& database = *memory.database();
  const buffer::SharedCancelToken token = database.cancel_token();
  if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
  const std::string name = mem::normalize_region_name(region);
  auto handle = memory.attached_region(name);
  if (!handle) return std::unexpected(std::move(handle.error()));
  const sql::Value parameters[] = {sql::Value::integer(handle->region_id), sql::Value::text(std::string(kind)),
                                   sql::Value::timestamp(mem::now_micros())};

  mem::Result<std::uint64_t> counted = [&]() -> mem::Result<std::uint64_t> {
    mem::SealedSpan span(database);
    auto connection = mem::open_connection(memory.database());
    if (!connection) return std::unexpected(std::move(connection.error()));
    if (auto checked = mem::check_region_row(memory, *connection, *handle, name, false); !checked) {
      mem::evict_if_not_found(memory, name, handle->region_id, checked.error(), span);
      return std::unexpected(std::move(checked.error()));
    }
    if (handle->encrypted()) return count_sealed(database, *connection, handle->atom_table, parameters, token);
    core::RegionPin hold = database.key_stores().pin_region(static_cast<std::uint64_t>(handle->region_id));
    span.end();
    return count_plain(*connection, handle->atom_table, parameters);
  }();
  if (!counted) return counted;
  if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
  return counted;
}

}  // namespace roz::python
