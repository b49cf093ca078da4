// Access flushing: the accesses recall recorded, written into the atom
// rows' `accessed_at` (the latest access) and `access_count` (added to).
// The caller holds the span and the memory write lock.
#pragma once

#include "mem/engine.h"

namespace roz::mem {

Status flush_pending_accesses(Memory& memory, sql::Connection& connection);

}  // namespace roz::mem
