// The maintenance inventory: every stored region with its metadata and
// either its number of live atoms or the reason that number was not taken.
//
// One pass under the database's key-lifecycle span, so no key erasure runs
// between reading the rows and taking the counts. The region-key slots of
// all encrypted rows are read in one batch; nothing is unwrapped and
// nothing decrypted, so no embedder and no region key is needed. A region
// that cannot be counted (a bad key binding, a re-embed mark, an erased or
// unreadable region key, region keys disabled, a failed count) does not
// fail the pass: its entry carries the error's text. Entries are sorted by
// name, byte-wise; names, model ids and those texts are charged to the
// read limit after the span is released.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/database.h"
#include "mem/region_row.h"

namespace roz::mem {

struct MemoryRegionInventory {
  RegionIdentity region;
  // Exactly one of the two is present.
  std::optional<std::uint64_t> live_atoms;
  std::optional<std::string> unavailable;
};

Result<std::vector<MemoryRegionInventory>> maintenance_inventory(const std::shared_ptr<core::Database>& database);

}  // namespace roz::mem
