// Helpers of the conversion tests: SQL text through the whole front end, and
// a compact rendering of the records for the expectations.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "sql/frontend/parse_statement.h"
#include "sql/stmt/render.h"

namespace roz::sql::testing {

// The rendering without the fields that hold their empty value (None, [],
// false, ""), so that an expectation names only what a statement sets.
inline std::string compact(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  auto ident = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
      out.append(s.substr(i, j + 1 - i));
      i = j + 1;
      continue;
    }
    const bool after_comma = out.ends_with(", ");
    if (ident(c) && (after_comma || out.ends_with("{ "))) {
      std::size_t j = i;
      while (j < s.size() && ident(s[j])) ++j;
      if (s.substr(j, 2) == ": ") {
        bool dropped = false;
        for (std::string_view empty : {"None", "[]", "false", "\"\""}) {
          std::size_t end = j + 2 + empty.size();
          if (s.substr(j + 2, empty.size()) != empty || end >= s.size() || (s[end] != ',' && s[end] != ' ')) continue;
          if (after_comma) {
            out.resize(out.size() - 2);
            i = end;
          } else {
            i = s[end] == ',' ? end + 2 : end;
          }
          dropped = true;
          break;
        }
        if (dropped) continue;
      }
    }
    out += c;
    ++i;
  }
  for (std::size_t pos; (pos = out.find("{  }")) != std::string::npos;) out.replace(pos, 4, "{}");
  return out;
}

// The compact rendering of the one statement, or the error's message.
inline std::string statement(std::string_view sql, bool lenient = false) {
  auto r = parse_statement(sql, lenient);
  return r ? compact(render(*r)) : r.error().message();
}

// The first select item's expression of SELECT `text` (parsed leniently), or
// the error's message.
inline std::string expression(std::string_view text) {
  auto r = parse_statement("SELECT " + std::string(text), true);
  if (!r) return r.error().message();
  const auto& select = r->as<SelectQuery>().body.as<SelectStmt>();
  return compact(render(select.columns.front().as<SelectColumn::ExprItem>().expr));
}

// The SELECT block of a one-block query, or the error's message.
inline std::string select_block(std::string_view sql, bool lenient = true) {
  auto r = parse_statement(sql, lenient);
  if (!r) return r.error().message();
  return compact(render(r->as<SelectQuery>().body.as<SelectStmt>()));
}

// One SQL text (or fragment) and what it should give.
struct Case {
  const char* sql;
  const char* expected;
};

template <class Produce>
void expect_each(std::initializer_list<Case> cases, Produce produce) {
  for (const Case& c : cases) EXPECT_EQ(produce(c.sql), c.expected) << c.sql;
}

inline void expect_statements(std::initializer_list<Case> cases) {
  expect_each(cases, [](std::string_view sql) { return statement(sql); });
}

inline void expect_expressions(std::initializer_list<Case> cases) { expect_each(cases, expression); }

inline void expect_select_blocks(std::initializer_list<Case> cases) {
  expect_each(cases, [](std::string_view sql) { return select_block(sql); });
}

}  // namespace roz::sql::testing
