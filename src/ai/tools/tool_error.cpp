#include "ai/tools/tool_error.h"

namespace roz::ai {

std::string ToolError::message() const {
  switch (kind_) {
    case Kind::UnknownTool:
      return "unknown tool: " + tool_;
    case Kind::BadArguments:
      return "bad arguments for " + tool_ + ": " + detail_;
    case Kind::Failed:
      return "tool " + tool_ + " failed: " + detail_;
  }
  return {};
}

}  // namespace roz::ai
