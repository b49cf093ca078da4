// Helpers shared by the JSON tests: hex spelling of JSONB bytes, documents
// from text, and a generator of random documents.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sql/json/json_reader.h"
#include "sql/json/json_value.h"
#include "sql/json/jsonb.h"
#include "sql/json/path_step.h"

namespace roz::sql::json::testing {

inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

// "7b 51 61" -> bytes; spaces are ignored.
inline JsonbBytes unhex(std::string_view text) {
  JsonbBytes out;
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    const int v = c <= '9' ? c - '0' : c - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// K(key), I(index), * and NULL separated by spaces, or "ERROR " and the
// message.
template <typename E>
std::string show_steps(const std::expected<JsonPath, E>& p) {
  if (!p) return "ERROR " + p.error().message();
  std::string out;
  for (const PathStep& s : *p) {
    if (!out.empty()) out += " ";
    switch (s.kind) {
      case PathStep::Kind::Key: out += "K(" + s.key_text + ")"; break;
      case PathStep::Kind::Index: out += "I(" + std::to_string(s.index_value) + ")"; break;
      case PathStep::Kind::Wildcard: out += "*"; break;
      case PathStep::Kind::Null: out += "NULL"; break;
    }
  }
  return out;
}

inline JsonValue doc(std::string_view text) {
  auto r = parse_json_text(text);
  if (!r) throw std::runtime_error("bad test document: " + std::string(text));
  return std::move(*r);
}

inline JsonbBytes jsonb(std::string_view text) {
  JsonbBytes out;
  auto ok = encode_jsonb_uncancellable(doc(text), out);
  if (!ok) throw std::runtime_error("cannot encode test document: " + std::string(text));
  return out;
}

// Random documents whose number texts are in the decoder's own form, so that
// a JSONB round trip gives back an equal tree.
class DocumentGenerator {
 public:
  explicit DocumentGenerator(std::uint64_t seed) : rng_(seed) {}

  JsonValue next(int depth = 0) {
    const int kind = pick(depth >= 5 ? 4 : 6);
    switch (kind) {
      case 0: return JsonValue::null();
      case 1: return JsonValue::boolean(pick(2) == 1);
      case 2: return number();
      case 3: return JsonValue::string(text());
      case 4: {
        JsonArray items;
        for (int n = pick(6); n > 0; --n) items.push_back(next(depth + 1));
        return JsonValue::array(std::move(items));
      }
      default: {
        std::vector<JsonMember> members;
        for (int n = pick(6); n > 0; --n) members.push_back({text(), next(depth + 1)});
        return JsonValue::object(JsonObject::from_members(std::move(members)));
      }
    }
  }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::mt19937_64& rng() { return rng_; }

 private:
  JsonValue number();
  std::string text() {
    static const std::vector<std::string> pieces = {"a", "b", "key", "", "é", "\xe2\x82\xac", "\"", "\\", "\n",
                                                    "\x01", "0", "-1", "x y", "\xf0\x9f\x98\x80"};
    std::string s;
    for (int n = pick(4); n > 0; --n) s += pieces[pick(static_cast<int>(pieces.size()))];
    return s;
  }
  std::mt19937_64 rng_;
};

}  // namespace roz::sql::json::testing
