// What the memory tools share: the region they work on, copied when the
// tool is made and never looked up then, and a shared handle to the memory
// engine, held for the tool's lifetime.
#pragma once

#include <memory>
#include <string>

#include "ai/tools/agent_tool.h"
#include "mem/engine.h"

namespace roz::ai {

class MemoryRegionTool : public AgentTool {
 public:
  MemoryRegionTool(std::shared_ptr<mem::Memory> memory, std::string region)
      : region_(std::move(region)), memory_(std::move(memory)) {}

 protected:
  std::string region_;
  std::shared_ptr<mem::Memory> memory_;
};

}  // namespace roz::ai
