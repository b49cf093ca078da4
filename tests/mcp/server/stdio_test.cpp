#include "mcp/server/stdio.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/cancel_scope.h"
#include "mcp/mcp_fixture.h"
#include "mem/memory_fixture.h"
#include "platform/fault_injection.h"

namespace roz::mcp {
namespace {

using test::kInitialize;
using test::kInitialized;
using test::Session;

std::string call(int id, std::string_view tool, std::string_view arguments = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
         std::string(tool) + R"(","arguments":)" + std::string(arguments) + "}}\n";
}

std::string ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})" "\n"; }
std::string pong(int id) { return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})"; }
std::string cancel(int id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + std::to_string(id) + "}}\n";
}

constexpr std::string_view kParseError =
    R"({"error":{"code":-32700,"message":"parse error: invalid JSON"},"id":null,"jsonrpc":"2.0"})";

void handshake(Session& s) {
  ASSERT_TRUE(s.send(kInitialize));
  EXPECT_EQ(s.line(),
            R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"resources":{},"tools":{}},"protocolVersion":"2025-11-25","serverInfo":{"name":"kestrix-mem","version":"2.7.0"}}})");
  ASSERT_TRUE(s.send(kInitialized));
}

TEST(Stdio, ServesALegacySession) {
  test::TestServer server;
  Session s(server.context);
  ASSERT_TRUE(s.send(ping(1)));
  EXPECT_EQ(s.line(), R"({"error":{"code":-32600,"message":"legacy stdio connections must initialize before other requests"},"id":1,"jsonrpc":"2.0"})");
  ASSERT_TRUE(s.send(kInitialize));
  s.line();
  // Before notifications/initialized only ping is answered. (The reader's
  // own refusals may overtake the worker's answers, so one at a time.)
  ASSERT_TRUE(s.send(ping(2)));
  EXPECT_EQ(s.line(), pong(2));
  ASSERT_TRUE(s.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})" "\n"));
  EXPECT_EQ(s.line(), R"({"error":{"code":-32600,"message":"legacy initialization is incomplete: send notifications/initialized first"},"id":3,"jsonrpc":"2.0"})");
  ASSERT_TRUE(s.send(std::string(kInitialized) + R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo"}})" "\n" +
                     call(4, "echo", R"({"a":1})")));
  EXPECT_EQ(s.line(), R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"{\"a\":1}","type":"text"},{"mimeType":"application/json","name":"atom 1","type":"resource_link","uri":"memory://atom/1"}],"isError":false,"structuredContent":{"a":1}}})");
  // A number id goes back with the text it was written with.
  ASSERT_TRUE(s.send(R"({"jsonrpc":"2.0","id":5E0,"method":"ping"})" "\n"));
  EXPECT_EQ(s.line(), R"({"id":5E0,"jsonrpc":"2.0","result":{}})");
  // A response from the client is not answered.
  ASSERT_TRUE(s.send(R"({"jsonrpc":"2.0","id":5,"result":{}})" "\n" + ping(6)));
  EXPECT_EQ(s.line(), pong(6));
  EXPECT_TRUE(s.finish());
}

// Without its worker or its writer thread the server cannot answer: it
// says so at once, and nothing it started is left running.
TEST(Stdio, AServerWhoseThreadsCannotStartSaysSo) {
  test::TestServer server;
  for (const std::uint64_t starts_before_failure : {0u, 1u}) {
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    platform::arm_fault(platform::kThreadStartFaultSite, starts_before_failure, platform::FaultKind::OutOfMemory);
    const auto served = serve_stdio(server.context, {}, in[0], out[1]);
    EXPECT_TRUE(platform::fault_fired());
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error(), "out of memory while starting worker threads");
    for (const int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
  }
}

TEST(Stdio, RefusedLinesAreAnsweredAndServingGoesOn) {
  test::TestServer server;
  Session s(server.context);
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  const std::string deepest_allowed = std::string(127, '[') + std::string(127, ']');
  // One write with several lines that the reader refuses itself.
  ASSERT_TRUE(s.send("{\n[1,\n\xff\n1 2\n\n   \n\xe3\x80\x80\n" + deep + "\n" + deepest_allowed + "\n"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.line(), kParseError) << i;
  EXPECT_EQ(s.line(),
            R"j({"error":{"code":-32700,"message":"parse error: the JSON nests deeper than this server reads (at most 127 levels)"},"id":null,"jsonrpc":"2.0"})j");
  EXPECT_EQ(s.line(), R"({"error":{"code":-32600,"message":"invalid request: expected an object"},"id":null,"jsonrpc":"2.0"})");
  // A key given twice anywhere is not guessed at: the request is refused,
  // its id echoed unless the id is the key repeated.
  const std::string twice = std::string(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":)") +
                            R"({"name":"echo","arguments":{"force":false,"force":true}}})" + "\n" +
                            R"({"jsonrpc":"2.0","id":7,"id":8,"method":"ping"})" + "\n";
  ASSERT_TRUE(s.send(twice));
  EXPECT_EQ(s.line(),
            R"({"error":{"code":-32600,"message":"invalid request: an object holds the key `force` twice"},"id":7,"jsonrpc":"2.0"})");
  EXPECT_EQ(s.line(),
            R"({"error":{"code":-32600,"message":"invalid request: an object holds the key `id` twice"},"id":null,"jsonrpc":"2.0"})");
  // A carriage return before the line feed is not part of the message.
  std::string crlf(kInitialize);
  crlf.insert(crlf.size() - 1, "\r");
  ASSERT_TRUE(s.send(crlf));
  EXPECT_NE(s.line().find(R"("protocolVersion":"2025-11-25")"), std::string::npos);
  EXPECT_TRUE(s.finish());
}

TEST(Stdio, FrameLimitAndUnfinishedLines) {
  test::TestServer server;
  {
    Session s(server.context);
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    line.resize(kDefaultFrameLimit, ' ');
    ASSERT_TRUE(s.send(line + "\n"));
    EXPECT_EQ(s.line(), R"({"error":{"code":-32600,"message":"legacy stdio connections must initialize before other requests"},"id":1,"jsonrpc":"2.0"})");
    line.push_back(' ');
    s.send(line + "\n");
    EXPECT_EQ(s.finish(), std::unexpected(std::string("stdio frame exceeds 10485760 bytes")));
  }
  {
    Session s(server.context);
    ASSERT_TRUE(s.send("x\n{\"jsonrpc\""));
    EXPECT_EQ(s.line(), kParseError);
    EXPECT_EQ(s.finish(), std::unexpected(std::string("stdio frame ended before newline delimiter")));
  }
  {
    Session s(server.context, StdioServeConfig{511, 120, false});
    EXPECT_EQ(s.finish(), std::unexpected(std::string(
                              "stdio frame limit must be at least 512 bytes and tool rate limit must be non-zero")));
  }
}

TEST(Stdio, CancelledRequestsAreNeverAnswered) {
  for (const bool running : {false, true}) {
    auto gate = std::make_shared<test::Gate>();
    test::TestServer server({std::make_shared<test::EchoTool>(), std::make_shared<test::GateTool>(gate)});
    Session s(server.context);
    handshake(s);
    ASSERT_TRUE(s.send(call(10, "hold")));
    gate->wait_started();
    if (!running) {
      ASSERT_TRUE(s.send(call(11, "echo")));
    }
    // The parse error answered after the cancellation shows that the reader has acted on it.
    ASSERT_TRUE(s.send(cancel(running ? 10 : 11) + "x\n"));
    EXPECT_EQ(s.line(), kParseError);
    gate->release();
    if (!running) {
      EXPECT_EQ(s.line(), R"({"id":10,"jsonrpc":"2.0","result":{"content":[{"text":"{\"held\":true}","type":"text"}],"isError":false,"structuredContent":{"held":true}}})");
    }
    ASSERT_TRUE(s.send(ping(12)));
    EXPECT_EQ(s.line(), pong(12)) << "running " << running;
    // The cancelled id is free again.
    ASSERT_TRUE(s.send(ping(running ? 10 : 11)));
    EXPECT_EQ(s.line(), pong(running ? 10 : 11));
    EXPECT_TRUE(s.finish());
  }
}

TEST(Stdio, AFullQueueAnswersBusyAndDuplicatesAreRefused) {
  auto gate = std::make_shared<test::Gate>();
  test::TestServer server({std::make_shared<test::EchoTool>(), std::make_shared<test::GateTool>(gate)});
  Session s(server.context);
  handshake(s);
  ASSERT_TRUE(s.send(call(100, "hold")));
  gate->wait_started();
  std::string waiting;
  for (int id = 101; id <= 116; ++id) waiting += ping(id);
  ASSERT_TRUE(s.send(waiting + ping(117) + ping(116)));
  EXPECT_EQ(s.line(), R"({"error":{"code":-31998,"data":{"maxPendingBytes":33554432,"maxPendingRequests":16,"reason":"request queue is full"},"message":"server is busy"},"id":117,"jsonrpc":"2.0"})");
  EXPECT_EQ(s.line(), R"({"error":{"code":-32600,"message":"invalid request: duplicate in-flight id"},"id":null,"jsonrpc":"2.0"})");
  gate->release();
  EXPECT_NE(s.line().find(R"("id":100)"), std::string::npos);
  for (int id = 101; id <= 116; ++id) EXPECT_EQ(s.line(), pong(id));
  ASSERT_TRUE(s.send(ping(117)));
  EXPECT_EQ(s.line(), pong(117));
  EXPECT_TRUE(s.finish());
}

// A client that sends its next request under the same id as soon as it
// reads an answer finds the id free: it is released before the answer is
// written, never after.
TEST(Stdio, AnIdIsFreeAsSoonAsItsAnswerCanBeRead) {
  test::TestServer server;
  Session s(server.context);
  handshake(s);
  // Past the rate limit's burst a call is answered with the limit's error:
  // an answer under the same id all the same.
  for (int round = 0; round < 2000; ++round) {
    ASSERT_TRUE(s.send(call(7, "echo", R"({"n":1})")));
    const std::string answer = s.line();
    ASSERT_NE(answer.find(R"("id":7,"jsonrpc":"2.0")"), std::string::npos) << "round " << round << ": " << answer;
  }
  EXPECT_TRUE(s.finish());
}

TEST(Stdio, RequestsReadBeforeTheEndOfInputAreAnswered) {
  test::TestServer server;
  // A grace no load outlasts: the loop ends when the worker does.
  StdioServeConfig config;
  config.shutdown_grace = std::chrono::hours(1);
  Session s(server.context, config);
  handshake(s);
  std::string requests;
  for (int id = 1; id <= 5; ++id) requests += call(id, "echo", R"({"n":)" + std::to_string(id) + "}");
  ASSERT_TRUE(s.send(requests + ping(6)));
  s.close_input();
  for (int id = 1; id <= 5; ++id) {
    EXPECT_TRUE(s.line().starts_with(R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"content":)"));
  }
  EXPECT_EQ(s.line(), pong(6));
  EXPECT_EQ(s.line(), "");
  EXPECT_TRUE(s.finish());
}

TEST(Stdio, AClosedOutputShutsTheServerDownWithoutAnError) {
  test::TestServer server;
  Session s(server.context);
  handshake(s);
  s.close_output();
  s.send(ping(1));
  s.send(ping(2));
  EXPECT_TRUE(s.finish());
}

// Waits in its call (once `started` has let it in) until its request's
// cancellation flag is raised, then finishes or stops as cancelled.
class UntilInterrupted final : public McpTool {
 public:
  UntilInterrupted(bool finishes, std::shared_ptr<test::Gate> started) : finishes_(finishes), started_(std::move(started)) {}
  std::string name() const override { return "hold"; }
  ToolDefinition definition() const override {
    return ToolDefinition{test::json(R"({"type":"object"})"), std::nullopt, "hold", "Waits.", {}};
  }
  std::expected<JsonValue, McpToolError> call(const ToolContext& context, const JsonObject&) const override {
    bool found = false;
    const auto token = core::CancelScope::innermost(context.memory->database().get(), found);
    started_->enter();
    while (!token->is_set()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!finishes_) return std::unexpected(McpToolError{McpToolError::Kind::Failed, "the operation was cancelled"});
    return test::json(R"({"finished":true})");
  }

 private:
  bool finishes_;
  std::shared_ptr<test::Gate> started_;
};

class StdioShutdown : public mem::test::MemoryTest {};

// At the end of the grace (none here) what is left is interrupted: the
// running request keeps its answer when it finished and is answered as
// shutting down when it stopped, the queued ones are answered so without
// running, and the loop says how many were.
TEST_F(StdioShutdown, TheEndOfTheGraceInterruptsWhatIsLeft) {
  auto memory = open(file_database(false));
  ASSERT_TRUE(memory);
  const auto shutting_down = [](int id) {
    return R"({"error":{"code":-31997,"message":"server is shutting down: the request did not finish within 0 ms of the end of input"},"id":)" +
           std::to_string(id) + R"(,"jsonrpc":"2.0"})";
  };
  for (const bool finishes : {true, false}) {
    SCOPED_TRACE(finishes ? "finishes" : "stops");
    auto started = std::make_shared<test::Gate>();
    started->release();
    test::TestServer server({std::make_shared<test::EchoTool>(), std::make_shared<UntilInterrupted>(finishes, started)});
    server.context.tool.memory = memory;
    StdioServeConfig config;
    config.shutdown_grace = std::chrono::milliseconds(0);
    Session s(server.context, config);
    handshake(s);
    ASSERT_TRUE(s.send(call(10, "hold")));
    started->wait_started();
    // Read before the end of input, so they are queued.
    ASSERT_TRUE(s.send(call(11, "echo") + call(12, "echo")));
    s.close_input();
    if (finishes) {
      EXPECT_EQ(s.line(), R"({"id":10,"jsonrpc":"2.0","result":{"content":[{"text":"{\"finished\":true}","type":"text"}],"isError":false,"structuredContent":{"finished":true}}})");
    } else {
      EXPECT_EQ(s.line(), shutting_down(10));
    }
    for (int id : {11, 12}) EXPECT_EQ(s.line(), shutting_down(id));
    const std::size_t cut = finishes ? 2 : 3;
    EXPECT_EQ(s.finish(), std::unexpected(std::to_string(cut) + " requests were still unfinished 0 ms after the end of "
                                          "input; they were cancelled and answered \"server is shutting down\""));
  }
}

}  // namespace
}  // namespace roz::mcp
