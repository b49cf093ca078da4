#include "mem/payload_json.h"

#include <algorithm>
#include <cctype>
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

bool plain_key(std::string_view key) {
  if (key.empty() || (std::isdigit(static_cast<unsigned char>(key[0])) != 0)) return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; });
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

std::optional<std::string> nul_character_place(const JsonValue& value) {
  // Every node visited is kept with its parent and its step from there, so
  // the path is built only for the one found; an explicit stack, as the
  // value may nest deeply.
  struct Node {
    const JsonValue* value;
    std::size_t parent;
    std::string step;
    bool nul_in_key = false;
  };
  constexpr std::size_t kRoot = static_cast<std::size_t>(-1);
  std::vector<Node> nodes;
  const auto path_to = [&](std::size_t at) {
    std::vector<std::string_view> steps;
    for (std::size_t i = at; i != kRoot; i = nodes[i].parent) steps.push_back(nodes[i].step);
    std::string out = "$";
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) out += *it;
    return out;
  };
  const auto key_step = [](std::string_view key) {
    std::string step = ".";
    if (plain_key(key)) return step.append(key);
    write_json_string(step, key);
    return step;
  };
  std::vector<std::size_t> pending;
  nodes.push_back({&value, kRoot, ""});
  pending.push_back(0);
  while (!pending.empty()) {
    const std::size_t at = pending.back();
    pending.pop_back();
    const JsonValue& node = *nodes[at].value;
    if (nodes[at].nul_in_key) return "the key " + path_to(at);
    if (node.is_string() && node.as_string().find('\0') != std::string::npos) return path_to(at);
    const std::size_t first = nodes.size();
    if (node.is_array()) {
      std::size_t index = 0;
      for (const JsonValue& element : node.as_array()) {
        nodes.push_back({&element, at, "[" + std::to_string(index++) + "]"});
      }
    } else if (node.is_object()) {
      for (const auto& member : node.as_object()) {
        nodes.push_back({&member.value, at, key_step(member.key), member.key.find('\0') != std::string::npos});
      }
    }
    // Later children below earlier ones, so the first in document order is
    // taken next.
    for (std::size_t i = nodes.size(); i > first; --i) pending.push_back(i - 1);
  }
  return std::nullopt;
}

void wipe_json(JsonValue& value) {
  overwrite_json_text(value);
  value = JsonValue::null();
}

std::string json_error_text(const sql::json::JsonError& error) {
  return error.code() == sql::json::JsonError::Code::Syntax ? error.syntax_error().message() : error.message();
}

}  // namespace roz::mem
