// The conversion of memory engine failures into tool errors: refusals a
// caller can act on are Failed (shown to the client as an error result),
// everything else Internal (its cause goes to standard error only). The
// message is always the engine error's own text.
//
// A cancellation and a busy resource (a region or an atom in use) are
// refusals whichever layer wraps them: the engine's own storage variant,
// an SQL error holding the storage error, or an interrupted embedder.
#pragma once

#include "mcp/server/tool.h"
#include "mem/memory_error.h"

namespace roz::mcp {

// Whether the engine refused for a reason the caller can act on.
bool is_refusal(const mem::MemoryError& error);
McpToolError memory_error_to_tool_error(const mem::MemoryError& error);

}  // namespace roz::mcp
