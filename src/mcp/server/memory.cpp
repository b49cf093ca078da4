#include "mcp/server/memory.h"

#include "mcp/server/memory/memory_tools.h"

namespace roz::mcp {

// In listing order. Tools whose engine operations this build lacks are not
// offered rather than offered and failing.
std::vector<std::shared_ptr<const McpTool>> memory_tools() {
  return {make_mem_recall_tool(),   make_mem_fetch_tool(),         make_mem_get_tool(),
          make_mem_edges_tool(),    make_mem_summarize_tool(),     make_mem_remember_tool(),
          make_mem_remember_batch_tool(), make_mem_update_tool(), make_mem_link_tool(),
          make_mem_unlink_tool()};
}

std::vector<std::shared_ptr<const McpResource>> memory_resources() { return {make_atom_resource()}; }

}  // namespace roz::mcp
