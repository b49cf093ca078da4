#include "mem/payload_json.h"

#include <vector>

#include "platform/secret.h"
#include "sql/json/json_containment.h"
#include "sql/json/json_render.h"

namespace roz::mem {

namespace {

// Used bytes first, then the rest of the reserved buffer, so that a
// string that grew and shrank leaves nothing behind either.
void zero_text(std::string& text) {
  platform::secure_wipe(text.data(), text.size());
  text.clear();
  platform::secure_wipe(text.data(), text.capacity());
}

}  // namespace

void write_compact_json(const JsonValue& value, std::string& buffer) { sql::json::write_json_compact(value, buffer); }

void write_json_string(std::string& buffer, std::string_view text) { sql::json::write_json_string(text, buffer); }

bool json_equal(const JsonValue& a, const JsonValue& b) { return a == b; }

bool json_contains(const JsonValue& target, const JsonValue& filter) {
  return sql::json::json_tree_contains_plain(target, filter);
}

void overwrite_json_text(JsonValue& value) {
  // An explicit stack: a payload may nest as deep as the reader allows.
  std::vector<JsonValue*> pending{&value};
  while (!pending.empty()) {
    JsonValue* node = pending.back();
    pending.pop_back();
    switch (node->kind()) {
      case JsonValue::Kind::Number: zero_text(node->number_text()); break;
      case JsonValue::Kind::String: zero_text(node->as_string()); break;
      case JsonValue::Kind::Array:
        for (JsonValue& element : node->as_array()) pending.push_back(&element);
        break;
      case JsonValue::Kind::Object:
        for (auto& member : node->as_object()) {
          zero_text(member.key);
          pending.push_back(&member.value);
        }
        break;
      case JsonValue::Kind::Null:
      case JsonValue::Kind::Bool: break;
    }
  }
}

void wipe_json(JsonValue& value) {
  overwrite_json_text(value);
  value = JsonValue::null();
}

std::string json_error_text(const sql::json::JsonError& error) {
  return error.code() == sql::json::JsonError::Code::Syntax ? error.syntax_error().message() : error.message();
}

}  // namespace roz::mem
