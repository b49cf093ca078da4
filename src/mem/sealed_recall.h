// Candidates of an encrypted region. The region's live sealed atoms (of
// the wanted kinds, unexpired, not superseded by a live atom) are opened
// under the operation span, their distance to the query computed exactly
// with the same distance as the plaintext statement, and the nearest
// max(4096, 4k) kept, closest first, then by id; keyword scores are added
// over that pool. Every opened plaintext is wiped; every candidate charged
// to the scan read limit.
#pragma once

#include <span>
#include <vector>

#include "mem/engine.h"
#include "mem/recall_query.h"

namespace roz::mem {

Result<std::vector<RecallCandidate>> with_live_sealed_read(Memory& memory, std::string_view name,
                                                           const RegionHandle& handle, const RecallQuery& query,
                                                           std::span<const float> vector,
                                                           const buffer::SharedCancelToken& token);

}  // namespace roz::mem
