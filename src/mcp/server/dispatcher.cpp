#include "mcp/server/dispatcher.h"

#include <cstdio>
#include <limits>
#include <memory>

#include "core/cancel_scope.h"
#include "mcp/protocol/versions.h"
#include "mcp/server/echo.h"
#include "mcp/server/methods.h"
#include "mem/read_limits.h"
#include "platform/once_more.h"
#include "sql/connection/read_budget_scope.h"
#include "txn/read_budget.h"

namespace roz::mcp {
namespace {

constexpr std::string_view kPanicLine = "rozaradiz-mcp: request handler panicked\n";

struct Budgets {
  std::uint64_t work_total;
  std::uint64_t per_item;
};

Budgets budgets_for(std::size_t frame_limit) {
  const std::uint64_t l = frame_limit;
  const std::uint64_t per_item = std::max<std::uint64_t>(l / 2, 1);
  const std::uint64_t sixteen =
      l > std::numeric_limits<std::uint64_t>::max() / 16 ? std::numeric_limits<std::uint64_t>::max() : 16 * l;
  return {std::max(sixteen, per_item), per_item};
}

// A result, an error response, a whole answer, or none of them: a fault
// of a handler that no request can cause, answered like a panic.
struct Routed {
  std::optional<JsonValue> result;
  std::optional<JsonValue> error;
  std::optional<JsonValue> answer;
};

Routed handler_fault() { return Routed{}; }

Routed result_of(JsonValue v) { return Routed{std::move(v), std::nullopt, std::nullopt}; }
Routed error_of(JsonValue v) { return Routed{std::nullopt, std::move(v), std::nullopt}; }
Routed answer_of(JsonValue v) { return Routed{std::nullopt, std::nullopt, std::move(v)}; }

JsonValue single(std::string_view key, JsonValue value) {
  JsonObject o;
  o.insert_or_assign(std::string(key), std::move(value));
  return JsonValue::object(std::move(o));
}

JsonValue panic_answer(const ServerContext& context, const JsonValue& panic_id);

Routed route(const ServerContext& context, const ToolContext& tool, const JsonValue& request, const std::string& method,
             const JsonValue& id, bool modern) {
  const auto err = [&](std::int64_t code, std::string_view message) {
    return error_of(JsonRpcResponse::error(id, code, message));
  };
  // The name is the caller's text, echoed cut like every other echo.
  const auto not_found = [&] { return err(kMethodNotFound, "method not found: " + echo_text(method)); };
  if (method == "ping") {
    if (modern) return not_found();
    return result_of(JsonValue::object());
  }
  if (method == "initialize") {
    if (modern) return not_found();
    auto version = validate_initialize_params(request);
    if (!version) return err(kInvalidParams, version.error());
    return result_of(initialize_result(negotiate_handshake_version(*version)));
  }
  if (method == "tools/list") {
    if (auto m = check_list_params(request)) return err(kInvalidParams, *m);
    auto definitions = context.tools().list_tool_definitions();
    if (!definitions) return handler_fault();
    return result_of(single("tools", definitions_to_json(*definitions)));
  }
  if (method == "tools/call") {
    auto called = call_tool(context.tools(), tool, request);
    if (called) {
      // The tool's work is done (a write may have committed): memory that
      // runs out while the answer is made is asked for again.
      return answer_of(platform::once_more_on_out_of_memory([&] {
        auto result = attach_result_metadata(tool_result_to_json(*called), method, modern);
        return result ? JsonRpcResponse::success(id, std::move(*result)) : panic_answer(context, id);
      }));
    }
    if (!called.error().internal) return err(kInvalidParams, called.error().message);
    context.log("rozaradiz-mcp: internal tool failure: " + called.error().message + "\n");
    return err(kInternalError, "internal server error");
  }
  if (method == "resources/list") {
    if (auto m = check_list_params(request)) return err(kInvalidParams, *m);
    return result_of(single("resources", JsonValue::array()));
  }
  if (method == "resources/templates/list") {
    if (auto m = check_list_params(request)) return err(kInvalidParams, *m);
    return result_of(single("resourceTemplates", templates_to_json(list_resource_templates(context.resources()))));
  }
  if (method == "resources/read") {
    const JsonValue* params = member(request, "params");
    const JsonValue* uri = params != nullptr ? member(*params, "uri") : nullptr;
    if (uri == nullptr || !uri->is_string()) return err(kInvalidParams, "resources/read requires a uri");
    auto contents = read_resource(context.resources(), tool, uri->as_string());
    if (!contents) return error_of(resource_error_response(id, uri->as_string(), contents.error(), modern, context.log));
    return result_of(single("contents", contents_to_json(*contents)));
  }
  if (method == "server/discover") return result_of(discover_result());
  return not_found();
}

JsonValue panic_answer(const ServerContext& context, const JsonValue& panic_id) {
  context.log(kPanicLine);
  return JsonRpcResponse::error(panic_id, kInternalError, "internal server error");
}

std::optional<JsonValue> dispatch_inside_scopes(const ServerContext& context, const JsonValue& request,
                                                std::size_t frame_limit, const JsonValue& panic_id) {
  if (!request.is_object()) return JsonRpcResponse::error(JsonValue::null(), kInvalidRequest, "invalid request: expected an object");
  const JsonValue rid = response_id(request);
  const JsonValue* jsonrpc = member(request, "jsonrpc");
  if (jsonrpc == nullptr || !jsonrpc->is_string() || jsonrpc->as_string() != "2.0") {
    return JsonRpcResponse::error(rid, kInvalidRequest, "invalid request: jsonrpc must be 2.0");
  }
  const JsonValue* method = member(request, "method");
  if (method == nullptr || !method->is_string()) {
    return JsonRpcResponse::error(rid, kInvalidRequest, "invalid request: missing method");
  }
  const JsonValue* params = member(request, "params");
  if (params != nullptr && !params->is_object()) {
    return JsonRpcResponse::error(rid, kInvalidRequest, "invalid request: params must be an object");
  }
  const JsonValue* id = member(request, "id");
  if (id == nullptr) return std::nullopt;
  if (!request_id_key(*id)) {
    return JsonRpcResponse::error(JsonValue::null(), kInvalidRequest, "invalid request: id must be a string or integer");
  }
  const std::string& name = method->as_string();
  auto modern = validate_request_meta(request, name, *id);
  if (!modern) return std::move(modern.error());
  if (auto message = check_request_state(request, name, *modern)) {
    return JsonRpcResponse::error(*id, kInvalidParams, *message);
  }
  ToolContext tool = context.tool;
  tool.frame_limit = frame_limit;
  Routed routed = route(context, tool, request, name, *id, *modern);
  if (routed.error) return std::move(*routed.error);
  if (routed.answer) return std::move(*routed.answer);
  if (!routed.result) return panic_answer(context, panic_id);
  auto result = attach_result_metadata(std::move(*routed.result), name, *modern);
  if (!result) return panic_answer(context, panic_id);
  return JsonRpcResponse::success(*id, std::move(*result));
}

}  // namespace

void log_to_stderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::optional<JsonValue> dispatch_request(const ServerContext& context, const JsonValue& request,
                                          const buffer::SharedCancelToken& cancel, std::size_t frame_limit,
                                          const JsonValue& panic_id) {
  const Budgets b = budgets_for(frame_limit);
  try {
    std::optional<core::CancelScope> cancel_scope;
    if (context.tool.memory) {
      cancel_scope.emplace(context.tool.memory->database().get(),
                           cancel ? cancel : std::make_shared<buffer::CancelToken>());
    }
    const mem::read_limits::ScopeGuard work(mem::ReadLimitKind::Materialization,
                                            std::make_shared<mem::ReadLimitScope>(b.work_total, b.per_item));
    const mem::read_limits::ScopeGuard result(mem::ReadLimitKind::Result,
                                              std::make_shared<mem::ReadLimitScope>(b.per_item, b.per_item));
    const sql::ReadBudgetScope sql_budget(std::make_shared<txn::ReadBudget>(b.work_total, b.per_item));
    return dispatch_inside_scopes(context, request, frame_limit, panic_id);
  } catch (...) {
    // A handler that throws (out of memory, a tool's own fault) costs this
    // request only; the scopes above are already left.
    return panic_answer(context, panic_id);
  }
}

}  // namespace roz::mcp
