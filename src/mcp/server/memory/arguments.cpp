#include "mcp/server/memory/arguments.h"

#include <array>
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

constexpr std::string_view kFloatRange = "a number within the 32-bit float range (magnitude at most 3.4028235e38)";

bool plain_integer_text(std::string_view text) {
  std::size_t start = text.starts_with('-') ? 1 : 0;
  if (start == text.size()) return false;
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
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

std::optional<McpToolError> refuse_unstorable_json(const JsonValue& value, std::string_view what) {
  if (auto place = mem::nul_character_place(value)) {
    return invalid_arguments(std::string(what) + " cannot hold U+0000: found in " + *place);
  }
  if (auto number = mem::unstorable_number_place(value)) {
    return invalid_arguments(std::string(what) +
                             " cannot hold numbers beyond the 64-bit float range (magnitude at most "
                             "1.7976931348623157e308): found " +
                             echo_text(number->text) + " in " + number->path);
  }
  return std::nullopt;
}

bool plaintext_region(const ToolContext& context) {
  auto handle = context.memory->attached_region(context.region);
  return handle && !handle->encrypted();
}

std::string describe_given(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return value.as_bool() ? "true" : "false";
    case JsonValue::Kind::Number: return echo_text(value.number_text());
    case JsonValue::Kind::String: {
      std::string out;
      sql::json::write_json_string(echo_prefix(value.as_string()), out);
      return out + echo_suffix(value.as_string());
    }
    case JsonValue::Kind::Array: {
      const std::size_t n = value.as_array().size();
      return "an array of " + std::to_string(n) + (n == 1 ? " element" : " elements");
    }
    case JsonValue::Kind::Object: return "an object";
  }
  return "a value";
}

std::string must_be(std::string_view name, std::string_view what, const JsonValue& given) {
  return std::string(name) + " must be " + std::string(what) + ", got " + describe_given(given);
}

std::string missing_field(std::string_view name, std::string_view what) {
  return std::string(name) + " must be " + std::string(what) + ", got nothing";
}

std::string unknown_field(std::string_view place, std::string_view name, std::span<const std::string_view> expected) {
  const std::string member = place.empty() ? "an argument" : "a member of " + std::string(place);
  const std::string names = expected.empty() ? "none" : quoted_names(expected);
  return member + " must be " + names + ", got " + echo_name(name);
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

Decoded<void> decode_members(const JsonObject& object, std::span<const std::string_view> fields,
                             const std::function<Decoded<void>(std::size_t, const JsonValue&)>& decode,
                             std::string_view place) {
  for (const auto& member : object) {
    std::size_t index = 0;
    while (index < fields.size() && fields[index] != member.key) ++index;
    if (index == fields.size()) return std::unexpected(unknown_field(place, member.key, fields));
    if (auto ok = decode(index, member.value); !ok) return ok;
  }
  return {};
}

Decoded<void> decode_record(const JsonValue& value, std::span<const std::string_view> fields, std::size_t required,
                            std::string_view name,
                            const std::function<Decoded<void>(std::size_t, const JsonValue&)>& decode) {
  if (value.is_object()) return decode_members(value.as_object(), fields, decode, name);
  std::string members;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    members += (i == 0 ? "" : i + 1 == fields.size() ? " and " : ", ") + ("`" + std::string(fields[i]) + "`");
  }
  const std::string what = "an object with " + members + ", or an array of " +
                           (required == fields.size() ? "those " + std::to_string(fields.size())
                                                      : "at least the first " + std::to_string(required)) +
                           " in that order";
  if (!value.is_array()) return std::unexpected(must_be(name, what, value));
  const auto& items = value.as_array();
  if (items.size() < required || items.size() > fields.size()) return std::unexpected(must_be(name, what, value));
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto ok = decode(i, items[i]); !ok) return ok;
  }
  return {};
}

Decoded<std::int64_t> safe_int_arg(const JsonValue& value, std::string_view name, std::string_view what) {
  if (value.is_number()) {
    if (auto v = safe_integer(value.number_text())) return *v;
  }
  return std::unexpected(must_be(name, what, value));
}

Decoded<std::int64_t> int_arg(const JsonValue& value, std::string_view name, std::int64_t low, std::int64_t high,
                              std::string_view what) {
  const std::string words =
      what.empty() ? "an integer from " + std::to_string(low) + " to " + std::to_string(high) : std::string(what);
  auto n = safe_int_arg(value, name, words);
  if (n && (*n < low || *n > high)) return std::unexpected(must_be(name, words, value));
  return n;
}

Decoded<std::int64_t> atom_id_arg(const JsonValue& value, std::string_view name) {
  return int_arg(value, name, 1, kMaxSafeInteger, kAtomId);
}

Decoded<std::optional<std::int64_t>> optional_int_arg(const JsonValue& value, std::string_view name, std::int64_t low,
                                                      std::int64_t high, std::string_view what) {
  if (value.is_null()) return std::optional<std::int64_t>();
  std::string words(what);
  if (words.empty()) {
    words = low == -kMaxSafeInteger && high == kMaxSafeInteger
                ? std::string(kSafeInteger)
                : "an integer from " + std::to_string(low) + " to " + std::to_string(high);
  }
  auto v = int_arg(value, name, low, high, words + " or null");
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}

Decoded<float> f32_arg(const JsonValue& value, std::string_view name) {
  if (!value.is_number()) return std::unexpected(must_be(name, "a number", value));
  // strtof rounds the decimal text to the nearest float; only a number
  // beyond the float range becomes an infinity.
  const float f = std::strtof(value.number_text().c_str(), nullptr);
  if (!std::isfinite(f)) return std::unexpected(must_be(name, kFloatRange, value));
  return f;
}

Decoded<std::optional<float>> optional_f32_arg(const JsonValue& value, std::string_view name) {
  if (value.is_null()) return std::optional<float>();
  if (!value.is_number()) return std::unexpected(must_be(name, "a number or null", value));
  const float f = std::strtof(value.number_text().c_str(), nullptr);
  if (!std::isfinite(f)) return std::unexpected(must_be(name, std::string(kFloatRange) + " or null", value));
  return std::optional<float>(f);
}

Decoded<std::string> string_arg(const JsonValue& value, std::string_view name) {
  if (!value.is_string()) return std::unexpected(must_be(name, "a string", value));
  return value.as_string();
}

Decoded<std::optional<std::string>> optional_string_arg(const JsonValue& value, std::string_view name) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return std::unexpected(must_be(name, "a string or null", value));
  return std::optional<std::string>(value.as_string());
}

Decoded<bool> bool_arg(const JsonValue& value, std::string_view name) {
  if (!value.is_bool()) return std::unexpected(must_be(name, "true or false", value));
  return value.as_bool();
}

Decoded<std::optional<JsonValue>> optional_object_arg(const JsonValue& value, std::string_view name) {
  if (value.is_null()) return std::optional<JsonValue>();
  if (!value.is_object()) return std::unexpected(must_be(name, "an object or null", value));
  return std::optional<JsonValue>(value);
}

Decoded<mem::EdgeKind> edge_kind_arg(const std::string& name) {
  auto kind = mem::parse_edge_kind(name);
  if (!kind) {
    return std::unexpected("unknown edge kind '" + std::string(echo_prefix(name)) + "'" + echo_suffix(name));
  }
  return *kind;
}

Decoded<std::vector<std::int64_t>> decode_atom_ids(const JsonValue& value, std::string_view name) {
  if (!value.is_array()) return std::unexpected(must_be(name, "an array of atom ids", value));
  std::vector<std::int64_t> ids;
  ids.reserve(value.as_array().size());
  for (const auto& element : value.as_array()) {
    auto id = safe_int_arg(element, std::string(name) + "[" + std::to_string(ids.size()) + "]", kAtomId);
    if (!id) return std::unexpected(id.error());
    ids.push_back(*id);
  }
  return ids;
}

Decoded<std::vector<std::int64_t>> decode_ids_argument(const JsonObject& arguments) {
  static constexpr std::array<std::string_view, 1> kFields = {"ids"};
  std::optional<std::vector<std::int64_t>> ids;
  auto walked = decode_members(arguments, kFields, [&](std::size_t, const JsonValue& v) -> Decoded<void> {
    auto decoded = decode_atom_ids(v, "ids");
    if (!decoded) return std::unexpected(decoded.error());
    ids = std::move(*decoded);
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  if (!ids) return std::unexpected(missing_field("ids", "an array of atom ids"));
  return std::move(*ids);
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
