// The tool and resource methods: tools/list, tools/call, resources/list,
// resources/templates/list and resources/read, with the rendering of their
// results and the mapping of tool and resource failures to answers.
//
// A tool's refusal (bad arguments, an engine refusal the client may see)
// is a successful call result marked isError; only an internal failure
// becomes a protocol error, and its cause never reaches the client.
//
// A tool's success or a resource's contents whose answer would pass the
// frame limit are measured before they are written, and refused as the
// tool's error or a resource too large, never left to the frame-limit
// fallback, which would name nothing.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/protocol/json_rpc.h"
#include "mcp/server/resource.h"
#include "mcp/server/tool.h"

namespace roz::mcp {

struct CallToolResult {
  std::vector<ContentItem> content;
  std::optional<JsonValue> structured_content;
  std::optional<bool> is_error;
};

struct CallFailure {
  bool internal = false;  // else invalid params
  std::string message;
};

// A message when params holds a `cursor`: no list is paged.
std::optional<std::string> check_list_params(const JsonValue& request);

std::expected<CallToolResult, CallFailure> call_tool(const McpToolRegistry& registry, const ToolContext& context,
                                                     const JsonValue& request);
JsonValue tool_result_to_json(const CallToolResult& result);

// The longest line a tools/call answer with this value and these links can
// take: under an id as long as the reader admits, with the modern result
// metadata. Measured, not written.
std::uint64_t tool_answer_bytes(const JsonValue& value, const std::vector<ContentItem>& links);
// What one link adds to such an answer.
std::uint64_t link_answer_bytes(const ContentItem& link);
// The same for a resources/read answer with these contents.
std::uint64_t resource_answer_bytes(const std::vector<ResourceContents>& contents);

std::vector<ResourceTemplate> list_resource_templates(const ResourceRegistry& registry);
JsonValue templates_to_json(const std::vector<ResourceTemplate>& templates);
std::expected<std::vector<ResourceContents>, ResourceError> read_resource(const ResourceRegistry& registry,
                                                                          const ToolContext& context,
                                                                          std::string_view uri);
JsonValue contents_to_json(const std::vector<ResourceContents>& contents);
// `log` receives the standard-error line of an internal failure.
JsonValue resource_error_response(JsonValue id, std::string_view uri, const ResourceError& error, bool modern,
                                  const std::function<void(std::string_view)>& log);

}  // namespace roz::mcp
