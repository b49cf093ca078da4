// Update atom payload: replacing the JSON payload of one live, mutable
// atom, reporting whether anything changed (an equal payload, members in
// any order, writes nothing and gives false).
//
// A plaintext region reads and updates the `payload` column in one
// transaction under a region pin. An encrypted region keeps the payload
// inside the sealed blob: the blob is opened and compared with no
// transaction open, resealed under the same per-atom key (the key binding
// never changes; the nonce is fresh), and written by a short transaction
// that first proves the row and its key are still the ones that were read,
// so an atom changed or forgotten meanwhile is never overwritten.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "mem/engine.h"

namespace roz::mem {

// The encrypted path's write: AtomNotMutable unless the row still carries
// `expected` and its key is still live.
Status write_sealed_payload(Memory& memory, sql::Connection& connection, const RegionHandle& handle,
                            std::string_view name, std::int64_t atom_id, std::span<const std::uint8_t> blob,
                            const AtomKeyRef& expected, std::int64_t now);

}  // namespace roz::mem
