// McpTool: one tool the server offers, and the registry that fixes the
// order in which tools/list shows them and finds one by exact name for
// tools/call.
//
// Tools hold no state; each is one shared instance that answers its name,
// a definition made afresh at every call, and the outcome of a call. The
// registry is built once and only read afterwards, so every thread may use
// it without a lock. Definitions are not cached: each listing asks every
// tool again and stamps both schemas with the JSON Schema dialect.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mcp/protocol/json_rpc.h"
#include "mem/engine.h"

namespace roz::mcp {

inline constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

struct ToolAnnotations {
  std::optional<bool> read_only;
  std::optional<bool> destructive;
  std::optional<bool> idempotent;
  std::optional<bool> open_world;
};

struct ToolDefinition {
  JsonValue input_schema;
  std::optional<JsonValue> output_schema;
  std::string name;
  std::string description;
  ToolAnnotations annotations;
};

// Fixed at start-up; borrowed by every call.
struct ToolContext {
  std::shared_ptr<mem::Memory> memory;
  std::string region;
  bool allow_protected_erasure = false;
  // The longest line an answer may take, set by the dispatcher for each
  // request; 0 (no limit) for a call made outside the server.
  std::uint64_t frame_limit = 0;
};

struct McpToolError {
  enum class Kind : std::uint8_t { InvalidArguments, Failed, Internal };
  Kind kind;
  std::string message;
};

// One item of a tool result's content: a text, or a link to a resource.
struct ContentItem {
  std::string text;  // a text item when uri is empty
  std::string uri;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  bool is_link() const { return !uri.empty(); }
};

class McpTool {
 public:
  virtual ~McpTool() = default;
  virtual std::string name() const = 0;
  virtual ToolDefinition definition() const = 0;
  virtual std::expected<JsonValue, McpToolError> call(const ToolContext& context, const JsonObject& arguments) const = 0;
  // The refusal the tool's own decoding and checks give `arguments`,
  // reached without the engine; none when they pass. tools/call asks for it
  // when the arguments break the tool's input schema, so that a refusal
  // both would make is told in the tool's own words; none by default.
  virtual std::optional<McpToolError> argument_refusal(const ToolContext& /*context*/,
                                                       const JsonObject& /*arguments*/) const {
    return std::nullopt;
  }
  // Links to the resources a success value mentions; none by default.
  virtual std::vector<ContentItem> resource_links(const ToolContext& /*context*/, const JsonValue& /*value*/) const {
    return {};
  }
  // The refusal of a success value whose answer would take `bytes` bytes,
  // over the context's frame limit. By default it gives the two sizes; a
  // tool that returns atoms or edges names the ones that did not fit.
  virtual McpToolError answer_too_large(const ToolContext& context, const JsonValue& value,
                                        std::uint64_t bytes) const;
};

// The refusal of a tool's argument checks, for `argument_refusal`.
template <typename T>
std::optional<McpToolError> refusal_of(const std::expected<T, McpToolError>& checked) {
  if (checked) return std::nullopt;
  return checked.error();
}

// "the answer would be {bytes} bytes, over this server's frame limit of {L} bytes"
std::string answer_over_frame_words(std::uint64_t bytes, std::uint64_t frame_limit);

class McpToolRegistry {
 public:
  // The tools in listing order; a repeated name keeps the first tool.
  explicit McpToolRegistry(std::vector<std::shared_ptr<const McpTool>> tools);

  // Exact, case-sensitive.
  const McpTool* lookup(std::string_view name) const;
  const std::vector<std::string>& listing_order() const { return order_; }
  // The definitions in listing order with both schemas stamped; an error
  // names a tool whose schema is not an object.
  std::expected<std::vector<ToolDefinition>, std::string> list_tool_definitions() const;

 private:
  std::vector<std::string> order_;
  std::unordered_map<std::string, std::shared_ptr<const McpTool>> tools_;
};

// The server's registry of memory tools, created at the first call.
const McpToolRegistry& tool_registry();

// Sets `$schema` of an object schema to the dialect; false for a non-object.
bool stamp_schema_dialect(JsonValue& schema);
JsonValue definitions_to_json(const std::vector<ToolDefinition>& definitions);

}  // namespace roz::mcp
