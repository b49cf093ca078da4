#include "sql/json/json_function_catalogue.h"

#include <algorithm>
#include <array>

#include "sql/json/json_construction_functions.h"
#include "sql/json/json_extraction_functions.h"
#include "sql/json/json_key_tests.h"
#include "sql/json/json_path_functions.h"
#include "sql/json/json_shape_functions.h"
#include "sql/types/argument_count.h"

namespace roz::sql::json {

namespace {

using Result = std::expected<Value, SqlError>;

// What a body receives: the arguments in call order, the result kind of the
// spelling called and the operation's poller.
struct Call {
  std::span<const Value> args;
  DataType result;
  CancelPoll& poll;
};

using Body = Result (*)(const Call&);

enum class Count : std::uint8_t {
  Exactly,      // n arguments
  AtLeast,      // n or more
  ThreeOrFour,
  AtLeastOne,   // with its own message
  InBody,       // the body checks
};

enum class Nulls : std::uint8_t {
  Never,     // NULL arguments reach the body
  First,     // a NULL first argument gives NULL
  FirstTwo,  // a NULL first or second argument gives NULL
  Any,       // any NULL argument gives NULL
};

struct Entry {
  std::string_view name;
  Count count;
  std::uint8_t n;
  Nulls nulls;
  ValueKind result;
  Body body;
};

// The optional fourth argument of SET and INSERT: only the BOOLEAN true
// turns it on; NULL and every other value count as false, without an error.
bool flag_argument(std::span<const Value> args, bool absent) {
  if (args.size() < 4) return absent;
  return args[3].kind() == ValueKind::Boolean && args[3].as_boolean();
}

constexpr Body kToJson = [](const Call& c) { return to_json_value(c.args[0], c.result, c.poll); };
constexpr Body kBuildArray = [](const Call& c) { return json_build_array(c.args, c.result, c.poll); };
constexpr Body kBuildObject = [](const Call& c) { return json_build_object(c.args, c.result, c.poll); };
constexpr Body kObject = [](const Call& c) { return json_object(c.args, c.poll); };
constexpr Body kSet = [](const Call& c) {
  return json_set(c.args[0], c.args[1], c.args[2], flag_argument(c.args, true), c.result, c.poll);
};
constexpr Body kInsert = [](const Call& c) {
  return json_insert(c.args[0], c.args[1], c.args[2], flag_argument(c.args, false), c.result, c.poll);
};
constexpr Body kStripNulls = [](const Call& c) { return json_strip_nulls(c.args[0], c.result, c.poll); };
constexpr Body kPretty = [](const Call& c) { return json_pretty(c.args[0], c.poll); };
constexpr Body kTypeof = [](const Call& c) { return json_typeof(c.args[0], c.poll); };
constexpr Body kValid = [](const Call& c) { return json_valid(c.args[0], c.poll); };
constexpr Body kArrayLength = [](const Call& c) { return json_array_length(c.args[0], c.poll); };
constexpr Body kObjectLength = [](const Call& c) { return json_object_length(c.args[0], c.poll); };
constexpr Body kHasKey = [](const Call& c) { return json_has_key(c.args[0], c.args[1], c.poll); };
constexpr Body kHasAnyKey = [](const Call& c) { return json_has_any_key(c.args[0], c.args[1], c.poll); };
constexpr Body kHasAllKeys = [](const Call& c) { return json_has_all_keys(c.args[0], c.args[1], c.poll); };
constexpr Body kExtract = [](const Call& c) { return json_extract(c.args[0], c.args[1], c.poll); };
constexpr Body kExtractPath = [](const Call& c) { return json_extract_path(c.args, c.result, false, c.poll); };
constexpr Body kExtractPathText = [](const Call& c) { return json_extract_path(c.args, c.result, true, c.poll); };
constexpr Body kJsonQuery = [](const Call& c) { return json_query(c.args[0], c.args[1], c.poll); };
constexpr Body kJsonValue = [](const Call& c) { return json_value(c.args[0], c.args[1], c.poll); };
constexpr Body kJsonExists = [](const Call& c) { return json_exists(c.args[0], c.args[1], c.poll); };

template <PathFunction F>
constexpr Body kPath = [](const Call& c) { return jsonb_path_function(F, c.args, c.poll); };

using enum Count;
using enum Nulls;
constexpr ValueKind kJson = ValueKind::Json;
constexpr ValueKind kJsonb = ValueKind::Jsonb;
constexpr ValueKind kText = ValueKind::Text;
constexpr ValueKind kInteger = ValueKind::Integer;
constexpr ValueKind kBoolean = ValueKind::Boolean;

constexpr std::array kEntries = {
    Entry{"TO_JSON", Exactly, 1, Any, kJson, kToJson},
    Entry{"TO_JSONB", Exactly, 1, Any, kJsonb, kToJson},
    Entry{"ROW_TO_JSON", Exactly, 1, Never, kJson, kToJson},
    Entry{"ROW_TO_JSONB", Exactly, 1, Never, kJsonb, kToJson},
    Entry{"JSON_BUILD_ARRAY", InBody, 0, Never, kJson, kBuildArray},
    Entry{"JSONB_BUILD_ARRAY", InBody, 0, Never, kJsonb, kBuildArray},
    Entry{"JSON_BUILD_OBJECT", InBody, 0, Never, kJson, kBuildObject},
    Entry{"JSONB_BUILD_OBJECT", InBody, 0, Never, kJsonb, kBuildObject},
    Entry{"JSON_OBJECT", InBody, 0, Never, kJson, kObject},
    Entry{"JSON_SET", ThreeOrFour, 0, First, kJson, kSet},
    Entry{"JSONB_SET", ThreeOrFour, 0, First, kJsonb, kSet},
    Entry{"JSON_INSERT", ThreeOrFour, 0, First, kJson, kInsert},
    Entry{"JSONB_INSERT", ThreeOrFour, 0, First, kJsonb, kInsert},
    Entry{"JSON_STRIP_NULLS", Exactly, 1, Any, kJson, kStripNulls},
    Entry{"JSONB_STRIP_NULLS", Exactly, 1, Any, kJsonb, kStripNulls},
    Entry{"JSON_PRETTY", Exactly, 1, Any, kText, kPretty},
    Entry{"JSONB_PRETTY", Exactly, 1, Any, kText, kPretty},
    Entry{"JSON_TYPEOF", Exactly, 1, Any, kText, kTypeof},
    Entry{"JSONB_TYPEOF", Exactly, 1, Any, kText, kTypeof},
    Entry{"JSON_VALID", Exactly, 1, Any, kBoolean, kValid},
    Entry{"JSON_ARRAY_LENGTH", Exactly, 1, Any, kInteger, kArrayLength},
    Entry{"JSONB_ARRAY_LENGTH", Exactly, 1, Any, kInteger, kArrayLength},
    Entry{"JSON_OBJECT_LENGTH", Exactly, 1, Any, kInteger, kObjectLength},
    Entry{"JSONB_OBJECT_LENGTH", Exactly, 1, Any, kInteger, kObjectLength},
    Entry{"JSON_HAS_KEY", Exactly, 2, Any, kBoolean, kHasKey},
    Entry{"JSONB_HAS_KEY", Exactly, 2, Any, kBoolean, kHasKey},
    Entry{"JSON_HAS_ANY_KEY", Exactly, 2, Any, kBoolean, kHasAnyKey},
    Entry{"JSONB_HAS_ANY_KEY", Exactly, 2, Any, kBoolean, kHasAnyKey},
    Entry{"JSON_HAS_ALL_KEYS", Exactly, 2, Any, kBoolean, kHasAllKeys},
    Entry{"JSONB_HAS_ALL_KEYS", Exactly, 2, Any, kBoolean, kHasAllKeys},
    Entry{"JSON_EXTRACT", Exactly, 2, Any, kText, kExtract},
    Entry{"JSON_EXTRACT_PATH", AtLeastOne, 1, First, kJson, kExtractPath},
    Entry{"JSONB_EXTRACT_PATH", AtLeastOne, 1, First, kJsonb, kExtractPath},
    Entry{"JSON_EXTRACT_PATH_TEXT", AtLeastOne, 1, First, kText, kExtractPathText},
    Entry{"JSONB_EXTRACT_PATH_TEXT", AtLeastOne, 1, First, kText, kExtractPathText},
    Entry{"JSON_QUERY", Exactly, 2, Any, kJsonb, kJsonQuery},
    Entry{"JSON_VALUE", Exactly, 2, Any, kText, kJsonValue},
    Entry{"JSON_EXISTS", Exactly, 2, Any, kBoolean, kJsonExists},
    Entry{"JSONB_PATH_EXISTS", AtLeast, 2, FirstTwo, kBoolean, kPath<PathFunction::Exists>},
    Entry{"JSONB_PATH_EXISTS_TZ", AtLeast, 2, FirstTwo, kBoolean, kPath<PathFunction::ExistsTz>},
    Entry{"JSONB_PATH_MATCH", AtLeast, 2, FirstTwo, kBoolean, kPath<PathFunction::Match>},
    Entry{"JSONB_PATH_MATCH_TZ", AtLeast, 2, FirstTwo, kBoolean, kPath<PathFunction::MatchTz>},
    Entry{"JSONB_PATH_QUERY_ARRAY", AtLeast, 2, FirstTwo, kJsonb, kPath<PathFunction::QueryArray>},
    Entry{"JSONB_PATH_QUERY_ARRAY_TZ", AtLeast, 2, FirstTwo, kJsonb, kPath<PathFunction::QueryArrayTz>},
    Entry{"JSONB_PATH_QUERY_FIRST", AtLeast, 2, FirstTwo, kJsonb, kPath<PathFunction::QueryFirst>},
    Entry{"JSONB_PATH_QUERY_FIRST_TZ", AtLeast, 2, FirstTwo, kJsonb, kPath<PathFunction::QueryFirstTz>},
};

const Entry* find_entry(std::string_view name) {
  for (const Entry& e : kEntries) {
    if (e.name.size() == name.size() && e.name == name) return &e;
  }
  return nullptr;
}

std::expected<void, SqlError> check_count(const Entry& e, std::size_t count) {
  switch (e.count) {
    case Exactly: return check_arg_count(e.name, count, e.n);
    case AtLeast: return check_min_arg_count(e.name, count, e.n);
    case ThreeOrFour: return check_three_or_four_args(e.name, count);
    case AtLeastOne: return check_some_args(e.name, count);
    case InBody: return {};
  }
  return {};
}

bool null_short_cut(Nulls nulls, std::span<const Value> args) {
  const auto null_among = [&](std::size_t n) {
    return std::any_of(args.begin(), args.begin() + static_cast<long>(std::min(n, args.size())),
                       [](const Value& v) { return v.is_null(); });
  };
  switch (nulls) {
    case Never: return false;
    case First: return null_among(1);
    case FirstTwo: return null_among(2);
    case Any: return null_among(args.size());
  }
  return false;
}

}  // namespace

bool is_json_function(std::string_view upper_name) { return find_entry(upper_name) != nullptr; }

std::optional<Result> eval_json_function(std::string_view upper_name, std::span<const Value> args,
                                         const CancelFlag* token) {
  const Entry* entry = find_entry(upper_name);
  if (entry == nullptr) return std::nullopt;
  if (auto ok = check_count(*entry, args.size()); !ok) return std::unexpected(std::move(ok.error()));
  if (null_short_cut(entry->nulls, args)) return Value::null();
  CancelPoll poll(token);
  if (poll.cancelled()) return std::unexpected(SqlError::interrupted());
  Result r = entry->body(Call{args, entry->result, poll});
  if (r && poll.cancelled()) return std::unexpected(SqlError::interrupted());
  return r;
}

}  // namespace roz::sql::json
