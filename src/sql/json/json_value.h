// The JSON document tree every JSON operation works on.
//
// A `JsonValue` is Null, Bool, Number, String, Array or Object. Numbers are
// carried as their decimal text and are never turned into machine numbers
// while they are only passed along. Strings are UTF-8 and may hold U+0000.
// An object's members are unique by key and always kept in ascending order of
// the keys' bytes (unsigned comparison, a proper prefix first); insertion
// order is not remembered. A document owns its whole tree; copies are deep.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace roz::sql::json {

class JsonValue;
struct JsonMember;

using JsonArray = std::vector<JsonValue>;

// Members in ascending key-byte order, keys unique.
class JsonObject {
 public:
  using const_iterator = std::vector<JsonMember>::const_iterator;
  using iterator = std::vector<JsonMember>::iterator;

  JsonObject() = default;
  // Builds an object from members in any order; of repeated keys the last one
  // wins, as when members are inserted one after another.
  static JsonObject from_members(std::vector<JsonMember> members);

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }

  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  // Replaces the value of an existing key or inserts the member in order.
  void insert_or_assign(std::string key, JsonValue value);
  // Returns whether a member was removed.
  bool erase(std::string_view key);

  friend bool operator==(const JsonObject&, const JsonObject&) = default;

 private:
  std::vector<JsonMember> members_;
};

// The number as decimal text; a distinct type so that it never mixes with strings.
struct JsonNumber {
  std::string text;
  friend bool operator==(const JsonNumber&, const JsonNumber&) = default;
};

class JsonValue {
 public:
  // Same order as the alternatives of the variant below.
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  JsonValue() = default;
  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool b) { return JsonValue(std::in_place_index<1>, b); }
  static JsonValue number(std::string text) { return JsonValue(std::in_place_index<2>, JsonNumber{std::move(text)}); }
  static JsonValue string(std::string s) { return JsonValue(std::in_place_index<3>, std::move(s)); }
  static JsonValue array(JsonArray a = {}) { return JsonValue(std::in_place_index<4>, std::move(a)); }
  static JsonValue object(JsonObject o = {}) { return JsonValue(std::in_place_index<5>, std::move(o)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_container() const { return is_array() || is_object(); }

  // Accessors; the kind must match (checked by std::get).
  bool as_bool() const { return std::get<1>(v_); }
  const std::string& number_text() const { return std::get<2>(v_).text; }
  std::string& number_text() { return std::get<2>(v_).text; }
  const std::string& as_string() const { return std::get<3>(v_); }
  std::string& as_string() { return std::get<3>(v_); }
  const JsonArray& as_array() const { return std::get<4>(v_); }
  JsonArray& as_array() { return std::get<4>(v_); }
  const JsonObject& as_object() const { return std::get<5>(v_); }
  JsonObject& as_object() { return std::get<5>(v_); }

  // Deep structural equality (numbers by their text).
  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  using Storage = std::variant<std::monostate, bool, JsonNumber, std::string, JsonArray, JsonObject>;
  template <std::size_t I, typename A>
  JsonValue(std::in_place_index_t<I> tag, A&& a) : v_(tag, std::forward<A>(a)) {}
  Storage v_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

}  // namespace roz::sql::json
