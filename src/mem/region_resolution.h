// Region resolution: re-validating a region handle against its stored row
// inside an operation, and evicting the attachment of a region that turned
// out to be gone.
//
// Every operation that names a region re-reads the row by id on its own
// connection. A row gone, renamed, of the other encryption kind or (for an
// encrypted region) without a live matching key slot is RegionNotFound and
// the entry leaves the cache, so the next call re-reads the row; a region
// re-embedded under the handle is refused and the entry kept.
#pragma once

#include <string_view>

#include "mem/engine.h"
#include "mem/sealed_span.h"

namespace roz::mem {

// A repair-phase mark must record exactly the row's model, dimension and
// metric; a vectors-phase mark passes.
Status check_repair_mark(const ReembedMark& mark, std::string_view model_id, std::uint16_t dim, Metric metric,
                         std::int64_t region_id);

Status check_region_row(Memory& memory, sql::Connection& connection, const RegionHandle& handle,
                        std::string_view name, bool allow_repair_phase);

// On RegionNotFound only: takes the entry (while it still holds the
// handle's region id) and defers its release to the end of the span.
void evict_if_not_found(Memory& memory, std::string_view name, std::int64_t region_id, const MemoryError& error,
                        SealedSpan& span);

}  // namespace roz::mem
