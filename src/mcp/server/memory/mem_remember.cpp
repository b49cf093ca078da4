// mem_remember: stores one atom, with optional derived_from sources and the
// evidence put on those edges. Under an idempotency key an identical retry
// answers the first atom's id, marked not inserted, and a changed one is
// refused by the engine.
#include <array>

#include "mcp/server/memory/arguments.h"
#include "mcp/server/memory/atom_args.h"
#include "mcp/server/memory/memory_tools.h"
#include "mcp/server/memory/schemas.h"
#include "mcp/server/memory/read_limit_fit.h"
#include "mem/engine.h"
#include "mem/idempotency.h"
#include "platform/once_more.h"

namespace roz::mcp {

namespace {

struct RememberArgs {
  std::optional<std::string> key;
  std::optional<std::vector<std::int64_t>> sources;
  std::optional<JsonValue> evidence;
  mem::AtomInput input;
};

std::expected<RememberArgs, McpToolError> checked_args(const JsonObject& arguments) {
  RememberArgs out;
  for (const auto& member : arguments) {
    if (member.key == "idempotency_key") {
      if (member.value.is_null()) continue;
      auto s = string_arg(member.value, "idempotency_key");
      if (!s) return std::unexpected(invalid_arguments(s.error()));
      out.key = std::move(*s);
    } else if (member.key == "sources") {
      auto ids = decode_atom_ids(member.value, "sources");
      if (!ids) return std::unexpected(invalid_arguments(ids.error()));
      out.sources = std::move(*ids);
    } else if (member.key == "evidence") {
      if (!member.value.is_null()) out.evidence = member.value;
    }
  }
  static constexpr std::array<std::string_view, 3> kOthers = {"idempotency_key", "sources", "evidence"};
  auto args = decode_atom_args(arguments, "", kOthers);
  if (!args) return std::unexpected(invalid_arguments(args.error()));
  if (out.sources && !out.sources->empty()) {
    if (auto bad = validate_atom_ids(*out.sources)) return std::unexpected(*bad);
  } else if (out.evidence) {
    return std::unexpected(invalid_arguments("evidence requires at least one source atom"));
  }
  if (out.key) {
    if (auto bad = check_idempotency_key(*out.key)) return std::unexpected(invalid_arguments(*bad));
  }
  auto input = atom_args_to_input(*args, "");
  if (!input) return std::unexpected(invalid_arguments(input.error()));
  out.input = std::move(*input);
  return out;
}

class MemRememberTool final : public McpTool {
 public:
  std::string name() const override { return "mem_remember"; }

  ToolDefinition definition() const override {
    JsonValue properties = atom_properties_schema();
    auto& p = properties.as_object();
    p.insert_or_assign("idempotency_key",
                       nullable_schema(schema_json(
                           R"j({"type":"string","minLength":1,"maxLength":256,"description":"stable retry key; changed inputs with the same key are rejected"})j")));
    JsonValue sources = schema_json(
        R"j({"type":"array","maxItems":1000,"uniqueItems":true,"description":"source atom ids recorded atomically as derived_from edges"})j");
    sources.as_object().insert_or_assign("items", atom_id_schema());
    p.insert_or_assign("sources", std::move(sources));
    p.insert_or_assign("evidence", schema_json(R"j({"description":"untrusted evidence stored on each derived_from edge"})j"));
    JsonValue input = schema_json(R"j({"type":"object","additionalProperties":false,"required":["text"],
      "if":{"properties":{"evidence":{"not":{"type":"null"}}},"required":["evidence"]},
      "then":{"required":["sources"],"properties":{"sources":{"type":"array","minItems":1}}}})j");
    input.as_object().insert_or_assign("properties", std::move(properties));
    JsonValue output = schema_json(R"j({"type":"object","additionalProperties":false,
      "required":["id","status","inserted"],
      "properties":{"status":{"const":"stored"},"inserted":{"type":"boolean"}}})j");
    output.as_object().find("properties")->as_object().insert_or_assign("id", atom_id_schema());
    return ToolDefinition{std::move(input), std::move(output), name(),
                          "Store a memory for later recall. An idempotency key makes retries atomic and rejects "
                          "changed inputs; optional source ids create derived_from provenance in the same transaction.",
                          ToolAnnotations{false, false, false, false}};
  }

  std::optional<McpToolError> argument_refusal(const ToolContext& /*context*/,
                                               const JsonObject& arguments) const override {
    return refusal_of(checked_args(arguments));
  }

  ToolResult call(const ToolContext& context, const JsonObject& arguments) const override {
    auto checked = checked_args(arguments);
    if (!checked) return std::unexpected(checked.error());
    const std::optional<std::string>& key = checked->key;
    const std::optional<std::vector<std::int64_t>>& sources = checked->sources;
    const std::optional<JsonValue>& evidence = checked->evidence;
    const mem::AtomInput* input = &checked->input;
    if (plaintext_region(context)) {
      if (auto bad = refuse_unstorable_json(input->payload, "a payload")) return std::unexpected(*bad);
    }
    if (auto bad = refuse_unreadable_atom(context, *input, "the atom")) return std::unexpected(*bad);
    const std::vector<std::int64_t> no_sources;
    const auto& source_ids = sources ? *sources : no_sources;
    const std::optional<JsonValue> edge_evidence = source_ids.empty() ? std::nullopt : evidence;
    if (edge_evidence) {
      if (auto bad = refuse_unstorable_json(*edge_evidence, "evidence")) return std::unexpected(*bad);
    }
    if (!source_ids.empty()) {
      if (auto bad = refuse_unreadable_edge(context, edge_evidence, "each derived_from edge")) return std::unexpected(*bad);
    }
    mem::RememberOutcome outcome;
    if (key) {
      auto stored = context.memory->remember_if_absent_keyed(context.region, *input, source_ids, edge_evidence, *key);
      if (!stored) return std::unexpected(read_error_to_tool_error(context, stored.error()));
      outcome = *stored;
    } else {
      auto id = context.memory->remember(context.region, *input, source_ids, edge_evidence);
      if (!id) return std::unexpected(read_error_to_tool_error(context, id.error()));
      outcome = mem::RememberOutcome{*id, true};
    }
    // The atom is stored: memory that runs out while that is said is asked
    // for again.
    return platform::once_more_on_out_of_memory([&] {
      JsonObject out;
      out.insert_or_assign("id", integer_json(outcome.id));
      out.insert_or_assign("inserted", JsonValue::boolean(outcome.inserted));
      out.insert_or_assign("status", JsonValue::string("stored"));
      return JsonValue::object(std::move(out));
    });
  }
};

}  // namespace

std::shared_ptr<const McpTool> make_mem_remember_tool() { return std::make_shared<MemRememberTool>(); }

}  // namespace roz::mcp
