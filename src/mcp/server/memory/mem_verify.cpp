// mem_verify: one integrity verdict per requested atom, re-read from
// storage by the engine. Read-only; an id that names nothing is a
// "missing" verdict, not an error.
#include <array>

#include "mcp/server/memory/arguments.h"
#include "mcp/server/memory/lifted_read_limits.h"
#include "mcp/server/memory/memory_tools.h"
#include "mcp/server/memory/schemas.h"
#include "mcp/server/memory/shapes.h"
#include "mcp/server/memory/tool_error.h"
#include "mem/engine.h"

namespace roz::mcp {

namespace {

std::expected<std::vector<std::int64_t>, McpToolError> checked_ids(const JsonObject& arguments) {
  auto ids = decode_ids_argument(arguments);
  if (!ids) return std::unexpected(invalid_arguments(ids.error()));
  if (auto bad = validate_atom_ids(*ids)) return std::unexpected(*bad);
  return std::move(*ids);
}

class MemVerifyTool final : public McpTool {
 public:
  std::string name() const override { return "mem_verify"; }

  ToolDefinition definition() const override {
    JsonValue ids = schema_json(
        R"j({"type":"array","minItems":1,"maxItems":1000,"uniqueItems":true,"description":"atom ids to verify"})j");
    ids.as_object().insert_or_assign("items", atom_id_schema());
    JsonObject p;
    p.insert_or_assign("ids", std::move(ids));
    JsonValue input = schema_json(R"j({"type":"object","additionalProperties":false,"required":["ids"]})j");
    input.as_object().insert_or_assign("properties", JsonValue::object(std::move(p)));
    JsonValue attestations = schema_json(R"j({"type":"array"})j");
    attestations.as_object().insert_or_assign("items", attestation_schema());
    JsonObject out;
    out.insert_or_assign("attestations", std::move(attestations));
    JsonValue output = schema_json(R"j({"type":"object","additionalProperties":false,"required":["attestations"]})j");
    output.as_object().insert_or_assign("properties", JsonValue::object(std::move(out)));
    return ToolDefinition{
        std::move(input), std::move(output), name(),
        "Verify the integrity of stored atoms by id. Re-reads each atom's sealed bytes from disk and recomputes its "
        "HMAC bound to the atom id, returning a per-atom verdict: authentic | tampered | key_erased | missing | "
        "plaintext_unattested. Proves byte-integrity and origin-binding (the blob belongs to this atom), NOT that the "
        "content is benign.",
        ToolAnnotations{true, std::nullopt, true, false}};
  }

  std::optional<McpToolError> argument_refusal(const ToolContext& /*context*/,
                                               const JsonObject& arguments) const override {
    return refusal_of(checked_ids(arguments));
  }

  ToolResult call(const ToolContext& context, const JsonObject& arguments) const override {
    auto ids = checked_ids(arguments);
    if (!ids) return std::unexpected(ids.error());
    auto attestations = [&] {
      const LiftedReadLimits uncharged;
      return context.memory->verify(context.region, *ids);
    }();
    if (!attestations) return std::unexpected(memory_error_to_tool_error(attestations.error()));
    JsonArray rendered;
    rendered.reserve(attestations->size());
    for (const auto& attestation : *attestations) rendered.push_back(attestation_to_json(attestation));
    JsonObject out;
    out.insert_or_assign("attestations", JsonValue::array(std::move(rendered)));
    return JsonValue::object(std::move(out));
  }
};

}  // namespace

std::shared_ptr<const McpTool> make_mem_verify_tool() { return std::make_shared<MemVerifyTool>(); }

}  // namespace roz::mcp
