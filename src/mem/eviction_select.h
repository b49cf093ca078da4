// Eviction selection: the atoms a policy names in one attached region,
// read on the caller's connection under its span and memory write lock.
// `pending` are the accesses recorded since the last flush into the atom
// rows; they count as accesses the rows do not show yet. `now` is the
// clock reading the time-based policies compare with.
#pragma once

#include <vector>

#include "mem/engine.h"

namespace roz::mem {

Result<std::vector<std::int64_t>> select_eviction_victims(Memory& memory, sql::Connection& connection,
                                                          const RegionHandle& handle, const EvictionPolicy& policy,
                                                          const AccessLog::RegionLog& pending, std::int64_t now,
                                                          const buffer::SharedCancelToken& token);

}  // namespace roz::mem
