#include "mem/maintenance_forget.h"

#include <mutex>

#include "mem/atom_delete.h"
#include "mem/region_attachment.h"
#include "mem/schema.h"
#include "mem/sealed_ann_cache.h"
#include "mem/text_format.h"
#include "mem/write_turn.h"

namespace roz::mem {

namespace {

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

// Tables the deletion writes, in the order they are checked.
struct TableNeed {
  std::string_view table;
  std::vector<std::string_view> columns;
  bool optional;
};

Result<AtomDeleteScope> check_deletion_schema(sql::Connection& connection, std::string_view atom_table,
                                              bool encrypted) {
  std::vector<std::string_view> atom_columns{"id", "region_id"};
  if (encrypted) atom_columns.insert(atom_columns.end(), {"key_slot", "key_gen"});
  const TableNeed needs[] = {
      {atom_table, atom_columns, false},
      {"memory_meta", {"key", "value"}, false},
      {"memory_edges", {"src_id", "dst_id"}, false},
      {"memory_idempotency", {"atom_id"}, false},
      {"memory_similarity_policies", {"src_id"}, true},
      {"memory_similarity_edges", {"src_id", "dst_id"}, true},
  };
  bool present[std::size(needs)] = {};
  for (std::size_t i = 0; i < std::size(needs); ++i) {
    auto found = require_table_columns(connection, needs[i].table, needs[i].columns, needs[i].optional);
    if (!found) return std::unexpected(std::move(found.error()));
    present[i] = *found;
  }
  return AtomDeleteScope{present[4], present[5]};
}

}  // namespace

Result<bool> require_table_columns(sql::Connection& connection, std::string_view table,
                                   std::span<const std::string_view> columns, bool optional) {
  auto schema = connection.table_schema(table);
  if (!schema) return std::unexpected(MemoryError::from_sql(std::move(schema.error())));
  if (!*schema) {
    if (optional) return false;
    return std::unexpected(MemoryError::invalid(
        format_text("memory maintenance cannot safely erase atoms: required table '{}' is missing", table)));
  }
  std::string missing;
  for (std::string_view wanted : columns) {
    bool found = false;
    for (const sql::ColumnDef& column : (*schema)->columns()) found = found || column.name == wanted;
    if (!found) missing += (missing.empty() ? "" : ", ") + std::string(wanted);
  }
  if (!missing.empty()) {
    return std::unexpected(MemoryError::invalid(
        format_text("memory maintenance cannot safely erase atoms: table '{}' lacks {}", table, missing)));
  }
  return true;
}

Result<RegionRow> resolve_maintenance_region(core::Database& database, sql::Connection& connection,
                                             std::string_view name, const buffer::SharedCancelToken& token) {
  auto row = find_region_row(connection, name);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return failure(MemoryError::RegionNotFound{std::string(name)});
  if (auto unmarked = refuse_reembed_mark(connection, (*row)->id, name); !unmarked) {
    return std::unexpected(std::move(unmarked.error()));
  }
  if ((*row)->encrypted) {
    if (!database.key_stores().region_keys_enabled()) {
      return std::unexpected(MemoryError::from_storage(io::StorageError::RegionKeysDisabled{}));
    }
    if (auto key = check_region_key(database, name, **row); !key) return std::unexpected(std::move(key.error()));
  }
  if (buffer::is_cancelled(token)) return interrupted();
  return std::move(**row);
}

Result<ErasureReceipt> maintenance_forget(core::Database& database, sql::Connection& connection,
                                          const MaintenanceForget& request, SealedSpan& span) {
  const RegionRow& row = request.row;
  std::vector<std::int64_t> working(request.ids.begin(), request.ids.end());
  std::vector<std::int64_t> skipped;
  if (!working.empty() && !request.force) {
    auto immutable = skip_immutable_ids(connection, row.id, request.atom_table, working, ",", request.token);
    if (!immutable) return std::unexpected(std::move(immutable.error()));
    skipped = std::move(*immutable);
  }
  if (buffer::is_cancelled(request.token)) return interrupted();
  if (working.empty()) return make_erasure_receipt(row.encrypted, 0, {}, std::move(skipped));

  auto scope = check_deletion_schema(connection, request.atom_table, row.encrypted);
  if (!scope) return std::unexpected(std::move(scope.error()));
  std::unique_lock writer(database.memory_write_lock());
  const std::string ids = id_list(working, ",");
  if (!row.encrypted) {
    if (buffer::is_cancelled(request.token)) return interrupted();
    std::uint64_t deleted = 0;
    auto done = in_transaction(connection, [&]() -> Status {
      auto count = delete_atoms(connection, row.id, request.atom_table, ids, *scope);
      if (!count) return std::unexpected(std::move(count.error()));
      deleted = *count;
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return make_erasure_receipt(false, deleted, {}, std::move(skipped));
  }
  auto refs = read_atom_key_refs(connection, row.id, request.atom_table, ids);
  if (!refs) return std::unexpected(std::move(refs.error()));
  // The engines' sealed caches keep their states past the erasure: the
  // erased atoms leave them with their keys, the table's other regions
  // are untouched.
  SealedWrite sealed(database, std::string(request.atom_table), row.id);
  auto erased = erase_sealed_atoms(database, connection, SealedDeletion{row.id, request.atom_table, *refs, ids, *scope},
                                   request.token, span);
  sealed.end();
  if (!erased) return std::unexpected(std::move(erased.error()));
  return make_erasure_receipt(true, erased->rows_deleted, std::move(erased->slots_erased), std::move(skipped));
}

Result<ErasureReceipt> maintenance_forget(const std::shared_ptr<core::Database>& database, std::string_view region,
                                          std::span<const std::int64_t> ids, bool force) {
  const buffer::SharedCancelToken token = database->cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  const std::string name = normalize_region_name(region);
  auto turn = take_write_turn(*database, token);
  if (!turn) return std::unexpected(std::move(turn.error()));
  SealedSpan span(*database);
  auto connection = open_connection(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto row = resolve_maintenance_region(*database, *connection, name, token);
  if (!row) return std::unexpected(std::move(row.error()));
  const std::string table = atom_table_name(row->dim, row->metric, row->encrypted);
  return maintenance_forget(*database, *connection, MaintenanceForget{ids, force, *row, table, token}, span);
}

}  // namespace roz::mem
