// The dispatcher: one queued request in, at most one response out. It
// installs the request's cancellation and read-limit scopes, checks the
// JSON-RPC envelope in a fixed order, routes by method name (handing the
// tools and resources the frame limit their answers must fit), adds the
// modern result metadata, and turns a failure thrown anywhere in that work
// into an internal-error answer. Runs on the worker thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "buffer/cancel_token.h"
#include "mcp/protocol/json_rpc.h"
#include "mcp/server/resource.h"
#include "mcp/server/tool.h"

namespace roz::mcp {

struct ServerContext {
  ToolContext tool;
  // Built on first use by the methods that need them.
  std::function<const McpToolRegistry&()> tools = [] () -> const McpToolRegistry& { return tool_registry(); };
  std::function<const ResourceRegistry&()> resources = [] () -> const ResourceRegistry& { return resource_registry(); };
  // Receives each standard-error line, line feed included.
  std::function<void(std::string_view)> log;
};

// Writes to standard error.
void log_to_stderr(std::string_view line);

// `cancel` is the request's own flag, or null for a notification.
std::optional<JsonValue> dispatch_request(const ServerContext& context, const JsonValue& request,
                                          const buffer::SharedCancelToken& cancel, std::size_t frame_limit,
                                          const JsonValue& panic_id);

}  // namespace roz::mcp
