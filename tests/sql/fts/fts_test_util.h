// Compact spellings of tsvectors and tsqueries for the full-text tests.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/fts/tsquery.h"
#include "sql/fts/tsvector.h"
#include "sql/types/display.h"

namespace roz::sql::fts::testing {

// "cat:1A,5 dog:2 bare" as stored bytes: each word a lexeme, after ":" its
// positions with optional weight letters; a word without ":" has none.
inline std::vector<std::uint8_t> tsv(std::string_view spec) {
  TsVectorBuilder builder;
  std::istringstream in{std::string(spec)};
  std::string item;
  while (in >> item) {
    const std::size_t colon = item.find(':');
    const std::string lexeme = item.substr(0, colon);
    if (colon == std::string::npos) {
      EXPECT_TRUE(builder.add_lexeme(lexeme).has_value());
      continue;
    }
    std::istringstream positions(item.substr(colon + 1));
    std::string p;
    while (std::getline(positions, p, ',')) {
      std::uint8_t weight = 0;
      const char last = p.back();
      if (last >= 'A' && last <= 'D') {
        weight = static_cast<std::uint8_t>(3 - (last - 'A'));
        p.pop_back();
      }
      EXPECT_TRUE(builder.add_position(lexeme, static_cast<std::uint16_t>(std::stoul(p)), weight).has_value());
    }
  }
  return encode_tsvector(std::move(builder));
}

inline std::string tsv_text(std::span<const std::uint8_t> bytes) {
  auto text = format_tsvector(bytes, nullptr);
  return text ? *text : "error: " + text.error().message();
}

inline TsQueryTree lex(std::string text, bool prefix = false, std::uint8_t weights = 0) {
  return TsQueryNode::lexeme(std::move(text), prefix, weights);
}
inline TsQueryTree and_(TsQueryTree l, TsQueryTree r) {
  return TsQueryNode::binary(TsQueryOp::And, std::move(l), std::move(r));
}
inline TsQueryTree or_(TsQueryTree l, TsQueryTree r) {
  return TsQueryNode::binary(TsQueryOp::Or, std::move(l), std::move(r));
}
inline TsQueryTree not_(TsQueryTree t) { return TsQueryNode::negation(std::move(t)); }
inline TsQueryTree phrase(TsQueryTree l, TsQueryTree r, std::uint16_t d = 1) {
  return TsQueryNode::phrase(std::move(l), std::move(r), d);
}

// The message of a failed result, or "ok".
template <class T>
std::string error_of(const std::expected<T, SqlError>& r) {
  return r ? std::string("ok") : r.error().message();
}

}  // namespace roz::sql::fts::testing
