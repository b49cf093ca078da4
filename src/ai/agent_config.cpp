#include "ai/agent_config.h"

namespace roz::ai {

ResolvedPrompt AgentConfig::resolve_prompt(PromptId id) const {
  if (prompt_library) return prompt_library->resolve(id);
  return PromptLibrary().resolve(id);
}

}  // namespace roz::ai
