// mem_recall: the model searches one memory region with a hybrid recall
// and gets the ranked atoms back as JSON, optionally narrowed by kinds and
// a payload filter, widened along edges, with each hit's derived_from
// sources and with integrity verdicts of the hits.
//
// By default it recalls the narrative kinds (evidence, fact, reflection)
// with no recency weight, so that a replayed run ranks the same memory the
// same way. The tool only reads; the region is not looked up when the tool
// is made, so a missing or unattached region fails each call with the
// engine's error. Provenance and verification are further engine reads
// after the recall; the tool holds nothing of the engine between them.
#pragma once

#include <cstdint>
#include <string>

#include "ai/tools/memory_region_tool.h"

namespace roz::ai {

// The largest graph expansion a call asks for, in nodes.
inline constexpr std::uint64_t kRecallToolWorkLimit = 10000;

class MemRecallTool final : public MemoryRegionTool {
 public:
  using MemoryRegionTool::MemoryRegionTool;

  ToolDescriptor descriptor() const override;
  ToolResult<std::string> call(const sql::json::JsonValue& arguments) const override;
};

}  // namespace roz::ai
