// One item of a path evaluation's sequences, and the state an evaluation
// carries.
//
// An item is a JSON value or a datetime. A JSON item either borrows (points
// into the target or the variables, which the caller keeps alive) or shares
// ownership of a value the evaluation made; an item that points inside such
// a value holds the same owner, so no item ever outlives what it refers to
// and nothing is copied when a step selects part of an intermediate value.
//
// The context is a small value copied, with a field or two changed, for each
// sub-evaluation; only the object identity table (the ids of keyvalue()) and
// the cancellation poller are shared and mutable, and they live for one
// evaluation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "sql-json-path/datetime/path_datetime.h"
#include "sql/datetime/civil.h"
#include "sql/datetime/time_zone.h"
#include "sql/json/cancel_poll.h"
#include "sql/json/json_value.h"

namespace roz::jsonpath {

using sql::json::JsonValue;

class JsonItem {
 public:
  static JsonItem borrowed(const JsonValue& value) { return JsonItem(Ref{&value, nullptr}); }
  static JsonItem owned(JsonValue value) {
    auto owner = std::make_shared<const JsonValue>(std::move(value));
    const JsonValue* p = owner.get();
    return JsonItem(Ref{p, std::move(owner)});
  }
  // A value inside this item's value, kept alive by the same owner.
  JsonItem part(const JsonValue& value) const { return JsonItem(Ref{&value, std::get<Ref>(v_).owner}); }
  static JsonItem datetime(PathDatetime value) { return JsonItem(std::move(value)); }

  bool is_datetime() const { return v_.index() == 1; }
  const JsonValue& json() const { return *std::get<Ref>(v_).value; }
  const PathDatetime& datetime() const { return std::get<PathDatetime>(v_); }
  // The owner of an evaluation-made value; empty for borrowed ones.
  const std::shared_ptr<const JsonValue>& owner() const { return std::get<Ref>(v_).owner; }

 private:
  struct Ref {
    const JsonValue* value;
    std::shared_ptr<const JsonValue> owner;
  };
  explicit JsonItem(Ref r) : v_(std::move(r)) {}
  explicit JsonItem(PathDatetime d) : v_(std::move(d)) {}
  std::variant<Ref, PathDatetime> v_;
};

using Sequence = std::vector<JsonItem>;

enum class Truth : std::uint8_t { True = 0, False = 1, Unknown = 2 };

// Ids of objects that keyvalue() met, 1, 2, 3 ... in order of first use.
// Objects the evaluation made are kept alive here once they have an id, so
// their addresses are never reused by another object of the same evaluation.
class ObjectIdentityTable {
 public:
  std::int64_t id_of(const JsonItem& object);

 private:
  std::unordered_map<const JsonValue*, std::int64_t> ids_;
  std::vector<std::shared_ptr<const JsonValue>> keep_alive_;
  std::int64_t counter_ = 0;
};

struct PathEvalContext {
  const JsonItem* current = nullptr;
  std::optional<std::uint64_t> last_len;
  const JsonItem* root = nullptr;
  const JsonValue* vars = nullptr;  // a JSON object, or JSON null without variables
  bool absent_variables_null = false;  // a name vars lacks reads as JSON null (the @? and @@ operators)
  const sql::TimeZone* session_zone = nullptr;
  ObjectIdentityTable* keyvalue_ids = nullptr;
  sql::json::CancelPoll* poll = nullptr;  // the evaluation's, shared by every sub-context
  sql::CivilDate current_date;
  bool strict = false;
  bool first_only = false;
  bool use_tz = false;
  // Set for the steps after a `.**`: a strict step that meets the wrong
  // kind of item, a missing key or an index out of bounds gives nothing
  // instead of failing.
  bool ignore_structural = false;

  // Whether a structural error is raised rather than read as no items.
  bool raises_structural() const { return strict && !ignore_structural; }

  PathEvalContext with_current(const JsonItem& item) const {
    PathEvalContext c = *this;
    c.current = &item;
    return c;
  }
  PathEvalContext with_first_only(bool value) const {
    PathEvalContext c = *this;
    c.first_only = value;
    return c;
  }
};

}  // namespace roz::jsonpath
