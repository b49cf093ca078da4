// Date/time values from their text, for readable test tables: the readers
// are tested on their own, so a text that fails here is a broken fixture and
// stops the test program.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "sql/datetime/date_time_text.h"
#include "sql/datetime/interval_text.h"
#include "sql/types/value.h"

namespace roz::test {

template <typename R>
auto fixture_value(R r, std::string_view text) {
  if (!r) {
    std::fprintf(stderr, "bad date/time fixture '%.*s': %s\n", static_cast<int>(text.size()), text.data(),
                 r.error().message().c_str());
    std::abort();
  }
  return *r;
}

inline sql::Value ts(std::string_view text) {
  return sql::Value::timestamp(fixture_value(sql::parse_timestamp_text(text), text));
}
inline sql::Value date(std::string_view text) {
  return sql::Value::date(fixture_value(sql::parse_date_text(text), text));
}
inline sql::Value tm(std::string_view text) {
  return sql::Value::time(fixture_value(sql::parse_time_text(text), text));
}
inline sql::Value iv(std::string_view text) {
  return sql::Value::interval(fixture_value(sql::parse_interval_text(text), text));
}

}  // namespace roz::test
