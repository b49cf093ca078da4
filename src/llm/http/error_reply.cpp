#include "llm/http/error_reply.h"

#include <cctype>

#include "llm/decimal.h"
#include "sql/types/utf8.h"

namespace roz::llm {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_http_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_continuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

// The byte range allowed second in a sequence led by `lead`, and the
// sequence length; length 0 for a byte that cannot lead.
struct Lead {
  std::size_t length;
  unsigned char lo;
  unsigned char hi;
};

Lead lead_of(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

bool starts_with_text_type(std::string_view content_type) {
  std::size_t i = 0;
  while (i < content_type.size() && is_http_space(content_type[i])) ++i;
  content_type.remove_prefix(i);
  if (content_type.size() < 5) return false;
  for (std::size_t k = 0; k < 4; ++k) {
    if (std::tolower(static_cast<unsigned char>(content_type[k])) != "text"[k]) return false;
  }
  return content_type[4] == '/';
}

std::string without_key(std::string_view text, std::string_view key) {
  if (key.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, from)) {
    out.append(text.substr(from, at - from));
    out.append(kRedactedKey);
    from = at + key.size();
  }
  out.append(text.substr(from));
  return out;
}

std::string escaped_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    unsigned code = 0x100;
    if ((b < 0x20 && b != '\t') || b == 0x7F) {
      code = b;
    } else if (b == 0xC2 && i + 1 < text.size() && is_continuation(static_cast<unsigned char>(text[i + 1])) &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      code = static_cast<unsigned char>(text[++i]);  // U+0080 to U+009F
    }
    if (code == 0x100) {
      out += text[i];
    } else if (code == '\n') {
      out += "\\n";
    } else if (code == '\r') {
      out += "\\r";
    } else {
      out += "\\u00";
      out += kHex[code >> 4];
      out += kHex[code & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string error_text(std::string_view text, std::string_view key) { return escaped_controls(without_key(text, key)); }

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b < 0x7F))) return std::nullopt;
  }
  while (!value.empty() && is_http_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_http_space(value.back())) value.remove_suffix(1);
  return parse_u64_decimal(value);
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out += bytes[i++];
      continue;
    }
    const Lead lead = lead_of(b);
    if (lead.length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    while (k < lead.length && i + k < bytes.size()) {
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      const bool ok = k == 1 ? (c >= lead.lo && c <= lead.hi) : is_continuation(c);
      if (!ok) break;
      ++k;
    }
    if (k == lead.length) {
      out.append(bytes.substr(i, k));
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

std::string error_body_text(std::string_view bytes, std::string_view content_type, bool complete,
                            std::string_view key) {
  if (!complete) return "<no body>";
  std::string text;
  if (starts_with_text_type(content_type)) {
    text = without_key(decode_utf8_lossy(bytes), key);
  } else if (sql::is_valid_utf8(bytes)) {
    text = without_key(bytes, key);
  } else {
    return "<no body>";
  }
  // Count scalar values by their lead bytes; the text is valid UTF-8 here.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == kMaxErrorBodyChars) {
      text.resize(i);
      return escaped_controls(text) + "...";
    }
    ++chars;
  }
  return escaped_controls(text);
}

}  // namespace roz::llm
