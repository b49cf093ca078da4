// The eight fields of an atom to store as the memory tools take them: they
// stand directly among the members of the enclosing argument object, which
// hands over the members that are atom fields and keeps the rest. Decoding
// fills defaults; `atom_args_to_input` checks the values and builds the
// engine's record. Idempotency keys are checked here too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mcp/server/memory/arguments.h"
#include "mem/remember.h"

namespace roz::mcp {

// A kind ends up in index keys (the region's kind index, the idempotency
// bindings), whose limit counts encoded bytes, a NUL byte as two; this
// leaves room for that and for the other columns of the key. Schemas say
// maxLength kMaxKindBytes / 4, which holds for 4-byte characters.
inline constexpr std::size_t kMaxKindBytes = 512;

struct AtomArgs {
  std::string text;
  std::string kind = "fact";
  JsonValue payload;
  std::optional<float> importance;
  std::optional<float> confidence;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> created_at;
  bool immutable = false;
};

// Whether `name` is one of the eight fields.
bool is_atom_field(std::string_view name);

// Decodes the atom fields among `members` (in their order); other names are
// skipped. `prefix` places them in messages ("atoms[2]." names
// atoms[2].kind).
Decoded<AtomArgs> decode_atom_args(const JsonObject& members, std::string_view prefix);

Decoded<mem::AtomInput> atom_args_to_input(const AtomArgs& args);

std::optional<std::string> check_idempotency_key(std::string_view key);

}  // namespace roz::mcp
