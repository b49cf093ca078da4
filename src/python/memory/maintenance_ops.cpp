#include "python/memory/maintenance_ops.h"

#include "mem/count.h"
#include "mem/maintenance_forget.h"
#include "mem/region_attachment.h"
#include "mem/schema.h"
#include "mem/sealed_span.h"
#include "mem/text_format.h"

namespace roz::python {

using mem::MemoryError;

mem::Status check_maintenance_schema(const std::shared_ptr<core::Database>& database) {
  const buffer::SharedCancelToken token = database->cancel_token();
  if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
  auto connection = mem::open_connection(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto table = connection->table_schema("memory_regions");
  if (!table) return std::unexpected(MemoryError::from_sql(std::move(table.error())));
  if (!*table) return std::unexpected(MemoryError::invalid("memory schema is not present"));
  for (std::string_view wanted : {"id", "name", "embedding_dim", "embedding_metric", "model_id", "encrypted",
                                  "rsk_slot", "rsk_gen", "metadata"}) {
    bool found = false;
    for (const sql::ColumnDef& column : (*table)->columns()) found = found || column.name == wanted;
    if (!found) {
      return std::unexpected(
          MemoryError::invalid(mem::format_text("incompatible memory schema: memory_regions lacks '{}'", wanted)));
    }
  }
  if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
  return {};
}

mem::Result<std::uint64_t> maintenance_count(const std::shared_ptr<core::Database>& database, std::string_view region) {
  const buffer::SharedCancelToken token = database->cancel_token();
  if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
  const std::string name = mem::normalize_region_name(region);
  mem::SealedSpan span(*database);
  auto connection = mem::open_connection(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto row = mem::resolve_maintenance_region(*database, *connection, name, token);
  if (!row) return std::unexpected(std::move(row.error()));
  const std::string table = mem::atom_table_name(row->dim, row->metric, row->encrypted);
  auto counted = mem::count(*database, *connection, row->id, row->encrypted, table, token);
  if (!counted) return counted;
  if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
  return counted;
}

}  // namespace roz::python
