#include "mem/payload_escape.h"

#include <gtest/gtest.h>

#include "mem/json_fixture.h"
#include "sql/json/json_render.h"

namespace roz::mem {
namespace {

using sql::json::to_json_text;

TEST(PayloadEscape, StoredFormsAndTheWayBack) {
  struct Case {
    const char* name;
    std::string payload;  // JSON text
    bool escape_nul;      // the writer asks for the escape
    std::string stored;   // JSON text of the stored form
  };
  const Case cases[] = {
      {"no NUL: stored as it is, percent signs included", R"({"a":"50%","b":[1,"%00"]})", true,
       R"({"a":"50%","b":[1,"%00"]})"},
      {"NUL in a string", R"({"content":"a\u0000b"})", true, R"({"content":"a%00b","text_escape":"nul-percent-v2"})"},
      {"a writer that did not ask keeps it bare", R"({"content":"a\u0000b"})", false, R"({"content":"a\u0000b"})"},
      {"then every percent sign is escaped too", R"({"a":"5%","b":{"c":["\u0000%00"]}})", true,
       R"({"a":"5%25","b":{"c":["%00%2500"]},"text_escape":"nul-percent-v2"})"},
      // "\u0000" sorts before "\u0001"; its escaped name does not.
      {"NUL in member names", R"({"args":{"\u0000":1,"\u0001":2,"%":3}})", true,
       R"({"args":{"\u0001":2,"%00":1,"%25":3},"text_escape":"nul-percent-v2"})"},
      {"a member of its own named like the tag", R"({"text_escape":"nul-percent-v1","n":"%00"})", false,
       R"({"%74ext_escape":"nul-percent-v1","n":"%2500","text_escape":"nul-percent-v2"})"},
      {"whatever its value", R"({"text_escape":{"x":"%74"}})", false,
       R"({"%74ext_escape":{"x":"%2574"},"text_escape":"nul-percent-v2"})"},
      {"deeper down the name is no tag", R"({"a":{"text_escape":"nul-percent-v2"}})", false,
       R"({"a":{"text_escape":"nul-percent-v2"}})"},
      {"not an object", R"(["\u0000"])", true, R"(["\u0000"])"},
  };
  for (const Case& c : cases) {
    const sql::json::JsonValue payload = parse(c.payload);
    const bool escaped = payload_needs_escape(payload, c.escape_nul);
    const sql::json::JsonValue stored = escaped ? escape_payload(payload) : payload;
    EXPECT_EQ(to_json_text(stored), to_json_text(parse(c.stored))) << c.name;
    std::string text;
    EXPECT_EQ(write_stored_payload(payload, c.escape_nul, text), escaped) << c.name;
    EXPECT_EQ(parse(text), parse(c.stored)) << c.name;
    sql::json::JsonValue read = stored;
    unescape_payload(read);
    EXPECT_EQ(read, payload) << c.name;
  }
}

TEST(PayloadEscape, OnlyATagUndoesTheEscape) {
  const std::string untouched[] = {
      R"({"content":"a%00b"})",
      R"({"content":"a%00b","text_escape":"nul-percent-v3"})",
      R"({"content":"a%00b","text_escape":1})",
      R"({"a":{"content":"a%00b","text_escape":"nul-percent-v1"}})",
  };
  for (const std::string& text : untouched) {
    sql::json::JsonValue read = parse(text);
    unescape_payload(read);
    EXPECT_EQ(read, parse(text)) << text;
  }
  // Both tags: the earlier one never renamed a member, so it reads alike.
  for (const char* tag : {"nul-percent-v1", "nul-percent-v2"}) {
    sql::json::JsonValue read =
        parse(std::string(R"({"a":"%2","b":"%0","c":"%","d":"%41","e":"%2500%00","text_escape":")") + tag + "\"}");
    unescape_payload(read);
    EXPECT_EQ(read, parse(R"({"a":"%2","b":"%0","c":"%","d":"%41","e":"%00\u0000"})")) << tag;
  }
}

}  // namespace
}  // namespace roz::mem
