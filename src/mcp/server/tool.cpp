#include "mcp/server/tool.h"

#include "mcp/server/memory.h"

namespace roz::mcp {
namespace {

JsonValue annotations_to_json(const ToolAnnotations& a) {
  JsonObject o;
  const auto put = [&](std::string_view key, const std::optional<bool>& hint) {
    if (hint) o.insert_or_assign(std::string(key), JsonValue::boolean(*hint));
  };
  put("readOnlyHint", a.read_only);
  put("destructiveHint", a.destructive);
  put("idempotentHint", a.idempotent);
  put("openWorldHint", a.open_world);
  return JsonValue::object(std::move(o));
}

}  // namespace

McpToolError McpTool::answer_too_large(const ToolContext& context, const JsonValue& /*value*/,
                                       std::uint64_t bytes) const {
  return McpToolError{McpToolError::Kind::Failed, answer_over_frame_words(bytes, context.frame_limit)};
}

std::string answer_over_frame_words(std::uint64_t bytes, std::uint64_t frame_limit) {
  return "the answer would be " + std::to_string(bytes) + " bytes, over this server's frame limit of " +
         std::to_string(frame_limit) + " bytes";
}

McpToolRegistry::McpToolRegistry(std::vector<std::shared_ptr<const McpTool>> tools) {
  for (auto& tool : tools) {
    std::string name = tool->name();
    if (tools_.contains(name)) continue;
    order_.push_back(name);
    tools_.emplace(std::move(name), std::move(tool));
  }
}

const McpTool* McpToolRegistry::lookup(std::string_view name) const {
  auto it = tools_.find(std::string(name));
  return it == tools_.end() ? nullptr : it->second.get();
}

std::expected<std::vector<ToolDefinition>, std::string> McpToolRegistry::list_tool_definitions() const {
  std::vector<ToolDefinition> out;
  out.reserve(order_.size());
  for (const std::string& name : order_) {
    ToolDefinition d = tools_.at(name)->definition();
    if (!stamp_schema_dialect(d.input_schema) || (d.output_schema && !stamp_schema_dialect(*d.output_schema))) {
      return std::unexpected("tool " + name + " has a schema that is not an object");
    }
    out.push_back(std::move(d));
  }
  return out;
}

const McpToolRegistry& tool_registry() {
  static const McpToolRegistry registry(memory_tools());
  return registry;
}

bool stamp_schema_dialect(JsonValue& schema) {
  if (!schema.is_object()) return false;
  schema.as_object().insert_or_assign("$schema", JsonValue::string(std::string(kSchemaDialect)));
  return true;
}

JsonValue definitions_to_json(const std::vector<ToolDefinition>& definitions) {
  JsonArray a;
  for (const ToolDefinition& d : definitions) {
    JsonObject o;
    o.insert_or_assign("name", JsonValue::string(d.name));
    o.insert_or_assign("description", JsonValue::string(d.description));
    o.insert_or_assign("inputSchema", d.input_schema);
    o.insert_or_assign("annotations", annotations_to_json(d.annotations));
    if (d.output_schema) o.insert_or_assign("outputSchema", *d.output_schema);
    a.push_back(JsonValue::object(std::move(o)));
  }
  return JsonValue::array(std::move(a));
}

}  // namespace roz::mcp
