// The JSON Schema pieces the memory tools' definitions share: the atom id,
// 32-bit float and nullable fragments, the edge kind names, the input
// properties of an atom to store, and the schemas of the atom, edge, edge
// cursor and attestation objects the tools answer with. Every builder
// returns a fresh value.
#pragma once

#include "mcp/protocol/json_rpc.h"

namespace roz::mcp {

// A schema written as JSON text in this layer's own sources.
JsonValue schema_json(std::string_view text);

JsonValue atom_id_schema();
JsonValue nullable_schema(JsonValue schema);
JsonValue float32_schema();
JsonValue nullable_integer_schema();
JsonValue edge_kind_names();

// The property schemas of the eight atom fields, by name.
JsonValue atom_properties_schema();

JsonValue atom_output_schema();
JsonValue atom_list_schema();
JsonValue edge_output_schema();
JsonValue edge_cursor_schema();
JsonValue attestation_schema();

}  // namespace roz::mcp
