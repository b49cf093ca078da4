#include "python/memory/maintenance_ops.h"

#include <functional>

#include "crypto/subkeys.h"
#include "mem/count.h"
#include "mem/fetch.h"
#include "mem/fetch_by_ids.h"
#include "mem/maintenance_forget.h"
#include "mem/region_attachment.h"
#include "mem/schema.h"
#include "mem/sealed_span.h"
#include "mem/text_format.h"
#include "python/memory/payload_filter_check.h"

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

namespace {

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

// What the prelude hands the operation: the open connection, the row, the
// atom table and, when asked for on an encrypted region, its atom wrap key.
struct RegionAccess {
  sql::Connection& connection;
  const mem::RegionRow& row;
  const std::string& table;
  mem::SharedKey atom_key;
};

// The model-free prelude: the row by name, no re-embed mark, the key state
// of an encrypted row (and its key when `open_key`), then `work` under the
// span, with the cancel token checked around it.
mem::Status with_region(const std::shared_ptr<core::Database>& database, std::string_view region, bool open_key,
                        const buffer::SharedCancelToken& token,
                        const std::function<mem::Status(const RegionAccess&)>& work) {
  if (buffer::is_cancelled(token)) return interrupted();
  const std::string name = mem::normalize_region_name(region);
  mem::SealedSpan span(*database);
  auto connection = mem::open_connection(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto row = mem::resolve_maintenance_region(*database, *connection, name, token);
  if (!row) return std::unexpected(std::move(row.error()));
  mem::SharedKey atom_key;
  if (row->encrypted && open_key) {
    auto record = mem::check_region_key(*database, name, *row);
    if (!record) return std::unexpected(std::move(record.error()));
    auto region_key = database->key_stores().unwrap_region_key(record->wrapped_key);
    if (!region_key) return std::unexpected(MemoryError::from_storage(std::move(region_key.error())));
    atom_key = std::make_shared<const platform::SecretKey>(crypto::derive_atom_wrap_key(region_key->bytes()));
    region_key->wipe();
  }
  if (buffer::is_cancelled(token)) return interrupted();
  const std::string table = mem::atom_table_name(row->dim, row->metric, row->encrypted);
  if (auto done = work(RegionAccess{*connection, *row, table, std::move(atom_key)}); !done) return done;
  if (buffer::is_cancelled(token)) return interrupted();
  return {};
}

}  // namespace

mem::Result<std::uint64_t> maintenance_count(const std::shared_ptr<core::Database>& database, std::string_view region) {
  const buffer::SharedCancelToken token = database->cancel_token();
  std::uint64_t counted = 0;
  auto done = with_region(database, region, false, token, [&](const RegionAccess& access) -> mem::Status {
    auto n = mem::count(*database, access.connection, access.row.id, access.row.encrypted, access.table, token);
    if (!n) return std::unexpected(std::move(n.error()));
    counted = *n;
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return counted;
}

mem::Result<std::vector<mem::AtomHit>> maintenance_fetch(const std::shared_ptr<core::Database>& database,
                                                         std::string_view region, const mem::FetchRequest& request) {
  const buffer::SharedCancelToken token = database->cancel_token();
  std::vector<mem::AtomHit> hits;
  const bool reads = request.limit > 0;
  auto done = with_region(database, region, reads, token, [&](const RegionAccess& access) -> mem::Status {
    if (auto checked = check_payload_filter(request.payload_filter, access.row.encrypted); !checked) return checked;
    if (!reads) return {};
    mem::Result<std::vector<mem::AtomHit>> listed;
    if (access.row.encrypted) {
      mem::RegionHandle handle;
      handle.atom_table = access.table;
      handle.region_id = access.row.id;
      handle.region_key = access.atom_key;
      listed = mem::list_sealed_atoms(*database, access.connection, handle, request, token);
    } else {
      listed = mem::list_plaintext_atoms(access.connection, access.row.id, access.table, request, token);
    }
    if (!listed) return std::unexpected(std::move(listed.error()));
    hits = std::move(*listed);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  if (auto charged = mem::charge_result_hits(hits); !charged) return std::unexpected(std::move(charged.error()));
  return hits;
}

mem::Result<std::vector<std::optional<mem::AtomHit>>> maintenance_fetch_by_ids(
    const std::shared_ptr<core::Database>& database, std::string_view region, std::span<const std::int64_t> ids) {
  if (auto unique = mem::check_unique_ids(ids); !unique) return std::unexpected(std::move(unique.error()));
  if (ids.empty()) return std::vector<std::optional<mem::AtomHit>>{};
  const buffer::SharedCancelToken token = database->cancel_token();
  mem::HitsById found;
  auto done = with_region(database, region, true, token, [&](const RegionAccess& access) -> mem::Status {
    auto rows = access.row.encrypted
                    ? mem::fetch_sealed_rows_by_ids(*database, access.connection, access.row.id, access.table,
                                                    *access.atom_key, ids, token)
                    : mem::fetch_plaintext_rows_by_ids(access.connection, access.row.id, access.table, ids, token);
    if (!rows) return std::unexpected(std::move(rows.error()));
    found = std::move(*rows);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  std::vector<std::optional<mem::AtomHit>> hits = mem::take_hits_in_order(ids, found);
  for (const std::optional<mem::AtomHit>& hit : hits) {
    if (!hit) continue;
    // A refused charge drops every hit, and each wipes itself.
    if (auto charged = mem::charge_hit(mem::ReadLimitKind::Result, *hit); !charged) {
      return std::unexpected(std::move(charged.error()));
    }
  }
  return hits;
}

}  // namespace roz::python
