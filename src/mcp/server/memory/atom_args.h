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
#include "mem/atom_kind.h"
#include "mem/remember.h"

namespace roz::mcp {

// Schemas say maxLength kMaxKindBytes, which every kind within the byte
// limit meets (a character takes a byte at least).
using mem::kMaxKindBytes;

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

// Decodes the atom fields among `members` (in their order). The names in
// `others` are the record's other members, which the caller decodes; any
// other name is refused. `place` is the record's place in messages:
// empty for the arguments themselves, "atoms[2]" for a batch entry (whose
// kind is atoms[2].kind).
Decoded<AtomArgs> decode_atom_args(const JsonObject& members, std::string_view place,
                                   std::span<const std::string_view> others);

Decoded<mem::AtomInput> atom_args_to_input(const AtomArgs& args, std::string_view place);

// The refusal of a key, naming it at `place` ("atoms[2]") when given.
std::optional<std::string> check_idempotency_key(std::string_view key, std::string_view place = {});

}  // namespace roz::mcp
