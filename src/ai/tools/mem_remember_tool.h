// mem_remember: the model stores one atom (a text with a kind, optionally a
// payload, ranking scores, event and expiry times and the immutable flag)
// in one memory region, and gets the new atom's id back.
//
// Arguments are read one at a time in a fixed order, so only the first bad
// one is reported and nothing is written. The region is not looked up when
// the tool is made: a missing or unattached region fails each call with the
// engine's error. The tool shares the engine handle and relies on its
// locking.
#pragma once

#include <cstdint>
#include <string>

#include "ai/tools/memory_region_tool.h"

namespace roz::ai {

class MemRememberTool final : public MemoryRegionTool {
 public:
  using MemoryRegionTool::MemoryRegionTool;

  ToolDescriptor descriptor() const override;
  ToolResult<std::string> call(const sql::json::JsonValue& arguments) const override;
};

}  // namespace roz::ai
