#include "sql-json-path/eval/path_query.h"

#include <gtest/gtest.h>

#include "sql/json/json_reader.h"
#include "sql/json/json_render.h"

namespace roz::jsonpath {
namespace {

JsonValue doc(std::string_view text) { return *sql::json::parse_json_text(text); }

TEST(PathQuery, ExistsQueryAndFirstWithSilentMode) {
  const JsonValue target = doc(R"({"a": [1, 2, 3], "d": "2024-01-31"})");
  auto path = [](std::string_view text) { return *compile_path(text, std::nullopt, std::nullopt); };
  PathQueryOptions silent;
  silent.silent = true;

  EXPECT_EQ(*path_exists(path("$.a[*] ? (@ > 2)"), target), std::optional<bool>(true));
  EXPECT_EQ(*path_exists(path("$.b"), target), std::optional<bool>(false));
  EXPECT_EQ(path_exists(path("strict $.b"), target).error().code, ErrorCode::NoSuchKey);
  EXPECT_EQ(*path_exists(path("strict $.b"), target, silent), std::optional<bool>());
  EXPECT_EQ(path_exists(path("$x"), target, silent).error().code, ErrorCode::VariableNotFound);
  // first-only evaluation: the operand is cut to its first element.
  EXPECT_EQ(*path_exists(path("$.a[*] + 1"), target), std::optional<bool>(true));
  EXPECT_EQ(path_query(path("$.a[*] + 1"), target).error().code, ErrorCode::LeftOperandNotSingleNumeric);
  EXPECT_TRUE(path_query(path("$.a[*] + 1"), target, silent)->empty());

  const JsonValue vars = doc(R"({"min": 2})");
  auto all = path_query(path("$.a[*] ? (@ >= $min)"), target, {.vars = &vars});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(sql::json::to_json_text((*all)[1]), "3");
  EXPECT_EQ(sql::json::to_json_text(**path_query_first(path("$.d.datetime()"), target)), "\"2024-01-31\"");
  EXPECT_FALSE(*path_query_first(path("$.z"), target));

  const JsonValue not_object = doc("[1]");
  EXPECT_EQ(path_query(path("$"), target, {.vars = &not_object}).error().code, ErrorCode::VarsNotObject);
  EXPECT_TRUE(path_query(path("$"), target, {.vars = &not_object, .silent = true})->empty());

  const JsonValue dates = doc(R"({"a": "2024-01-01", "b": "2024-01-01 00:00:00+00"})");
  const JsonPath compare = path("$.a.datetime() < $.b.datetime()");
  EXPECT_EQ(path_query(compare, dates, silent).error().code, ErrorCode::TimeZoneUsageRequired);
  auto zoned = *compile_path("$.a.datetime() < $.b.datetime()", *sql::resolve_time_zone("Asia/Tokyo"),
                             sql::CivilDate{2024, 6, 15});
  EXPECT_EQ(sql::json::to_json_text((*path_query(zoned, dates, {.use_tz = true}))[0]), "true");
  EXPECT_EQ(compile_path("$.", std::nullopt, std::nullopt).error().to_string(),
            "at position 1, syntax error at or near \".\" of jsonpath input");
}

}  // namespace
}  // namespace roz::jsonpath
