#include "llm/http/error_reply.h"

#include <gtest/gtest.h>

namespace roz::llm {
namespace {

TEST(ErrorReply, RetryAfterSeconds) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> secs;
  };
  const Case cases[] = {
      {"30", 30}, {" 30 ", 30}, {"+5", 5}, {"\t7\t", 7}, {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt}, {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"-1", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"1.5", std::nullopt},
      {"3\x80", std::nullopt}, {"3\x7f", std::nullopt}, {"+ 3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_retry_after(c.value), c.secs) << c.value;
}

TEST(ErrorReply, LossyDecodingReplacesMaximalSubparts) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xff" "b", "a\uFFFD" "b"},
      {"\xe2\x82", "\uFFFD"},                               // cut-off sequence: one replacement
      {"\xe2\x82" "x", "\uFFFD" "x"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},               // surrogate
      {"\xc0\xaf", "\uFFFD\uFFFD"},                         // overlong
      {"\xf0\x9f\x98\x80 \xc3\xa9", "\xf0\x9f\x98\x80 \xc3\xa9"},
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},     // above U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << c.bytes;
}

TEST(ErrorReply, BodyText) {
  const std::string e_acute = "\xc3\xa9";
  std::string five_hundred_accents;
  for (int i = 0; i < 500; ++i) five_hundred_accents += e_acute;
  struct Case {
    const char* name;
    std::string bytes;
    std::string content_type;
    bool complete;
    std::string text;
  };
  const Case cases[] = {
      {"empty", "", "application/json", true, ""},
      {"500 characters whole", std::string(500, 'x'), "text/plain", true, std::string(500, 'x')},
      {"501 characters cut", std::string(501, 'x'), "", true, std::string(500, 'x') + "..."},
      {"characters not bytes", five_hundred_accents + "z", "application/json", true, five_hundred_accents + "..."},
      {"invalid UTF-8 under a text type", "ok\xff", "Text/Plain; charset=utf-8", true, "ok\uFFFD"},
      {"invalid UTF-8 under another type", "ok\xff", "application/octet-stream", true, "<no body>"},
      {"invalid UTF-8 with no type", "ok\xff", "", true, "<no body>"},
      {"not read in full", "ok", "text/plain", false, "<no body>"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_body_text(c.bytes, c.content_type, c.complete), c.text) << c.name;
}

// A service that echoes the key it was sent: the key never stays in the
// text, whole or in part, and control characters come back escaped.
TEST(ErrorReply, TheKeyIsReplacedBeforeTheCutAndControlsAreEscaped) {
  const std::string key = "sk-test-SECRET-123";
  const std::string marker(kRedactedKey);
  std::string newlines;
  for (int i = 0; i < 500; ++i) newlines += "\\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"Bearer form", R"({"error":{"message":"Incorrect API key provided: Bearer )" + key + R"("}})",
       R"({"error":{"message":"Incorrect API key provided: Bearer )" + marker + R"("}})"},
      {"bare, twice", key + " and " + key, marker + " and " + marker},
      {"split by the cut", std::string(490, 'x') + key + std::string(100, 'y'),
       std::string(490, 'x') + marker.substr(0, 10) + "..."},
      {"a prefix alone is no key", "sk-test-SECRE", "sk-test-SECRE"},
      {"controls", "a\x1b[31mb\x07\r\nc\td\x7f\xc2\x9b\xc2\xa0", "a\\u001b[31mb\\u0007\\r\\nc\td\\u007f\\u009b\xc2\xa0"},
      {"escaped after the cut", std::string(501, '\n'), newlines + "..."},
  };
  for (const Case& c : cases) {
    const std::string text = error_body_text(c.bytes, "application/json", true, key);
    EXPECT_EQ(text, c.text) << c.name;
    if (c.bytes.find(key) != std::string::npos) {
      EXPECT_EQ(text.find("sk-test"), std::string::npos) << c.name;
    }
  }
  // Without a key nothing is replaced; every other error text passes the
  // same way.
  EXPECT_EQ(error_body_text(key, "", true), key);
  EXPECT_EQ(error_text("proxy said \x1b]0;x\x07 for " + key, key), "proxy said \\u001b]0;x\\u0007 for " + marker);
}

}  // namespace
}  // namespace roz::llm
