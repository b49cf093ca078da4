// ToolRegistry: the tools an agent may call, keyed by the name in each
// tool's descriptor.
//
// The registry owns its tools exclusively and keeps nothing of a descriptor but
// the name: descriptions and schemas are asked of the tools again whenever
// descriptors are listed. Names compare byte for byte. Listing order is the key
// order of an ordered map, so it is the same in every process for the same
// registrations. No lock: the registry is used by the one thread that runs
// the agent.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/agent_tool.h"
#include "llm/completion_request.h"

namespace roz::ai {

class ToolRegistry {
 public:
  ToolRegistry() = default;
  ToolRegistry(ToolRegistry&&) noexcept = default;
  ToolRegistry& operator=(ToolRegistry&&) noexcept = default;

  // Keys the tool by its descriptor's name (asked once); a tool already under
  // that name is dropped at once and replaced.
  void register_tool(std::unique_ptr<AgentTool> tool);

  std::vector<std::string> names() const;
  // Every tool's current answer to `descriptor`, in listing order.
  std::vector<ToolDescriptor> descriptors() const;
  bool contains(std::string_view name) const;
  // None when no tool has that name, else exactly the tool's declaration.
  std::optional<ToolPermissions> permissions(std::string_view name) const;
  // The tool's own result, error or not; `UnknownTool` naming the call's
  // name when none is registered. No retry here: the run loop decides.
  ToolResult<std::string> call(const llm::ToolCall& tool_call) const;

  bool empty() const { return tools_.empty(); }
  // Moves every tool out, leaving this registry empty (an agent taking
  // the registry over).
  ToolRegistry take();

 private:
  std::map<std::string, std::unique_ptr<AgentTool>, std::less<>> tools_;
};

}  // namespace roz::ai
