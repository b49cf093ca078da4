#include "ai/tools/mem_remember_tool.h"

#include <charconv>
#include <cmath>

#include "ai/tools/tool_arguments.h"
#include "llm/json_fields.h"
#include "mem/atom_kind.h"
#include "mem/remember.h"
#include "sql/json/json_render.h"

namespace roz::ai {

namespace {

constexpr std::string_view kTool = "mem_remember";

JsonValue property(std::string_view type, std::string_view description) {
  std::vector<sql::json::JsonMember> members{{"description", llm::text(description)}};
  if (!type.empty()) members.push_back({"type", llm::text(type)});
  return llm::make_object(std::move(members));
}

// Absent: the fallback. A finite number, as the nearest 32-bit float.
ToolResult<float> optional_number(const JsonValue& args, std::string_view key, float fallback) {
  const JsonValue* v = argument(args, key);
  if (v == nullptr) return fallback;
  if (v->is_number()) {
    const std::string& text = v->number_text();
    double d = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc() && end == text.data() + text.size() && std::isfinite(d)) return static_cast<float>(d);
  }
  return std::unexpected(ToolError::bad_arguments(std::string(kTool), "'" + std::string(key) + "' must be a number"));
}

// Signed, unlike the shared integer reader: a whole decimal within 64 bits.
ToolResult<std::optional<std::int64_t>> optional_signed(const JsonValue& args, std::string_view key) {
  const JsonValue* v = argument(args, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number()) {
    const std::string& text = v->number_text();
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size()) return n;
  }
  return std::unexpected(ToolError::bad_arguments(std::string(kTool), "'" + std::string(key) + "' must be an integer"));
}

}  // namespace

ToolDescriptor MemRememberTool::descriptor() const {
  JsonValue properties = llm::make_object({
      {"text", property("string", "the content to remember")},
      {"kind", property("string", "atom kind (default 'fact')")},
      {"payload", property("", "arbitrary JSON stored with the atom")},
      {"importance", property("number", "stored importance used by recall and eviction")},
      {"confidence", property("number", "confidence 0..1 used by eviction/summary")},
      {"created_at", property("integer", "event time in epoch micros")},
      {"expires_at", property("integer", "expiry time in epoch micros")},
      {"immutable", property("boolean", "protect from eviction except region purge")},
  });
  return {std::string(kTool),
          "Store a memory atom for later recall, with optional payload, ranking metadata, TTL, and immutability.",
          llm::make_object({{"additionalProperties", JsonValue::boolean(false)},
                            {"properties", std::move(properties)},
                            {"required", llm::string_array({"text"})},
                            {"type", llm::text("object")}})};
}

ToolResult<std::string> MemRememberTool::call(const JsonValue& arguments) const {
  auto text = required_string(arguments, "text", kTool);
  if (!text) return std::unexpected(text.error());
  const JsonValue* kind = argument(arguments, "kind");

  mem::AtomInput atom;
  atom.kind = kind != nullptr && kind->is_string() ? kind->as_string() : std::string("fact");
  if (auto reserved = mem::reserved_kind_refusal(atom.kind)) {
    return std::unexpected(ToolError::failed(std::string(kTool), std::move(*reserved)));
  }
  atom.text = std::string(*text);
  if (const JsonValue* payload = argument(arguments, "payload")) atom.payload = *payload;

  auto importance = optional_number(arguments, "importance", atom.score);
  if (!importance) return std::unexpected(importance.error());
  atom.score = *importance;
  auto confidence = optional_number(arguments, "confidence", atom.confidence);
  if (!confidence) return std::unexpected(confidence.error());
  atom.confidence = *confidence;
  auto created_at = optional_signed(arguments, "created_at");
  if (!created_at) return std::unexpected(created_at.error());
  atom.created_at = *created_at;
  auto expires_at = optional_signed(arguments, "expires_at");
  if (!expires_at) return std::unexpected(expires_at.error());
  atom.expires_at = *expires_at;
  auto immutable = optional_bool(arguments, "immutable", kTool);
  if (!immutable) return std::unexpected(immutable.error());
  atom.immutable = *immutable;

  auto id = memory_->remember(region_, atom, {}, std::nullopt);
  if (!id) return std::unexpected(ToolError::failed(std::string(kTool), id.error().message()));
  return sql::json::to_json_text(
      llm::make_object({{"id", JsonValue::number(std::to_string(*id))}, {"status", llm::text("stored")}}));
}

}  // namespace roz::ai
