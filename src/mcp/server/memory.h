// The memory tools and the memory resources the server offers over its one
// configured region, in listing order.
#pragma once

#include <memory>
#include <vector>

#include "mcp/server/resource.h"
#include "mcp/server/tool.h"

namespace roz::mcp {

std::vector<std::shared_ptr<const McpTool>> memory_tools();
std::vector<std::shared_ptr<const McpResource>> memory_resources();

}  // namespace roz::mcp
