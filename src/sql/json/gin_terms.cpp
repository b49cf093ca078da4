#include "sql/json/gin_terms.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "platform/bytes.h"
#include "sql/json/json_convert.h"
#include "sql/json/json_number.h"

namespace roz::sql::json {

namespace {

constexpr std::uint64_t kSeed0 = 0x243f6a8885a308d3;
constexpr std::uint64_t kSeed1 = 0x13198a2e03707344;
constexpr std::uint64_t kBlockSalt = 0xa4093822299f31d0;
constexpr std::uint64_t kMultiplier = 0xf1357aea2e62a9c5;

std::uint64_t mix(std::uint64_t x, std::uint64_t y) {
  const unsigned __int128 product = static_cast<unsigned __int128>(x) * y;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

std::uint64_t word64(std::span<const std::uint8_t> b, std::size_t at) { return platform::load_le<std::uint64_t>(b, at); }
std::uint64_t word32(std::span<const std::uint8_t> b, std::size_t at) { return platform::load_le<std::uint32_t>(b, at); }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::uint64_t hash_le64(std::uint64_t v) {
  std::uint8_t bytes[8];
  platform::store_le<std::uint64_t>(bytes, 0, v);
  return term_hash(bytes);
}

// Positive digits beyond the signed range that still fit 64 bits.
std::optional<std::uint64_t> parse_uint64_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t number_hash(std::string_view text) {
  if (auto i = parse_int64_text(text)) return hash_le64(static_cast<std::uint64_t>(*i));
  if (auto u = parse_uint64_text(text)) return hash_le64(*u);
  // A text that overflows a double hashes like 0.
  const double d = parse_finite_double(text).value_or(0.0);
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::trunc(d) == d && std::fabs(d) < kTwo63) return hash_le64(static_cast<std::uint64_t>(static_cast<std::int64_t>(d)));
  return hash_le64(std::bit_cast<std::uint64_t>(d));
}

std::uint32_t low32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

std::uint32_t member_path(std::uint32_t path, std::string_view key) {
  return std::rotl(path, 1) ^ low32(term_hash(bytes_of(key)));
}

// A long text reads the flag once more before it is used whole.
std::expected<void, JsonError> check_long(std::string_view text, const CancelPoll& poll) {
  if (text.size() >= kCancelBlockBytes) return poll.check();
  return {};
}

// Appends the text block by block, reading the flag before each block.
std::expected<void, JsonError> append_text(GinTerm& term, std::string_view text, const CancelPoll& poll) {
  if (auto ok = check_long(text, poll); !ok) return ok;
  const auto bytes = bytes_of(text);
  if (!poll.has_token()) {
    term.insert(term.end(), bytes.begin(), bytes.end());
    return {};
  }
  for (std::size_t done = 0; done < bytes.size();) {
    if (auto ok = poll.check(); !ok) return ok;
    const std::size_t piece = std::min(kCancelBlockBytes, bytes.size() - done);
    term.insert(term.end(), bytes.begin() + static_cast<std::ptrdiff_t>(done),
                bytes.begin() + static_cast<std::ptrdiff_t>(done + piece));
    done += piece;
  }
  return {};
}

}  // namespace

std::uint64_t term_hash(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  std::uint64_t s0 = kSeed0;
  std::uint64_t s1 = kSeed1;
  if (n <= 16) {
    if (n >= 8) {
      s0 ^= word64(b, 0);
      s1 ^= word64(b, n - 8);
    } else if (n >= 4) {
      s0 ^= word32(b, 0);
      s1 ^= word32(b, n - 4);
    } else if (n >= 1) {
      s0 ^= b[0];
      s1 ^= (static_cast<std::uint64_t>(b[n - 1]) << 8) | b[n / 2];
    }
  } else {
    for (std::size_t off = 0; off < n - 16; off += 16) {
      const std::uint64_t t = mix(s0 ^ word64(b, off), kBlockSalt ^ word64(b, off + 8));
      s0 = s1;
      s1 = t;
    }
    s0 ^= word64(b, n - 16);
    s1 ^= word64(b, n - 8);
  }
  const std::uint64_t d = mix(s0, s1) ^ n;
  return std::rotl((n * kMultiplier + d) * kMultiplier, 26);
}

std::optional<std::string_view> json_scalar_text(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return value.as_bool() ? "true" : "false";
    case JsonValue::Kind::Number: return value.number_text();
    case JsonValue::Kind::String: return value.as_string();
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object: return std::nullopt;
  }
  return std::nullopt;
}

std::uint64_t scalar_value_hash(const JsonValue& scalar) {
  switch (scalar.kind()) {
    case JsonValue::Kind::Null: return 1;
    case JsonValue::Kind::Bool: return scalar.as_bool() ? 2 : 4;
    case JsonValue::Kind::Number: return number_hash(scalar.number_text());
    case JsonValue::Kind::String: return term_hash(bytes_of(scalar.as_string()));
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object: break;
  }
  return 0;
}

std::expected<void, JsonError> jsonb_ops_terms(const JsonValue& document, std::vector<GinTerm>& out,
                                               CancelPoll& poll) {
  if (document.is_object()) {
    for (const JsonMember& member : document.as_object()) {
      if (auto ok = poll.tick(); !ok) return ok;
      GinTerm key{kGinKeyTerm};
      if (auto ok = append_text(key, member.key, poll); !ok) return ok;
      out.push_back(std::move(key));
      if (auto text = json_scalar_text(member.value)) {
        GinTerm pair{kGinPairTerm};
        if (auto ok = append_text(pair, member.key, poll); !ok) return ok;
        pair.push_back(0x00);
        if (auto ok = append_text(pair, *text, poll); !ok) return ok;
        out.push_back(std::move(pair));
      }
      if (auto ok = jsonb_ops_terms(member.value, out, poll); !ok) return ok;
    }
  } else if (document.is_array()) {
    for (const JsonValue& element : document.as_array()) {
      if (auto ok = poll.tick(); !ok) return ok;
      if (auto text = json_scalar_text(element)) {
        GinTerm term{kGinElementTerm};
        if (auto ok = append_text(term, *text, poll); !ok) return ok;
        out.push_back(std::move(term));
      }
      if (auto ok = jsonb_ops_terms(element, out, poll); !ok) return ok;
    }
  }
  return {};
}

std::expected<void, JsonError> jsonb_path_ops_terms(const JsonValue& document, std::uint32_t path,
                                                    std::vector<GinTerm>& out, CancelPoll& poll) {
  if (document.is_object()) {
    for (const JsonMember& member : document.as_object()) {
      if (auto ok = poll.tick(); !ok) return ok;
      if (auto ok = check_long(member.key, poll); !ok) return ok;
      if (auto ok = jsonb_path_ops_terms(member.value, member_path(path, member.key), out, poll); !ok) return ok;
    }
    return {};
  }
  if (document.is_array()) {
    for (const JsonValue& element : document.as_array()) {
      if (auto ok = poll.tick(); !ok) return ok;
      if (auto ok = jsonb_path_ops_terms(element, path, out, poll); !ok) return ok;
    }
    return {};
  }
  if (auto ok = poll.check(); !ok) return ok;
  if (document.is_string()) {
    if (auto ok = check_long(document.as_string(), poll); !ok) return ok;
  }
  const std::uint32_t term = std::rotl(path, 1) ^ low32(scalar_value_hash(document));
  GinTerm bytes(4);
  platform::store_le<std::uint32_t>(bytes, 0, term);
  out.push_back(std::move(bytes));
  return {};
}

std::expected<std::vector<GinTerm>, SqlError> jsonb_gin_keys(const Value& value, std::uint8_t op_class,
                                                             const CancelFlag* cancel) {
  const CancelPoll flag_only(cancel);
  if (auto ok = flag_only.check(); !ok) return std::unexpected(to_sql_error(ok.error()));
  std::vector<GinTerm> terms;
  if (value.is_null()) {
    if (auto ok = flag_only.check(); !ok) return std::unexpected(to_sql_error(ok.error()));
    return terms;
  }
  CancelPoll read_poll(cancel);
  auto document = value_to_json(value, read_poll);
  if (!document) return std::unexpected(std::move(document.error()));
  CancelPoll walk_poll(cancel);
  auto walked = op_class == kJsonbOps ? jsonb_ops_terms(*document, terms, walk_poll)
                                      : jsonb_path_ops_terms(*document, 0, terms, walk_poll);
  if (!walked) return std::unexpected(to_sql_error(walked.error()));
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  if (auto ok = flag_only.check(); !ok) return std::unexpected(to_sql_error(ok.error()));
  return terms;
}

}  // namespace roz::sql::json
