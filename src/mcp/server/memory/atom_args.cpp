#include "mcp/server/memory/atom_args.h"

#include <algorithm>
#include <array>
#include <vector>

namespace roz::mcp {

namespace {

constexpr std::array<std::string_view, 8> kAtomFields = {"text",       "kind",       "payload",   "importance",
                                                         "confidence", "expires_at", "created_at", "immutable"};

std::string field_place(std::string_view place, std::string_view field) {
  return place.empty() ? std::string(field) : std::string(place) + "." + std::string(field);
}

bool is_atom_field(std::string_view name) {
  return std::find(kAtomFields.begin(), kAtomFields.end(), name) != kAtomFields.end();
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  // Keys are well-formed UTF-8 (the JSON reader checks it), so counting the
  // bytes that start a scalar counts the scalars.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

Decoded<AtomArgs> decode_atom_args(const JsonObject& members, std::string_view record,
                                   std::span<const std::string_view> others) {
  AtomArgs args;
  bool has_text = false;
  // Values of the wrong type are told first, then a missing text, then
  // the first name the record does not have.
  const std::string* unknown = nullptr;
  for (const auto& member : members) {
    const JsonValue& v = member.value;
    const std::string& name = member.key;
    const std::string place = field_place(record, name);
    if (std::find(others.begin(), others.end(), name) != others.end()) continue;
    if (!is_atom_field(name)) {
      if (unknown == nullptr) unknown = &name;
      continue;
    }
    if (name == "text") {
      auto s = string_arg(v, place);
      if (!s) return std::unexpected(s.error());
      args.text = std::move(*s);
      has_text = true;
    } else if (name == "kind") {
      auto s = string_arg(v, place);
      if (!s) return std::unexpected(s.error());
      args.kind = std::move(*s);
    } else if (name == "payload") {
      args.payload = v;
    } else if (name == "importance" || name == "confidence") {
      auto f = optional_f32_arg(v, place);
      if (!f) return std::unexpected(f.error());
      if (name == "confidence" && *f && (**f < 0.0f || **f > 1.0f)) {
        return std::unexpected(must_be(place, "a number from 0 to 1 or null", v));
      }
      (name == "importance" ? args.importance : args.confidence) = *f;
    } else if (name == "expires_at" || name == "created_at") {
      auto i = name == "expires_at" ? optional_int_arg(v, place, 0) : optional_int_arg(v, place);
      if (!i) return std::unexpected(i.error());
      (name == "expires_at" ? args.expires_at : args.created_at) = *i;
    } else if (name == "immutable") {
      auto b = bool_arg(v, place);
      if (!b) return std::unexpected(b.error());
      args.immutable = *b;
    }
  }
  if (!has_text) return std::unexpected(missing_field(field_place(record, "text"), "a string"));
  if (unknown != nullptr) {
    std::vector<std::string_view> accepted(kAtomFields.begin(), kAtomFields.end());
    accepted.insert(accepted.end(), others.begin(), others.end());
    return std::unexpected(unknown_field(record, *unknown, accepted));
  }
  return args;
}

Decoded<mem::AtomInput> atom_args_to_input(const AtomArgs& args, std::string_view place) {
  if (auto blank = mem::blank_refusal(args.text, field_place(place, "text"))) {
    return std::unexpected(std::move(*blank));
  }
  if (auto refused = mem::kind_refusal(args.kind, field_place(place, "kind"))) {
    return std::unexpected(std::move(*refused));
  }
  if (auto reserved = mem::reserved_kind_refusal(args.kind, field_place(place, "kind"))) {
    return std::unexpected(std::move(*reserved));
  }
  mem::AtomInput input;
  input.kind = args.kind;
  input.text = args.text;
  input.payload = args.payload;
  input.score = args.importance.value_or(0.0f);
  input.confidence = args.confidence.value_or(1.0f);
  input.created_at = args.created_at;
  input.expires_at = args.expires_at;
  input.immutable = args.immutable;
  return input;
}

std::optional<std::string> check_idempotency_key(std::string_view key, std::string_view place) {
  const std::string field = field_place(place, "idempotency_key");
  if (auto blank = mem::blank_refusal(key, field)) return blank;
  if (scalar_count(key) > 256) return field + " must be at most 256 characters";
  return std::nullopt;
}

}  // namespace roz::mcp
