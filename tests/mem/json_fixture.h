// JSON values for the payload and read-limit tests.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "sql/json/json_reader.h"

namespace roz::mem {

inline sql::json::JsonValue parse(std::string_view text) {
  auto v = sql::json::parse_json_text(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : sql::json::JsonValue();
}

}  // namespace roz::mem
