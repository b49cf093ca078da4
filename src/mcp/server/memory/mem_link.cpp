// mem_link and mem_unlink: add or replace, and remove, one directed typed
// edge. The graph rules (live atoms, no cycles through ordering edges) are
// the engine's; these tools only decode and check the request.
#include <array>

#include "mcp/server/memory/arguments.h"
#include "mcp/server/memory/memory_tools.h"
#include "mcp/server/memory/schemas.h"
#include "mcp/server/memory/read_limit_fit.h"
#include "mem/engine.h"

namespace roz::mcp {

namespace {

struct EdgeArgs {
  std::optional<std::int64_t> src;
  std::optional<std::int64_t> dst;
  std::optional<std::string> kind;
  float weight = 1.0f;
  std::optional<JsonValue> evidence;
};

// `fields` is the record's declaration order: src, dst, kind[, weight, evidence].
Decoded<EdgeArgs> decode_edge_args(const JsonObject& arguments, std::span<const std::string_view> fields) {
  EdgeArgs args;
  auto walked = decode_members(arguments, fields, [&](std::size_t i, const JsonValue& v) -> Decoded<void> {
    if (i < 2) {
      auto id = atom_id_arg(v, fields[i]);
      if (!id) return std::unexpected(id.error());
      (i == 0 ? args.src : args.dst) = *id;
    } else if (i == 2) {
      auto s = string_arg(v, "kind");
      if (!s) return std::unexpected(s.error());
      args.kind = std::move(*s);
    } else if (i == 3) {
      auto w = f32_arg(v, "weight");
      if (!w) return std::unexpected(w.error());
      args.weight = *w;
    } else if (!v.is_null()) {
      args.evidence = v;
    }
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  if (!args.src) return std::unexpected(missing_field("src", kAtomId));
  if (!args.dst) return std::unexpected(missing_field("dst", kAtomId));
  if (!args.kind) return std::unexpected(missing_field("kind", "an edge kind name"));
  return args;
}

struct CheckedEdgeArgs {
  EdgeArgs args;
  mem::EdgeKind kind;
};

std::expected<CheckedEdgeArgs, McpToolError> checked_args(const JsonObject& arguments,
                                                           std::span<const std::string_view> fields) {
  auto args = decode_edge_args(arguments, fields);
  if (!args) return std::unexpected(invalid_arguments(args.error()));
  auto kind = edge_kind_arg(*args->kind);
  if (!kind) return std::unexpected(invalid_arguments(kind.error()));
  return CheckedEdgeArgs{std::move(*args), *kind};
}

constexpr std::array<std::string_view, 5> kLinkFields = {"src", "dst", "kind", "weight", "evidence"};
constexpr std::array<std::string_view, 3> kUnlinkFields = {"src", "dst", "kind"};

JsonValue edge_input_schema(bool link) {
  JsonObject p;
  p.insert_or_assign("src", atom_id_schema());
  p.insert_or_assign("dst", atom_id_schema());
  JsonValue kind = schema_json(R"j({"type":"string"})j");
  kind.as_object().insert_or_assign("enum", edge_kind_names());
  p.insert_or_assign("kind", std::move(kind));
  if (link) {
    p.insert_or_assign("weight", float32_schema());
    p.insert_or_assign("evidence", schema_json(R"j({"description":"untrusted evidence stored with the edge"})j"));
  }
  JsonValue input = schema_json(R"j({"type":"object","additionalProperties":false,"required":["src","dst","kind"]})j");
  input.as_object().insert_or_assign("properties", JsonValue::object(std::move(p)));
  return input;
}

class MemLinkTool final : public McpTool {
 public:
  std::string name() const override { return "mem_link"; }

  ToolDefinition definition() const override {
    return ToolDefinition{edge_input_schema(true),
                          schema_json(R"j({"type":"object","additionalProperties":false,
                            "properties":{"status":{"const":"linked"}},"required":["status"]})j"),
                          name(),
                          "Create or replace a directed edge between two memory atoms in the configured region. "
                          "Optional evidence is untrusted stored content.",
                          ToolAnnotations{false, true, true, false}};
  }

  std::optional<McpToolError> argument_refusal(const ToolContext& /*context*/,
                                               const JsonObject& arguments) const override {
    return refusal_of(checked_args(arguments, kLinkFields));
  }

  ToolResult call(const ToolContext& context, const JsonObject& arguments) const override {
    auto checked = checked_args(arguments, kLinkFields);
    if (!checked) return std::unexpected(checked.error());
    const EdgeArgs* args = &checked->args;
    const mem::EdgeKind* kind = &checked->kind;
    if (args->evidence) {
      if (auto bad = refuse_unstorable_json(*args->evidence, "evidence")) return std::unexpected(*bad);
    }
    if (auto bad = refuse_unreadable_edge(context, args->evidence, "the edge")) return std::unexpected(*bad);
    auto linked = context.memory->link(context.region, *args->src, *args->dst, *kind, args->weight, args->evidence);
    if (!linked) return std::unexpected(read_error_to_tool_error(context, linked.error()));
    JsonObject out;
    out.insert_or_assign("status", JsonValue::string("linked"));
    return JsonValue::object(std::move(out));
  }
};

class MemUnlinkTool final : public McpTool {
 public:
  std::string name() const override { return "mem_unlink"; }

  ToolDefinition definition() const override {
    return ToolDefinition{edge_input_schema(false),
                          schema_json(R"j({"type":"object","additionalProperties":false,
                            "properties":{"removed":{"type":"boolean"}},"required":["removed"]})j"),
                          name(), "Remove one exact directed edge between two live atoms in the configured region.",
                          ToolAnnotations{false, true, true, false}};
  }

  std::optional<McpToolError> argument_refusal(const ToolContext& /*context*/,
                                               const JsonObject& arguments) const override {
    return refusal_of(checked_args(arguments, kUnlinkFields));
  }

  ToolResult call(const ToolContext& context, const JsonObject& arguments) const override {
    auto checked = checked_args(arguments, kUnlinkFields);
    if (!checked) return std::unexpected(checked.error());
    const EdgeArgs* args = &checked->args;
    const mem::EdgeKind* kind = &checked->kind;
    auto removed = context.memory->unlink(context.region, *args->src, *args->dst, *kind);
    if (!removed) return std::unexpected(read_error_to_tool_error(context, removed.error()));
    JsonObject out;
    out.insert_or_assign("removed", JsonValue::boolean(*removed));
    return JsonValue::object(std::move(out));
  }
};

}  // namespace

std::shared_ptr<const McpTool> make_mem_link_tool() { return std::make_shared<MemLinkTool>(); }
std::shared_ptr<const McpTool> make_mem_unlink_tool() { return std::make_shared<MemUnlinkTool>(); }

}  // namespace roz::mcp
