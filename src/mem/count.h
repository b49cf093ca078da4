// Counting a region's live atoms: rows not yet expired and, in an
// encrypted region, whose per-atom key is still usable (a forgotten atom's
// row stays, but it no longer counts). Reads no atom content, so it needs
// neither an embedder nor the region key, and charges no read limit.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/database.h"
#include "mem/stored_value.h"
#include "sql/connection/connection.h"

namespace roz::mem {

// Microseconds since the Unix epoch; 0 before it.
std::int64_t now_micros();

Result<std::uint64_t> count(core::Database& database, sql::Connection& connection, std::int64_t region_id,
                            bool encrypted, std::string_view atom_table, const buffer::SharedCancelToken& token);
// In pages of 4096 rows, one key-store read per page.
Result<std::uint64_t> count_live_sealed_atoms(core::Database& database, sql::Connection& connection,
                                              std::int64_t region_id, std::string_view atom_table, std::int64_t now,
                                              const buffer::SharedCancelToken& token);

}  // namespace roz::mem
