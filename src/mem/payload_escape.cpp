#include "mem/payload_escape.h"

#include <string>
#include <utility>
#include <vector>

#include "mem/payload_json.h"
#include "mem/recall_query.h"

namespace roz::mem {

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
  wipe_string(text);
  text = std::move(out);
  return true;
}

// The member name a payload's own top-level "text_escape" is stored under.
constexpr std::string_view kRenamedMember = "%74ext_escape";

// In place: the text only shrinks. Returns whether it changed.
bool unescape_text(std::string& text) {
  std::size_t to = 0;
  for (std::size_t from = 0; from < text.size(); ++from) {
    const std::string_view next = std::string_view(text).substr(from, 3);
    if (next == "%25" || next == "%00" || next == "%74") {
      text[to++] = next == "%25" ? '%' : next == "%00" ? '\0' : 't';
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

bool payload_needs_escape(const JsonValue& payload, bool escape_nul) {
  if (!payload.is_object()) return false;
  if (payload.as_object().find(kTextEscapeMember) != nullptr) return true;
  if (!escape_nul) return false;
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
  JsonObject& top = stored.as_object();
  if (JsonValue* own = top.find(kTextEscapeMember)) {
    JsonValue moved = std::move(*own);
    top.erase(kTextEscapeMember);
    top.insert_or_assign(std::string(kRenamedMember), std::move(moved));
  }
  top.insert_or_assign(std::string(kTextEscapeMember), JsonValue::string(std::string(kTextEscapeTag)));
  return stored;
}

bool write_stored_payload(const JsonValue& payload, bool escape_nul, std::string& buffer) {
  if (!payload_needs_escape(payload, escape_nul)) {
    write_compact_json(payload, buffer);
    return false;
  }
  JsonValue stored = escape_payload(payload);
  write_compact_json(stored, buffer);
  wipe_json(stored);
  return true;
}

void unescape_payload(JsonValue& payload) {
  if (!payload.is_object()) return;
  const JsonValue* tag = payload.as_object().find(kTextEscapeMember);
  if (tag == nullptr || !tag->is_string()) return;
  if (tag->as_string() != kTextEscapeTag && tag->as_string() != kTextEscapeTagV1) return;
  payload.as_object().erase(kTextEscapeMember);
  edit_texts(payload, unescape_text);
}

}  // namespace roz::mem
