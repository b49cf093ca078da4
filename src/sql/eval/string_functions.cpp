#include "sql/eval/string_functions.h"

#include <algorithm>
#include <string>

#include "sql/eval/json_fts_dispatch.h"
#include "sql/types/argument_count.h"
#include "sql/types/ascii_text.h"
#include "sql/types/display.h"
#include "sql/types/value_limit.h"

namespace roz::sql {

namespace {

using Result = std::expected<Value, SqlError>;

// The text of an argument: a TEXT value viewed in place, any other kind's
// text form held here.
class TextArg {
 public:
  static std::expected<TextArg, SqlError> of(const Value& v, const json::CancelFlag* cancel) {
    TextArg arg;
    if (v.kind() == ValueKind::Text) {
      arg.borrowed_ = v.as_text();
      return arg;
    }
    auto text = value_to_text_cancellable(v, cancel);
    if (!text) return std::unexpected(std::move(text.error()));
    arg.owned_ = std::move(*text);
    arg.is_owned_ = true;
    return arg;
  }
  std::string_view view() const { return is_owned_ ? std::string_view(owned_) : borrowed_; }

 private:
  TextArg() = default;
  std::string owned_;
  std::string_view borrowed_;
  bool is_owned_ = false;
};

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::uint64_t char_count(std::string_view s) {
  std::uint64_t n = 0;
  for (char c : s) n += is_continuation(c) ? 0 : 1;
  return n;
}

// Byte offset of the character with index `k` (or the end).
std::size_t char_offset(std::string_view s, std::uint64_t k) {
  std::size_t i = 0;
  while (i < s.size() && k > 0) {
    ++i;
    while (i < s.size() && is_continuation(s[i])) ++i;
    --k;
  }
  return i;
}

// The code points of a text, for trim sets.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
    for (std::size_t j = 1; j < len; ++j) cp = (cp << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The first character of `s` as a code point and its byte length.
std::pair<char32_t, std::size_t> first_char(std::string_view s) {
  std::size_t len = 1;
  while (len < s.size() && is_continuation(s[len])) ++len;
  const std::u32string cp = code_points(s.substr(0, len));
  return {cp.empty() ? 0 : cp.front(), len};
}

bool any_null(std::span<const Value> args) {
  return std::any_of(args.begin(), args.end(), [](const Value& v) { return v.is_null(); });
}

Result map_ascii(const FunctionCall& call, std::span<const Value> args, bool upper) {
  if (auto ok = check_arg_count(call.name, args.size(), 1); !ok) return std::unexpected(std::move(ok.error()));
  if (args[0].is_null()) return Value::null();
  auto text = TextArg::of(args[0], call.cancel);
  if (!text) return std::unexpected(std::move(text.error()));
  return Value::text(upper ? ascii_upper(text->view()) : ascii_lower(text->view()));
}

std::expected<std::int64_t, SqlError> integer_argument_strict(const Value& v) {
  if (v.kind() == ValueKind::Integer) return v.as_integer();
  return std::unexpected(SqlError::type_mismatch("INTEGER", v.data_type().to_string()));
}

}  // namespace

SubstrWindow substr_window(std::uint64_t units, std::int64_t start, std::optional<std::int64_t> length) {
  // 128-bit so that the extreme starts and lengths cannot overflow.
  using I = __int128;
  const I n = static_cast<I>(units);
  I i = 0;
  std::optional<I> len;
  if (length) len = *length;
  if (start > 0) {
    i = static_cast<I>(start) - 1;
  } else if (start == 0) {
    i = 0;
    if (len && *len > 0) *len -= 1;
  } else {
    i = n + start;
    if (i < 0) {
      if (len && *len < 0) return {};
      if (len) *len += i;
      i = 0;
    }
  }
  if (len && *len < 0) {
    const I k = std::min(-*len, i);
    i -= k;
    len = k;
  }
  const I skip = std::min(n, i);
  I take = n - skip;
  if (len) take = std::clamp(*len, I{0}, take);
  return {static_cast<std::uint64_t>(skip), static_cast<std::uint64_t>(take)};
}

Result fn_length(const FunctionCall& call, std::span<const Value> args) {
  if (auto ok = check_arg_count(call.name, args.size(), 1); !ok) return std::unexpected(std::move(ok.error()));
  const Value& v = args[0];
  switch (v.kind()) {
    case ValueKind::Null: return Value::null();
    case ValueKind::Text: return Value::integer(static_cast<std::int64_t>(char_count(v.as_text())));
    case ValueKind::Blob: return Value::integer(static_cast<std::int64_t>(v.as_bytes().size()));
    case ValueKind::TsVector: return tsvector_lexeme_count(v.as_bytes(), call.cancel);
    default: {
      auto text = TextArg::of(v, call.cancel);
      if (!text) return std::unexpected(std::move(text.error()));
      return Value::integer(static_cast<std::int64_t>(char_count(text->view())));
    }
  }
}

Result fn_lower(const FunctionCall& call, std::span<const Value> args) { return map_ascii(call, args, false); }
Result fn_upper(const FunctionCall& call, std::span<const Value> args) { return map_ascii(call, args, true); }

Result fn_trim(const FunctionCall& call, std::span<const Value> args) {
  if (args.empty() || args.size() > 2) {
    return std::unexpected(SqlError::invalid_value(std::string(call.name) + " requires 1 or 2 arguments"));
  }
  if (any_null(args)) return Value::null();
  auto text = TextArg::of(args[0], call.cancel);
  if (!text) return std::unexpected(std::move(text.error()));
  std::u32string set = U" ";
  if (args.size() == 2) {
    auto chars = TextArg::of(args[1], call.cancel);
    if (!chars) return std::unexpected(std::move(chars.error()));
    set = code_points(chars->view());
  }
  const bool from_start = call.name != "RTRIM";
  const bool from_end = call.name != "LTRIM";
  std::string_view s = text->view();
  auto in_set = [&set](char32_t c) { return set.find(c) != std::u32string::npos; };
  if (from_start) {
    while (!s.empty()) {
      auto [cp, len] = first_char(s);
      if (!in_set(cp)) break;
      s.remove_prefix(len);
    }
  }
  if (from_end) {
    while (!s.empty()) {
      std::size_t start = s.size() - 1;
      while (start > 0 && is_continuation(s[start])) --start;
      auto [cp, len] = first_char(s.substr(start));
      if (!in_set(cp)) break;
      s.remove_suffix(s.size() - start);
    }
  }
  return Value::text(s);
}

Result fn_substr(const FunctionCall& call, std::span<const Value> args) {
  if (args.size() < 2 || args.size() > 3) {
    return std::unexpected(SqlError::invalid_value(std::string(call.name) + " requires 2 or 3 arguments"));
  }
  if (any_null(args)) return Value::null();
  auto start = integer_argument_strict(args[1]);
  if (!start) return std::unexpected(std::move(start.error()));
  std::optional<std::int64_t> length;
  if (args.size() == 3) {
    auto l = integer_argument_strict(args[2]);
    if (!l) return std::unexpected(std::move(l.error()));
    length = *l;
  }
  if (args[0].kind() == ValueKind::Blob) {
    const auto bytes = args[0].as_bytes();
    const SubstrWindow w = substr_window(bytes.size(), *start, length);
    return Value::blob(bytes.subspan(w.skip, w.take));
  }
  auto text = TextArg::of(args[0], call.cancel);
  if (!text) return std::unexpected(std::move(text.error()));
  const std::string_view s = text->view();
  const SubstrWindow w = substr_window(char_count(s), *start, length);
  const std::size_t from = char_offset(s, w.skip);
  const std::size_t to = from + char_offset(s.substr(from), w.take);
  return Value::text(s.substr(from, to - from));
}

Result fn_instr(const FunctionCall& call, std::span<const Value> args) {
  if (auto ok = check_arg_count(call.name, args.size(), 2); !ok) return std::unexpected(std::move(ok.error()));
  if (any_null(args)) return Value::null();
  auto haystack = TextArg::of(args[0], call.cancel);
  if (!haystack) return std::unexpected(std::move(haystack.error()));
  auto needle = TextArg::of(args[1], call.cancel);
  if (!needle) return std::unexpected(std::move(needle.error()));
  const std::size_t at = haystack->view().find(needle->view());
  if (at == std::string_view::npos) return Value::integer(0);
  return Value::integer(static_cast<std::int64_t>(char_count(haystack->view().substr(0, at)) + 1));
}

Result fn_replace(const FunctionCall& call, std::span<const Value> args) {
  if (auto ok = check_arg_count(call.name, args.size(), 3); !ok) return std::unexpected(std::move(ok.error()));
  if (args[0].is_null() || args[1].is_null()) return Value::null();
  auto text = TextArg::of(args[0], call.cancel);
  if (!text) return std::unexpected(std::move(text.error()));
  auto from = TextArg::of(args[1], call.cancel);
  if (!from) return std::unexpected(std::move(from.error()));
  if (from->view().empty()) return Value::text(text->view());
  if (args[2].is_null()) return Value::null();
  auto to = TextArg::of(args[2], call.cancel);
  if (!to) return std::unexpected(std::move(to.error()));
  const std::string_view s = text->view();
  const std::string_view f = from->view();
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at = s.find(f); at != std::string_view::npos; at = s.find(f, pos)) {
    // A long replacement multiplies the text: refuse before it outgrows a value.
    if (auto ok = check_value_size(out.size() + (at - pos), to->view().size()); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    out.append(s.substr(pos, at - pos)).append(to->view());
    pos = at + f.size();
  }
  if (auto ok = check_value_size(out.size(), s.size() - pos); !ok) return std::unexpected(std::move(ok.error()));
  out.append(s.substr(pos));
  return Value::text(out);
}

Result fn_concat(const FunctionCall& call, std::span<const Value> args) {
  std::string out;
  for (const Value& v : args) {
    if (v.is_null()) continue;
    auto text = TextArg::of(v, call.cancel);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto ok = check_value_size(out.size(), text->view().size()); !ok) return std::unexpected(std::move(ok.error()));
    out.append(text->view());
  }
  return Value::text(out);
}

Result fn_hex(const FunctionCall& call, std::span<const Value> args) {
  if (auto ok = check_arg_count(call.name, args.size(), 1); !ok) return std::unexpected(std::move(ok.error()));
  const Value& v = args[0];
  if (v.is_null()) return Value::null();
  if (v.kind() == ValueKind::Blob || v.kind() == ValueKind::Text) {
    if (auto ok = check_value_size(v.as_bytes().size(), v.as_bytes().size()); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  // The text form of a BLOB is its upper-case hexadecimal digits.
  std::expected<std::string, SqlError> digits;
  if (v.kind() == ValueKind::Blob) {
    digits = value_to_text(v);
  } else if (v.kind() == ValueKind::Text) {
    digits = value_to_text(Value::blob(v.as_bytes()));
  } else {
    auto text = value_to_text_cancellable(v, call.cancel);
    if (!text) return std::unexpected(std::move(text.error()));
    digits = value_to_text(Value::blob({reinterpret_cast<const std::uint8_t*>(text->data()), text->size()}));
  }
  if (!digits) return std::unexpected(std::move(digits.error()));
  return Value::text(*digits);
}

Result fn_typeof(const FunctionCall& call, std::span<const Value> args) {
  if (auto ok = check_arg_count(call.name, args.size(), 1); !ok) return std::unexpected(std::move(ok.error()));
  static constexpr std::string_view kNames[] = {"null",      "integer", "real",     "text",     "blob",    "boolean",
                                                "time",      "date",    "timestamp", "interval", "json",    "jsonb",
                                                "tsvector",  "tsquery", "array",    "vector"};
  return Value::text(kNames[static_cast<std::size_t>(args[0].kind())]);
}

}  // namespace roz::sql
