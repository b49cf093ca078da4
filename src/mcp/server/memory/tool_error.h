// The conversion of memory engine failures into tool errors: refusals a
// caller can act on are Failed (shown to the client as an error result),
// everything else Internal (its cause goes to standard error only). The
// message is always the engine error's own text.
#pragma once

#include "mcp/server/tool.h"
#include "mem/memory_error.h"

namespace roz::mcp {

McpToolError memory_error_to_tool_error(const mem::MemoryError& error);

}  // namespace roz::mcp
