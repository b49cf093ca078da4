#include "python/memory/maintenance_ops.h"

#include "mem/count.h"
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
  auto row = mem::find_region_row(*connection, name);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return mem::failure(MemoryError::RegionNotFound{name});
  if (auto unmarked = mem::refuse_reembed_mark(*connection, (*row)->id, name); !unmarked) {
    return std::unexpected(std::move(unmarked.error()));
  }
  if ((*row)->encrypted) {
    if (!database->key_stores().region_keys_enabled()) {
      return std::unexpected(MemoryError::from_storage(io::StorageError::RegionKeysDisabled{}));
    }
    if (auto key = mem::check_region_key(*database, name, **row); !key) return std::unexpected(std::move(key.error()));
  }
  if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
  const std::string table = mem::atom_table_name((*row)->dim, (*row)->metric, (*row)->encrypted);
  auto counted = mem::count(*database, *connection, (*row)->id, (*row)->encrypted, table, token);
  if (!counted) return counted;
  if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
  return counted;
}

}  // namespace roz::python
