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
// skipped. The members count as buffered for the invalid-type wording.
Decoded<AtomArgs> decode_atom_args(const JsonObject& members);

Decoded<mem::AtomInput> atom_args_to_input(const AtomArgs& args);

std::optional<std::string> check_idempotency_key(std::string_view key);

}  // namespace roz::mcp
