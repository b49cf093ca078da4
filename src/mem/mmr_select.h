// The reading side of MMR: the candidates' stored vectors are read in
// chunks of 4096 ids under a bounded read budget, paired with the ranked
// hits (a candidate without a live vector drops out), and `mmr_pick`
// chooses among them. Every vector is wiped before it is freed.
#pragma once

#include <span>
#include <vector>

#include "mem/engine.h"
#include "mem/recall_query.h"

namespace roz::mem {

// The picks in pick order; the candidates are consumed.
Result<std::vector<ProtectedHit>> select_mmr(Memory& memory, std::string_view name, const RegionHandle& handle,
                                             std::vector<ProtectedHit> candidates, float lambda_mult,
                                             std::span<const float> query, std::uint64_t k,
                                             const buffer::SharedCancelToken& token);

}  // namespace roz::mem
