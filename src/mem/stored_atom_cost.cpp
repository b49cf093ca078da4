#include "mem/stored_atom_cost.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "crypto/seal.h"
#include "mem/payload_escape.h"
#include "mem/payload_json.h"
#include "mem/read_limits.h"
#include "sql/json/jsonb.h"

namespace roz::mem {

namespace {

// Header, then the null bitmap of the thirteen columns of either table.
constexpr std::uint64_t kRowHead = 2 + (13 + 7) / 8;
// The same for the five columns of the edge table.
constexpr std::uint64_t kEdgeRowHead = 2 + (5 + 7) / 8;
constexpr std::uint64_t kFixedCell = 1 + 8;

std::uint64_t variable_cell(std::uint64_t payload) { return 1 + 4 + payload; }

std::uint64_t vector_bytes(std::uint16_t dim) { return 2 + 4 * static_cast<std::uint64_t>(dim); }

const sql::json::JsonValue& payload_of(const AtomCostInput& atom) {
  static const sql::json::JsonValue kNull;
  return atom.payload != nullptr ? *atom.payload : kNull;
}

// An escaped copy of a payload is wiped as the payload would be.
struct ScopedWipe {
  std::optional<sql::json::JsonValue>& value;
  ~ScopedWipe() {
    if (value) wipe_json(*value);
  }
};

std::uint64_t jsonb_bytes(const sql::json::JsonValue& payload) {
  sql::json::JsonbBytes bytes;
  if (sql::json::encode_jsonb_uncancellable(payload, bytes)) return bytes.size();
  // A payload JSONB cannot hold is refused by the write itself; its text
  // stands in for it meanwhile.
  std::string text;
  write_compact_json(payload, text);
  return text.size();
}

}  // namespace

std::uint64_t stored_atom_row_bytes(const RegionHandle& handle, const AtomCostInput& atom) {
  const auto& written = payload_of(atom);
  std::optional<sql::json::JsonValue> escaped;
  if (payload_needs_escape(written, atom.escape_nul)) escaped = escape_payload(written);
  const ScopedWipe wipe{escaped};
  const auto& payload = escaped ? *escaped : written;
  // region_id, score, confidence, access_count, immutable, created_at,
  // accessed_at and, when set, expires_at.
  std::uint64_t row = kRowHead + kFixedCell * (atom.expires ? 8 : 7) + variable_cell(atom.kind.size());
  if (!handle.encrypted()) {
    return row + variable_cell(vector_bytes(handle.dim)) + variable_cell(jsonb_bytes(payload)) +
           variable_cell(atom.text.size());
  }
  std::string payload_text;
  write_compact_json(payload, payload_text);
  const std::uint64_t sealed_plaintext = vector_bytes(handle.dim) + 4 + atom.text.size() + 4 + payload_text.size();
  // The blob, then key_slot and key_gen.
  return row + variable_cell(crypto::kSealOverhead + sealed_plaintext) + 2 * kFixedCell;
}

std::uint64_t stored_atom_read_cost(const RegionHandle& handle, const AtomCostInput& atom) {
  const std::uint64_t record =
      read_limits::json_cost(payload_of(atom), std::numeric_limits<std::uint64_t>::max()) + atom.kind.size() +
      atom.text.size();
  return std::max(stored_atom_row_bytes(handle, atom), record);
}

std::uint64_t stored_edge_read_cost(const sql::json::JsonValue* evidence) {
  if (evidence == nullptr) return kEdgeRowHead + kFixedCell;
  const std::uint64_t row = kEdgeRowHead + kFixedCell + variable_cell(jsonb_bytes(*evidence));
  return std::max(row, read_limits::json_cost(*evidence, std::numeric_limits<std::uint64_t>::max()));
}

}  // namespace roz::mem
