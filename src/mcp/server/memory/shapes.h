// The JSON objects the memory tools answer with: the atom object (all
// twelve keys, always present), the edge object, the edge cursor, the
// attestation, and the resource links that point at the atoms of a
// result. A float that is not
// finite is written as null; none of the renderers fails.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "mcp/server/tool.h"
#include "mem/atom_hit.h"
#include "mem/attestation.h"
#include "mem/edge.h"

namespace roz::mcp {

JsonValue atom_to_json(const mem::AtomHit& hit);
JsonValue atoms_to_json(std::span<const mem::AtomHit> hits);
JsonValue edge_to_json(const mem::Edge& edge);
JsonValue edges_to_json(std::span<const mem::Edge> edges);
JsonValue edge_cursor_to_json(std::int64_t src, std::int64_t dst, mem::EdgeKind kind);
// An absent key slot or generation is null.
JsonValue attestation_to_json(const mem::AtomAttestation& attestation);

// The member `key` of an object when it is an integer (an atom's "id", an
// edge's "src").
std::optional<std::int64_t> integer_member(const JsonValue& object, std::string_view key);
// The link to the atom with this id.
ContentItem atom_link(std::int64_t id);
// One link per value that is an object with an integral "id", in order;
// other values are skipped.
std::vector<ContentItem> atom_resource_links(std::span<const JsonValue> values);
// The links of the atoms in the array `key` of a result object; none when
// the result has no such array.
std::vector<ContentItem> atom_links_under(const JsonValue& result, std::string_view key);

}  // namespace roz::mcp
