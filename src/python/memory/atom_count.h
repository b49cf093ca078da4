// Counting the live atoms of one kind in an attached region: rows of the
// kind not yet expired and, in an encrypted region, whose per-atom key is
// still live. Engine work (no Python); reads no atom content.
//
// An encrypted region is counted inside the key-lifecycle span, so no key
// erasure interleaves; a plaintext region is held (pinned) instead while
// its COUNT runs, so an erasure of it fails as in use rather than waiting.
// A count finished while the cancel token was set is discarded.
#pragma once

#include <cstdint>
#include <string_view>

#include "mem/engine.h"

namespace roz::python {

mem::Result<std::uint64_t> count_kind(mem::Memory& memory, std::string_view region, std::string_view kind);

}  // namespace roz::python
