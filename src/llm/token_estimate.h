// The shared token estimate: UTF-8 bytes of what the model reads, over
// four, but never less than one per message. One pass, no tokenizer: it is
// called for budgeting before every request.
#pragma once

#include <cstdint>
#include <span>

#include "llm/completion_request.h"

namespace roz::llm {

std::uint64_t estimate_tokens(std::span<const LlmMessage> messages);

}  // namespace roz::llm
