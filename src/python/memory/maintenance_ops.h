// The model-free maintenance operations over a database's memory data:
// no engine handle, no attachment and no embedder. Each reads the region's
// row by name itself, checks its key state itself and works on a fresh
// connection. Engine work (no Python).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "mem/engine.h"

namespace roz::python {

// Refuses a database without the memory schema, or with one whose
// memory_regions lacks a column the operations read.
mem::Status check_maintenance_schema(const std::shared_ptr<core::Database>& database);
// The live, unexpired atoms of a region.
mem::Result<std::uint64_t> maintenance_count(const std::shared_ptr<core::Database>& database, std::string_view region);
// The engine's deterministic listing, without an attachment; every atom
// returned is charged to the result read limit.
mem::Result<std::vector<mem::AtomHit>> maintenance_fetch(const std::shared_ptr<core::Database>& database,
                                                         std::string_view region, const mem::FetchRequest& request);
// One element per id in the order given, none where no live atom of the
// region has it; repeated ids are refused before anything is read.
mem::Result<std::vector<std::optional<mem::AtomHit>>> maintenance_fetch_by_ids(
    const std::shared_ptr<core::Database>& database, std::string_view region, std::span<const std::int64_t> ids);

}  // namespace roz::python
