// The JSON number text of a 32-bit float as the LLM wire formats write it:
// the shortest decimal that reads back as the same float, with ".0" added to
// whole numbers (0.7 is "0.7", zero "0.0").
#pragma once

#include <string>

#include "sql/json/json_value.h"

namespace roz::llm {

// The value must be finite.
std::string float_text(float value);

// The float as a JSON number, or JSON null when it is not finite.
sql::json::JsonValue float_json(float value);

}  // namespace roz::llm
