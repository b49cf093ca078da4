// Recovering a tool call that a model wrote into its reply text instead of
// the structured field: the first balanced {...} span (braces inside JSON
// strings do not count, a backslash escapes the next character) parsed as a
// JSON object, and accepted only when it names an offered tool, or when
// exactly one tool was offered and the object can only be its arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/completion_request.h"

namespace roz::llm {

// The call's id is "recovered_{name}".
std::optional<ToolCall> tool_call_from_text(std::string_view text, const std::vector<std::string_view>& tool_names);

}  // namespace roz::llm
