#include "llm/float_text.h"

#include <charconv>
#include <cmath>

namespace roz::llm {

std::string float_text(float value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, ec == std::errc() ? end : buf);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

sql::json::JsonValue float_json(float value) {
  if (!std::isfinite(value)) return sql::json::JsonValue::null();
  return sql::json::JsonValue::number(float_text(value));
}

}  // namespace roz::llm
