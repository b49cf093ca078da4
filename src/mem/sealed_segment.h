// Sealed segment key bindings: where an encrypted region's persisted ANN
// segment keeps its key, and how a segment is retired.
//
// The segment's bytes lie encrypted in the named table
// "__annseg_r{region}__{atom table}" (chunk n under its 4-byte big-endian
// number; chunk 0 holds the little-endian u32 count of data chunks). Its
// key sits in an atom key store slot like an atom's, so erasing that slot
// erases the segment. The binding, three INTEGER rows "annseg_slot:{r}",
// "annseg_gen:{r}" and "annseg_id:{r}" of memory_meta, says which slot, at
// which generation, under which record id; it exists only when all three
// rows do.
//
// `retire_sealed_segment` runs, inside the caller's span and before the
// caller's own transaction, ahead of every change that makes the segment
// stale: the key is erased while the slot is still the segment's (and no
// atom row owns the id), then the table is dropped and the binding
// deleted. It is idempotent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mem/engine.h"
#include "mem/sealed_span.h"

namespace roz::mem {

struct SealedSegmentBinding {
  std::uint32_t slot = 0;
  std::int64_t gen = 0;
  std::int64_t id = 0;
  friend bool operator==(const SealedSegmentBinding&, const SealedSegmentBinding&) = default;
};

enum class SegmentTableState : std::uint8_t { Absent, Incomplete, Complete };

// The INTEGER under "annseg_{field}:{region}"; none for a missing row or
// another kind of value.
Result<std::optional<std::int64_t>> read_meta_i64(sql::Connection& connection, std::string_view field,
                                                   std::int64_t region);
Result<std::optional<SealedSegmentBinding>> read_sealed_segment_binding(sql::Connection& connection,
                                                                         std::int64_t region);
// In an uncancellable write transaction of its own; fails while the
// connection has one open.
Status delete_sealed_segment_binding(sql::Connection& connection, std::int64_t region);

std::string sealed_segment_table_name(std::int64_t region, std::string_view atom_table);
// Only canonical names: the region as formatting writes it, over an
// encrypted atom table name.
std::optional<std::pair<std::int64_t, std::string>> parse_sealed_segment_table_name(std::string_view name);

std::expected<SegmentTableState, io::StorageError> sealed_segment_table_state(core::Database& database,
                                                                              std::string_view name);
Status drop_named_table_if_exists(core::Database& database, std::string_view name);
// Whether an atom row of any encrypted atom table some region names has the
// id.
Result<bool> id_in_encrypted_atom_tables(sql::Connection& connection, std::int64_t id);

Status retire_sealed_segment(core::Database& database, sql::Connection& connection, std::int64_t region,
                             std::string_view atom_table, SealedSpan& span);

}  // namespace roz::mem
