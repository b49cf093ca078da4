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

// A plaintext region keeps payloads as SQL JSONB and matches payload
// filters and eviction predicates against it; edge evidence is JSONB in
// every region. JSONB holds no U+0000 and no number beyond the 64-bit
// float range (1e400, a number of a thousand digits). The refusal of a
// value holding either, naming where ("a payload cannot hold U+0000:
// found in $.s"), made before the engine, which would fail the call as
// internal. An encrypted payload keeps such a number as its text.
std::optional<McpToolError> refuse_unstorable_json(const JsonValue& value, std::string_view what);
// Whether the context's region is attached as a plaintext region.
bool plaintext_region(const ToolContext& context);

// Every refused value is told as "{name} must be {what}, got {given}":
// the argument's place (`force`, `ids[2]`, `weights.semantic`), what it
// must be, and what was sent. The given value is null, true, false, the
// number's text, the string quoted with escapes, "an array of N elements"
// or "an object"; numbers and strings are echoed cut (mcp/server/echo.h).
// A required member not sent is given as "nothing"; a member the record
// does not declare is told by its name, with the names it could have.
std::string describe_given(const JsonValue& value);
std::string must_be(std::string_view name, std::string_view what, const JsonValue& given);
// "{name} must be {what}, got nothing".
std::string missing_field(std::string_view name, std::string_view what);
// "an argument must be {expected}, got `{name}`", or for a member of a
// record inside the arguments "a member of {place} must be ...". The
// expected names are in declaration order (`quoted_names`).
std::string unknown_field(std::string_view place, std::string_view name, std::span<const std::string_view> expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string quoted_names(std::span<const std::string_view> names);

inline constexpr std::string_view kSafeInteger = "an integer from -9007199254740991 to 9007199254740991";
inline constexpr std::string_view kAtomId = "an atom id (an integer from 1 to 9007199254740991)";

// Walks the members of `object` in order. A member named in `fields` is
// handed to `decode` with its index in `fields`; any other fails with
// `unknown_field` at `place` (empty for the arguments themselves). Stops
// at the first failure.
Decoded<void> decode_members(const JsonObject& object, std::span<const std::string_view> fields,
                             const std::function<Decoded<void>(std::size_t, const JsonValue&)>& decode,
                             std::string_view place = {});

// A record nested in the arguments, at `name`: an object walked as
// `decode_members` does, or an array of its members in declaration order,
// of which the first `required` must be there. The caller checks an
// object's missing members.
Decoded<void> decode_record(const JsonValue& value, std::span<const std::string_view> fields, std::size_t required,
                            std::string_view name,
                            const std::function<Decoded<void>(std::size_t, const JsonValue&)>& decode);

// A safe integer; `what` says which ones the argument takes (the caller
// checks a narrower range itself, as an id list's checks do).
Decoded<std::int64_t> safe_int_arg(const JsonValue& value, std::string_view name, std::string_view what = kSafeInteger);
// A safe integer from `low` to `high`; the refusal says `what`, by default
// "an integer from {low} to {high}".
Decoded<std::int64_t> int_arg(const JsonValue& value, std::string_view name, std::int64_t low, std::int64_t high,
                              std::string_view what = {});
// An atom id: an integer from 1 to 2^53 - 1.
Decoded<std::int64_t> atom_id_arg(const JsonValue& value, std::string_view name);
// `int_arg`, null being absent; by default the whole safe range.
Decoded<std::optional<std::int64_t>> optional_int_arg(const JsonValue& value, std::string_view name,
                                                      std::int64_t low = -kMaxSafeInteger,
                                                      std::int64_t high = kMaxSafeInteger, std::string_view what = {});
// The nearest 32-bit float; a number beyond the float range (3.5e38) is
// refused as such, since it would be an infinity.
Decoded<float> f32_arg(const JsonValue& value, std::string_view name);
Decoded<std::optional<float>> optional_f32_arg(const JsonValue& value, std::string_view name);
Decoded<std::string> string_arg(const JsonValue& value, std::string_view name);
Decoded<std::optional<std::string>> optional_string_arg(const JsonValue& value, std::string_view name);
Decoded<bool> bool_arg(const JsonValue& value, std::string_view name);
// A JSON object kept as it is; null is absent.
Decoded<std::optional<JsonValue>> optional_object_arg(const JsonValue& value, std::string_view name);
// One of the eight edge kind names exactly, else "unknown edge kind '{}'"
// quoting the text as given (cut as echoes are).
Decoded<mem::EdgeKind> edge_kind_arg(const std::string& name);

// A JSON array of safe integers, order and repetitions kept.
Decoded<std::vector<std::int64_t>> decode_atom_ids(const JsonValue& value, std::string_view name);
// The arguments of a tool whose one member is `ids`, an array of atom ids.
Decoded<std::vector<std::int64_t>> decode_ids_argument(const JsonObject& arguments);
// Empty, too long, not positive, repeated: in this order.
std::optional<McpToolError> validate_atom_ids(std::span<const std::int64_t> ids);

JsonValue integer_json(std::int64_t value);
JsonValue unsigned_json(std::uint64_t value);
JsonValue atom_ids_to_json(std::span<const std::int64_t> ids);

}  // namespace roz::mcp
