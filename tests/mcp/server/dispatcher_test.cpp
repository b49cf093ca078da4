#include "mcp/server/dispatcher.h"

#include <gtest/gtest.h>

#include "mcp/mcp_fixture.h"
#include "mcp/protocol/versions.h"
#include "mcp/server/connection.h"
#include "mcp/server/methods.h"

namespace roz::mcp {
namespace {

using test::json;
using test::text;

constexpr std::string_view kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

class Dispatcher : public ::testing::Test {
 protected:
  std::string answer(std::string_view request, std::size_t frame_limit = 10485760) {
    const JsonValue r = json(request);
    auto a = dispatch_request(server_.context, r, std::make_shared<buffer::CancelToken>(), frame_limit, response_id(r));
    return a ? text(*a) : "none";
  }
  test::TestServer server_{{std::make_shared<test::EchoTool>(), std::make_shared<test::EchoTool>("second")}};
};

TEST_F(Dispatcher, EnvelopeInCheckOrder) {
  struct Case {
    const char* request;
    const char* answer;
  };
  const Case cases[] = {
      {R"([1])", R"({"error":{"code":-32600,"message":"invalid request: expected an object"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"1.0","method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid request: jsonrpc must be 2.0"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1.5,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid request: jsonrpc must be 2.0"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":3,"method":5})",
       R"({"error":{"code":-32600,"message":"invalid request: missing method"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping","params":null})",
       R"({"error":{"code":-32600,"message":"invalid request: params must be an object"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo"}})", "none"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid request: id must be a string or integer"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{"_meta":5}})",
       R"({"error":{"code":-32602,"message":"request params._meta must be an object"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"method not found: Ping"},"id":6,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(c.request), c.answer) << c.request;
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"requestState":1,"name":"echo",)" +
                   std::string(kModernMeta) + "}}"),
            R"({"error":{"code":-32602,"message":"requestState must be a string"},"id":5,"jsonrpc":"2.0"})");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":5,"method":"resources/read","params":{"inputResponses":[],)" +
                   std::string(kModernMeta) + "}}"),
            R"({"error":{"code":-32602,"message":"inputResponses must be an object"},"id":5,"jsonrpc":"2.0"})");
}

TEST_F(Dispatcher, UnknownMethodNameIsEchoedCut) {
  // 100001 bytes; byte 64 is inside a two-byte character, so the echo stops
  // one byte early, on the character boundary.
  std::string method = "a";
  for (int i = 0; i < 50000; ++i) method += "\u00e9";
  std::string cut = "a";
  for (int i = 0; i < 31; ++i) cut += "\xc3\xa9";
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":2,"method":")" + method + R"("})"),
            R"({"error":{"code":-32601,"message":"method not found: )" + cut +
                R"j(... (100001 bytes)"},"id":2,"jsonrpc":"2.0"})j");
  const std::string fits(64, 'm');
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":2,"method":")" + fits + R"("})"),
            R"({"error":{"code":-32601,"message":"method not found: )" + fits + R"("},"id":2,"jsonrpc":"2.0"})");
}

TEST_F(Dispatcher, RoutesByGeneration) {
  const std::string m(kModernMeta);
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{)" + m + "}}"),
            R"({"error":{"code":-32601,"message":"method not found: ping"},"id":1,"jsonrpc":"2.0"})");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)" + m + "}}"),
            R"({"error":{"code":-32601,"message":"method not found: initialize"},"id":1,"jsonrpc":"2.0"})");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})"),
            R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"resources":{},"tools":{}},"protocolVersion":"2025-11-25","serverInfo":{"name":"kestrix-mem","version":"2.7.0"}}})");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"),
            R"({"error":{"code":-32602,"message":"initialize requires a protocol version"},"id":1,"jsonrpc":"2.0"})");
  const std::string discover = answer(R"({"jsonrpc":"2.0","id":"d","method":"server/discover","params":{)" + m + "}}");
  EXPECT_EQ(discover, R"({"id":"d","jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"kestrix-mem","version":"2.7.0"}},"cacheScope":"public","capabilities":{"resources":{},"tools":{}},"instructions":")" +
                          std::string(kInstructions) +
                          R"(","resultType":"complete","supportedVersions":["2026-07-28","2025-11-25","2025-06-18"],"ttlMs":3600000}})");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":2,"method":"server/discover"})"),
            R"({"error":{"code":-32602,"message":"request params._meta must be an object"},"id":2,"jsonrpc":"2.0"})");
}

TEST_F(Dispatcher, ToolsListInOrderWithStampedSchemas) {
  const std::string listed = answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  const std::string one = [](const char* name) {
    return std::string(R"({"annotations":{"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true},"description":"Echoes its arguments.","inputSchema":{"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object"},"name":")") +
           name + R"(","outputSchema":{"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object"}})";
  }("echo");
  EXPECT_EQ(listed, R"({"id":1,"jsonrpc":"2.0","result":{"tools":[)" + one + "," +
                        std::string(one).replace(one.find("\"echo\""), 6, "\"second\"") + "]}}");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})"), listed);
  for (const char* method : {"tools/list", "resources/list", "resources/templates/list"}) {
    EXPECT_EQ(answer(std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + method + R"(","params":{"cursor":null}})"),
              R"({"error":{"code":-32602,"message":"this list does not accept a cursor"},"id":1,"jsonrpc":"2.0"})");
  }
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})"),
            R"({"id":1,"jsonrpc":"2.0","result":{"resources":[]}})");
}

TEST_F(Dispatcher, ToolCallOutcomes) {
  struct Case {
    const char* params;
    const char* result;
  };
  const Case cases[] = {
      {R"({"name":"echo"})",
       R"("result":{"content":[{"text":"{}","type":"text"},{"mimeType":"application/json","name":"atom 1","type":"resource_link","uri":"memory://atom/1"}],"isError":false,"structuredContent":{}})"},
      {R"({"name":"echo","arguments":{"b":[1.50],"a":"x"}})",
       R"("result":{"content":[{"text":"{\"a\":\"x\",\"b\":[1.50]}","type":"text"},{"mimeType":"application/json","name":"atom 1","type":"resource_link","uri":"memory://atom/1"}],"isError":false,"structuredContent":{"a":"x","b":[1.50]}})"},
      {R"({"name":"echo","arguments":{"fail":"invalid"}})",
       R"("result":{"content":[{"text":"bad arguments","type":"text"}],"isError":true})"},
      {R"({"name":"echo","arguments":{"fail":"failed"}})",
       R"("result":{"content":[{"text":"engine refused","type":"text"}],"isError":true})"},
      {R"({"name":"echo","arguments":{"fail":"internal"}})", R"("error":{"code":-32603,"message":"internal server error"})"},
      {R"({"name":"echo","arguments":[]})", R"("error":{"code":-32602,"message":"tools/call arguments must be an object"})"},
      {R"({"name":"echo","arguments":null})", R"("error":{"code":-32602,"message":"tools/call arguments must be an object"})"},
      {R"({"name":5})", R"("error":{"code":-32602,"message":"tools/call requires a tool name"})"},
      {R"({})", R"("error":{"code":-32602,"message":"tools/call requires a tool name"})"},
      {R"({"name":"ECHO"})", R"("error":{"code":-32602,"message":"unknown tool: ECHO"})"},
      {R"({"name":" echo"})", R"("error":{"code":-32602,"message":"unknown tool:  echo"})"},
  };
  for (const Case& c : cases) {
    const std::string got = answer(std::string(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":)") + c.params + "}");
    const std::string want = std::string(c.result).starts_with("\"error\"")
                                 ? "{" + std::string(c.result) + R"(,"id":9,"jsonrpc":"2.0"})"
                                 : R"({"id":9,"jsonrpc":"2.0",)" + std::string(c.result) + "}";
    EXPECT_EQ(got, want) << c.params;
  }
  // Only the internal failure reached standard error, with its cause.
  EXPECT_EQ(server_.logged(), std::vector<std::string>{"rozaradiz-mcp: internal tool failure: secret cause\n"});
}

// The arguments meet the tool's input schema before the tool runs; a
// refusal the tool makes itself is told in its words.
TEST(DispatcherSchema, ArgumentsMeetTheInputSchemaBeforeTheToolRuns) {
  test::TestServer server({std::make_shared<test::EchoTool>(
      "strict", R"({"type":"object","properties":{"n":{"type":"integer","maximum":3},"fail":{"const":"none"}}})")});
  const auto call = [&](std::string_view arguments) {
    const JsonValue r = json(std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"strict",)") +
                             R"("arguments":)" + std::string(arguments) + "}}");
    return test::answer_line(dispatch_request(server.context, r, std::make_shared<buffer::CancelToken>(), 10485760,
                                              response_id(r)));
  };
  EXPECT_EQ(call(R"({"n":3})"), R"({"n":3})");
  EXPECT_EQ(call(R"({"n":4})"), "error: n must be an integer of at most 3, got 4");
  EXPECT_EQ(call(R"({"fail":"failed"})"), R"(error: fail must be `none`, got "failed")");
  EXPECT_EQ(call(R"({"fail":"invalid"})"), "error: bad arguments");
}

// A tool answer is measured before it is written: its measure is the length
// of its line under the longest id, with the modern metadata, whatever its
// strings hold; at a frame limit of that length it is written, one byte
// less and it is the tool's refusal giving both sizes.
TEST_F(Dispatcher, AToolAnswerIsMeasuredAndRefusedOverTheFrame) {
  const std::string arguments =
      R"({"a":"plain \"quoted\" back\\slash\nline \u0001 \u001f \u00e9 \ud83d\ude00 /","b":[1.5e3,-0,true,null,{}],"c":{"":[]}})";
  const std::string request = R"({"jsonrpc":"2.0","id":")" + std::string(kIdLimit - 2, 'i') +
                              R"(","method":"tools/call","params":{)" + std::string(kModernMeta) +
                              R"(,"name":"echo","arguments":)" + arguments + "}}";
  const std::string line = answer(request);
  ASSERT_NE(line.find(R"("isError":false)"), std::string::npos) << line;
  const std::uint64_t measured = tool_answer_bytes(
      json(arguments), {ContentItem{.uri = "memory://atom/1", .name = "atom 1", .mime_type = "application/json"}});
  EXPECT_EQ(measured, line.size());
  EXPECT_EQ(answer(request, line.size()), line);
  const std::string refused = answer(request, line.size() - 1);
  EXPECT_NE(refused.find(R"("content":[{"text":"the answer would be )" + std::to_string(line.size()) +
                         " bytes, over this server's frame limit of " + std::to_string(line.size() - 1) +
                         R"( bytes","type":"text"}],"isError":true)"),
            std::string::npos)
      << refused;
}

TEST_F(Dispatcher, AThrowingHandlerCostsOnlyItsRequest) {
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":"p","method":"tools/call","params":{"name":"echo","arguments":{"fail":"throw"}}})"),
            R"({"error":{"code":-32603,"message":"internal server error"},"id":"p","jsonrpc":"2.0"})");
  const std::vector<std::string> logged = server_.logged();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "rozaradiz-mcp: request handler panicked\n");
  EXPECT_EQ(logged[0].size(), 40u);
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":8,"method":"ping"})"), R"({"id":8,"jsonrpc":"2.0","result":{}})");
}

TEST_F(Dispatcher, ResourceReads) {
  const std::string m(kModernMeta);
  struct Case {
    std::string params;
    const char* error;
  };
  const Case cases[] = {
      {"", R"({"code":-32602,"message":"resources/read requires a uri"})"},
      {R"(,"params":{"uri":5})", R"({"code":-32602,"message":"resources/read requires a uri"})"},
      {R"(,"params":{"uri":"file:///x"})", R"({"code":-32602,"message":"no resource handles uri: file:///x"})"},
      {R"(,"params":{"uri":"file:///x",)" + m + "}",
       R"({"code":-32602,"data":{"uri":"file:///x"},"message":"no resource handles uri: file:///x"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"resources/read")" + c.params + "}"),
              std::string(R"({"error":)") + c.error + R"(,"id":1,"jsonrpc":"2.0"})")
        << c.params;
  }
}

TEST(ResourceErrors, MapByKindAndGeneration) {
  struct Case {
    ResourceError::Kind kind;
    bool modern;
    const char* error;
  };
  using K = ResourceError::Kind;
  const Case cases[] = {
      {K::NotFound, false, R"({"code":-32002,"message":"m"})"},
      {K::NotFound, true, R"({"code":-32602,"data":{"uri":"u"},"message":"m"})"},
      {K::InvalidParams, false, R"({"code":-32602,"message":"m"})"},
      {K::Failed, true, R"({"code":-32603,"message":"m"})"},
      {K::Internal, true, R"({"code":-32603,"message":"internal resource error"})"},
      {K::TooLarge, false, R"({"code":-32602,"data":{"uri":"u"},"message":"m"})"},
      {K::TooLarge, true, R"({"code":-32602,"data":{"uri":"u"},"message":"m"})"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    const JsonValue r = resource_error_response(JsonValue::null(), "u", ResourceError{c.kind, "m"}, c.modern,
                                                [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(text(*member(r, "error")), c.error);
    EXPECT_EQ(lines.size(), c.kind == K::Internal ? 1u : 0u);
  }
}

}  // namespace
}  // namespace roz::mcp
