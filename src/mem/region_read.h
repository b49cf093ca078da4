// The opening moves every recall read shares: a fresh connection on which
// the region row was re-checked against the handle (a region found gone is
// evicted from the cache, released when the span ends), and for plaintext
// reads the region pin that replaces the span while the SELECTs run.
#pragma once

#include <string_view>

#include "core/key_stores.h"
#include "mem/engine.h"
#include "mem/sealed_span.h"

namespace roz::mem {

Result<sql::Connection> open_checked_connection(Memory& memory, std::string_view name, const RegionHandle& handle,
                                                SealedSpan& span);

struct PinnedRead {
  sql::Connection connection;
  core::RegionPin pin;
};

// Takes and ends the span itself; the pin lasts as long as the result.
Result<PinnedRead> open_pinned_read(Memory& memory, std::string_view name, const RegionHandle& handle);

}  // namespace roz::mem
