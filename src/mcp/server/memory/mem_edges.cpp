// mem_edges: one page of the region's edges whose two ends are live atoms,
// in (source, destination, kind name) order, optionally narrowed to one
// source, destination and kind. A page carries the position of its last
// edge as the cursor exactly when more edges follow; the cursor is plain
// data, so the assistant may combine it with any filters.
#include <array>

#include "mcp/server/memory/arguments.h"
#include "mcp/server/memory/lifted_read_limits.h"
#include "mcp/server/memory/memory_tools.h"
#include "mcp/server/memory/schemas.h"
#include "mcp/server/memory/shapes.h"
#include "mcp/server/memory/read_limit_fit.h"
#include "mem/engine.h"
#include "mem/read_limits.h"

namespace roz::mcp {

namespace {

constexpr std::array<std::string_view, 5> kFields = {"src", "dst", "kind", "after", "limit"};
constexpr std::array<std::string_view, 3> kCursorFields = {"src", "dst", "kind"};
constexpr std::string_view kAskForLess = "a smaller `limit`";
constexpr std::int64_t kMaxLimit = 500;

struct CursorArgs {
  std::optional<std::int64_t> src;
  std::optional<std::int64_t> dst;
  std::optional<std::string> kind;
};

struct EdgesArgs {
  std::optional<std::int64_t> src;
  std::optional<std::int64_t> dst;
  std::optional<std::string> kind;
  std::optional<CursorArgs> after;
  std::int64_t limit = 50;
};

Decoded<std::optional<CursorArgs>> decode_cursor(const JsonValue& v) {
  if (v.is_null()) return std::optional<CursorArgs>();
  CursorArgs cursor;
  auto take = [&](std::size_t i, const JsonValue& member) -> Decoded<void> {
    const std::string name = "after." + std::string(kCursorFields[i]);
    if (i == 2) {
      auto s = string_arg(member, name);
      if (!s) return std::unexpected(s.error());
      cursor.kind = std::move(*s);
      return {};
    }
    auto id = atom_id_arg(member, name);
    if (!id) return std::unexpected(id.error());
    (i == 0 ? cursor.src : cursor.dst) = *id;
    return {};
  };
  auto walked = decode_record(v, kCursorFields, kCursorFields.size(), "after", take);
  if (!walked) return std::unexpected(walked.error());
  for (std::size_t i = 0; i < kCursorFields.size(); ++i) {
    const bool present = i == 0 ? cursor.src.has_value() : i == 1 ? cursor.dst.has_value() : cursor.kind.has_value();
    if (!present) {
      return std::unexpected(missing_field("after." + std::string(kCursorFields[i]), i == 2 ? "a string" : kAtomId));
    }
  }
  return std::optional<CursorArgs>(std::move(cursor));
}

Decoded<EdgesArgs> decode_edges_args(const JsonObject& arguments) {
  EdgesArgs args;
  auto walked = decode_members(arguments, kFields, [&](std::size_t i, const JsonValue& v) -> Decoded<void> {
    switch (i) {
      case 0:
      case 1: {
        auto id = optional_int_arg(v, kFields[i], 1, kMaxSafeInteger, kAtomId);
        if (!id) return std::unexpected(id.error());
        (i == 0 ? args.src : args.dst) = *id;
        return {};
      }
      case 2: {
        auto s = optional_string_arg(v, kFields[i]);
        if (!s) return std::unexpected(s.error());
        args.kind = std::move(*s);
        return {};
      }
      case 3: {
        auto cursor = decode_cursor(v);
        if (!cursor) return std::unexpected(cursor.error());
        args.after = std::move(*cursor);
        return {};
      }
      default: {
        auto n = int_arg(v, kFields[i], 1, kMaxLimit);
        if (!n) return std::unexpected(n.error());
        args.limit = *n;
        return {};
      }
    }
  });
  if (!walked) return std::unexpected(walked.error());
  return args;
}

struct EdgesRequest {
  std::optional<mem::EdgeKind> kind;
  std::optional<mem::EdgeCursor> after;
};

// The checks in their order; the parsed kind and cursor on success.
Decoded<EdgesRequest> check_edges_args(const EdgesArgs& args) {
  EdgesRequest request;
  if (args.kind) {
    auto kind = edge_kind_arg(*args.kind);
    if (!kind) return std::unexpected(kind.error());
    request.kind = *kind;
  }
  if (args.after) {
    auto kind = edge_kind_arg(*args.after->kind);
    if (!kind) return std::unexpected(kind.error());
    request.after = mem::EdgeCursor{*args.after->src, *args.after->dst, *kind};
  }
  return request;
}

struct CheckedEdgesArgs {
  EdgesArgs args;
  EdgesRequest request;
};

std::expected<CheckedEdgesArgs, McpToolError> checked_args(const JsonObject& arguments) {
  auto args = decode_edges_args(arguments);
  if (!args) return std::unexpected(invalid_arguments(args.error()));
  auto request = check_edges_args(*args);
  if (!request) return std::unexpected(invalid_arguments(request.error()));
  return CheckedEdgesArgs{std::move(*args), std::move(*request)};
}

class MemEdgesTool final : public McpTool {
 public:
  std::string name() const override { return "mem_edges"; }

  ToolDefinition definition() const override {
    JsonObject p;
    p.insert_or_assign("src", nullable_schema(atom_id_schema()));
    p.insert_or_assign("dst", nullable_schema(atom_id_schema()));
    JsonValue kind = schema_json(R"j({"type":"string","description":"edge kind"})j");
    kind.as_object().insert_or_assign("enum", edge_kind_names());
    p.insert_or_assign("kind", nullable_schema(std::move(kind)));
    p.insert_or_assign("after", nullable_schema(edge_cursor_schema()));
    p.insert_or_assign("limit", schema_json(R"j({"type":"integer","minimum":1,"maximum":500,
      "description":"maximum edges (default 50)"})j"));
    JsonValue input = schema_json(R"j({"type":"object","additionalProperties":false})j");
    input.as_object().insert_or_assign("properties", JsonValue::object(std::move(p)));
    JsonValue edges = schema_json(R"j({"type":"array"})j");
    edges.as_object().insert_or_assign("items", edge_output_schema());
    JsonObject out;
    out.insert_or_assign("edges", std::move(edges));
    out.insert_or_assign("next_after", nullable_schema(edge_cursor_schema()));
    JsonValue output =
        schema_json(R"j({"type":"object","additionalProperties":false,"required":["edges","next_after"]})j");
    output.as_object().insert_or_assign("properties", JsonValue::object(std::move(out)));
    return ToolDefinition{std::move(input), std::move(output), name(),
                          "Inspect typed edges whose two endpoints are live atoms in the configured region. Filter "
                          "by source, destination, or kind and resume with the returned cursor. Evidence is "
                          "untrusted stored content.",
                          ToolAnnotations{true, std::nullopt, true, false}};
  }

  std::optional<McpToolError> argument_refusal(const ToolContext& /*context*/,
                                               const JsonObject& arguments) const override {
    return refusal_of(checked_args(arguments));
  }

  ToolResult call(const ToolContext& context, const JsonObject& arguments) const override {
    auto checked = checked_args(arguments);
    if (!checked) return std::unexpected(checked.error());
    const EdgesArgs* args = &checked->args;
    const EdgesRequest* request = &checked->request;
    auto page = [&] {
      // Reading an edge reads its ends' rows, which the answer does not
      // carry: they count towards the request's work, but no end is too
      // large for an edge to be read. The evidence, which the answer
      // carries, is charged below, edge by edge.
      const PerItemLimitLifted ends_uncharged;
      const mem::read_limits::ScopeGuard charged_below(mem::ReadLimitKind::Result, nullptr);
      return context.memory->fetch_edges_page(context.region, args->src, args->dst, request->kind, request->after,
                                              static_cast<std::uint64_t>(args->limit));
    }();
    if (!page) return std::unexpected(read_error_to_tool_error(context, page.error(), kAskForLess));
    for (std::size_t i = 0; i < page->edges.size(); ++i) {
      auto charged = mem::read_limits::charge_json(mem::ReadLimitKind::Result, page->edges[i].evidence);
      if (!charged) {
        std::vector<mem::EdgeCursor> keys;
        for (const mem::Edge& edge : page->edges) keys.push_back(mem::EdgeCursor{edge.src, edge.dst, edge.kind});
        return std::unexpected(edges_read_error_to_tool_error(context, charged.error(), keys, i, kAskForLess));
      }
    }
    JsonObject out;
    out.insert_or_assign("edges", edges_to_json(page->edges));
    out.insert_or_assign("next_after", page->next ? edge_cursor_to_json(page->next->src, page->next->dst,
                                                                        page->next->kind)
                                                  : JsonValue::null());
    return JsonValue::object(std::move(out));
  }

  McpToolError answer_too_large(const ToolContext& context, const JsonValue& value, std::uint64_t bytes) const override {
    return answer_over_frame(context, edge_parts(member(value, "edges")), bytes, kAskForLess);
  }
};

}  // namespace

std::shared_ptr<const McpTool> make_mem_edges_tool() { return std::make_shared<MemEdgesTool>(); }

}  // namespace roz::mcp
