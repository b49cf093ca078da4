// The stdio serving loop for one client: the reader (the calling thread)
// cuts standard input into newline-delimited frames within the frame limit,
// parses them, applies the connection rules and queues requests within a
// request-count bound and a byte budget, answering the lines it refuses
// itself; the worker serves the queue; the writer, the only thread that
// writes standard output, writes one frame per line.
//
// Every line gets its answer: a reader whose answer finds the writer busy
// waits for room, and gives up only once the writer has ended. When the
// input ends, what is still in flight is cancelled, the worker and the
// writer finish, and the loop returns; no thread outlives it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "mcp/server/dispatcher.h"

namespace roz::mcp {

inline constexpr std::uint64_t kDefaultFrameLimit = 10485760;

struct StdioServeConfig {
  std::uint64_t frame_limit = kDefaultFrameLimit;
  std::uint32_t tool_rate_limit = 120;
  bool allow_protected_erasure = false;
};

JsonValue busy_response(JsonValue id, std::string_view reason);

// Serves on the given descriptors; an error is the text `mcp_main` prints.
std::expected<void, std::string> serve_stdio(const ServerContext& context, const StdioServeConfig& config,
                                             int input_fd = 0, int output_fd = 1);

}  // namespace roz::mcp
