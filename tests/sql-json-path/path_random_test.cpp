// Random paths, built from the grammar and then mutated byte by byte, parsed
// and evaluated over a few documents in every mode: nothing may crash, hang
// or leak, whatever the text, and every failure must be an orderly one. Run
// with ROZ_TEST_SEED to replay a failure.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql-json-path/datetime/datetime_recognition.h"
#include "sql-json-path/datetime/datetime_template.h"
#include "sql-json-path/datetime/datetime_text.h"
#include "sql-json-path/eval/path_eval.h"
#include "sql/json/json_reader.h"
#include "support/seed.h"

namespace roz::jsonpath {
namespace {

class PathGenerator {
 public:
  explicit PathGenerator(std::uint64_t seed) : rng_(seed) {}

  std::string path() {
    std::string out = pick({"", "", "strict ", "lax "});
    out += chance(4) ? predicate(3) : expr(3);
    return out;
  }

  // Replaces, drops or inserts a few bytes.
  void mutate(std::string& text) {
    const int n = static_cast<int>(rng_() % 4);
    for (int i = 0; i < n && !text.empty(); ++i) {
      const std::size_t at = rng_() % text.size();
      switch (rng_() % 3) {
        case 0: text[at] = static_cast<char>(rng_() % 256); break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, "()[]{}.\"\\$@?!,_e-"[rng_() % 17]); break;
      }
    }
  }

  std::uint64_t next() { return rng_(); }

 private:
  bool chance(int one_in) { return rng_() % static_cast<unsigned>(one_in) == 0; }
  std::string pick(std::initializer_list<const char*> options) {
    return *(options.begin() + rng_() % options.size());
  }

  std::string primary(int depth) {
    if (depth > 0 && chance(6)) return "(" + (chance(3) ? predicate(depth - 1) : expr(depth - 1)) + ")";
    return pick({"$", "@", "$x", "$n", "1", "-2.5", "0x1F", "1e3", ".5", "1_000", "\"s\"", "\"2024-01-31\"",
                 "\"10:00:00+01\"", "\"2020-01-05 10:00:00\"", "null", "true", "false"});
  }

  std::string accessor(int depth) {
    switch (rng_() % 6) {
      case 0:
        return pick({".a", ".b", ".n", ".\"a\"", ".*", ".**", ".**{1}", ".**{0 to last}", ".**{last}", "[*]"});
      case 1: return "[" + subscript(depth) + (chance(2) ? ", " + subscript(depth) : "") + "]";
      case 2:
        if (depth > 0) return " ? (" + predicate(depth - 1) + ")";
        return "[last]";
      default:
        return pick({".type()", ".size()", ".double()", ".ceiling()", ".floor()", ".abs()", ".keyvalue()",
                     ".datetime()", ".datetime(\"YYYY-MM-DD\")", ".datetime(\"HH24:MI:SS TZH\")", ".bigint()",
                     ".integer()", ".number()", ".decimal(5, 2)", ".decimal(3)", ".string()", ".boolean()",
                     ".date()", ".time(3)", ".time_tz()", ".timestamp()", ".timestamp_tz(1)"});
    }
  }

  std::string subscript(int depth) {
    std::string s = depth > 0 && chance(3) ? expr(depth - 1) : pick({"0", "1", "last", "last - 1", "-1", "2.7"});
    if (chance(3)) s += " to " + std::string(pick({"last", "1", "5", "@.size()"}));
    return s;
  }

  std::string expr(int depth) {
    std::string out = primary(depth);
    const int steps = static_cast<int>(rng_() % 4);
    for (int i = 0; i < steps; ++i) out += accessor(depth);
    if (chance(5)) out = pick({"-", "+"}) + out;
    if (depth > 0 && chance(4)) out += pick({" + ", " - ", " * ", " / ", " % "}) + expr(depth - 1);
    return out;
  }

  std::string predicate(int depth) {
    std::string out;
    switch (rng_() % 6) {
      case 0: out = "exists(" + expr(depth) + ")"; break;
      case 1: out = expr(depth) + pick({" starts with \"a\"", " starts with $x", " like_regex \"^a.\" flag \"is\""}); break;
      case 2:
        if (depth > 0) {
          out = "(" + predicate(depth - 1) + ") is unknown";
          break;
        }
        [[fallthrough]];
      default: out = expr(depth) + pick({" == ", " != ", " < ", " <= ", " > ", " >= ", " <> "}) + expr(depth); break;
    }
    if (chance(6)) out = "!(" + out + ")";
    if (depth > 0 && chance(4)) out += pick({" && ", " || "}) + predicate(depth - 1);
    return out;
  }

  std::mt19937_64 rng_;
};

const std::vector<std::string> kDocuments = {
    R"({"a": [1, 2, {"b": "abc"}], "b": {"a": -3.25}, "n": 1})",
    R"([1, "2024-01-31", "10:00:00+01", [true, null], {"a": {"a": {"a": 1e2}}}])",
    R"("2020-01-05 10:00:00")",
    R"({"x": {}, "a": "A.b", "b": [[[]]], "n": 0})",
};

TEST(PathRandom, ParseAndEvaluateFailOnlyInOrder) {
  PathGenerator gen(test::storage_seed("PathRandom"));
  std::vector<sql::json::JsonValue> docs;
  for (const std::string& d : kDocuments) docs.push_back(*sql::json::parse_json_text(d));
  const sql::json::JsonValue vars = *sql::json::parse_json_text(R"({"x": "a", "n": 2})");
  const sql::TimeZone zone = *sql::resolve_time_zone("Europe/Paris");
  int parsed = 0;
  const int rounds = test::rounds(3000);
  for (int round = 0; round < rounds; ++round) {
    std::string text = gen.path();
    if (gen.next() % 2) gen.mutate(text);
    auto path = parse(text);
    if (!path) {
      EXPECT_LE(path.error().position, text.size()) << text;
      EXPECT_FALSE(path.error().message.empty()) << text;
      continue;
    }
    ++parsed;
    path->session_zone = zone;
    for (const auto& doc : docs) {
      EvalOptions options;
      options.vars = gen.next() % 4 ? &vars : nullptr;
      options.first_only = gen.next() % 2;
      options.use_tz = gen.next() % 2;
      auto result = evaluate_path(*path, doc, options);
      if (!result) {
        EXPECT_FALSE(result.error().message().empty()) << text;
      }
    }
  }
  EXPECT_GT(parsed, rounds / 4);
}

}  // namespace
}  // namespace roz::jsonpath

namespace roz::jsonpath {
namespace {

// Random datetime texts and templates: recognition either fails with error
// 20 or gives a value whose canonical text reads back strictly as its kind;
// templates fail only with the template errors.
TEST(PathRandom, DatetimeTextsAndTemplates) {
  std::mt19937_64 rng(test::storage_seed("PathRandom.Datetime"));
  const std::vector<std::string> text_fragments = {
      "2020", "-", "01", "12", "31", "29", ":", " ", "T", "+", "05", "30", ".", "5", "123456", "0000", "10000",
      "294276", "-4714", "Z", "EST", "MSK", "xyz", "\xE3\x80\x80", "\t", "24", "60", "00", "9", "am", "PM", "BC",
  };
  const std::vector<std::string> template_fragments = {
      "YYYY", "YY", "Y", "MM", "DD", "HH24", "HH12", "HH", "MI", "SS", "FF3", "US", "MS", "TZH", "TZM", "TZ", "AM",
      "P.M.", "BC", "Mon", "Month", "RM", "Day", "DY", "J", "SSSSS", "IW", "FM", "TH", "-", ":", " ", "/", "\"T\"",
      "\"x\\\"\"", "SP", "q",
  };
  auto build = [&](const std::vector<std::string>& fragments) {
    std::string s;
    const int n = static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) s += fragments[rng() % fragments.size()];
    if (rng() % 4 == 0 && !s.empty()) s[rng() % s.size()] = static_cast<char>(rng() % 256);
    return s;
  };
  for (int round = 0; round < test::rounds(20000); ++round) {
    const std::string text = build(text_fragments);
    auto value = recognize_datetime(text);
    if (!value) {
      EXPECT_EQ(value.error().code, ErrorCode::DatetimeFormatNotRecognized) << text;
    } else {
      const std::string& c = value->text;
      bool reads = true;
      switch (value->kind) {
        case DatetimeKind::Date: reads = parse_date_text(c).has_value(); break;
        case DatetimeKind::Time: reads = parse_time_text(c).has_value(); break;
        case DatetimeKind::Timestamp: reads = parse_timestamp_micros(c).has_value(); break;
        case DatetimeKind::TimeTz:
        case DatetimeKind::TimestampTz: reads = offset_suffix_position(c).has_value(); break;
      }
      EXPECT_TRUE(reads) << text << " -> " << c;
    }
    auto templated = parse_datetime_template(text, build(template_fragments));
    if (!templated) {
      const auto code = static_cast<int>(templated.error().code);
      EXPECT_TRUE(code >= 21 && code <= 30) << text;
    }
  }
}

}  // namespace
}  // namespace roz::jsonpath
