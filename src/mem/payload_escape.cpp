#include "ai/payload_escape.h"

#include <string>
#include <utility>
#include <vector>

#include "mem/recall_query.h"

namespace roz::ai {

namespace {

using sql::json::JsonMember;
using sql::json::JsonObject;
using sql::json::JsonValue;

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Returns whether the text changed.
bool escape_text(std::string& text) {
  if (text.find_first_of(std::string_view("%\0", 2)) == std::string::npos) return false;
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    if (c == '%') {
      out += "%25";
    } else if (c == '\0') {
      out += "%00";
    } else {
      out += c;
    }
  }
  mem::wipe_string(text);
  text = std::move(out);
  return true;
}

// In place: the text only shrinks. Returns whether it changed.
bool unescape_text(std::string& text) {
  std::size_t to = 0;
  for (std::size_t from = 0; from < text.size(); ++from) {
    const std::string_view next = std::string_view(text).substr(from, 3);
    if (next == "%25" || next == "%00") {
      text[to++] = next[1] == '2' ? '%' : '\0';
      from += 2;
    } else {
      text[to++] = text[from];
    }
  }
  const bool changed = to != text.size();
  text.resize(to);
  return changed;
}

// Applies `edit` to every string and member name of `root`; objects whose
// names changed are put back in key order.
template <typename Edit>
void edit_texts(JsonValue& root, Edit edit) {
  // An explicit stack: a model's arguments nest as deep as the reader allows.
  std::vector<JsonValue*> pending{&root};
  while (!pending.empty()) {
    JsonValue* node = pending.back();
    pending.pop_back();
    switch (node->kind()) {
      case JsonValue::Kind::String: edit(node->as_string()); break;
      case JsonValue::Kind::Array:
        for (JsonValue& element : node->as_array()) pending.push_back(&element);
        break;
      case JsonValue::Kind::Object: {
        JsonObject& object = node->as_object();
        bool renamed = false;
        for (JsonMember& member : object) renamed = edit(member.key) || renamed;
        if (renamed) {
          std::vector<JsonMember> members;
          members.reserve(object.size());
          for (JsonMember& member : object) members.push_back(std::move(member));
          object = JsonObject::from_members(std::move(members));
        }
        for (JsonMember& member : object) pending.push_back(&member.value);
        break;
      }
      case JsonValue::Kind::Null:
      case JsonValue::Kind::Bool:
      case JsonValue::Kind::Number: break;
    }
  }
}

}  // namespace

bool payload_needs_escape(const JsonValue& payload) {
  std::vector<const JsonValue*> pending{&payload};
  while (!pending.empty()) {
    const JsonValue* node = pending.back();
    pending.pop_back();
    switch (node->kind()) {
      case JsonValue::Kind::String:
        if (holds_nul(node->as_string())) return true;
        break;
      case JsonValue::Kind::Array:
        for (const JsonValue& element : node->as_array()) pending.push_back(&element);
        break;
      case JsonValue::Kind::Object:
        for (const JsonMember& member : node->as_object()) {
          if (holds_nul(member.key)) return true;
          pending.push_back(&member.value);
        }
        break;
      case JsonValue::Kind::Null:
      case JsonValue::Kind::Bool:
      case JsonValue::Kind::Number: break;
    }
  }
  return false;
}

JsonValue escape_payload(const JsonValue& payload) {
  JsonValue stored = payload;
  if (!stored.is_object()) return stored;
  edit_texts(stored, escape_text);
  stored.as_object().insert_or_assign(std::string(kTextEscapeMember), JsonValue::string(std::string(kTextEscapeTag)));
  return stored;
}

void unescape_payload(JsonValue& payload) {
  if (!payload.is_object()) return;
  const JsonValue* tag = payload.as_object().find(kTextEscapeMember);
  if (tag == nullptr || !tag->is_string() || tag->as_string() != kTextEscapeTag) return;
  payload.as_object().erase(kTextEscapeMember);
  edit_texts(payload, unescape_text);
}

}  // namespace roz::ai
