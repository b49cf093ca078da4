#include "mem/payload_escape.h"

#include <string>
#include <utility>
#include <vector>

#include "mem/payload_json.h"
#include "mem/recall_query.h"
#include "mem/text_format.h"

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

namespace {

// An object's members as an escaped payload holds them, without the tag:
// every string and name escaped, its own "text_escape" renamed. Returns
// whether anything changed.
bool escape_members(JsonValue& object) {
  bool changed = false;
  edit_texts(object, [&](std::string& text) {
    const bool edited = escape_text(text);
    changed = changed || edited;
    return edited;
  });
  JsonObject& top = object.as_object();
  if (JsonValue* own = top.find(kTextEscapeMember)) {
    JsonValue moved = std::move(*own);
    top.erase(kTextEscapeMember);
    top.insert_or_assign(std::string(kRenamedMember), std::move(moved));
    changed = true;
  }
  return changed;
}

std::string compact_text(const JsonValue& value) {
  std::string text;
  text.reserve(128);
  write_compact_json(value, text);
  return text;
}

}  // namespace

JsonValue escape_payload(const JsonValue& payload) {
  JsonValue stored = payload;
  if (!stored.is_object()) return stored;
  (void)escape_members(stored);
  stored.as_object().insert_or_assign(std::string(kTextEscapeMember), JsonValue::string(std::string(kTextEscapeTag)));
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

StoredPayloadCondition stored_payload_condition(const JsonValue& filter, std::size_t first_parameter) {
  StoredPayloadCondition out;
  const auto contains = [&](std::string text) {
    out.parameters.push_back(sql::Value::text(std::move(text)));
    return format_text("payload @> CAST(${} AS JSONB)", first_parameter + out.parameters.size() - 1);
  };
  // JSONB holds no U+0000, so no untagged row can contain such a filter.
  const bool holds_nul = nul_character_place(filter).has_value();
  // Only an object is ever stored escaped, and an object contains nothing
  // but an object: any other filter meets the untagged rows alone.
  if (!filter.is_object()) {
    out.text = holds_nul ? "FALSE" : contains(compact_text(filter));
    return out;
  }
  JsonValue escaped = filter;
  if (!escape_members(escaped)) {
    wipe_json(escaped);
    out.text = contains(compact_text(filter));
    return out;
  }
  std::string tagged;
  for (const std::string_view tag : {kTextEscapeTag, kTextEscapeTagV1}) {
    if (!tagged.empty()) tagged += " OR ";
    tagged += format_text(R"(payload @> CAST('{{"{}":"{}"}}' AS JSONB))", kTextEscapeMember, tag);
  }
  const std::string as_escaped = contains(compact_text(escaped));
  wipe_json(escaped);
  if (holds_nul) {
    out.text = format_text("(({}) AND {})", tagged, as_escaped);
  } else {
    out.text = format_text("(CASE WHEN {} THEN {} ELSE {} END)", tagged, as_escaped, contains(compact_text(filter)));
  }
  return out;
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
