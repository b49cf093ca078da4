#include "ai/payload_escape.h"

#include <gtest/gtest.h>

#include "mem/json_fixture.h"
#include "sql/json/json_render.h"

namespace roz::ai {
namespace {

using mem::parse;
using sql::json::to_json_text;

TEST(PayloadEscape, StoredFormsAndTheWayBack) {
  struct Case {
    const char* name;
    std::string payload;  // JSON text
    std::string stored;   // JSON text of the stored form
  };
  const Case cases[] = {
      {"no NUL: stored as it is, percent signs included", R"({"a":"50%","b":[1,"%00"]})",
       R"({"a":"50%","b":[1,"%00"]})"},
      {"NUL in a string", R"({"content":"a\u0000b"})", R"({"content":"a%00b","text_escape":"nul-percent-v1"})"},
      {"then every percent sign is escaped too", R"({"a":"5%","b":{"c":["\u0000%00"]}})",
       R"({"a":"5%25","b":{"c":["%00%2500"]},"text_escape":"nul-percent-v1"})"},
      // "\u0000" sorts before "\u0001"; its escaped name does not.
      {"NUL in member names", R"({"args":{"\u0000":1,"\u0001":2,"%":3}})",
       R"({"args":{"\u0001":2,"%00":1,"%25":3},"text_escape":"nul-percent-v1"})"},
      {"not an object", R"(["\u0000"])", R"(["\u0000"])"},
  };
  for (const Case& c : cases) {
    const sql::json::JsonValue payload = parse(c.payload);
    const sql::json::JsonValue stored = payload_needs_escape(payload) ? escape_payload(payload) : payload;
    EXPECT_EQ(to_json_text(stored), to_json_text(parse(c.stored))) << c.name;
    sql::json::JsonValue read = stored;
    unescape_payload(read);
    EXPECT_EQ(read, payload) << c.name;
  }
}

TEST(PayloadEscape, OnlyTheTagUndoesTheEscape) {
  const std::string untouched[] = {
      R"({"content":"a%00b"})",
      R"({"content":"a%00b","text_escape":"nul-percent-v2"})",
      R"({"content":"a%00b","text_escape":1})",
  };
  for (const std::string& text : untouched) {
    sql::json::JsonValue read = parse(text);
    unescape_payload(read);
    EXPECT_EQ(read, parse(text)) << text;
  }
  // What no escape writes reads as it stands.
  sql::json::JsonValue odd = parse(R"({"a":"%2","b":"%0","c":"%","d":"%41","text_escape":"nul-percent-v1"})");
  unescape_payload(odd);
  EXPECT_EQ(odd, parse(R"({"a":"%2","b":"%0","c":"%","d":"%41"})"));
}

}  // namespace
}  // namespace roz::ai
