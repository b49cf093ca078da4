// Strict decoding of memory-tool arguments: the wording of every decoding
// failure, the walk over an argument object's members, safe integers,
// 32-bit floats and atom id lists with their checks.
//
// Decoding is pure. Members are visited in the object's (ascending byte)
// order and the first failure ends the walk; its message is the whole
// error text, nothing is appended. Integers are safe when every reader with
// 64-bit floats reads them exactly (magnitude at most 2^53 - 1); an
// integral number written with a fraction or an exponent counts as that
// integer, and nothing is rounded.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server/echo.h"
#include "mcp/server/tool.h"
#include "mem/edge.h"

namespace roz::mcp {

inline constexpr std::int64_t kMaxSafeInteger = 9007199254740991;
inline constexpr std::size_t kMaxAtomIds = 1000;

// A decoding step's outcome: the value, or the message of its failure.
template <typename T>
using Decoded = std::expected<T, std::string>;

McpToolError invalid_arguments(std::string message);

// A plaintext region keeps payloads as SQL JSONB, which cannot hold
// U+0000, and matches payload filters against it; edge evidence is JSONB
// in every region. The refusal of a value holding that character, naming
// where ("a payload cannot hold U+0000: found in $.s"), made before the
// engine, which would fail the call as internal.
std::optional<McpToolError> refuse_nul_character(const JsonValue& value, std::string_view what);
// Whether the context's region is attached as a plaintext region.
bool plaintext_region(const ToolContext& context);

// How a found value is described in "invalid type" messages. Members that
// are buffered before decoding (picked out of an enclosing object) name
// numbers as "integer `7`" or "floating point `1.5`"; others as "number".
// Strings, numbers and member names are echoed cut (mcp/server/echo.h).
std::string describe_json(const JsonValue& value, bool buffered);
std::string invalid_type(const JsonValue& value, std::string_view expected, bool buffered = false);
std::string missing_field(std::string_view name);
// The accepted names in declaration order; none gives "there are no fields".
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
std::string invalid_length(std::size_t given, std::string_view expected);

// Walks the members of `object` in order. A member named in `fields` is
// handed to `decode` with its index in `fields`; any other fails with
// `unknown_field`. Stops at the first failure.
Decoded<void> decode_members(const JsonObject& object, std::span<const std::string_view> fields,
                             const std::function<Decoded<void>(std::size_t, const JsonValue&)>& decode);

// A record nested in the arguments: an object walked as `decode_members`
// does, or an array of its members in declaration order, of which the
// first `required` must be there. `record` names it in messages
// ("struct EdgeCursorArgs"). The caller checks an object's missing members.
Decoded<void> decode_record(const JsonValue& value, std::span<const std::string_view> fields, std::size_t required,
                            std::string_view record,
                            const std::function<Decoded<void>(std::size_t, const JsonValue&)>& decode);

Decoded<std::int64_t> safe_int_arg(const JsonValue& value, bool buffered = false);
// A safe integer, then "integer is out of u32 range" outside 0..2^32-1.
Decoded<std::int64_t> u32_arg(const JsonValue& value);
// Null is absent; the integer rule fails with "expected an integer or null".
Decoded<std::optional<std::int64_t>> optional_safe_int_arg(const JsonValue& value, bool buffered = false);
// The nearest 32-bit float; beyond the float range an infinity.
Decoded<float> f32_arg(const JsonValue& value, bool buffered = false);
Decoded<std::optional<float>> optional_f32_arg(const JsonValue& value, bool buffered = false);
Decoded<std::string> string_arg(const JsonValue& value, bool buffered = false);
Decoded<bool> bool_arg(const JsonValue& value, bool buffered = false);
// One of the eight edge kind names exactly, else "unknown edge kind '{}'"
// quoting the text as given (cut as echoes are).
Decoded<mem::EdgeKind> edge_kind_arg(const std::string& name);

// A JSON array of safe integers, order and repetitions kept.
Decoded<std::vector<std::int64_t>> decode_atom_ids(const JsonValue& value);
// Empty, too long, not positive, repeated: in this order.
std::optional<McpToolError> validate_atom_ids(std::span<const std::int64_t> ids);

JsonValue integer_json(std::int64_t value);
JsonValue unsigned_json(std::uint64_t value);
JsonValue atom_ids_to_json(std::span<const std::int64_t> ids);

}  // namespace roz::mcp
