#include "sql/json/json_text_members.h"

#include "sql/json/json_navigation.h"
#include "sql/json/json_number.h"
#include "sql/json/json_reader.h"
#include "sql/json/json_render.h"

namespace roz::sql::json {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size() && is_space(t[i])) ++i;
  return i;
}

// Where the string starting at `i` (its opening quote) ends, past the
// closing quote.
std::size_t string_end(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// Where the value starting at `i` ends.
std::size_t value_end(std::string_view t, std::size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return string_end(t, i);
  if (t[i] != '{' && t[i] != '[') {
    while (i < t.size() && !is_space(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
    return i;
  }
  std::size_t depth = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      i = string_end(t, i);
      continue;
    }
    ++i;
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) break;
  }
  return i;
}

std::expected<std::string, JsonError> decode_key(std::string_view token) {
  // An accepted key without an escape is the bytes between its quotes.
  if (token.find('\\') == std::string_view::npos) return std::string(token.substr(1, token.size() - 2));
  auto key = parse_json_text(token);
  if (!key) return std::unexpected(key.error());
  return std::move(key->as_string());
}

std::string_view trim_json_space(std::string_view text) {
  const std::size_t start = skip_space(text, 0);
  std::size_t end = text.size();
  while (end > start && is_space(text[end - 1])) --end;
  return text.substr(start, end - start);
}

// The text of an object or an array; anything else has no members or
// elements.
bool is_json_text_object(std::string_view text) {
  text = trim_json_space(text);
  return !text.empty() && text.front() == '{';
}

bool is_json_text_array(std::string_view text) {
  text = trim_json_space(text);
  return !text.empty() && text.front() == '[';
}

}  // namespace

std::expected<std::vector<JsonTextMember>, JsonError> json_text_members(std::string_view object_text,
                                                                        CancelPoll& poll) {
  const std::string_view t = trim_json_space(object_text);
  std::vector<JsonTextMember> out;
  if (t.empty() || t.front() != '{') return out;
  std::size_t i = skip_space(t, 1);
  while (i < t.size() && t[i] == '"') {
    if (auto ok = poll.tick(); !ok) return std::unexpected(ok.error());
    const std::size_t key_end = string_end(t, i);
    auto key = decode_key(t.substr(i, key_end - i));
    if (!key) return std::unexpected(key.error());
    i = skip_space(t, skip_space(t, key_end) + 1);  // past the colon
    const std::size_t end = value_end(t, i);
    out.push_back(JsonTextMember{std::move(*key), t.substr(i, end - i)});
    i = skip_space(t, end);
    if (i < t.size() && t[i] == ',') i = skip_space(t, i + 1);
  }
  return out;
}

std::expected<std::vector<std::string_view>, JsonError> json_text_elements(std::string_view array_text,
                                                                           CancelPoll& poll) {
  const std::string_view t = trim_json_space(array_text);
  std::vector<std::string_view> out;
  if (t.empty() || t.front() != '[') return out;
  std::size_t i = skip_space(t, 1);
  while (i < t.size() && t[i] != ']') {
    if (auto ok = poll.tick(); !ok) return std::unexpected(ok.error());
    const std::size_t end = value_end(t, i);
    out.push_back(t.substr(i, end - i));
    i = skip_space(t, end);
    if (i < t.size() && t[i] == ',') i = skip_space(t, i + 1);
  }
  return out;
}

std::expected<std::optional<std::string_view>, JsonError> json_text_member(std::string_view text,
                                                                           std::string_view key, CancelPoll& poll) {
  auto members = json_text_members(text, poll);
  if (!members) return std::unexpected(members.error());
  std::optional<std::string_view> found;
  for (const JsonTextMember& m : *members) {
    if (m.key == key) found = m.text;
  }
  return found;
}

std::expected<std::optional<std::string_view>, JsonError> json_text_element(std::string_view text,
                                                                            std::int64_t index, CancelPoll& poll) {
  auto elements = json_text_elements(text, poll);
  if (!elements) return std::unexpected(elements.error());
  auto at = resolve_index(index, elements->size());
  if (!at) return std::nullopt;
  return (*elements)[*at];
}

std::expected<std::optional<std::string_view>, JsonError> json_text_at_path(std::string_view text,
                                                                            const JsonPath& steps, CancelPoll& poll) {
  // Depth first over every member a repeated key offers, in the order
  // written, so the last place reached is the last in the text.
  std::optional<std::string_view> found;
  std::vector<std::pair<std::string_view, std::size_t>> pending{{trim_json_space(text), 0}};
  while (!pending.empty()) {
    const auto [value, i] = pending.back();
    pending.pop_back();
    if (i == steps.size()) {
      found = value;
      continue;
    }
    const PathStep& step = steps[i];
    if (is_json_text_object(value)) {
      const std::string* key = step.object_key();
      if (key == nullptr) continue;
      auto members = json_text_members(value, poll);
      if (!members) return std::unexpected(members.error());
      for (auto m = members->rbegin(); m != members->rend(); ++m) {
        if (m->key == *key) pending.emplace_back(m->text, i + 1);
      }
    } else if (is_json_text_array(value)) {
      std::optional<std::int64_t> index;
      if (step.kind == PathStep::Kind::Index) index = step.index_value;
      if (step.kind == PathStep::Kind::Key) index = parse_int64_text(step.key_text);
      if (!index) continue;
      auto element = json_text_element(value, *index, poll);
      if (!element) return std::unexpected(element.error());
      if (*element) pending.emplace_back(**element, i + 1);
    }
  }
  return found;
}

namespace {

// The nesting is bounded by the reader that accepted the text.
std::expected<void, JsonError> strip_into(std::string_view text, CancelPoll& poll, std::string& out) {
  text = trim_json_space(text);
  if (is_json_text_object(text)) {
    auto members = json_text_members(text, poll);
    if (!members) return std::unexpected(members.error());
    out += '{';
    bool first = true;
    for (const JsonTextMember& m : *members) {
      if (m.text == "null") continue;
      if (!first) out += ',';
      first = false;
      write_json_string(m.key, out);
      out += ':';
      if (auto ok = strip_into(m.text, poll, out); !ok) return ok;
    }
    out += '}';
    return {};
  }
  if (is_json_text_array(text)) {
    auto elements = json_text_elements(text, poll);
    if (!elements) return std::unexpected(elements.error());
    out += '[';
    for (std::size_t i = 0; i < elements->size(); ++i) {
      if (i > 0) out += ',';
      if (auto ok = strip_into((*elements)[i], poll, out); !ok) return ok;
    }
    out += ']';
    return {};
  }
  if (!text.empty() && text.front() == '"') {
    auto value = parse_json_text(text);
    if (!value) return std::unexpected(value.error());
    write_json_string(value->as_string(), out);
    return {};
  }
  out += text;
  return {};
}

}  // namespace

std::expected<std::string, JsonError> json_text_strip_nulls(std::string_view text, CancelPoll& poll) {
  std::string out;
  out.reserve(text.size());
  if (auto ok = strip_into(text, poll, out); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace roz::sql::json
