// mcp_main: the MCP server program. It scans the command line, takes the
// database passphrase from KESTRIX_KEY, opens (or creates) the database,
// opens the memory engine, prepares the one configured region with the
// mock embedder and serves it on standard input and output until the input
// ends. Every failure is one line "rozaradiz-mcp: {text}" on standard
// error and exit code 1; standard output carries protocol frames only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace roz::mcp {

struct McpArgs {
  std::string db;
  std::string region = "default";
  std::string embedder;
  std::uint32_t tool_rate_limit = 120;
  bool encrypted = true;
  bool allow_protected_erasure = false;
};

// Where the server reads and writes; tests put pipes and a collector here.
struct McpIo {
  int input_fd = 0;
  int output_fd = 1;
  std::function<void(std::string_view)> log;  // standard error when empty
};

std::expected<McpArgs, std::string> scan_mcp_args(const std::vector<std::string>& argv);
std::expected<void, std::string> parse_mcp_args(const McpArgs& args, const McpIo& io);
std::expected<void, std::string> check_embedder_name(std::string_view name);

// The exit code: 0 after a clean end, 1 after a printed error.
int mcp_main(const std::vector<std::string>& argv, const McpIo& io = {});

}  // namespace roz::mcp
