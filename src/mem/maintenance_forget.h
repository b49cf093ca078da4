// Forgetting atoms without an engine: the maintenance form of forget, for
// regions no engine has attached and whose model is not loaded. No
// embedder, no region cache and no ANN cache state are involved; the
// erasure is that of `Memory::forget` (keys of sealed atoms first, then the
// rows) with the same receipt.
//
// Before any change every table and column the deletion writes is checked
// to exist; a missing one refuses the erasure, except the two similarity
// tables, whose statements are then left out.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/database.h"
#include "mem/forget.h"
#include "mem/region_row.h"
#include "mem/sealed_span.h"

namespace roz::mem {

// Whether `table` exists (a required one must) and has every column.
Result<bool> require_table_columns(sql::Connection& connection, std::string_view table,
                                   std::span<const std::string_view> columns, bool optional);

// The region row of a model-free operation, read inside the caller's
// span: RegionNotFound without a row; refused while stopped during
// re-embedding, and for an encrypted region without region keys or whose
// key is gone.
Result<RegionRow> resolve_maintenance_region(core::Database& database, sql::Connection& connection,
                                             std::string_view name, const buffer::SharedCancelToken& token);

// The core, inside the caller's span, on the caller's connection.
struct MaintenanceForget {
  std::span<const std::int64_t> ids;
  bool force = false;
  const RegionRow& row;
  std::string_view atom_table;
  const buffer::SharedCancelToken& token;
};
Result<ErasureReceipt> maintenance_forget(core::Database& database, sql::Connection& connection,
                                          const MaintenanceForget& request, SealedSpan& span);

// The entry point: resolves the region by name (refusing one stopped
// during re-embedding, or an encrypted one whose key is gone) and runs the
// core under one span.
Result<ErasureReceipt> maintenance_forget(const std::shared_ptr<core::Database>& database, std::string_view region,
                                          std::span<const std::int64_t> ids, bool force);

}  // namespace roz::mem
