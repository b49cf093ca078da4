#include "sql/json/json_value.h"

namespace roz::sql::json {

namespace {

// std::string compares through char_traits<char>, which orders by unsigned
// byte value with a proper prefix first: exactly the key order.
struct KeyLess {
  bool operator()(const JsonMember& m, std::string_view key) const { return std::string_view(m.key) < key; }
};

}  // namespace

JsonObject JsonObject::from_members(std::vector<JsonMember> members) {
  JsonObject obj;
  const bool ordered = std::adjacent_find(members.begin(), members.end(), [](const JsonMember& a, const JsonMember& b) {
                         return !(a.key < b.key);
                       }) == members.end();
  if (!ordered) {
    const auto less = [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; };
    if (members.size() <= 16) {
      // Small objects, the common case: a stable insertion sort needs no
      // temporary buffer.
      for (std::size_t i = 1; i < members.size(); ++i) {
        std::size_t j = i;
        if (!less(members[j], members[j - 1])) continue;
        JsonMember moving = std::move(members[j]);
        do {
          members[j] = std::move(members[j - 1]);
          --j;
        } while (j > 0 && less(moving, members[j - 1]));
        members[j] = std::move(moving);
      }
    } else {
      std::stable_sort(members.begin(), members.end(), less);
    }
    // Of each run of equal keys keep the last, which was written last.
    std::size_t out = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
      if (out != i) members[out] = std::move(members[i]);
      ++out;
    }
    members.resize(out);
  }
  obj.members_ = std::move(members);
  return obj;
}

const JsonValue* JsonObject::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  return it != members_.end() && it->key == key ? &it->value : nullptr;
}

JsonValue* JsonObject::find(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  return it != members_.end() && it->key == key ? &it->value : nullptr;
}

void JsonObject::insert_or_assign(std::string key, JsonValue value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), KeyLess{});
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return;
  }
  members_.insert(it, JsonMember{std::move(key), std::move(value)});
}

bool JsonObject::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->key != key) return false;
  members_.erase(it);
  return true;
}

}  // namespace roz::sql::json
