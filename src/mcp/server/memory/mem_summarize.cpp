// mem_summarize: the per-kind digest of the region, paged by kind name.
// The engine computes it; this tool decodes the page request and renders
// the page.
#include <array>

#include "llm/float_text.h"
#include "mcp/server/memory/answer_size.h"
#include "mcp/server/memory/arguments.h"
#include "mcp/server/memory/memory_tools.h"
#include "mcp/server/memory/schemas.h"
#include "mcp/server/memory/read_limit_fit.h"
#include "mem/summarize.h"

namespace roz::mcp {

namespace {

constexpr std::int64_t kMaxKinds = 4096;
constexpr std::string_view kAskForLess = "a smaller `limit`";

std::expected<mem::SummaryRequest, McpToolError> summary_request(const JsonObject& arguments) {
  static constexpr std::array<std::string_view, 3> kFields = {"since_micros", "after_kind", "limit"};
  mem::SummaryRequest request;
  std::int64_t limit = 256;
  auto walked = decode_members(arguments, kFields, [&](std::size_t i, const JsonValue& v) -> Decoded<void> {
    if (i == 0) {
      auto n = safe_int_arg(v, "since_micros");
      if (!n) return std::unexpected(n.error());
      request.since_micros = *n;
    } else if (i == 1) {
      auto s = optional_string_arg(v, "after_kind");
      if (!s) return std::unexpected(s.error());
      request.after_kind = std::move(*s);
    } else {
      auto n = int_arg(v, "limit", 1, kMaxKinds);
      if (!n) return std::unexpected(n.error());
      limit = *n;
    }
    return {};
  });
  if (!walked) return std::unexpected(invalid_arguments(walked.error()));
  request.limit = static_cast<std::uint64_t>(limit);
  return request;
}

class MemSummarizeTool final : public McpTool {
 public:
  std::string name() const override { return "mem_summarize"; }

  ToolDefinition definition() const override {
    JsonObject p;
    p.insert_or_assign("since_micros", schema_json(R"j({"type":"integer","minimum":-9007199254740991,
      "maximum":9007199254740991,
      "description":"exclusive signed Unix creation-time lower bound in epoch micros (atoms created strictly after it)"})j"));
    p.insert_or_assign("after_kind", nullable_schema(schema_json(
                                         R"j({"type":"string","description":"resume after this exact kind cursor"})j")));
    p.insert_or_assign("limit", schema_json(R"j({"type":"integer","minimum":1,"maximum":4096,
      "description":"maximum kinds in this page"})j"));
    JsonValue input = schema_json(R"j({"type":"object","additionalProperties":false})j");
    input.as_object().insert_or_assign("properties", JsonValue::object(std::move(p)));

    JsonValue kind = schema_json(R"j({"type":"object","additionalProperties":false,
      "required":["kind","count","earliest","latest","avg_importance","avg_confidence"],
      "properties":{"kind":{"type":"string"},"count":{"type":"integer","minimum":0},
                    "earliest":{"type":"integer"},"latest":{"type":"integer"}}})j");
    auto& kind_properties = kind.as_object().find("properties")->as_object();
    kind_properties.insert_or_assign("avg_importance", float32_schema());
    kind_properties.insert_or_assign("avg_confidence", float32_schema());
    JsonValue output = schema_json(R"j({"type":"object","additionalProperties":false,
      "required":["total","kinds","next_after_kind"],
      "properties":{"total":{"type":"integer","minimum":0},"kinds":{"type":"array"}}})j");
    auto& out_properties = output.as_object().find("properties")->as_object();
    out_properties.find("kinds")->as_object().insert_or_assign("items", std::move(kind));
    out_properties.insert_or_assign("next_after_kind", nullable_schema(schema_json(R"j({"type":"string"})j")));
    return ToolDefinition{std::move(input), std::move(output), name(),
                          "Per-kind structural digest of the configured region. Kind names are untrusted stored content.",
                          ToolAnnotations{true, std::nullopt, true, false}};
  }

  std::optional<McpToolError> argument_refusal(const ToolContext& /*context*/,
                                               const JsonObject& arguments) const override {
    return refusal_of(summary_request(arguments));
  }

  ToolResult call(const ToolContext& context, const JsonObject& arguments) const override {
    auto request = summary_request(arguments);
    if (!request) return std::unexpected(request.error());

    // The digest charges the work budget what it holds (a page of rows and
    // the page's kinds), not the rows it passes over, of whatever size.
    auto page = context.memory->summarize(context.region, *request);
    if (!page) return std::unexpected(read_error_to_tool_error(context, page.error(), kAskForLess));
    JsonArray kinds;
    for (const auto& k : page->kinds) {
      JsonObject o;
      o.insert_or_assign("kind", JsonValue::string(k.kind));
      o.insert_or_assign("count", unsigned_json(k.count));
      o.insert_or_assign("earliest", integer_json(k.earliest));
      o.insert_or_assign("latest", integer_json(k.latest));
      o.insert_or_assign("avg_importance", llm::float_json(k.avg_importance));
      o.insert_or_assign("avg_confidence", llm::float_json(k.avg_confidence));
      kinds.push_back(JsonValue::object(std::move(o)));
    }
    JsonObject out;
    out.insert_or_assign("kinds", JsonValue::array(std::move(kinds)));
    out.insert_or_assign("next_after_kind",
                         page->next_after_kind ? JsonValue::string(*page->next_after_kind) : JsonValue::null());
    out.insert_or_assign("total", unsigned_json(page->total));
    return JsonValue::object(std::move(out));
  }

  McpToolError answer_too_large(const ToolContext& context, const JsonValue& value, std::uint64_t bytes) const override {
    // How many kinds, in page order, an answer within the frame holds. A
    // shorter page also carries the name of its last kind as its cursor.
    std::vector<std::uint64_t> sizes;
    std::vector<std::uint64_t> cursors;
    std::uint64_t all = 0;
    if (const JsonValue* kinds = member(value, "kinds"); kinds != nullptr && kinds->is_array()) {
      for (const JsonValue& kind : kinds->as_array()) {
        all += sizes.emplace_back(AnswerPart{&kind}.bytes());
        const JsonValue* name = member(kind, "kind");
        cursors.push_back(name != nullptr ? text_lengths(*name).both() : 0);
      }
    }
    const JsonValue* cursor = member(value, "next_after_kind");
    const std::uint64_t cursor_now = cursor != nullptr ? text_lengths(*cursor).both() : 0;
    std::uint64_t used = bytes - std::min(bytes, all + cursor_now);
    std::size_t fit = 0;
    while (fit < sizes.size() && used + sizes[fit] + cursors[fit] <= context.frame_limit) used += sizes[fit++];
    return McpToolError{McpToolError::Kind::Failed,
                        answer_over_frame_words(bytes, context.frame_limit) +
                            ", so nothing was returned; ask for less: " + std::string(kAskForLess) + " (the first " +
                            std::to_string(fit) + (fit == 1 ? " kind" : " kinds") + " alone would fit)"};
  }
};

}  // namespace

std::shared_ptr<const McpTool> make_mem_summarize_tool() { return std::make_shared<MemSummarizeTool>(); }

}  // namespace roz::mcp
