// Region creation: the row, the id and the atom table of a new region, and
// for an encrypted region its key, reserved in the region key store.
//
// A plaintext region comes into being in one transaction (id, row and atom
// table together). An encrypted one in three stages: its id is committed
// on its own, a fresh region key is wrapped and put into a reserved slot,
// then the row naming slot and generation is committed; a failure between
// the last two tombstones the slot, and the consumed id is never reused.
// The region key exists in the clear only inside this code and is zeroed
// on every way out; the attachment keeps the two keys derived from it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "mem/engine.h"
#include "mem/region_attachment.h"
#include "mem/sealed_span.h"

namespace roz::mem {

// Trimmed of Unicode white space; empty and placeholder ids are refused.
Result<std::string> validate_model_id(std::string_view text);

// Both return the new region's id. `before_commit` is given the id (and,
// for an encrypted region, the attachment's keys) before the region's row
// commits; whatever it throws leaves no row.
Result<std::int64_t> insert_plaintext_region(sql::Connection& connection, std::string_view name, std::uint16_t dim,
                                             Metric metric, std::string_view model_id,
                                             const std::function<void(std::int64_t)>& before_commit);
Result<std::int64_t> create_encrypted_region_record(
    Memory& memory, sql::Connection& connection, std::string_view name, std::uint16_t dim, Metric metric,
    std::string_view model_id, SealedSpan& span,
    const std::function<void(std::int64_t, RegionKeys)>& before_commit);

}  // namespace roz::mem
