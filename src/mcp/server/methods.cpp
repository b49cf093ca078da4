#include "mcp/server/methods.h"

#include "mcp/protocol/versions.h"
#include "mcp/server/connection.h"
#include "mcp/server/echo.h"
#include "mcp/server/memory.h"
#include "mcp/server/schema_check.h"
#include "platform/once_more.h"
#include "sql/json/json_render.h"

namespace roz::mcp {

namespace {

JsonValue content_item_to_json(const ContentItem& item) {
  JsonObject o;
  if (item.is_link()) {
    o.insert_or_assign("type", JsonValue::string("resource_link"));
    o.insert_or_assign("uri", JsonValue::string(item.uri));
    o.insert_or_assign("name", JsonValue::string(item.name));
    if (item.description) o.insert_or_assign("description", JsonValue::string(*item.description));
    if (item.mime_type) o.insert_or_assign("mimeType", JsonValue::string(*item.mime_type));
  } else {
    o.insert_or_assign("type", JsonValue::string("text"));
    o.insert_or_assign("text", JsonValue::string(item.text));
  }
  return JsonValue::object(std::move(o));
}

// The compact length of the success answer to `method` with this result,
// under the longest id the reader admits and the modern metadata.
std::uint64_t longest_answer_bytes(JsonValue result, std::string_view method) {
  auto with_metadata = attach_result_metadata(std::move(result), method, true);
  const JsonValue id = JsonValue::string(std::string(kIdLimit - 2, 'i'));
  return text_lengths(JsonRpcResponse::success(id, std::move(*with_metadata))).compact;
}

// A tool's refusal or failure: an internal one is the server's to answer,
// any other is the tool's error result.
std::expected<CallToolResult, CallFailure> failed_call(McpToolError error) {
  if (error.kind == McpToolError::Kind::Internal) return std::unexpected(CallFailure{true, std::move(error.message)});
  CallToolResult result;
  result.content.push_back(ContentItem{.text = std::move(error.message)});
  result.is_error = true;
  return result;
}

}  // namespace

const ResourceRegistry& resource_registry() {
  static const ResourceRegistry registry(memory_resources());
  return registry;
}

std::optional<std::string> check_list_params(const JsonValue& request) {
  const JsonValue* params = member(request, "params");
  if (params != nullptr && member(*params, "cursor") != nullptr) return "this list does not accept a cursor";
  return std::nullopt;
}

std::expected<CallToolResult, CallFailure> call_tool(const McpToolRegistry& registry, const ToolContext& context,
                                                     const JsonValue& request) {
  const JsonValue* params = member(request, "params");
  const JsonValue* name = params != nullptr ? member(*params, "name") : nullptr;
  if (name == nullptr || !name->is_string()) return std::unexpected(CallFailure{false, "tools/call requires a tool name"});
  JsonValue arguments = JsonValue::object();
  if (const JsonValue* a = member(*params, "arguments")) {
    if (!a->is_object()) return std::unexpected(CallFailure{false, "tools/call arguments must be an object"});
    arguments = *a;
  }
  const McpTool* tool = registry.lookup(name->as_string());
  if (tool == nullptr) return std::unexpected(CallFailure{false, "unknown tool: " + echo_text(name->as_string())});
  // The schema the tool lists holds before the tool runs, whatever its own
  // decoding would let through; a refusal the tool would make itself is
  // told in its words.
  std::expected<JsonValue, McpToolError> value;
  if (auto refused = schema_refusal(tool->definition().input_schema, arguments)) {
    auto own = tool->argument_refusal(context, arguments.as_object());
    value = std::unexpected(own ? std::move(*own) : McpToolError{McpToolError::Kind::InvalidArguments, std::move(*refused)});
  } else {
    value = tool->call(context, arguments.as_object());
  }
  if (!value) return failed_call(std::move(value.error()));
  // The tool's work is done (a write may have committed): memory that runs
  // out while its answer is made is asked for again, the value being kept
  // until the last step, which cannot fail.
  return platform::once_more_on_out_of_memory([&]() -> std::expected<CallToolResult, CallFailure> {
    std::vector<ContentItem> links = tool->resource_links(context, *value);
    if (context.frame_limit > 0) {
      const std::uint64_t bytes = tool_answer_bytes(*value, links);
      if (bytes > context.frame_limit) return failed_call(tool->answer_too_large(context, *value, bytes));
    }
    CallToolResult result;
    result.content.reserve(1 + links.size());
    result.content.push_back(ContentItem{.text = sql::json::to_json_text(*value)});
    for (ContentItem& link : links) result.content.push_back(std::move(link));
    result.is_error = false;
    result.structured_content = std::move(*value);
    return result;
  });
}

JsonValue tool_result_to_json(const CallToolResult& result) {
  JsonArray content;
  for (const ContentItem& item : result.content) content.push_back(content_item_to_json(item));
  JsonObject o;
  o.insert_or_assign("content", JsonValue::array(std::move(content)));
  if (result.structured_content) o.insert_or_assign("structuredContent", *result.structured_content);
  if (result.is_error) o.insert_or_assign("isError", JsonValue::boolean(*result.is_error));
  return JsonValue::object(std::move(o));
}

std::uint64_t tool_answer_bytes(const JsonValue& value, const std::vector<ContentItem>& links) {
  // The answer with an empty text and a null value, then the value twice:
  // in place of the null, and quoted inside the empty text.
  CallToolResult shell;
  shell.content.push_back(ContentItem{});
  shell.content.insert(shell.content.end(), links.begin(), links.end());
  shell.structured_content = JsonValue::null();
  shell.is_error = false;
  const TextLengths v = text_lengths(value);
  return longest_answer_bytes(tool_result_to_json(shell), "tools/call") - 4 + v.compact + v.quoted;
}

std::uint64_t link_answer_bytes(const ContentItem& link) {
  // With the comma before it.
  return text_lengths(content_item_to_json(link)).compact + 1;
}

std::uint64_t resource_answer_bytes(const std::vector<ResourceContents>& contents) {
  std::vector<ResourceContents> shell;
  std::uint64_t texts = 0;
  for (const ResourceContents& c : contents) {
    shell.push_back(ResourceContents{c.uri, "", c.mime_type});
    texts += string_text_lengths(c.text).compact - 2;
  }
  JsonObject o;
  o.insert_or_assign("contents", contents_to_json(shell));
  return longest_answer_bytes(JsonValue::object(std::move(o)), "resources/read") + texts;
}

std::vector<ResourceTemplate> list_resource_templates(const ResourceRegistry& registry) {
  std::vector<ResourceTemplate> out;
  for (const auto& r : registry.resources()) out.push_back(r->resource_template());
  return out;
}

JsonValue templates_to_json(const std::vector<ResourceTemplate>& templates) {
  JsonArray a;
  for (const ResourceTemplate& t : templates) {
    JsonObject o;
    o.insert_or_assign("uriTemplate", JsonValue::string(t.uri_template));
    o.insert_or_assign("name", JsonValue::string(t.name));
    o.insert_or_assign("description", JsonValue::string(t.description));
    o.insert_or_assign("mimeType", JsonValue::string(t.mime_type));
    a.push_back(JsonValue::object(std::move(o)));
  }
  return JsonValue::array(std::move(a));
}

std::expected<std::vector<ResourceContents>, ResourceError> read_resource(const ResourceRegistry& registry,
                                                                          const ToolContext& context,
                                                                          std::string_view uri) {
  for (const auto& r : registry.resources()) {
    ResourceRead read = r->read(context, uri);
    if (auto* contents = std::get_if<std::vector<ResourceContents>>(&read)) {
      if (context.frame_limit > 0) {
        const std::uint64_t bytes = resource_answer_bytes(*contents);
        if (bytes > context.frame_limit) {
          return std::unexpected(
              ResourceError{ResourceError::Kind::TooLarge, answer_over_frame_words(bytes, context.frame_limit)});
        }
      }
      return std::move(*contents);
    }
    if (auto* error = std::get_if<ResourceError>(&read)) return std::unexpected(std::move(*error));
  }
  return std::unexpected(ResourceError{ResourceError::Kind::InvalidParams, "no resource handles uri: " + echo_text(uri)});
}

JsonValue contents_to_json(const std::vector<ResourceContents>& contents) {
  JsonArray a;
  for (const ResourceContents& c : contents) {
    JsonObject o;
    o.insert_or_assign("uri", JsonValue::string(c.uri));
    o.insert_or_assign("mimeType", JsonValue::string(c.mime_type));
    o.insert_or_assign("text", JsonValue::string(c.text));
    a.push_back(JsonValue::object(std::move(o)));
  }
  return JsonValue::array(std::move(a));
}

JsonValue resource_error_response(JsonValue id, std::string_view uri, const ResourceError& error, bool modern,
                                  const std::function<void(std::string_view)>& log) {
  const auto uri_data = [&](bool always = false) -> std::optional<JsonValue> {
    if (!modern && !always) return std::nullopt;
    JsonObject o;
    o.insert_or_assign("uri", JsonValue::string(std::string(uri)));
    return JsonValue::object(std::move(o));
  };
  switch (error.kind) {
    case ResourceError::Kind::NotFound:
      return JsonRpcResponse::error(std::move(id), modern ? kInvalidParams : kResourceNotFound, error.message, uri_data());
    case ResourceError::Kind::InvalidParams:
      return JsonRpcResponse::error(std::move(id), kInvalidParams, error.message, uri_data());
    case ResourceError::Kind::TooLarge:
      return JsonRpcResponse::error(std::move(id), kInvalidParams, error.message, uri_data(true));
    case ResourceError::Kind::Failed:
      return JsonRpcResponse::error(std::move(id), kInternalError, error.message);
    case ResourceError::Kind::Internal:
      break;
  }
  log("rozaradiz-mcp: internal resource failure: " + error.message + "\n");
  return JsonRpcResponse::error(std::move(id), kInternalError, "internal resource error");
}

}  // namespace roz::mcp
