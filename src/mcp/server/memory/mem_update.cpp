// mem_update: replaces the payload of a live, mutable atom in place; the
// atom keeps its id, edges and embedding. A JSON null payload is a value.
#include <array>

#include "mcp/server/memory/arguments.h"
#include "mcp/server/memory/memory_tools.h"
#include "mcp/server/memory/schemas.h"
#include "mcp/server/memory/lifted_read_limits.h"
#include "mcp/server/memory/read_limit_fit.h"
#include "mem/engine.h"

namespace roz::mcp {

namespace {

// The atom with the new payload must stay readable. The atom is read
// without the request's limits, so that one already over them can still be
// shrunk; an atom that is not live is the update's own refusal to report.
std::optional<McpToolError> refuse_unreadable_payload(const ToolContext& context, std::int64_t id,
                                                      const JsonValue& payload) {
  if (!per_item_read_limit() && context.frame_limit == 0) return std::nullopt;
  auto current = [&] {
    const LiftedReadLimits lifted;
    return context.memory->fetch_one(context.region, id);
  }();
  if (!current) return read_error_to_tool_error(context, current.error());
  if (!*current) return std::nullopt;
  const mem::AtomHit& atom = **current;
  return refuse_unreadable_atom(context, atom.kind, atom.text, payload, atom.expires_at.has_value(), "the atom");
}

struct UpdateArgs {
  std::int64_t id = 0;
  JsonValue payload;
};

std::expected<UpdateArgs, McpToolError> checked_args(const JsonObject& arguments) {
  static constexpr std::array<std::string_view, 2> kFields = {"id", "payload"};
  std::optional<std::int64_t> id;
  std::optional<JsonValue> payload;
  auto walked = decode_members(arguments, kFields, [&](std::size_t i, const JsonValue& v) -> Decoded<void> {
    if (i == 1) {
      payload = v;
      return {};
    }
    auto n = atom_id_arg(v, "id");
    if (!n) return std::unexpected(n.error());
    id = *n;
    return {};
  });
  if (!walked) return std::unexpected(invalid_arguments(walked.error()));
  if (!id) return std::unexpected(invalid_arguments(missing_field("id", kAtomId)));
  if (!payload) return std::unexpected(invalid_arguments(missing_field("payload", "a JSON value")));
  return UpdateArgs{*id, std::move(*payload)};
}

class MemUpdateTool final : public McpTool {
 public:
  std::string name() const override { return "mem_update"; }

  ToolDefinition definition() const override {
    JsonValue input = schema_json(R"j({"type":"object","additionalProperties":false,"required":["id","payload"],
      "properties":{"payload":{"description":"new JSONB payload (replaces the existing one)"}}})j");
    input.as_object().find("properties")->as_object().insert_or_assign("id", atom_id_schema());
    JsonValue output = schema_json(R"j({"type":"object","additionalProperties":false,"required":["id","changed"],
      "properties":{"changed":{"type":"boolean","description":"false when the stored payload already matched exactly"}}})j");
    output.as_object().find("properties")->as_object().insert_or_assign("id", atom_id_schema());
    return ToolDefinition{std::move(input), std::move(output), name(),
                          "Replace a stored atom's JSONB payload in place, preserving its id, edges, and embedding. "
                          "Errors if the atom is absent or immutable. To change the recallable text (which drives the "
                          "embedding), forget and re-remember.",
                          ToolAnnotations{false, true, true, false}};
  }

  std::optional<McpToolError> argument_refusal(const ToolContext& /*context*/,
                                               const JsonObject& arguments) const override {
    return refusal_of(checked_args(arguments));
  }

  ToolResult call(const ToolContext& context, const JsonObject& arguments) const override {
    auto checked = checked_args(arguments);
    if (!checked) return std::unexpected(checked.error());
    const std::int64_t* id = &checked->id;
    const JsonValue* payload = &checked->payload;
    if (plaintext_region(context)) {
      if (auto bad = refuse_unstorable_json(*payload, "a payload")) return std::unexpected(*bad);
    }
    if (auto bad = refuse_unreadable_payload(context, *id, *payload)) return std::unexpected(*bad);
    auto changed = context.memory->update_atom_payload(context.region, *id, *payload);
    if (!changed) return std::unexpected(read_error_to_tool_error(context, changed.error()));
    JsonObject out;
    out.insert_or_assign("changed", JsonValue::boolean(*changed));
    out.insert_or_assign("id", integer_json(*id));
    return JsonValue::object(std::move(out));
  }
};

}  // namespace

std::shared_ptr<const McpTool> make_mem_update_tool() { return std::make_shared<MemUpdateTool>(); }

}  // namespace roz::mcp
