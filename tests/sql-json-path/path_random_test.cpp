// Random paths, built from grammar pieces and then mutated byte by byte,
// parsed and evaluated over random documents: nothing may crash, hang or
// leak, whatever the text. Run with ROZ_TEST_SEED to replay a failure.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql-json-path/eval/path_eval.h"
#include "sql/json/json_reader.h"
#include "support/seed.h"

namespace roz::jsonpath {
namespace {

const std::vector<std::string> kPieces = {
    "$", "@", "$x", "last", "1", "-2.5", "0x1F", "1e3", "\"s\"", "\"2024-01-31\"", "\"10:00:00+01\"", "null",
    "true", ".a", ".b", ".*", ".**", ".**{1 to last}", "[*]", "[0]", "[last]", "[1 to 3]", "[$.n]", " ? (",
    ")", "(", " + ", " - ", " * ", " / ", " % ", " == ", " < ", " >= ", " != ", " && ", " || ", "!", "exists(",
    " is unknown", " starts with \"a\"", " like_regex \"a.\" flag \"i\"", ".type()", ".size()", ".double()",
    ".ceiling()", ".abs()", ".keyvalue()", ".datetime()", ".datetime(\"YYYY-MM-DD\")", ".bigint()", ".integer()",
    ".number()", ".decimal(5, 2)", ".string()", ".boolean()", ".date()", ".time(3)", ".time_tz()",
    ".timestamp()", ".timestamp_tz(1)", "strict ", "lax ", " ", ",",
};

const std::vector<std::string> kDocuments = {
    R"({"a": [1, 2, {"b": "abc"}], "b": {"a": -3.25}, "n": 1})",
    R"([1, "2024-01-31", "10:00:00+01", [true, null], {"a": {"a": {"a": 1e2}}}])",
    R"("2020-01-05 10:00:00")",
    R"({"x": {}, "a": "A.b", "b": [[[]]], "n": 0})",
};

TEST(PathRandom, ParseAndEvaluateNeverFail) {
  std::mt19937_64 rng(test::storage_seed("PathRandom"));
  std::vector<sql::json::JsonValue> docs;
  for (const std::string& d : kDocuments) docs.push_back(*sql::json::parse_json_text(d));
  const sql::json::JsonValue vars = *sql::json::parse_json_text(R"({"x": [1, 2], "n": 2})");
  const sql::TimeZone zone = *sql::resolve_time_zone("Europe/Paris");
  int parsed = 0;
  for (int round = 0; round < test::rounds(4000); ++round) {
    std::string text;
    const int pieces = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < pieces; ++i) text += kPieces[rng() % kPieces.size()];
    const int mutations = static_cast<int>(rng() % 3);
    for (int i = 0; i < mutations && !text.empty(); ++i) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = static_cast<char>(rng() % 256); break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, "()[]{}.\"\\$@?!"[rng() % 13]); break;
      }
    }
    auto path = parse(text);
    if (!path) {
      EXPECT_LE(path.error().position, text.size()) << text;
      continue;
    }
    ++parsed;
    path->session_zone = zone;
    for (const auto& doc : docs) {
      EvalOptions options;
      options.vars = (rng() % 2) ? &vars : nullptr;
      options.first_only = rng() % 2;
      options.use_tz = rng() % 2;
      auto result = evaluate_path(*path, doc, options);
      if (!result) {
        EXPECT_FALSE(result.error().message().empty());
      }
    }
  }
  EXPECT_GT(parsed, 0);
}

}  // namespace
}  // namespace roz::jsonpath
