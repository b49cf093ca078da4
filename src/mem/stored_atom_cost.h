// The cost a bounded read is charged for one stored atom, known before the
// atom is written, so that a caller working under read limits can refuse an
// atom it could never read back.
//
// A read of an atom is charged twice over: the SQL read budget charges the
// whole stored row of the atom table (every column, the embedding and, in
// an encrypted region, the sealed blob of embedding, text and payload), and
// the engine's read limits charge the atom record (kind, text and the JSON
// cost of the payload). The cost here is the larger of the two, computed
// from the same row layout the write produces: a two-byte header and a
// two-byte null bitmap, a tag and eight bytes per integer, real and
// timestamp, a tag, a four-byte length and the bytes per text, blob, JSONB
// and vector (whose payload is a two-byte dimension and four bytes per
// component); the sealed blob adds the seal overhead to its plaintext.
// The row holds the payload in the form it is stored in
// (payload_escape.h), which an escaped payload makes up to three times as
// long; the record holds it as written.
#pragma once

#include <cstdint>
#include <string_view>

#include "mem/region_cache.h"
#include "sql/json/json_value.h"

namespace roz::mem {

struct AtomCostInput {
  std::string_view kind;
  std::string_view text;
  const sql::json::JsonValue* payload = nullptr;  // none: null
  bool expires = false;
  bool escape_nul = false;  // as AtomInput::escape_nul
};

// The stored row of the atom in `handle`'s region, in bytes.
std::uint64_t stored_atom_row_bytes(const RegionHandle& handle, const AtomCostInput& atom);
// The larger of the row and the record cost.
std::uint64_t stored_atom_read_cost(const RegionHandle& handle, const AtomCostInput& atom);

// The same for an edge, whatever the region's mode (evidence is stored
// as JSONB beside the edge): the larger of its row in `memory_edges` (the
// weight and the evidence, the key columns being no part of it) and the
// cost of the evidence record. No evidence is none.
std::uint64_t stored_edge_read_cost(const sql::json::JsonValue* evidence);

}  // namespace roz::mem
