// The result formatter: golden output of one result set in every mode, the
// cell and JSON forms of values, CSV quoting and fixed column widths.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "cli/formatter.h"
#include "cli/text_table.h"
#include "sql/json/json_render.h"

namespace roz::cli {
namespace {

using sql::ExecutionResult;
using sql::QueryResult;
using sql::Value;

ExecutionResult fixed_result() {
  QueryResult q;
  q.columns = {"id", "name", "note"};
  q.rows.push_back({Value::integer(1), Value::text("a"), Value::null()});
  q.rows.push_back({Value::integer(2), Value::text("b,\"c\""), Value::real(1.5)});
  return ExecutionResult::rows(std::move(q));
}

std::string rendered(OutputMode mode, bool headers = true, std::string null_display = "NULL") {
  ShellSettings s;
  s.mode = mode;
  s.headers = headers;
  s.null_display = std::move(null_display);
  return render_results(fixed_result(), s);
}

TEST(Formatter, GoldenOutputOfEachMode) {
  EXPECT_EQ(rendered(OutputMode::Box),
            "┌────┬───────┬──────┐\n"
            "│ id ┆ name  ┆ note │\n"
            "╞════╪═══════╪══════╡\n"
            "│ 1  ┆ a     ┆ NULL │\n"
            "├╌╌╌╌┼╌╌╌╌╌╌╌┼╌╌╌╌╌╌┤\n"
            "│ 2  ┆ b,\"c\" ┆ 1.5  │\n"
            "└────┴───────┴──────┘\n"
            "(2 rows)");
  EXPECT_EQ(rendered(OutputMode::Table),
            "+----+-------+------+\n"
            "| id | name  | note |\n"
            "+===================+\n"
            "| 1  | a     | NULL |\n"
            "|----+-------+------|\n"
            "| 2  | b,\"c\" | 1.5  |\n"
            "+----+-------+------+\n"
            "(2 rows)");
  EXPECT_EQ(rendered(OutputMode::Csv), "id,name,note\n1,a,NULL\n2,\"b,\"\"c\"\"\",1.5");
  EXPECT_EQ(rendered(OutputMode::Csv, false, ""), "1,a,\n2,\"b,\"\"c\"\"\",1.5");
  EXPECT_EQ(rendered(OutputMode::Json),
            "[\n  {\n    \"id\": 1,\n    \"name\": \"a\",\n    \"note\": null\n  },\n"
            "  {\n    \"id\": 2,\n    \"name\": \"b,\\\"c\\\"\",\n    \"note\": 1.5\n  }\n]");
  EXPECT_EQ(rendered(OutputMode::Line), "  id = 1\nname = a\nnote = NULL\n\n  id = 2\nname = b,\"c\"\nnote = 1.5");
}

TEST(Formatter, FootersCountsAndEmptyResults) {
  ShellSettings s;
  QueryResult empty;
  empty.columns = {"x"};
  EXPECT_EQ(render_results(ExecutionResult::rows(empty), s), "┌───┐\n│ x │\n╞═══╡\n└───┘\n(0 rows)");
  s.mode = OutputMode::Json;
  EXPECT_EQ(render_results(ExecutionResult::rows(empty), s), "[]");
  s.mode = OutputMode::Csv;
  s.headers = false;
  EXPECT_EQ(render_results(ExecutionResult::rows(empty), s), "");
  s.mode = OutputMode::Line;
  EXPECT_EQ(render_results(ExecutionResult::rows(empty), s), "");
  EXPECT_EQ(render_results(ExecutionResult::rows(QueryResult{}), s), "");
  EXPECT_EQ(render_results(ExecutionResult::done(), s), "");
  EXPECT_EQ(render_results(ExecutionResult::rows_affected(3), s), "");
  s.changes = true;
  EXPECT_EQ(render_results(ExecutionResult::rows_affected(3), s), "3 row(s) affected");
  EXPECT_EQ(render_results(ExecutionResult::rows_affected(1), s), "1 row(s) affected");
}

TEST(Formatter, JsonKeysSortedRepeatedAndMissingNames) {
  QueryResult q;
  q.columns = {"b", "a", "b"};
  q.rows.push_back({Value::integer(1), Value::integer(2), Value::integer(3), Value::integer(4)});
  ShellSettings s;
  s.mode = OutputMode::Json;
  EXPECT_EQ(render_results(ExecutionResult::rows(q), s), "[\n  {\n    \"?\": 4,\n    \"a\": 2,\n    \"b\": 3\n  }\n]");
}

TEST(Formatter, CellTextOfValues) {
  const std::uint8_t bytes[] = {0x00, 0xFF};
  const struct {
    Value value;
    std::string text;
  } cases[] = {
      {Value::integer(-42), "-42"},
      {Value::real(1.0), "1"},
      {Value::real(0.1), "0.1"},
      {Value::real(1e20), "100000000000000000000"},
      {Value::real(-0.5), "-0.5"},
      {Value::blob(bytes), "X'00FF'"},
      {Value::blob({}), "X''"},
      {Value::boolean(true), "true"},
      {Value::boolean(false), "false"},
      {Value::json("{\"a\": 1}"), "{\"a\": 1}"},
      {Value::null(), "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(cell_text(c.value, "-"), c.text);
  EXPECT_EQ(cell_text(Value::real(std::numeric_limits<double>::quiet_NaN()), ""), "NaN");
  EXPECT_EQ(cell_text(Value::real(-std::numeric_limits<double>::infinity()), ""), "-inf");
  EXPECT_EQ(cell_text(Value::tsvector(bytes), ""), "<invalid tsvector>");
  EXPECT_EQ(cell_text(Value::tsquery(bytes), ""), "<invalid tsquery>");
}

TEST(Formatter, JsonNumbersAndValues) {
  const struct {
    double value;
    const char* text;
  } numbers[] = {
      {1.0, "1.0"},     {100, "100.0"},        {0.5, "0.5"},       {0.00001, "0.00001"},
      {123.456, "123.456"}, {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {1.5e16, "1.5e+16"},
      {0.000001, "1e-6"}, {2.5e-7, "2.5e-7"},   {-2.0, "-2.0"},     {-1e300, "-1e+300"},
  };
  for (const auto& n : numbers) EXPECT_EQ(json_number_text(n.value), n.text) << n.value;

  const std::uint8_t bytes[] = {0x00, 0xFF};
  const float components[] = {1.0f, 0.5f};
  const struct {
    Value value;
    const char* json;
  } values[] = {
      {Value::real(std::numeric_limits<double>::infinity()), "null"},
      {Value::blob(bytes), "{\"$blob\":\"00FF\"}"},
      {Value::boolean(true), "true"},
      {Value::json("{\"b\": [1, 2]} \n"), "{\"b\":[1,2]}"},
      {Value::json("{\"b\": 1} x"), "\"{\\\"b\\\": 1} x\""},
      {Value::array(std::vector<Value>{Value::integer(1), Value::text("x")}), "[1,\"x\"]"},
      {Value::vector(components), "[1.0,0.5]"},
  };
  for (const auto& v : values) EXPECT_EQ(sql::json::to_json_text(value_to_json(v.value)), v.json);
}

TEST(Formatter, CsvQuoting) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"plain", "plain"}, {"", ""}, {"a,b", "\"a,b\""}, {"say \"hi\"", "\"say \"\"hi\"\"\""},
               {"two\nlines", "\"two\nlines\""}, {"cr\r", "\"cr\r\""}};
  for (const auto& c : cases) EXPECT_EQ(csv_field(c.in), c.out);
}

TEST(TextTable, FixedWidthsWrapAndMultiLineCells) {
  TextTable t;
  t.header = std::vector<std::string>{"a", "b", "c"};
  t.rows = {{"abcdefg", "x", "two\nlines"}};
  t.fixed_widths = {3, 0, 6};
  EXPECT_EQ(render_table(t, kTableChars, std::nullopt),
            "+-----+---+--------+\n"
            "| a   | b | c      |\n"
            "+==================+\n"
            "| abc | x | two    |\n"
            "| def |   | lines  |\n"
            "| g   |   |        |\n"
            "+-----+---+--------+");
  // A width is the number of characters shown, whatever it is.
  for (const std::uint16_t w : {1, 2, 3}) {
    TextTable one;
    one.rows = {{"abcdef"}};
    one.fixed_widths = {w};
    const std::string rendered = render_table(one, kTableChars, std::nullopt);
    EXPECT_EQ(rendered.substr(0, rendered.find('\n', rendered.find('\n') + 1)),
              "+" + std::string(w + 2u, '-') + "+\n| " + std::string("abcdef").substr(0, w) + " |")
        << w;
  }
  // A terminal narrower than the table narrows the wide column, wrapping at a space.
  TextTable wide;
  wide.rows = {{"id", "the quick brown fox"}};
  EXPECT_EQ(render_table(wide, kTableChars, 20),
            "+----+-------------+\n"
            "| id | the quick   |\n"
            "|    | brown fox   |\n"
            "+----+-------------+");
  EXPECT_EQ(display_width("日本"), 4u);
  EXPECT_EQ(display_width("e\xcc\x81"), 1u);  // e and a combining acute
}

}  // namespace
}  // namespace roz::cli
