#include "mcp/server/memory/arguments.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "mcp/server/echo.h"
#include "mem/engine.h"
#include "mem/payload_json.h"
#include "sql/json/json_render.h"

namespace roz::mcp {

namespace {

bool plain_integer_text(std::string_view text) {
  std::size_t start = text.starts_with('-') ? 1 : 0;
  if (start == text.size()) return false;
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

std::string quoted_names(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// The integer of a number text, or none when it is not a safe integer.
std::optional<std::int64_t> safe_integer(const std::string& text) {
  if (plain_integer_text(text)) {
    // More digits than any safe integer has: refused without parsing.
    if (text.size() > 17) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (v > kMaxSafeInteger || v < -kMaxSafeInteger) return std::nullopt;
    return v;
  }
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(kMaxSafeInteger) || std::trunc(d) != d) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(d);
}

}  // namespace

McpToolError invalid_arguments(std::string message) {
  return McpToolError{McpToolError::Kind::InvalidArguments, std::move(message)};
}

std::optional<McpToolError> refuse_nul_character(const JsonValue& value, std::string_view what) {
  auto place = mem::nul_character_place(value);
  if (!place) return std::nullopt;
  return invalid_arguments(std::string(what) + " cannot hold U+0000: found in " + *place);
}

bool plaintext_region(const ToolContext& context) {
  auto handle = context.memory->attached_region(context.region);
  return handle && !handle->encrypted();
}

std::string describe_json(const JsonValue& value, bool buffered) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: return "unit value";
    case JsonValue::Kind::Bool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::Number:
      if (!buffered) return "number";
      return (plain_integer_text(value.number_text()) ? "integer " : "floating point ") +
             echo_name(value.number_text());
    case JsonValue::Kind::String: {
      std::string out = "string ";
      sql::json::write_json_string(echo_prefix(value.as_string()), out);
      return out + echo_suffix(value.as_string());
    }
    case JsonValue::Kind::Array: return "sequence";
    case JsonValue::Kind::Object: return "map";
  }
  return "value";
}

std::string invalid_type(const JsonValue& value, std::string_view expected, bool buffered) {
  return "invalid type: " + describe_json(value, buffered) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return "unknown field " + echo_name(name) + ", there are no fields";
  return "unknown field " + echo_name(name) + ", expected " + quoted_names(expected);
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  return "unknown variant " + echo_name(name) + ", expected " + quoted_names(expected);
}

std::string invalid_length(std::size_t given, std::string_view expected) {
  return "invalid length " + std::to_string(given) + ", expected " + std::string(expected);
}

Decoded<void> decode_members(const JsonObject& object, std::span<const std::string_view> fields,
                             const std::function<Decoded<void>(std::size_t, const JsonValue&)>& decode) {
  for (const auto& member : object) {
    std::size_t index = 0;
    while (index < fields.size() && fields[index] != member.key) ++index;
    if (index == fields.size()) return std::unexpected(unknown_field(member.key, fields));
    if (auto ok = decode(index, member.value); !ok) return ok;
  }
  return {};
}

Decoded<void> decode_record(const JsonValue& value, std::span<const std::string_view> fields, std::size_t required,
                            std::string_view record,
                            const std::function<Decoded<void>(std::size_t, const JsonValue&)>& decode) {
  if (value.is_object()) return decode_members(value.as_object(), fields, decode);
  if (!value.is_array()) return std::unexpected(invalid_type(value, record));
  const auto& items = value.as_array();
  if (items.size() < required) {
    const std::size_t n = fields.size();
    return std::unexpected(invalid_length(items.size(), std::string(record) + " with " + std::to_string(n) +
                                                            (n == 1 ? " element" : " elements")));
  }
  if (items.size() > fields.size()) return std::unexpected(invalid_length(items.size(), "fewer elements in array"));
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto ok = decode(i, items[i]); !ok) return ok;
  }
  return {};
}

Decoded<std::int64_t> safe_int_arg(const JsonValue& value, bool buffered) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "a JSON number", buffered));
  if (auto v = safe_integer(value.number_text())) return *v;
  return std::unexpected(std::string("expected an integer"));
}

Decoded<std::int64_t> u32_arg(const JsonValue& value) {
  auto n = safe_int_arg(value);
  if (n && (*n < 0 || *n > 4294967295LL)) return std::unexpected(std::string("integer is out of u32 range"));
  return n;
}

Decoded<std::optional<std::int64_t>> optional_safe_int_arg(const JsonValue& value, bool buffered) {
  if (value.is_null()) return std::optional<std::int64_t>();
  if (!value.is_number()) return std::unexpected(invalid_type(value, "a JSON number", buffered));
  if (auto v = safe_integer(value.number_text())) return std::optional<std::int64_t>(*v);
  return std::unexpected(std::string("expected an integer or null"));
}

Decoded<float> f32_arg(const JsonValue& value, bool buffered) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f32", buffered));
  // strtof rounds the decimal text to the nearest float and gives an
  // infinity beyond the float range, which the tools refuse themselves.
  return std::strtof(value.number_text().c_str(), nullptr);
}

Decoded<std::optional<float>> optional_f32_arg(const JsonValue& value, bool buffered) {
  if (value.is_null()) return std::optional<float>();
  auto v = f32_arg(value, buffered);
  if (!v) return std::unexpected(v.error());
  return std::optional<float>(*v);
}

Decoded<std::string> string_arg(const JsonValue& value, bool buffered) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string", buffered));
  return value.as_string();
}

Decoded<bool> bool_arg(const JsonValue& value, bool buffered) {
  if (!value.is_bool()) return std::unexpected(invalid_type(value, "a boolean", buffered));
  return value.as_bool();
}

Decoded<mem::EdgeKind> edge_kind_arg(const std::string& name) {
  auto kind = mem::parse_edge_kind(name);
  if (!kind) {
    return std::unexpected("unknown edge kind '" + std::string(echo_prefix(name)) + "'" + echo_suffix(name));
  }
  return *kind;
}

Decoded<std::vector<std::int64_t>> decode_atom_ids(const JsonValue& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::int64_t> ids;
  ids.reserve(value.as_array().size());
  for (const auto& element : value.as_array()) {
    auto id = safe_int_arg(element);
    if (!id) return std::unexpected(id.error());
    ids.push_back(*id);
  }
  return ids;
}

std::optional<McpToolError> validate_atom_ids(std::span<const std::int64_t> ids) {
  if (ids.empty()) return invalid_arguments("ids must not be empty");
  if (ids.size() > kMaxAtomIds) {
    return invalid_arguments("ids must contain at most " + std::to_string(kMaxAtomIds) + " entries");
  }
  for (std::int64_t id : ids) {
    if (id < 1) return invalid_arguments("atom ids must be positive integers");
  }
  std::unordered_set<std::int64_t> seen(ids.begin(), ids.end());
  if (seen.size() != ids.size()) return invalid_arguments("atom ids must not contain duplicates");
  return std::nullopt;
}

JsonValue integer_json(std::int64_t value) { return JsonValue::number(std::to_string(value)); }
JsonValue unsigned_json(std::uint64_t value) { return JsonValue::number(std::to_string(value)); }

JsonValue atom_ids_to_json(std::span<const std::int64_t> ids) {
  JsonArray out;
  out.reserve(ids.size());
  for (std::int64_t id : ids) out.push_back(integer_json(id));
  return JsonValue::array(std::move(out));
}

}  // namespace roz::mcp
