#include "mcp/protocol/versions.h"

#include <gtest/gtest.h>

#include "mcp/mcp_fixture.h"

namespace roz::mcp {
namespace {

using test::json;
using test::text;

constexpr const char* kCaps = R"("io.modelcontextprotocol/clientCapabilities":{})";
constexpr const char* kVersion = R"("io.modelcontextprotocol/protocolVersion":"2026-07-28")";

// The outcome as text: "modern", "legacy" or the error object.
std::string meta_outcome(const std::string& params, const char* method = "tools/list") {
  const JsonValue request = json(params.empty() ? R"({"id":1})" : R"({"id":1,"params":)" + params + "}");
  auto r = validate_request_meta(request, method, json("1"));
  if (r) return *r ? "modern" : "legacy";
  return text(*member(r.error(), "error"));
}

std::string meta(const std::string& members) { return R"({"_meta":{)" + members + "}}"; }

TEST(ProtocolVersions, RequestMetadataInCheckOrder) {
  struct Case {
    std::string params;
    const char* method;
    std::string outcome;
  };
  const std::string ok = std::string(kVersion) + "," + kCaps;
  const Case cases[] = {
      {"", "tools/list", "legacy"},
      {meta(""), "tools/list", "legacy"},
      {meta(R"("progressToken":null)"), "tools/list", "legacy"},
      // A legacy request's progress token is a string or a number too.
      {meta(R"("progressToken":"t")"), "tools/list", "legacy"},
      {meta(R"("progressToken":-1.5)"), "tools/list", "legacy"},
      {meta(R"("progressToken":{})"), "tools/list",
       R"({"code":-32602,"message":"request metadata contains an invalid progress token"})"},
      {meta(R"("progressToken":[1])"), "tools/call",
       R"({"code":-32602,"message":"request metadata contains an invalid progress token"})"},
      {meta(R"("progressToken":false)"), "ping",
       R"({"code":-32602,"message":"request metadata contains an invalid progress token"})"},
      {R"({"_meta":5})", "tools/list", R"({"code":-32602,"message":"request params._meta must be an object"})"},
      {"", "server/discover", R"({"code":-32602,"message":"request params._meta must be an object"})"},
      {meta(""), "server/discover", R"({"code":-32602,"message":"request metadata requires a protocol version"})"},
      {meta(R"("io.modelcontextprotocol/clientInfo":{})"), "tools/list",
       R"({"code":-32602,"message":"request metadata requires a protocol version"})"},
      {meta(R"("io.modelcontextprotocol/protocolVersion":"2025-11-25")"), "tools/list",
       R"({"code":-32022,"data":{"requested":"2025-11-25","supported":["2026-07-28"]},"message":"unsupported protocol version"})"},
      {meta(kVersion), "tools/list", R"({"code":-32602,"message":"request metadata requires client capabilities"})"},
      {meta(std::string(kVersion) + R"(,"io.modelcontextprotocol/clientCapabilities":{"sampling":5})"), "tools/list",
       R"({"code":-32602,"message":"request metadata contains malformed client capabilities"})"},
      {meta(ok + R"(,"io.modelcontextprotocol/clientInfo":{"name":"x","version":1})"), "tools/list",
       R"({"code":-32602,"message":"client info requires string name and version fields"})"},
      {meta(ok + R"(,"progressToken":true)"), "tools/list",
       R"({"code":-32602,"message":"request metadata contains an invalid progress token"})"},
      {meta(ok + R"(,"io.modelcontextprotocol/logLevel":"Warning")"), "tools/list",
       R"({"code":-32602,"message":"request metadata contains an invalid log level"})"},
      {meta(ok + R"(,"progressToken":1.5,"io.modelcontextprotocol/logLevel":"emergency","other":5)"), "tools/list",
       "modern"},
      {meta(ok), "server/discover", "modern"},
  };
  for (const Case& c : cases) EXPECT_EQ(meta_outcome(c.params, c.method), c.outcome) << c.params;
}

TEST(ProtocolVersions, DescriptionsCapabilitiesAndLevels) {
  for (const char* ok : {R"({"name":"x","version":"1"})", R"({"name":"x","version":"1","icons":[]})",
                         R"({"name":"x","version":"1","icons":[{"src":"a","sizes":["1"],"theme":"dark"}],"extra":1})"}) {
    EXPECT_TRUE(validate_implementation(json(ok))) << ok;
  }
  for (const char* bad : {R"({})", R"({"name":"x","version":1})", R"({"name":"x","version":"1","title":2})",
                          R"({"name":"x","version":"1","icons":[{"src":"a","theme":"Dark"}]})",
                          R"({"name":"x","version":"1","icons":[{"mimeType":"a"}]})",
                          R"({"name":"x","version":"1","icons":[{"src":"a","sizes":[1]}]})"}) {
    EXPECT_FALSE(validate_implementation(json(bad))) << bad;
  }
  for (const char* ok : {R"({})", R"({"roots":{},"sampling":{"context":{}},"elicitation":{"url":{}},"other":5})",
                         R"({"experimental":{"a":{}},"extensions":{"a.b-c/d_e.f":{}}})"}) {
    EXPECT_TRUE(validate_client_capabilities(json(ok).as_object())) << ok;
  }
  for (const char* bad : {R"({"roots":[]})", R"({"sampling":{"tools":1}})", R"({"elicitation":{"form":null}})",
                          R"({"experimental":{"a":1}})", R"({"extensions":{"a/b":1}})", R"({"extensions":{"ab":{}}})"}) {
    EXPECT_FALSE(validate_client_capabilities(json(bad).as_object())) << bad;
  }
  for (const char* ok : {"a/b", "a.b-c/d_e.f", "A1.b/c"}) EXPECT_TRUE(is_extension_identifier(ok)) << ok;
  for (const char* bad : {"1a/b", "a-/b", "a..b/c", "a/b/c", "/b", "a/", "a/-b", "a/b.", "ab"}) {
    EXPECT_FALSE(is_extension_identifier(bad)) << bad;
  }
  EXPECT_TRUE(validate_log_level(json("\"notice\"")));
  for (const char* bad : {"\"Warning\"", "\"warn\"", "3"}) EXPECT_FALSE(validate_log_level(json(bad))) << bad;
}

TEST(ProtocolVersions, InitializeAndNegotiation) {
  struct Case {
    const char* params;
    std::string outcome;
  };
  const Case cases[] = {
      {nullptr, "initialize params must be an object"},
      {R"({"capabilities":{},"clientInfo":{"name":"x","version":"1"}})", "initialize requires a protocol version"},
      {R"({"protocolVersion":"v","clientInfo":{"name":"x","version":"1"}})", "initialize requires client capabilities"},
      {R"({"protocolVersion":"v","capabilities":{}})",
       "initialize requires client info with string name and version fields"},
      {R"({"protocolVersion":"v","capabilities":{"sampling":5},"clientInfo":{"name":"x","version":"1"}})", "v"},
  };
  for (const Case& c : cases) {
    const JsonValue request = json(c.params ? std::string(R"({"params":)") + c.params + "}" : "{}");
    auto r = validate_initialize_params(request);
    EXPECT_EQ(r ? *r : r.error(), c.outcome);
  }
  EXPECT_EQ(negotiate_handshake_version("2025-06-18"), "2025-06-18");
  for (const char* v : {"2025-11-25", "2026-07-28", "2024-11-05", "2025-06-18 "}) {
    EXPECT_EQ(negotiate_handshake_version(v), "2025-11-25") << v;
  }
  EXPECT_EQ(text(initialize_result("2025-06-18")),
            R"({"capabilities":{"resources":{},"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"kestrix-mem","version":"2.7.0"}})");
  EXPECT_EQ(kInstructions.size(), 222u);
}

TEST(ProtocolVersions, ResultMetadata) {
  const std::string info = R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"kestrix-mem","version":"2.7.0"}})";
  struct Case {
    const char* method;
    std::string result;
  };
  const Case cases[] = {
      {"tools/list", "{" + info + R"(,"cacheScope":"public","resultType":"complete","ttlMs":3600000})"},
      {"resources/read", "{" + info + R"(,"cacheScope":"private","resultType":"complete","ttlMs":0})"},
      {"tools/call", "{" + info + R"(,"resultType":"complete"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(*attach_result_metadata(JsonValue::object(), c.method, true)), c.result);
  EXPECT_EQ(text(*attach_result_metadata(json(R"({"_meta":{"a":1}})"), "ping", true)),
            R"({"_meta":{"a":1,"io.modelcontextprotocol/serverInfo":{"name":"kestrix-mem","version":"2.7.0"}},"resultType":"complete"})");
  EXPECT_EQ(text(*attach_result_metadata(json(R"({"a":1})"), "tools/list", false)), R"({"a":1})");
  EXPECT_FALSE(attach_result_metadata(json("[]"), "tools/list", true));
  EXPECT_FALSE(attach_result_metadata(json(R"({"_meta":1})"), "tools/list", true));
}

}  // namespace
}  // namespace roz::mcp
