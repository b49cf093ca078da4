#include "sql/json/json_render.h"

#include <algorithm>
#include <array>

#include "sql/types/utf8.h"

namespace roz::sql::json {

namespace {

// 0: copied as is; otherwise the letter after the backslash, 'u' for \u00xx.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t[0x08] = 'b';
  t[0x09] = 't';
  t[0x0A] = 'n';
  t[0x0C] = 'f';
  t[0x0D] = 'r';
  return t;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

struct PlainSink {
  std::string& out;
  bool write(std::string_view s) {
    out.append(s);
    return true;
  }
};

// Reads the flag before every write and before every 8192-byte piece of a
// long one; the first tripped read stops the rendering.
struct PolledSink {
  std::string& out;
  const CancelPoll& poll;
  bool interrupted = false;
  bool write(std::string_view s) {
    do {
      if (poll.cancelled()) {
        interrupted = true;
        return false;
      }
      const std::size_t piece = std::min(kCancelBlockBytes, s.size());
      out.append(s.data(), piece);
      s.remove_prefix(piece);
    } while (!s.empty());
    return true;
  }
};

template <typename Sink>
bool string_to(Sink& sink, std::string_view text) {
  if (!sink.write("\"")) return false;
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char e = kEscape[static_cast<unsigned char>(text[i])];
    if (e == 0) continue;
    if (i > run && !sink.write(text.substr(run, i - run))) return false;
    char esc[6] = {'\\', e, 0, 0, 0, 0};
    std::size_t len = 2;
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto b = static_cast<unsigned char>(text[i]);
      esc[2] = '0';
      esc[3] = '0';
      esc[4] = kHex[b >> 4];
      esc[5] = kHex[b & 0x0F];
      len = 6;
    }
    if (!sink.write(std::string_view(esc, len))) return false;
    run = i + 1;
  }
  if (run < text.size() && !sink.write(text.substr(run))) return false;
  return sink.write("\"");
}

template <typename Sink>
bool compact_to(Sink& sink, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: return sink.write("null");
    case JsonValue::Kind::Bool: return sink.write(v.as_bool() ? "true" : "false");
    case JsonValue::Kind::Number: return sink.write(v.number_text());
    case JsonValue::Kind::String: return string_to(sink, v.as_string());
    case JsonValue::Kind::Array: {
      if (!sink.write("[")) return false;
      bool first = true;
      for (const JsonValue& e : v.as_array()) {
        if (!first && !sink.write(",")) return false;
        first = false;
        if (!compact_to(sink, e)) return false;
      }
      return sink.write("]");
    }
    case JsonValue::Kind::Object: {
      if (!sink.write("{")) return false;
      bool first = true;
      for (const JsonMember& m : v.as_object()) {
        if (!first && !sink.write(",")) return false;
        first = false;
        if (!string_to(sink, m.key) || !sink.write(":") || !compact_to(sink, m.value)) return false;
      }
      return sink.write("}");
    }
  }
  return true;
}

template <typename Sink>
bool indent_to(Sink& sink, std::size_t depth) {
  for (std::size_t i = 0; i < depth; ++i) {
    if (!sink.write("  ")) return false;
  }
  return true;
}

template <typename Sink>
bool pretty_to(Sink& sink, const JsonValue& v, std::size_t depth) {
  if (!v.is_container()) return compact_to(sink, v);
  const bool is_array = v.is_array();
  if (!sink.write(is_array ? "[" : "{")) return false;
  bool first = true;
  const auto separator = [&] {
    const bool ok = sink.write(first ? "\n" : ",\n") && indent_to(sink, depth + 1);
    first = false;
    return ok;
  };
  if (is_array) {
    for (const JsonValue& e : v.as_array()) {
      if (!separator() || !pretty_to(sink, e, depth + 1)) return false;
    }
  } else {
    for (const JsonMember& m : v.as_object()) {
      if (!separator() || !string_to(sink, m.key) || !sink.write(": ") || !pretty_to(sink, m.value, depth + 1)) {
        return false;
      }
    }
  }
  if (!first && (!sink.write("\n") || !indent_to(sink, depth))) return false;
  return sink.write(is_array ? "]" : "}");
}

}  // namespace

void write_json_compact(const JsonValue& value, std::string& out) {
  PlainSink sink{out};
  compact_to(sink, value);
}

void write_json_pretty(const JsonValue& value, std::string& out) {
  PlainSink sink{out};
  pretty_to(sink, value, 0);
}

void write_json_string(std::string_view text, std::string& out) {
  PlainSink sink{out};
  string_to(sink, text);
}

std::expected<std::string, JsonError> render_json(const JsonValue& value, bool pretty, const CancelPoll& poll) {
  std::string out;
  if (!poll.has_token()) {
    out.reserve(128);
    pretty ? write_json_pretty(value, out) : write_json_compact(value, out);
    return out;
  }
  PolledSink sink{out, poll};
  pretty ? pretty_to(sink, value, 0) : compact_to(sink, value);
  if (sink.interrupted) return std::unexpected(JsonError::interrupted());
  if (!is_valid_utf8(out)) {
    return std::unexpected(JsonError::with_detail(JsonError::Code::RenderInvalidUtf8, "malformed UTF-8 sequence"));
  }
  return out;
}

}  // namespace roz::sql::json
