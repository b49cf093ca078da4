// The stdio serving loop for one client: the reader (the calling thread)
// cuts standard input into newline-delimited frames within the frame limit,
// parses them, applies the connection rules and queues requests within a
// request-count bound and a byte budget, answering the lines it refuses
// itself; the worker serves the queue; the writer, the only thread that
// writes standard output, writes one frame per line.
//
// Every line gets its answer: a reader whose answer finds the writer busy
// waits for room, and gives up only once the writer has ended. When the
// input ends, the worker serves what was read before it, for at most the
// shutdown grace; what is unfinished then is interrupted and answered
// "server is shutting down", and the loop returns an error saying how many
// were. With nothing in flight it returns at once. No thread outlives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "mcp/server/dispatcher.h"

namespace roz::mcp {

inline constexpr std::uint64_t kDefaultFrameLimit = 10485760;

inline constexpr std::chrono::milliseconds kShutdownGrace{5000};

struct StdioServeConfig {
  std::uint64_t frame_limit = kDefaultFrameLimit;
  std::uint32_t tool_rate_limit = 120;
  bool allow_protected_erasure = false;
  std::chrono::milliseconds shutdown_grace = kShutdownGrace;
};

JsonValue busy_response(JsonValue id, std::string_view reason);

// Serves on the given descriptors; an error is the text `mcp_main` prints.
std::expected<void, std::string> serve_stdio(const ServerContext& context, const StdioServeConfig& config,
                                             int input_fd = 0, int output_fd = 1);

}  // namespace roz::mcp
