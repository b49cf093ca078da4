// The memory tools and the atom resource, one stateless instance each;
// `memory_tools()` (server/memory.h) registers them in listing order.
#pragma once

#include <memory>

#include "mcp/server/resource.h"
#include "mcp/server/tool.h"

namespace roz::mcp {

using ToolResult = std::expected<JsonValue, McpToolError>;

std::shared_ptr<const McpTool> make_mem_summarize_tool();
std::shared_ptr<const McpTool> make_mem_remember_tool();
std::shared_ptr<const McpTool> make_mem_remember_batch_tool();
std::shared_ptr<const McpTool> make_mem_update_tool();
std::shared_ptr<const McpTool> make_mem_link_tool();
std::shared_ptr<const McpTool> make_mem_unlink_tool();
std::shared_ptr<const McpTool> make_mem_get_tool();
std::shared_ptr<const McpTool> make_mem_recall_tool();
std::shared_ptr<const McpTool> make_mem_fetch_tool();
std::shared_ptr<const McpTool> make_mem_edges_tool();
std::shared_ptr<const McpResource> make_atom_resource();

}  // namespace roz::mcp
