// mem_profile: a recall with fixed settings (every kind, recency weighted,
// expansion along every edge kind within a work limit of 100 admitted
// atoms) and the region-local edges among the atoms it returns, at most
// 500 with a flag when more exist: a small knowledge graph of a topic.
#include <array>

#include "mcp/server/memory/arguments.h"
#include "mcp/server/memory/memory_tools.h"
#include "mcp/server/memory/schemas.h"
#include "mcp/server/memory/shapes.h"
#include "mcp/server/memory/read_limit_fit.h"
#include "mem/engine.h"
#include "mem/recall_profile.h"
#include "sql/types/utf8.h"

namespace roz::mcp {

namespace {

constexpr std::array<std::string_view, 3> kFields = {"query", "k", "depth"};
constexpr std::uint64_t kEdgeLimit = 500;
constexpr std::uint64_t kGraphWorkLimit = 100;
constexpr std::string_view kAskForLess = "a smaller `k` or `depth`";

struct ProfileArgs {
  std::optional<std::string> query;
  std::int64_t k = 5;
  std::int64_t depth = 1;
};

Decoded<ProfileArgs> decode_profile_args(const JsonObject& arguments) {
  ProfileArgs args;
  auto walked = decode_members(arguments, kFields, [&](std::size_t i, const JsonValue& v) -> Decoded<void> {
    if (i == 0) {
      auto s = string_arg(v, "query");
      if (!s) return std::unexpected(s.error());
      args.query = std::move(*s);
      return {};
    }
    auto n = i == 1 ? int_arg(v, "k", 1, 100) : int_arg(v, "depth", 0, 8);
    if (!n) return std::unexpected(n.error());
    (i == 1 ? args.k : args.depth) = *n;
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  if (!args.query) return std::unexpected(missing_field("query", "a string"));
  if (sql::trim_unicode_whitespace(*args.query).empty()) return std::unexpected(std::string("query must not be empty"));
  return args;
}

class MemProfileTool final : public McpTool {
 public:
  std::string name() const override { return "mem_profile"; }

  ToolDefinition definition() const override {
    JsonValue input = schema_json(R"j({"type":"object","additionalProperties":false,"required":["query"],
      "properties":{
        "query":{"type":"string","minLength":1,"description":"the entity/topic to profile"},
        "k":{"type":"integer","minimum":1,"maximum":100,"description":"seed atoms before expansion (default 5)"},
        "depth":{"type":"integer","minimum":0,"maximum":8,"description":"graph hops to expand (default 1)"}}})j");
    JsonValue edges = schema_json(R"j({"type":"array"})j");
    edges.as_object().insert_or_assign("items", edge_output_schema());
    JsonObject out;
    out.insert_or_assign("atoms", atom_list_schema());
    out.insert_or_assign("edges", std::move(edges));
    out.insert_or_assign("edges_truncated", schema_json(R"j({"type":"boolean"})j"));
    JsonValue output = schema_json(
        R"j({"type":"object","additionalProperties":false,"required":["atoms","edges","edges_truncated"]})j");
    output.as_object().insert_or_assign("properties", JsonValue::object(std::move(out)));
    return ToolDefinition{std::move(input), std::move(output), name(),
                          "Profile what is known about a query: the relevant atoms (graph-expanded `depth` hops) plus "
                          "the typed edges relating them - a knowledge-graph view rather than a flat ranked list.",
                          ToolAnnotations{false, false, false, false}};
  }

  std::optional<McpToolError> argument_refusal(const ToolContext& /*context*/,
                                               const JsonObject& arguments) const override {
    auto args = decode_profile_args(arguments);
    if (!args) return invalid_arguments(args.error());
    return std::nullopt;
  }

  ToolResult call(const ToolContext& context, const JsonObject& arguments) const override {
    auto args = decode_profile_args(arguments);
    if (!args) return std::unexpected(invalid_arguments(args.error()));
    mem::RecallQuery query;
    query.text = *args->query;
    query.k = static_cast<std::uint64_t>(args->k);
    query.weights = mem::FusionWeights{0.45f, 0.2f, 0.2f, 0.15f};
    if (args->depth > 0) {
      // The engine counts this limit in admitted atoms.
      query.graph_expand =
          mem::GraphExpand{.depth = static_cast<std::uint64_t>(args->depth), .max_nodes = kGraphWorkLimit};
    }
    auto profile = context.memory->profile(context.region, std::move(query), kEdgeLimit);
    if (!profile) {
      return std::unexpected(read_error_to_tool_error(context, profile.error(), kAskForLess));
    }
    JsonObject out;
    out.insert_or_assign("atoms", atoms_to_json(profile->atoms));
    out.insert_or_assign("edges", edges_to_json(profile->edges));
    out.insert_or_assign("edges_truncated", JsonValue::boolean(profile->edges_truncated));
    return JsonValue::object(std::move(out));
  }

  std::vector<ContentItem> resource_links(const ToolContext&, const JsonValue& value) const override {
    return atom_links_under(value, "atoms");
  }

  McpToolError answer_too_large(const ToolContext& context, const JsonValue& value, std::uint64_t bytes) const override {
    std::vector<AnswerPart> parts = atom_parts(member(value, "atoms"));
    std::vector<AnswerPart> edges = edge_parts(member(value, "edges"));
    parts.insert(parts.end(), edges.begin(), edges.end());
    return answer_over_frame(context, parts, bytes, kAskForLess);
  }
};

}  // namespace

std::shared_ptr<const McpTool> make_mem_profile_tool() { return std::make_shared<MemProfileTool>(); }

}  // namespace roz::mcp
