#include "mcp/protocol/json_rpc.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "sql/json/json_reader.h"
#include "sql/json/json_render.h"

namespace roz::mcp {
namespace {

constexpr double kMaxSafeInteger = 9007199254740991.0;

bool is_integer_text(std::string_view text) {
  std::size_t i = text.starts_with('-') ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Whether the text is a signed or unsigned 64-bit integer literal.
bool fits_64_bits(std::string_view text) {
  if (!is_integer_text(text)) return false;
  const char* end = text.data() + text.size();
  std::int64_t s = 0;
  if (auto r = std::from_chars(text.data(), end, s); r.ec == std::errc() && r.ptr == end) return true;
  std::uint64_t u = 0;
  auto r = std::from_chars(text.data(), end, u);
  return r.ec == std::errc() && r.ptr == end;
}

bool has_short_escape(unsigned char c) {
  return c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The escaped length of a string, as the renderer writes it.
std::size_t escaped_length(std::string_view text) {
  std::size_t n = 2;
  for (unsigned char c : text) n += has_short_escape(c) ? 2 : c < 0x20 ? 6 : 1;
  return n;
}

// Text that is written alike both ways: digits, signs, letters, punctuation.
void add_plain(std::size_t n, TextLengths& out) {
  out.compact += n;
  out.quoted += n;
}

void add_string(std::string_view text, TextLengths& out) {
  // Once quoted, the string's own quotes are \" each; an escaped quote or
  // backslash (\" or \\) takes four bytes, a short escape such as \n three
  // (\\n) and a \u00xx escape seven.
  out.compact += 2;
  out.quoted += 4;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.compact += 2;
      out.quoted += 4;
    } else if (has_short_escape(c)) {
      out.compact += 2;
      out.quoted += 3;
    } else if (c < 0x20) {
      out.compact += 6;
      out.quoted += 7;
    } else {
      add_plain(1, out);
    }
  }
}

void add_text_lengths(const JsonValue& v, TextLengths& out) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: return add_plain(4, out);
    case JsonValue::Kind::Bool: return add_plain(v.as_bool() ? 4 : 5, out);
    case JsonValue::Kind::Number: return add_plain(v.number_text().size(), out);
    case JsonValue::Kind::String: return add_string(v.as_string(), out);
    case JsonValue::Kind::Array: {
      const JsonArray& a = v.as_array();
      // The brackets and the commas between elements.
      add_plain(a.empty() ? 2 : a.size() + 1, out);
      for (const JsonValue& e : a) add_text_lengths(e, out);
      return;
    }
    case JsonValue::Kind::Object: {
      const JsonObject& o = v.as_object();
      // The braces, the commas and a colon for each member.
      add_plain(o.size() == 0 ? 2 : 2 * o.size() + 1, out);
      for (const auto& m : o) {
        add_string(m.key, out);
        add_text_lengths(m.value, out);
      }
      return;
    }
  }
}

class BoundedWriter {
 public:
  explicit BoundedWriter(std::size_t limit) : limit_(limit) { out_.reserve(std::min<std::size_t>(limit, 8192)); }

  bool value(const JsonValue& v) {
    switch (v.kind()) {
      case JsonValue::Kind::Null: return raw("null");
      case JsonValue::Kind::Bool: return raw(v.as_bool() ? "true" : "false");
      case JsonValue::Kind::Number: return raw(v.number_text());
      case JsonValue::Kind::String: return string(v.as_string());
      case JsonValue::Kind::Array: {
        if (!raw("[")) return false;
        bool first = true;
        for (const JsonValue& e : v.as_array()) {
          if (!first && !raw(",")) return false;
          first = false;
          if (!value(e)) return false;
        }
        return raw("]");
      }
      case JsonValue::Kind::Object: {
        if (!raw("{")) return false;
        bool first = true;
        for (const auto& m : v.as_object()) {
          if (!first && !raw(",")) return false;
          first = false;
          if (!string(m.key) || !raw(":") || !value(m.value)) return false;
        }
        return raw("}");
      }
    }
    return false;
  }

  std::string take() { return std::move(out_); }

 private:
  bool fits(std::size_t n) const { return n <= limit_ - out_.size(); }
  bool raw(std::string_view text) {
    if (!fits(text.size())) return false;
    out_.append(text);
    return true;
  }
  bool string(std::string_view text) {
    if (!fits(escaped_length(text))) return false;
    sql::json::write_json_string(text, out_);
    return true;
  }

  std::size_t limit_;
  std::string out_;
};

}  // namespace

std::expected<JsonValue, sql::json::JsonError> parse_request_text(std::string_view line,
                                                                 std::optional<sql::json::RepeatedKey>* repeated) {
  sql::json::CancelPoll unpolled;
  std::optional<sql::json::RepeatedKey> found;
  auto request = sql::json::parse_json_text(line, unpolled, sql::json::NumberSpelling::Reader, found);
  if (repeated != nullptr) *repeated = std::move(found);
  if (!request || !request->is_object()) return request;
  JsonValue* id = request->as_object().find("id");
  // Only an exponent or a zero can have been respelled; such a line is read
  // again keeping the written text, for its id alone.
  if (id == nullptr || !id->is_number()) return request;
  const std::string& text = id->number_text();
  if (text != "0" && text.find('e') == std::string::npos) return request;
  sql::json::CancelPoll poll;
  auto written = sql::json::parse_json_text(line, poll, sql::json::NumberSpelling::AsWritten);
  if (written) *id = std::move(*written->as_object().find("id"));
  return request;
}

std::optional<RequestIdKey> request_id_key(const JsonValue& id) {
  if (id.is_string()) return RequestIdKey{RequestIdKey::Kind::String, id.as_string()};
  if (!id.is_number()) return std::nullopt;
  const std::string& text = id.number_text();
  // -0 names the request 0 names.
  if (text == "-0") return RequestIdKey{RequestIdKey::Kind::Number, "0"};
  if (fits_64_bits(text)) return RequestIdKey{RequestIdKey::Kind::Number, text};
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(v) || std::trunc(v) != v || std::fabs(v) > kMaxSafeInteger) return std::nullopt;
  const auto n = static_cast<std::int64_t>(v);
  return RequestIdKey{RequestIdKey::Kind::Number, std::to_string(n)};
}

const JsonValue* member(const JsonValue& value, std::string_view key) {
  return value.is_object() ? value.as_object().find(key) : nullptr;
}

JsonValue response_id(const JsonValue& request) {
  const JsonValue* id = member(request, "id");
  if (id != nullptr && request_id_key(*id)) return *id;
  return JsonValue::null();
}

JsonValue number_value(std::int64_t n) { return JsonValue::number(std::to_string(n)); }
JsonValue number_value(std::uint64_t n) { return JsonValue::number(std::to_string(n)); }

JsonValue JsonRpcResponse::success(JsonValue id, JsonValue result) {
  JsonObject o;
  o.insert_or_assign("jsonrpc", JsonValue::string("2.0"));
  o.insert_or_assign("id", std::move(id));
  o.insert_or_assign("result", std::move(result));
  return JsonValue::object(std::move(o));
}

JsonValue JsonRpcResponse::error(JsonValue id, std::int64_t code, std::string_view message,
                                 std::optional<JsonValue> data) {
  JsonObject e;
  e.insert_or_assign("code", number_value(code));
  e.insert_or_assign("message", JsonValue::string(std::string(message)));
  if (data) e.insert_or_assign("data", std::move(*data));
  JsonObject o;
  o.insert_or_assign("jsonrpc", JsonValue::string("2.0"));
  o.insert_or_assign("id", std::move(id));
  o.insert_or_assign("error", JsonValue::object(std::move(e)));
  return JsonValue::object(std::move(o));
}

std::optional<std::string> serialize_bounded(const JsonValue& value, std::size_t limit) {
  BoundedWriter w(limit);
  if (!w.value(value)) return std::nullopt;
  return w.take();
}

TextLengths text_lengths(const JsonValue& value) {
  TextLengths out;
  add_text_lengths(value, out);
  return out;
}

TextLengths string_text_lengths(std::string_view text) {
  TextLengths out;
  add_string(text, out);
  return out;
}

std::string frame_bytes(const JsonValue& response, std::size_t limit) {
  const JsonValue* id = member(response, "id");
  JsonValue error_id = id != nullptr ? *id : JsonValue::null();
  if (auto bytes = serialize_bounded(response, limit)) return std::move(*bytes);
  JsonObject data;
  data.insert_or_assign("hint", JsonValue::string("narrow the query or lower its limit"));
  data.insert_or_assign("maxFrameBytes", number_value(static_cast<std::uint64_t>(limit)));
  constexpr std::string_view kMessage = "response exceeds stdio frame limit";
  if (auto bytes = serialize_bounded(
          JsonRpcResponse::error(std::move(error_id), kInternalError, kMessage, JsonValue::object(std::move(data))),
          limit)) {
    return std::move(*bytes);
  }
  if (auto bytes = serialize_bounded(JsonRpcResponse::error(JsonValue::null(), kInternalError, kMessage), limit)) {
    return std::move(*bytes);
  }
  return std::string(kFrameLimitFallback);
}

}  // namespace roz::mcp
