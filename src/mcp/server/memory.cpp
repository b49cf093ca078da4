#include "mcp/server/memory.h"

namespace roz::mcp {

// No memory tool or resource is served yet.
std::vector<std::shared_ptr<const McpTool>> memory_tools() { return {}; }
std::vector<std::shared_ptr<const McpResource>> memory_resources() { return {}; }

}  // namespace roz::mcp
