#include "mcp/server/schema_check.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "mcp/server/memory/arguments.h"
#include "sql/json/json_render.h"

namespace roz::mcp {

namespace {

using sql::json::JsonArray;
using sql::json::JsonObject;
using sql::json::JsonValue;

constexpr std::array<std::string_view, 30> kKnownKeywords = {
    "$schema",   "title",         "description", "default",       "examples",         "type",
    "enum",      "const",         "minimum",     "maximum",       "exclusiveMinimum", "exclusiveMaximum",
    "minLength", "maxLength",     "minItems",    "maxItems",      "uniqueItems",      "items",
    "properties", "required",     "additionalProperties", "minProperties", "maxProperties", "anyOf",
    "oneOf",     "allOf",         "not",         "if",            "then",             "else"};

bool known_keyword(std::string_view key) {
  return std::find(kKnownKeywords.begin(), kKnownKeywords.end(), key) != kKnownKeywords.end();
}

// A number text as digits × 10^exponent, the digits without leading or
// trailing zeros (none for zero): exact whatever the text's length.
struct Decimal {
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;

  static Decimal of(std::string_view text) {
    Decimal d;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) d.negative = text[i++] == '-';
    std::int64_t fraction_digits = 0;
    bool fraction = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '.') {
        fraction = true;
      } else if (c >= '0' && c <= '9') {
        if (!(d.digits.empty() && c == '0')) d.digits += c;
        if (fraction) ++fraction_digits;
      } else {
        break;
      }
    }
    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      bool down = false;
      if (i < text.size() && (text[i] == '-' || text[i] == '+')) down = text[i++] == '-';
      // Far past any digit count a frame can hold: the sign is what counts.
      constexpr std::int64_t kCap = std::int64_t{1} << 40;
      for (; i < text.size(); ++i) exponent = std::min(kCap, exponent * 10 + (text[i] - '0'));
      if (down) exponent = -exponent;
    }
    const std::size_t last = d.digits.find_last_not_of('0');
    if (last == std::string::npos) return Decimal{};
    const auto trailing = static_cast<std::int64_t>(d.digits.size() - last - 1);
    d.digits.resize(last + 1);
    d.exponent = exponent - fraction_digits + trailing;
    return d;
  }

  bool zero() const { return digits.empty(); }
  bool integral() const { return zero() || exponent >= 0; }

  // The canonical text, for comparing values as keys.
  std::string key() const {
    if (zero()) return "0";
    return (negative ? "-" : "") + digits + "e" + std::to_string(exponent);
  }

  friend int compare(const Decimal& a, const Decimal& b) {
    const int sa = a.zero() ? 0 : (a.negative ? -1 : 1);
    const int sb = b.zero() ? 0 : (b.negative ? -1 : 1);
    if (sa != sb) return sa < sb ? -1 : 1;
    if (sa == 0) return 0;
    // The place of the leading digit, then the digits themselves.
    const std::int64_t ta = static_cast<std::int64_t>(a.digits.size()) + a.exponent;
    const std::int64_t tb = static_cast<std::int64_t>(b.digits.size()) + b.exponent;
    int magnitude = ta != tb ? (ta < tb ? -1 : 1) : a.digits.compare(b.digits);
    magnitude = magnitude < 0 ? -1 : (magnitude > 0 ? 1 : 0);
    return sa > 0 ? magnitude : -magnitude;
  }
};

std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A text equal values share: numbers by value, object members in key order.
void value_key(const JsonValue& value, std::string& out) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: out += "n"; return;
    case JsonValue::Kind::Bool: out += value.as_bool() ? "t" : "f"; return;
    case JsonValue::Kind::Number: out += "#" + Decimal::of(value.number_text()).key() + ";"; return;
    case JsonValue::Kind::String: sql::json::write_json_string(value.as_string(), out); return;
    case JsonValue::Kind::Array:
      out += '[';
      for (const JsonValue& item : value.as_array()) {
        value_key(item, out);
        out += ',';
      }
      out += ']';
      return;
    case JsonValue::Kind::Object:
      out += '{';
      for (const auto& member : value.as_object()) {
        sql::json::write_json_string(member.key, out);
        out += ':';
        value_key(member.value, out);
        out += ',';
      }
      out += '}';
      return;
  }
}

std::string value_key(const JsonValue& value) {
  std::string out;
  value_key(value, out);
  return out;
}

bool same_value(const JsonValue& a, const JsonValue& b) {
  if (a.is_number() && b.is_number()) return compare(Decimal::of(a.number_text()), Decimal::of(b.number_text())) == 0;
  if (a.kind() != b.kind() || a.is_container()) return a.kind() == b.kind() && value_key(a) == value_key(b);
  return a == b;
}

const JsonValue* keyword(const JsonValue& schema, std::string_view key) {
  return schema.is_object() ? schema.as_object().find(key) : nullptr;
}

std::optional<std::uint64_t> count_keyword(const JsonValue& schema, std::string_view key) {
  const JsonValue* v = keyword(schema, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const Decimal d = Decimal::of(v->number_text());
  if (d.negative || !d.integral() || d.digits.size() + static_cast<std::size_t>(d.exponent) > 18) return std::nullopt;
  std::uint64_t n = d.zero() ? 0 : std::stoull(d.digits);
  for (std::int64_t i = 0; i < d.exponent; ++i) n *= 10;
  return n;
}

bool type_admits(std::string_view type, const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: return type == "null";
    case JsonValue::Kind::Bool: return type == "boolean";
    case JsonValue::Kind::Number:
      return type == "number" || (type == "integer" && Decimal::of(value.number_text()).integral());
    case JsonValue::Kind::String: return type == "string";
    case JsonValue::Kind::Array: return type == "array";
    case JsonValue::Kind::Object: return type == "object";
  }
  return false;
}

// Whether the schema's `type`, if any, admits the value.
bool admits_type(const JsonValue& schema, const JsonValue& value) {
  const JsonValue* type = keyword(schema, "type");
  if (type == nullptr) return true;
  if (type->is_string()) return type_admits(type->as_string(), value);
  if (!type->is_array()) return true;
  return std::ranges::any_of(type->as_array(),
                             [&](const JsonValue& t) { return t.is_string() && type_admits(t.as_string(), value); });
}

bool record_schema(const JsonValue& schema) {
  const JsonValue* type = keyword(schema, "type");
  return type != nullptr && type->is_string() && type->as_string() == "object" && keyword(schema, "properties") != nullptr;
}

std::string literal(const JsonValue& value) {
  if (value.is_string()) return "`" + value.as_string() + "`";
  return sql::json::to_json_text(value);
}

std::string join_or(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += i + 1 == parts.size() ? " or " : ", ";
    out += parts[i];
  }
  return out;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`", as the tools list names.
std::string one_of(const std::vector<std::string>& names) {
  if (names.size() <= 2) return join_or(names);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i == 0 ? "" : ", ") + names[i];
  return out;
}

std::string describe(const JsonValue& schema);

std::string bounds(const JsonValue& schema, std::string_view noun) {
  const JsonValue* min = keyword(schema, "minimum");
  const JsonValue* max = keyword(schema, "maximum");
  const JsonValue* above = keyword(schema, "exclusiveMinimum");
  const JsonValue* below = keyword(schema, "exclusiveMaximum");
  const auto text = [](const JsonValue* v) { return v->is_number() ? v->number_text() : sql::json::to_json_text(*v); };
  std::string out(noun);
  if (min != nullptr && max != nullptr) return out + " from " + text(min) + " to " + text(max);
  std::vector<std::string> parts;
  if (above != nullptr) parts.push_back("greater than " + text(above));
  if (min != nullptr) parts.push_back("at least " + text(min));
  if (below != nullptr) parts.push_back("less than " + text(below));
  if (max != nullptr) parts.push_back("at most " + text(max));
  // "an integer of at least 1", "a number greater than 0 and at most 1".
  for (std::size_t i = 0; i < parts.size(); ++i) {
    out += i > 0 ? " and " : (parts[i].starts_with("at ") ? " of " : " ");
    out += parts[i];
  }
  return out;
}

constexpr std::uint64_t kNoMaximum = std::numeric_limits<std::uint64_t>::max();

// "1 to 3 items", "at least 2 items", "at most 1 item"; a minimum of 0 and
// a maximum of kNoMaximum are none.
std::string length_phrase(std::uint64_t min, std::uint64_t max, std::string_view unit) {
  const auto n = [&](std::uint64_t v) { return std::to_string(v) + " " + std::string(unit) + (v == 1 ? "" : "s"); };
  if (min > 0 && max != kNoMaximum) return min == max ? n(min) : std::to_string(min) + " to " + n(max);
  if (min > 0) return "at least " + n(min);
  return "at most " + n(max);
}

// A count keyword's bounds, as `length_phrase` takes them.
std::pair<std::uint64_t, std::uint64_t> count_bounds(const JsonValue& schema, std::string_view min_key,
                                                     std::string_view max_key) {
  return {count_keyword(schema, min_key).value_or(0), count_keyword(schema, max_key).value_or(kNoMaximum)};
}

std::string describe_type(const JsonValue& schema, std::string_view type) {
  if (type == "integer") return bounds(schema, "an integer");
  if (type == "number") return bounds(schema, "a number");
  if (type == "boolean") return "true or false";
  if (type == "null") return "null";
  if (type == "object") return "an object";
  if (type == "string") {
    auto [min, max] = count_bounds(schema, "minLength", "maxLength");
    std::string out = "a string";
    if (min == 1) {
      out = "a non-empty string";
      min = 0;
    }
    if (min > 0 || max != kNoMaximum) out += " of " + length_phrase(min, max, "character");
    return out;
  }
  if (type == "array") {
    const auto [min, max] = count_bounds(schema, "minItems", "maxItems");
    const JsonValue* unique = keyword(schema, "uniqueItems");
    const std::string distinct = unique != nullptr && unique->is_bool() && unique->as_bool() ? "distinct " : "";
    if (min == 0 && max == kNoMaximum) return distinct.empty() ? "an array" : "an array of distinct items";
    std::string counted = length_phrase(min, max, "item");
    if (!distinct.empty()) {
      const std::size_t at = counted.rfind(' ');
      counted.insert(at + 1, distinct);
    }
    return "an array of " + counted;
  }
  return "a value";
}

std::string describe(const JsonValue& schema) {
  if (const JsonValue* e = keyword(schema, "enum"); e != nullptr && e->is_array()) {
    std::vector<std::string> names;
    for (const JsonValue& v : e->as_array()) names.push_back(literal(v));
    return one_of(names);
  }
  if (const JsonValue* c = keyword(schema, "const")) return literal(*c);
  for (std::string_view combinator : {"anyOf", "oneOf"}) {
    if (const JsonValue* forms = keyword(schema, combinator); forms != nullptr && forms->is_array()) {
      std::vector<std::string> parts;
      for (const JsonValue& form : forms->as_array()) parts.push_back(describe(form));
      return join_or(parts);
    }
  }
  if (const JsonValue* n = keyword(schema, "not")) return "anything but " + describe(*n);
  const JsonValue* type = keyword(schema, "type");
  if (type != nullptr && type->is_string()) return describe_type(schema, type->as_string());
  if (type != nullptr && type->is_array()) {
    std::vector<std::string> parts;
    for (const JsonValue& t : type->as_array()) {
      if (t.is_string()) parts.push_back(describe_type(schema, t.as_string()));
    }
    return join_or(parts);
  }
  return "a value";
}

std::string member_place(const std::string& place, std::string_view key) {
  return place.empty() ? std::string(key) : place + "." + std::string(key);
}

class Checker {
 public:
  // `place` names the value as a refusal does: empty for the arguments
  // themselves, `weights.semantic`, `ids[2]`.
  std::optional<std::string> check(const JsonValue& schema, const JsonValue& value, const std::string& place) {
    if (schema.is_bool()) {
      if (schema.as_bool()) return std::nullopt;
      return refuse(place, "nothing", value);
    }
    if (!schema.is_object()) return std::nullopt;
    // A record nested in the arguments may come as the array of its
    // members, which the tool reads in its own order of them.
    if (value.is_array() && record_schema(schema)) return std::nullopt;
    if (!admits_type(schema, value)) return refuse(place, describe(schema), value);
    if (const JsonValue* e = keyword(schema, "enum"); e != nullptr && e->is_array()) {
      const auto& options = e->as_array();
      if (std::ranges::none_of(options, [&](const JsonValue& o) { return same_value(o, value); })) {
        return refuse(place, describe(schema), value);
      }
    }
    if (const JsonValue* c = keyword(schema, "const"); c != nullptr && !same_value(*c, value)) {
      return refuse(place, describe(schema), value);
    }
    if (value.is_number() && !within_bounds(schema, value)) return refuse(place, describe(schema), value);
    if (value.is_string()) {
      const std::size_t n = characters(value.as_string());
      const auto [min, max] = count_bounds(schema, "minLength", "maxLength");
      if (n < min || n > max) return refuse(place, describe(schema), value);
    }
    if (value.is_array()) {
      if (auto refused = check_array(schema, value, place)) return refused;
    }
    if (value.is_object()) {
      if (auto refused = check_object(schema, value.as_object(), place)) return refused;
    }
    return check_combinators(schema, value, place);
  }

  std::optional<std::string> check_object(const JsonValue& schema, const JsonObject& object, const std::string& place) {
    const JsonValue* properties = keyword(schema, "properties");
    const JsonObject* declared = properties != nullptr && properties->is_object() ? &properties->as_object() : nullptr;
    const JsonValue* additional = keyword(schema, "additionalProperties");
    for (const auto& member : object) {
      const JsonValue* own = declared != nullptr ? declared->find(member.key) : nullptr;
      if (own != nullptr) {
        if (auto refused = check(*own, member.value, member_place(place, member.key))) return refused;
      } else if (additional != nullptr && additional->is_bool() && !additional->as_bool()) {
        std::vector<std::string_view> names;
        if (declared != nullptr) {
          for (const auto& p : *declared) names.push_back(p.key);
        }
        return unknown_field(place, member.key, names);
      } else if (additional != nullptr && additional->is_object()) {
        if (auto refused = check(*additional, member.value, member_place(place, member.key))) return refused;
      }
    }
    if (const JsonValue* required = keyword(schema, "required"); required != nullptr && required->is_array()) {
      for (const JsonValue& name : required->as_array()) {
        if (!name.is_string() || object.find(name.as_string()) != nullptr) continue;
        const JsonValue* own = declared != nullptr ? declared->find(name.as_string()) : nullptr;
        return missing_field(member_place(place, name.as_string()), own != nullptr ? describe(*own) : "given");
      }
    }
    const auto [min, max] = count_bounds(schema, "minProperties", "maxProperties");
    if (object.size() < min || object.size() > max) {
      return whole(place) + " must have " + length_phrase(min, max, "member") + ", got " +
             std::to_string(object.size());
    }
    return std::nullopt;
  }

  // The combinators, and if/then/else, of a schema whose own keywords the
  // value meets.
  std::optional<std::string> check_combinators(const JsonValue& schema, const JsonValue& value,
                                               const std::string& place) {
    if (const JsonValue* all = keyword(schema, "allOf"); all != nullptr && all->is_array()) {
      for (const JsonValue& form : all->as_array()) {
        if (auto refused = check(form, value, place)) return refused;
      }
    }
    for (std::string_view combinator : {"anyOf", "oneOf"}) {
      const JsonValue* forms = keyword(schema, combinator);
      if (forms == nullptr || !forms->is_array()) continue;
      std::size_t passed = 0;
      for (const JsonValue& form : forms->as_array()) passed += passes(form, value) ? 1 : 0;
      if (passed == 1 || (passed > 1 && combinator == "anyOf")) continue;
      if (passed > 1) return refuse(place, "exactly one of " + describe(schema), value);
      return refuse_forms(schema, forms->as_array(), value, place);
    }
    if (const JsonValue* n = keyword(schema, "not"); n != nullptr && passes(*n, value)) {
      return refuse(place, describe(schema), value);
    }
    if (const JsonValue* condition = keyword(schema, "if")) {
      const JsonValue* branch = keyword(schema, passes(*condition, value) ? "then" : "else");
      if (branch != nullptr) {
        if (auto refused = check(*branch, value, place)) return refused;
      }
    }
    return std::nullopt;
  }

 private:
  bool passes(const JsonValue& schema, const JsonValue& value) {
    Checker quiet;
    return !quiet.check(schema, value, {});
  }

  static std::string whole(const std::string& place) { return place.empty() ? "the arguments" : place; }

  static std::string refuse(const std::string& place, std::string_view what, const JsonValue& value) {
    return must_be(whole(place), what, value);
  }

  static bool within_bounds(const JsonValue& schema, const JsonValue& value) {
    const Decimal v = Decimal::of(value.number_text());
    const auto against = [&](std::string_view key, auto ok) {
      const JsonValue* bound = keyword(schema, key);
      return bound == nullptr || !bound->is_number() || ok(compare(v, Decimal::of(bound->number_text())));
    };
    return against("minimum", [](int c) { return c >= 0; }) && against("maximum", [](int c) { return c <= 0; }) &&
           against("exclusiveMinimum", [](int c) { return c > 0; }) &&
           against("exclusiveMaximum", [](int c) { return c < 0; });
  }

  std::optional<std::string> check_array(const JsonValue& schema, const JsonValue& value, const std::string& place) {
    const JsonArray& items = value.as_array();
    const auto [min, max] = count_bounds(schema, "minItems", "maxItems");
    if (items.size() < min || items.size() > max) return refuse(place, describe(schema), value);
    if (const JsonValue* each = keyword(schema, "items"); each != nullptr) {
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (auto refused = check(*each, items[i], whole(place) + "[" + std::to_string(i) + "]")) return refused;
      }
    }
    const JsonValue* unique = keyword(schema, "uniqueItems");
    if (unique != nullptr && unique->is_bool() && unique->as_bool()) {
      std::unordered_map<std::string, std::size_t> seen;
      for (std::size_t i = 0; i < items.size(); ++i) {
        const auto [at, fresh] = seen.emplace(value_key(items[i]), i);
        if (!fresh) {
          const std::string base = whole(place);
          return base + " must hold distinct items, got " + base + "[" + std::to_string(i) + "] equal to " + base +
                 "[" + std::to_string(at->second) + "]";
        }
      }
    }
    return std::nullopt;
  }

  // No form of an anyOf or oneOf takes the value: the form the value is
  // meant for says why, else the whole list of forms.
  std::optional<std::string> refuse_forms(const JsonValue& schema, const JsonArray& forms, const JsonValue& value,
                                          const std::string& place) {
    if (value.is_object()) {
      if (auto tagged = refuse_tagged(forms, value, place)) return tagged;
    }
    const JsonValue* meant = nullptr;
    std::size_t typed = 0;
    for (const JsonValue& form : forms) {
      if (keyword(form, "type") != nullptr && admits_type(form, value)) {
        meant = &form;
        ++typed;
      }
    }
    if (typed == 1) {
      if (auto refused = check(*meant, value, place)) return refused;
    }
    return refuse(place, describe(schema), value);
  }

  // Forms told apart by a member of constant value (`policy`): a value
  // without it, or with a value no form has, is refused on that member;
  // otherwise the form of its value says why.
  std::optional<std::string> refuse_tagged(const JsonArray& forms, const JsonValue& value, const std::string& place) {
    std::optional<std::string> tag;
    for (const JsonValue& form : forms) {
      const JsonValue* properties = keyword(form, "properties");
      if (properties == nullptr || !properties->is_object()) return std::nullopt;
      std::optional<std::string> own;
      for (const auto& p : properties->as_object()) {
        if (keyword(p.value, "const") != nullptr) own = p.key;
      }
      if (!own || (tag && *tag != *own)) return std::nullopt;
      tag = own;
    }
    if (!tag) return std::nullopt;
    const auto tag_of = [&](const JsonValue& form) -> const JsonValue& {
      return *keyword(*keyword(form, "properties")->as_object().find(*tag), "const");
    };
    std::vector<std::string> values;
    for (const JsonValue& form : forms) values.push_back(literal(tag_of(form)));
    const JsonValue* given = value.as_object().find(*tag);
    if (given == nullptr) return missing_field(member_place(place, *tag), one_of(values));
    for (const JsonValue& form : forms) {
      if (same_value(tag_of(form), *given)) return check(form, value, place);
    }
    return refuse(member_place(place, *tag), one_of(values), *given);
  }
};

void collect_unknown(const JsonValue& schema, std::vector<std::string>& out) {
  if (!schema.is_object()) return;
  for (const auto& member : schema.as_object()) {
    if (!known_keyword(member.key)) out.push_back(member.key);
  }
  for (std::string_view key : {"items", "additionalProperties", "not", "if", "then", "else"}) {
    if (const JsonValue* sub = keyword(schema, key)) collect_unknown(*sub, out);
  }
  if (const JsonValue* properties = keyword(schema, "properties"); properties != nullptr && properties->is_object()) {
    for (const auto& p : properties->as_object()) collect_unknown(p.value, out);
  }
  for (std::string_view key : {"anyOf", "oneOf", "allOf"}) {
    if (const JsonValue* forms = keyword(schema, key); forms != nullptr && forms->is_array()) {
      for (const JsonValue& form : forms->as_array()) collect_unknown(form, out);
    }
  }
}

}  // namespace

std::optional<std::string> schema_refusal(const JsonValue& schema, const JsonValue& arguments) {
  return Checker().check(schema, arguments, {});
}

std::vector<std::string> unknown_schema_keywords(const JsonValue& schema) {
  std::vector<std::string> out;
  collect_unknown(schema, out);
  return out;
}

}  // namespace roz::mcp
