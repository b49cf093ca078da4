#include "ai/tools/tool_registry.h"

#include <utility>

namespace roz::ai {

void ToolRegistry::register_tool(std::unique_ptr<AgentTool> tool) {
  std::string name = tool->descriptor().name;
  // Assigning drops the old tool before this returns.
  tools_.insert_or_assign(std::move(name), std::move(tool));
}

std::vector<std::string> ToolRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back(name);
  return out;
}

std::vector<ToolDescriptor> ToolRegistry::descriptors() const {
  std::vector<ToolDescriptor> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back(tool->descriptor());
  return out;
}

bool ToolRegistry::contains(std::string_view name) const { return tools_.find(name) != tools_.end(); }

std::optional<ToolPermissions> ToolRegistry::permissions(std::string_view name) const {
  const auto it = tools_.find(name);
  if (it == tools_.end()) return std::nullopt;
  return it->second->permissions();
}

ToolResult<std::string> ToolRegistry::call(const llm::ToolCall& tool_call) const {
  const auto it = tools_.find(tool_call.name);
  if (it == tools_.end()) return std::unexpected(ToolError::unknown_tool(tool_call.name));
  return it->second->call(tool_call.arguments);
}

ToolRegistry ToolRegistry::take() {
  ToolRegistry out;
  out.tools_.swap(tools_);
  return out;
}

}  // namespace roz::ai
