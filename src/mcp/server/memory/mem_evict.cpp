// mem_evict: forgets every atom of the region that one eviction policy
// selects and answers how many went. The arguments are a record tagged by
// `policy` with the variant's members beside the tag. The whole-region
// purge also erases immutable atoms, so it needs the server's opt-in and
// the region's name typed out exactly.
#include <array>

#include "mcp/server/memory/arguments.h"
#include "mcp/server/memory/lifted_read_limits.h"
#include "mcp/server/memory/memory_tools.h"
#include "mcp/server/memory/schemas.h"
#include "mcp/server/memory/tool_error.h"
#include "mem/engine.h"
#include "mem/eviction.h"

namespace roz::mcp {

namespace {

constexpr std::array<std::string_view, 6> kTags = {"stale",        "lru",          "expired",
                                                   "low_importance", "purge_region", "predicate_match"};

// Each variant's arguments in declaration order: the tag, then its members.
std::span<const std::string_view> variant_fields(std::size_t tag) {
  static constexpr std::array<std::string_view, 2> kStale = {"policy", "older_than_micros"};
  static constexpr std::array<std::string_view, 2> kLru = {"policy", "keep_fraction"};
  static constexpr std::array<std::string_view, 1> kExpired = {"policy"};
  static constexpr std::array<std::string_view, 3> kLow = {"policy", "importance_threshold", "confidence_threshold"};
  static constexpr std::array<std::string_view, 2> kPurge = {"policy", "confirm_region"};
  static constexpr std::array<std::string_view, 2> kPredicate = {"policy", "predicate"};
  switch (tag) {
    case 0: return kStale;
    case 1: return kLru;
    case 3: return kLow;
    case 4: return kPurge;
    case 5: return kPredicate;
    default: return kExpired;
  }
}

// What each member must be, in the order of `variant_fields`.
std::string_view member_words(std::size_t tag, std::size_t member) {
  switch (tag) {
    case 0: return "an integer from 1 to 9007199254740991";
    case 1: return "a number greater than 0 and at most 1";
    case 3: return member == 1 ? "a number" : "a number from 0 to 1";
    case 4: return "a string";
    default: return "an object";
  }
}

struct EvictArgs {
  std::size_t tag = 0;
  std::optional<std::int64_t> older_than;
  std::array<std::optional<float>, 2> floats;  // keep_fraction, or the two thresholds
  std::optional<std::string> confirm_region;
  std::optional<JsonValue> predicate;
};

Decoded<EvictArgs> decode_evict_args(const JsonObject& arguments) {
  std::optional<std::size_t> tag;
  JsonObject held;
  for (const auto& member : arguments) {
    if (member.key != "policy") {
      held.insert_or_assign(member.key, member.value);
      continue;
    }
    // No tag is empty, so a value that is no string names none.
    const std::string_view name = member.value.is_string() ? std::string_view(member.value.as_string()) : "";
    std::size_t i = 0;
    while (i < kTags.size() && kTags[i] != name) ++i;
    if (i == kTags.size()) return std::unexpected(must_be("policy", quoted_names(kTags), member.value));
    tag = i;
  }
  if (!tag) return std::unexpected(missing_field("policy", quoted_names(kTags)));
  EvictArgs args;
  args.tag = *tag;
  // `held` has every argument but the tag.
  const auto fields = variant_fields(*tag);
  std::vector<bool> seen(fields.size(), false);
  seen[0] = true;
  auto walked = decode_members(held, fields, [&](std::size_t i, const JsonValue& v) -> Decoded<void> {
    seen[i] = true;
    const std::string_view words = member_words(*tag, i);
    switch (*tag) {
      case 0: {
        auto n = int_arg(v, fields[i], 1, kMaxSafeInteger, words);
        if (!n) return std::unexpected(n.error());
        args.older_than = *n;
        return {};
      }
      case 4: {
        auto s = string_arg(v, fields[i]);
        if (!s) return std::unexpected(s.error());
        args.confirm_region = std::move(*s);
        return {};
      }
      case 5:
        if (!v.is_object()) return std::unexpected(must_be(fields[i], words, v));
        args.predicate = v;
        return {};
      default: {
        auto f = f32_arg(v, fields[i]);
        if (!f) return std::unexpected(f.error());
        // keep_fraction is in (0, 1], confidence_threshold in [0, 1].
        const bool keep = *tag == 1;
        const bool confidence = *tag == 3 && i == 2;
        if ((keep && (*f <= 0.0f || *f > 1.0f)) || (confidence && (*f < 0.0f || *f > 1.0f))) {
          return std::unexpected(must_be(fields[i], words, v));
        }
        args.floats[i - 1] = *f;
        return {};
      }
    }
  });
  if (!walked) return std::unexpected(walked.error());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i]) return std::unexpected(missing_field(fields[i], member_words(*tag, i)));
  }
  return args;
}

// The variant's checks, then the engine's policy.
std::expected<mem::EvictionPolicy, McpToolError> evict_policy(const EvictArgs& args, const ToolContext& context) {
  switch (args.tag) {
    case 0: return mem::EvictStale{*args.older_than};
    case 1: return mem::EvictLru{*args.floats[0]};
    case 2: return mem::EvictExpired{};
    case 3: return mem::EvictLowImportance{*args.floats[0], *args.floats[1]};
    case 4:
      if (!context.allow_protected_erasure) {
        return std::unexpected(
            invalid_arguments("purge_region is disabled; restart with --allow-protected-memory-erasure"));
      }
      if (*args.confirm_region != context.region) {
        return std::unexpected(invalid_arguments("confirm_region must exactly equal '" + context.region + "'"));
      }
      return mem::EvictPurgeRegion{};
    default:
      if (args.predicate->as_object().empty()) {
        return std::unexpected(invalid_arguments("predicate must contain at least one property"));
      }
      return mem::EvictPredicateMatch{*args.predicate};
  }
}

struct CheckedEvictArgs {
  EvictArgs args;
  mem::EvictionPolicy policy;
};

std::expected<CheckedEvictArgs, McpToolError> checked_args(const ToolContext& context, const JsonObject& arguments) {
  auto args = decode_evict_args(arguments);
  if (!args) return std::unexpected(invalid_arguments(args.error()));
  auto policy = evict_policy(*args, context);
  if (!policy) return std::unexpected(policy.error());
  return CheckedEvictArgs{std::move(*args), std::move(*policy)};
}

class MemEvictTool final : public McpTool {
 public:
  std::string name() const override { return "mem_evict"; }

  ToolDefinition definition() const override {
    JsonValue input = schema_json(R"j({"type":"object","oneOf":[
      {"type":"object","additionalProperties":false,"required":["policy","older_than_micros"],
       "properties":{"policy":{"const":"stale"},
                     "older_than_micros":{"type":"integer","minimum":1,"maximum":9007199254740991}}},
      {"type":"object","additionalProperties":false,"required":["policy","keep_fraction"],
       "properties":{"policy":{"const":"lru"},"keep_fraction":{"type":"number","exclusiveMinimum":0,"maximum":1}}},
      {"type":"object","additionalProperties":false,"required":["policy"],"properties":{"policy":{"const":"expired"}}},
      {"type":"object","additionalProperties":false,
       "required":["policy","importance_threshold","confidence_threshold"],
       "properties":{"policy":{"const":"low_importance"},
                     "confidence_threshold":{"type":"number","minimum":0,"maximum":1}}},
      {"type":"object","additionalProperties":false,"required":["policy","confirm_region"],
       "properties":{"policy":{"const":"purge_region"},"confirm_region":{"type":"string","minLength":1,
                     "description":"must exactly equal the configured region"}}},
      {"type":"object","additionalProperties":false,"required":["policy","predicate"],
       "properties":{"policy":{"const":"predicate_match"},"predicate":{"type":"object","minProperties":1}}}]})j");
    input.as_object().find("oneOf")->as_array()[3].as_object().find("properties")->as_object().insert_or_assign(
        "importance_threshold", float32_schema());
    return ToolDefinition{std::move(input),
                          schema_json(R"j({"type":"object","additionalProperties":false,
                            "properties":{"removed":{"type":"integer","minimum":0}},"required":["removed"]})j"),
                          name(),
                          "Selectively forget atoms in the configured region. On an encrypted region this is "
                          "irreversible cryptographic erasure. `purge_region` also erases immutable atoms and "
                          "requires both a server opt-in and exact region confirmation.",
                          ToolAnnotations{false, true, false, false}};
  }

  std::optional<McpToolError> argument_refusal(const ToolContext& context, const JsonObject& arguments) const override {
    return refusal_of(checked_args(context, arguments));
  }

  ToolResult call(const ToolContext& context, const JsonObject& arguments) const override {
    auto checked = checked_args(context, arguments);
    if (!checked) return std::unexpected(checked.error());
    const EvictArgs* args = &checked->args;
    const mem::EvictionPolicy* policy = &checked->policy;
    if (args->predicate && plaintext_region(context)) {
      if (auto bad = refuse_unstorable_json(*args->predicate, "predicate")) return std::unexpected(*bad);
    }
    const LiftedReadLimits uncharged;
    auto removed = context.memory->evict(context.region, *policy);
    if (!removed) return std::unexpected(memory_error_to_tool_error(removed.error()));
    JsonObject out;
    out.insert_or_assign("removed", unsigned_json(*removed));
    return JsonValue::object(std::move(out));
  }
};

}  // namespace

std::shared_ptr<const McpTool> make_mem_evict_tool() { return std::make_shared<MemEvictTool>(); }

}  // namespace roz::mcp
