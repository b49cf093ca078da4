#include "mcp/protocol/json_rpc.h"

#include <gtest/gtest.h>

#include "mcp/mcp_fixture.h"

namespace roz::mcp {
namespace {

using test::json;
using test::text;

TEST(JsonRpc, RequestIdKeys) {
  struct Case {
    const char* id;
    std::optional<RequestIdKey> key;
  };
  using K = RequestIdKey::Kind;
  const Case cases[] = {
      {"7", RequestIdKey{K::Number, "7"}},
      {"7.0", RequestIdKey{K::Number, "7"}},
      {"7e0", RequestIdKey{K::Number, "7"}},
      {"70e-1", RequestIdKey{K::Number, "7"}},
      {"-3", RequestIdKey{K::Number, "-3"}},
      {"-0.0", RequestIdKey{K::Number, "0"}},
      {"\"7\"", RequestIdKey{K::String, "7"}},
      {"\"\"", RequestIdKey{K::String, ""}},
      {"18446744073709551615", RequestIdKey{K::Number, "18446744073709551615"}},
      {"9007199254740993", RequestIdKey{K::Number, "9007199254740993"}},
      {"9007199254740991.0", RequestIdKey{K::Number, "9007199254740991"}},
      {"7.5", std::nullopt},
      {"1e300", std::nullopt},
      {"9007199254740993.0", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(request_id_key(json(c.id)), c.key) << c.id;
  EXPECT_NE(request_id_key(json("1")), request_id_key(json("\"1\"")));
}

TEST(JsonRpc, WrittenForm) {
  struct Case {
    JsonValue response;
    const char* written;
  };
  const Case cases[] = {
      {JsonRpcResponse::success(json("7"), JsonValue::object()), R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {JsonRpcResponse::success(json("1.0"), JsonValue::object()), R"({"id":1.0,"jsonrpc":"2.0","result":{}})"},
      {JsonRpcResponse::error(json("\"a\""), -32601, "method not found: x"),
       R"({"error":{"code":-32601,"message":"method not found: x"},"id":"a","jsonrpc":"2.0"})"},
      {JsonRpcResponse::error(JsonValue::null(), -31998, "m", json(R"({"z":1,"a":2})")),
       R"({"error":{"code":-31998,"data":{"a":2,"z":1},"message":"m"},"id":null,"jsonrpc":"2.0"})"},
      {JsonRpcResponse::success(json("2"), json("{\"t\":\"line\\nbreak \\u00e9/\\u0001\"}")),
       "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"t\":\"line\\nbreak \xc3\xa9/\\u0001\"}}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(frame_bytes(c.response, 1 << 20), c.written);
    EXPECT_EQ(serialize_bounded(c.response, 1 << 20), c.written);
  }
}

TEST(JsonRpc, RequestIdKeepsItsWrittenText) {
  // The id is echoed as written and keyed by its value; other numbers keep
  // the reader's spelling.
  struct Case {
    const char* id;
    const char* key;
  };
  const Case cases[] = {{"1e0", "1"}, {"1E0", "1"}, {"1e+0", "1"}, {"10E-1", "1"}, {"-0", "0"}, {"0", "0"},
                        {"-0.0", "0"}, {"7", "7"}, {"1.0", "1"}};
  for (const Case& c : cases) {
    auto request = parse_request_text(R"({"id":)" + std::string(c.id) + R"(,"method":"m","params":{"n":2E0}})");
    ASSERT_TRUE(request) << c.id;
    const JsonValue id = response_id(*request);
    EXPECT_EQ(text(id), c.id);
    EXPECT_EQ(request_id_key(id), (RequestIdKey{RequestIdKey::Kind::Number, c.key})) << c.id;
    EXPECT_EQ(text(*member(*member(*request, "params"), "n")), "2e+0") << c.id;
    EXPECT_EQ(frame_bytes(JsonRpcResponse::success(id, JsonValue::object()), 1 << 20),
              R"({"id":)" + std::string(c.id) + R"(,"jsonrpc":"2.0","result":{}})");
  }
  EXPECT_EQ(text(*parse_request_text(R"({"id":"1e0"})")), R"({"id":"1e0"})");
  EXPECT_EQ(text(*parse_request_text(R"([1e0])")), "[1e+0]");
  EXPECT_FALSE(parse_request_text(R"({"id":1e0)"));
}

TEST(JsonRpc, ResponseId) {
  EXPECT_EQ(text(response_id(json(R"({"id":1.0})"))), "1.0");
  EXPECT_EQ(text(response_id(json(R"({"id":1.5})"))), "null");
  EXPECT_EQ(text(response_id(json(R"({"id":[1]})"))), "null");
  EXPECT_EQ(text(response_id(json(R"([1])"))), "null");
}

TEST(JsonRpc, FramesStayWithinTheLimit) {
  // A response of exactly the limit goes out unchanged; one byte more is
  // replaced by the frame-limit error carrying the request's id.
  const JsonValue response = JsonRpcResponse::success(json("7"), json(R"({"pad":")" + std::string(600, 'x') + "\"}"));
  const std::size_t exact = text(response).size();
  EXPECT_EQ(serialize_bounded(response, exact), text(response));
  EXPECT_EQ(serialize_bounded(response, exact - 1), std::nullopt);
  EXPECT_EQ(frame_bytes(response, exact), text(response));
  EXPECT_EQ(frame_bytes(response, exact - 1),
            R"({"error":{"code":-32603,"data":{"hint":"narrow the query or lower its limit","maxFrameBytes":)" +
                std::to_string(exact - 1) + R"(},"message":"response exceeds stdio frame limit"},"id":7,"jsonrpc":"2.0"})");

  // Smaller limits fall back to the error without data and id, then to the fixed text.
  const std::string bare = R"({"error":{"code":-32603,"message":"response exceeds stdio frame limit"},"id":null,"jsonrpc":"2.0"})";
  EXPECT_EQ(frame_bytes(response, bare.size()), bare);
  EXPECT_EQ(frame_bytes(response, bare.size() - 1), kFrameLimitFallback);
  EXPECT_EQ(kFrameLimitFallback.size(), 98u);
  EXPECT_EQ(frame_bytes(response, 3), kFrameLimitFallback);
}

}  // namespace
}  // namespace roz::mcp
