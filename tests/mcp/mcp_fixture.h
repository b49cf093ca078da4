// Shared pieces of the MCP server tests: JSON text in and out, tools of the
// tests' own (an echo tool with scripted failures and a tool that holds the
// worker until the test lets it go), and a session that runs the serving
// loop on a thread over real pipes.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcp/server/dispatcher.h"
#include "mcp/server/stdio.h"
#include "mcp/server/tool.h"
#include "sql/json/json_reader.h"
#include "sql/json/json_render.h"

namespace roz::mcp::test {

inline JsonValue json(std::string_view text) {
  auto v = sql::json::parse_json_text(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : JsonValue::null();
}

inline std::string text(const JsonValue& v) { return sql::json::to_json_text(v); }

// A dispatched answer as one line: "error: <text>" for a tool error,
// "rpc: <message>" for a JSON-RPC error, "none" for no answer, else the
// structured result (the whole answer when it has none).
inline std::string answer_line(const std::optional<JsonValue>& answer) {
  if (!answer) return "none";
  const auto& o = answer->as_object();
  if (const JsonValue* e = o.find("error")) return "rpc: " + e->as_object().find("message")->as_string();
  const auto& result = o.find("result")->as_object();
  if (const JsonValue* is_error = result.find("isError"); is_error != nullptr && is_error->as_bool()) {
    return "error: " + result.find("content")->as_array()[0].as_object().find("text")->as_string();
  }
  if (const JsonValue* s = result.find("structuredContent")) return text(*s);
  return text(*answer);
}

// Echoes its arguments; {"fail": "invalid" | "failed" | "internal" | "throw"} scripts a failure.
class EchoTool final : public McpTool {
 public:
  explicit EchoTool(std::string name = "echo", std::string input_schema = R"({"type":"object"})")
      : name_(std::move(name)), input_schema_(std::move(input_schema)) {}
  std::string name() const override { return name_; }
  ToolDefinition definition() const override {
    return ToolDefinition{json(input_schema_), json(R"({"type":"object","$schema":"old"})"), name_,
                          "Echoes its arguments.", ToolAnnotations{true, std::nullopt, true, false}};
  }
  std::optional<McpToolError> argument_refusal(const ToolContext& context, const JsonObject& arguments) const override {
    auto r = call(context, arguments);
    if (!r && r.error().kind == McpToolError::Kind::InvalidArguments) return r.error();
    return std::nullopt;
  }
  std::expected<JsonValue, McpToolError> call(const ToolContext&, const JsonObject& arguments) const override {
    const JsonValue* fail = arguments.find("fail");
    const std::string how = fail != nullptr && fail->is_string() ? fail->as_string() : "";
    if (how == "invalid") return std::unexpected(McpToolError{McpToolError::Kind::InvalidArguments, "bad arguments"});
    if (how == "failed") return std::unexpected(McpToolError{McpToolError::Kind::Failed, "engine refused"});
    if (how == "internal") return std::unexpected(McpToolError{McpToolError::Kind::Internal, "secret cause"});
    if (how == "throw") throw std::runtime_error("tool fault");
    return JsonValue::object(arguments);
  }
  std::vector<ContentItem> resource_links(const ToolContext&, const JsonValue&) const override {
    return {ContentItem{.uri = "memory://atom/1", .name = "atom 1", .mime_type = "application/json"}};
  }

 private:
  std::string name_;
  std::string input_schema_;
};

// Holds the worker inside its call until `release`; `wait_started` returns
// once a call has begun.
class Gate {
 public:
  void enter() {
    std::unique_lock lock(mu_);
    ++started_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  void wait_started(int n = 1) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_ >= n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  bool released_ = false;
};

class GateTool final : public McpTool {
 public:
  explicit GateTool(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  std::string name() const override { return "hold"; }
  ToolDefinition definition() const override {
    return ToolDefinition{json(R"({"type":"object"})"), std::nullopt, "hold", "Waits.", {}};
  }
  std::expected<JsonValue, McpToolError> call(const ToolContext&, const JsonObject&) const override {
    gate_->enter();
    return json(R"({"held":true})");
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// A server context over the given tools, with standard error collected.
struct TestServer {
  explicit TestServer(std::vector<std::shared_ptr<const McpTool>> tools = {std::make_shared<EchoTool>()})
      : registry(std::make_shared<McpToolRegistry>(std::move(tools))),
        resources(std::make_shared<ResourceRegistry>(std::vector<std::shared_ptr<const McpResource>>{})),
        log_lines(std::make_shared<std::vector<std::string>>()),
        log_mu(std::make_shared<std::mutex>()) {
    context.tool = ToolContext{nullptr, "default", false};
    context.tools = [r = registry]() -> const McpToolRegistry& { return *r; };
    context.resources = [r = resources]() -> const ResourceRegistry& { return *r; };
    context.log = [lines = log_lines, mu = log_mu](std::string_view line) {
      std::lock_guard lock(*mu);
      lines->emplace_back(line);
    };
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(*log_mu);
    return *log_lines;
  }

  std::shared_ptr<McpToolRegistry> registry;
  std::shared_ptr<ResourceRegistry> resources;
  std::shared_ptr<std::vector<std::string>> log_lines;
  std::shared_ptr<std::mutex> log_mu;
  ServerContext context;
};

// The serving loop on its own thread, over a pipe for each direction.
class Session {
 public:
  explicit Session(const ServerContext& context, StdioServeConfig config = {}) {
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::pipe(in_), 0);
    EXPECT_EQ(::pipe(out_), 0);
    server_ = std::thread([this, context, config] {
      result_ = serve_stdio(context, config, in_[0], out_[1]);
      ::close(in_[0]);
      ::close(out_[1]);
    });
  }
  ~Session() { (void)finish(); }

  // False when the server stopped reading.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(in_[1], bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next output line without its line feed; empty once output ended.
  std::string line() {
    while (true) {
      const std::size_t lf = buffered_.find('\n');
      if (lf != std::string::npos) {
        std::string l = buffered_.substr(0, lf);
        buffered_.erase(0, lf + 1);
        return l;
      }
      pollfd p{out_[0], POLLIN, 0};
      // A bound so that a missing answer fails the test instead of hanging it.
      if (::poll(&p, 1, 60000) <= 0) {
        ADD_FAILURE() << "no output line";
        return "";
      }
      char chunk[65536];
      const ssize_t n = ::read(out_[0], chunk, sizeof chunk);
      if (n <= 0) return "";
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void close_output() {
    ::close(out_[0]);
    out_[0] = -1;
  }

  void close_input() {
    if (in_[1] >= 0) {
      ::close(in_[1]);
      in_[1] = -1;
    }
  }

  // Closes the input and waits for the server.
  std::expected<void, std::string> finish() {
    close_input();
    if (server_.joinable()) server_.join();
    if (out_[0] >= 0) {
      ::close(out_[0]);
      out_[0] = -1;
    }
    return result_;
  }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::thread server_;
  std::expected<void, std::string> result_;
  std::string buffered_;
};

inline constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n";
inline constexpr std::string_view kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                                 "\n";

}  // namespace roz::mcp::test
