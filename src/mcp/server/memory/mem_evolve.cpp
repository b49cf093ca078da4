// mem_evolve: asks the engine to recompute one atom's managed similar_to
// links to its nearest neighbours and its stored importance.
#include <array>

#include "llm/float_text.h"
#include "mcp/server/memory/arguments.h"
#include "mcp/server/memory/memory_tools.h"
#include "mcp/server/memory/schemas.h"
#include "mcp/server/memory/read_limit_fit.h"
#include "mem/engine.h"
#include "mem/evolve.h"

namespace roz::mcp {

namespace {

constexpr std::array<std::string_view, 3> kFields = {"atom_id", "neighbors", "max_distance"};
constexpr std::int64_t kMaxNeighbors = 100;

struct EvolveArgs {
  std::optional<std::int64_t> atom_id;
  std::int64_t neighbors = 5;
  std::optional<float> max_distance;
};

Decoded<EvolveArgs> decode_evolve_args(const JsonObject& arguments) {
  EvolveArgs args;
  auto walked = decode_members(arguments, kFields, [&](std::size_t i, const JsonValue& v) -> Decoded<void> {
    if (i == 0) {
      auto id = atom_id_arg(v, "atom_id");
      if (!id) return std::unexpected(id.error());
      args.atom_id = *id;
    } else if (i == 1) {
      auto n = int_arg(v, "neighbors", 0, kMaxNeighbors);
      if (!n) return std::unexpected(n.error());
      args.neighbors = *n;
    } else {
      auto f = f32_arg(v, "max_distance");
      if (!f) return std::unexpected(f.error());
      if (*f < 0.0f) return std::unexpected(must_be("max_distance", "a number that is not negative", v));
      args.max_distance = *f;
    }
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  if (!args.atom_id) return std::unexpected(missing_field("atom_id", kAtomId));
  if (!args.max_distance) return std::unexpected(missing_field("max_distance", "a number that is not negative"));
  return args;
}

class MemEvolveTool final : public McpTool {
 public:
  std::string name() const override { return "mem_evolve"; }

  ToolDefinition definition() const override {
    JsonValue input = schema_json(R"j({"type":"object","additionalProperties":false,
      "required":["atom_id","max_distance"],"properties":{
        "neighbors":{"type":"integer","minimum":0,"maximum":100,"description":"max neighbor links (default 5)"},
        "max_distance":{"type":"number","minimum":0,"maximum":3.4028235e38,
                        "description":"only link neighbors within this distance"}}})j");
    input.as_object().find("properties")->as_object().insert_or_assign("atom_id", atom_id_schema());
    JsonValue output = schema_json(R"j({"type":"object","additionalProperties":false,
      "required":["links_added","importance"],"properties":{"links_added":{"type":"integer","minimum":0}}})j");
    output.as_object().find("properties")->as_object().insert_or_assign("importance", float32_schema());
    return ToolDefinition{std::move(input), std::move(output), name(),
                          "Recompute neighbor links and stored importance for an atom.",
                          ToolAnnotations{false, true, false, false}};
  }

  std::optional<McpToolError> argument_refusal(const ToolContext& /*context*/,
                                               const JsonObject& arguments) const override {
    auto args = decode_evolve_args(arguments);
    if (!args) return invalid_arguments(args.error());
    return std::nullopt;
  }

  ToolResult call(const ToolContext& context, const JsonObject& arguments) const override {
    auto args = decode_evolve_args(arguments);
    if (!args) return std::unexpected(invalid_arguments(args.error()));
    auto evolved = context.memory->evolve(context.region, *args->atom_id, static_cast<std::uint64_t>(args->neighbors),
                                          *args->max_distance);
    if (!evolved) return std::unexpected(read_error_to_tool_error(context, evolved.error()));
    JsonObject out;
    out.insert_or_assign("importance", llm::float_json(evolved->importance));
    out.insert_or_assign("links_added", unsigned_json(evolved->links_added));
    return JsonValue::object(std::move(out));
  }
};

}  // namespace

std::shared_ptr<const McpTool> make_mem_evolve_tool() { return std::make_shared<MemEvolveTool>(); }

}  // namespace roz::mcp
