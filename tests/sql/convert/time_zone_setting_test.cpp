#include "sql/convert/time_zone_setting.h"

#include <gtest/gtest.h>

#include "convert_test_support.h"

namespace roz::sql::testing {
namespace {

std::string zone_of(const std::string& value) {
  std::string s = statement("SET TIME ZONE " + value);
  const std::string prefix = "SetTimezone { zone: ";
  if (s.starts_with(prefix)) return s.substr(prefix.size(), s.size() - prefix.size() - 2);
  return s;
}

TEST(TimeZoneSetting, Values) {
  struct Case {
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      {"'America/New_York'", R"x(Named("America/New_York"))x"},
      {"\"America/New_York\"", R"x(Named("America/New_York"))x"},
      {"local", "Local"},
      {"'local'", R"x(Named("local"))x"},
      {"'DEFAULT'", R"x(Named("DEFAULT"))x"},
      {"DeFault", "Default"},
      {"5.5", "OffsetSeconds(19800)"},
      {"-8", "OffsetSeconds(-28800)"},
      {"+0.0001", "OffsetSeconds(0)"},
      {"1e1", "OffsetSeconds(36000)"},
      {"000", "OffsetSeconds(0)"},
      {"-15.999", "OffsetSeconds(-57596)"},
      {".5", "OffsetSeconds(1800)"},
      {"150e-1", "OffsetSeconds(54000)"},
      {"16", "invalid timezone: UTC offset +16:00 is outside PostgreSQL's -15:59:59..+15:59:59 range"},
      {"1e20", "invalid timezone: 1e20 : numeric offset is out of range"},
      {"123456789012345678901234567890.5", "invalid timezone: 123456789012345678901234567890.5 : numeric offset is out of range"},
      {"1e-9223372036854775807", "OffsetSeconds(0)"},
      {"5.5e9223372036854775807", "invalid timezone: 5.5e9223372036854775807: invalid numeric offset"},
      {"INTERVAL '-08:00' HOUR TO MINUTE", "OffsetSeconds(-28800)"},
      {"INTERVAL '1 day'", "invalid timezone: time zone intervals cannot contain months or days"},
      {"INTERVAL '1000000 hours'", "invalid timezone: time zone interval is out of range"},
      {"INTERVAL '17 hours'", "invalid timezone: UTC offset +17:00 is outside PostgreSQL's -15:59:59..+15:59:59 range"},
      {"1 + 1", "parse error: SET TIME ZONE expects DEFAULT, LOCAL, a string literal, or an identifier, got: 1 + 1"},
      {"~5", "parse error: SET TIME ZONE expects a signed numeric offset, got: 5"},
      {"-a", "parse error: SET TIME ZONE expects a numeric offset after -, got: a"},
      {"TRUE", "Named(\"TRUE\")"},
      {"E'UTC'", "Named(\"E'UTC'\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zone_of(c.value), c.expected) << c.value;
  }
}

TEST(TimeZoneSetting, NumericOffsetText) {
  // The tokenizer never hands over most of these; the reader refuses them itself.
  for (const char* text : {"5.x", "1e", "1e+", "", "-", ".", "1..2", "e5", "0x10"}) {
    auto r = parse_numeric_zone_offset(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "invalid timezone: " + std::string(text) + ": invalid numeric offset");
  }
}

TEST(TimeZoneSetting, ExplainOptionValues) {
  struct Case {
    const char* options;
    const char* expected;  // "true", "false" or the error
  };
  const Case cases[] = {
      {"ANALYZE", "true"},
      {"ANALYZE on", "true"},
      {"ANALYZE Yes", "true"},
      {"ANALYZE TRUE", "true"},
      {"ANALYZE 1", "true"},
      {"ANALYZE 0", "false"},
      {"ANALYZE OFF", "false"},
      {"analyze no", "false"},
      {"ANALYZE 'on'", "parse error: EXPLAIN option ANALYZE expects a boolean, got 'on'"},
      {"ANALYZE 2", "parse error: EXPLAIN option ANALYZE expects a boolean, got 2"},
      {"Analyze maybe", "parse error: EXPLAIN option Analyze expects a boolean, got maybe"},
  };
  for (const Case& c : cases) {
    std::string got = statement(std::string("EXPLAIN (") + c.options + ") SELECT 1");
    if (got.starts_with("Explain")) got = got.ends_with("analyze: true }") ? "true" : "false";
    EXPECT_EQ(got, c.expected) << c.options;
  }
}

}  // namespace
}  // namespace roz::sql::testing
