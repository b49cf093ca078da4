// mem_forget: forgets atoms of the region by id (and, asked for, every
// atom derived from them) and answers the engine's erasure receipt. The
// protected form, `force`, also forgets immutable atoms; it needs the
// server's opt-in and the region's name typed out exactly, so a confused
// assistant cannot reach it by accident. A confirmation sent without
// `force` must name the region exactly too.
#include <array>

#include "mcp/server/memory/arguments.h"
#include "mcp/server/memory/lifted_read_limits.h"
#include "mcp/server/memory/memory_tools.h"
#include "mcp/server/memory/region_atoms.h"
#include "mcp/server/memory/schemas.h"
#include "mcp/server/memory/tool_error.h"
#include "mem/engine.h"
#include "mem/forget.h"

namespace roz::mcp {

namespace {

constexpr std::array<std::string_view, 4> kFields = {"ids", "force", "cascade_dependents", "confirm_region"};

struct ForgetArgs {
  std::optional<std::vector<std::int64_t>> ids;
  bool force = false;
  bool cascade = false;
  std::optional<std::string> confirm_region;
};

Decoded<ForgetArgs> decode_forget_args(const JsonObject& arguments) {
  ForgetArgs args;
  auto walked = decode_members(arguments, kFields, [&](std::size_t i, const JsonValue& v) -> Decoded<void> {
    if (i == 0) {
      auto ids = decode_atom_ids(v, "ids");
      if (!ids) return std::unexpected(ids.error());
      args.ids = std::move(*ids);
    } else if (i == 3) {
      auto s = optional_string_arg(v, "confirm_region");
      if (!s) return std::unexpected(s.error());
      args.confirm_region = std::move(*s);
    } else {
      auto b = bool_arg(v, kFields[i]);
      if (!b) return std::unexpected(b.error());
      (i == 1 ? args.force : args.cascade) = *b;
    }
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  if (!args.ids) return std::unexpected(missing_field("ids", "an array of atom ids"));
  return args;
}

JsonValue receipt_to_json(const mem::ErasureReceipt& receipt) {
  JsonArray slots;
  slots.reserve(receipt.slots_erased.size());
  for (const auto& slot : receipt.slots_erased) {
    JsonObject o;
    o.insert_or_assign("atomId", integer_json(slot.atom_id));
    o.insert_or_assign("newGen", unsigned_json(slot.new_gen));
    o.insert_or_assign("oldGen", unsigned_json(slot.old_gen));
    o.insert_or_assign("slot", unsigned_json(slot.slot));
    slots.push_back(JsonValue::object(std::move(o)));
  }
  JsonObject out;
  out.insert_or_assign("algorithm", JsonValue::string(std::string(receipt.algorithm)));
  out.insert_or_assign("cryptographicErasure", JsonValue::boolean(receipt.cryptographic_erasure));
  out.insert_or_assign("erasedCount", unsigned_json(receipt.erased_count));
  out.insert_or_assign("fsync", JsonValue::boolean(receipt.fsync));
  out.insert_or_assign("immutableSkipped", atom_ids_to_json(receipt.immutable_skipped));
  out.insert_or_assign("readbackConfirmed", JsonValue::boolean(receipt.readback_confirmed));
  out.insert_or_assign("rowsDeleted", unsigned_json(receipt.rows_deleted));
  out.insert_or_assign("scopeCaveat", JsonValue::string(std::string(receipt.scope_caveat)));
  out.insert_or_assign("slotsErased", JsonValue::array(std::move(slots)));
  out.insert_or_assign("wrappedKeySize", unsigned_json(receipt.wrapped_key_size));
  return JsonValue::object(std::move(out));
}

std::expected<ForgetArgs, McpToolError> checked_args(const ToolContext& context, const JsonObject& arguments) {
  auto args = decode_forget_args(arguments);
  if (!args) return std::unexpected(invalid_arguments(args.error()));
  if (auto bad = validate_atom_ids(*args->ids)) return std::unexpected(*bad);
  if (args->force && !context.allow_protected_erasure) {
    return std::unexpected(invalid_arguments("force is disabled; restart with --allow-protected-memory-erasure"));
  }
  // A confirmation sent names the region exactly, with force or without:
  // one naming another region (or none, "") is a caller's mistake.
  if ((args->force || args->confirm_region) && args->confirm_region != context.region) {
    return std::unexpected(invalid_arguments("confirm_region must exactly equal '" + context.region + "'"));
  }
  return std::move(*args);
}

class MemForgetTool final : public McpTool {
 public:
  std::string name() const override { return "mem_forget"; }

  ToolDefinition definition() const override {
    JsonValue ids = schema_json(
        R"j({"type":"array","minItems":1,"maxItems":1000,"uniqueItems":true,"description":"atom ids to forget"})j");
    ids.as_object().insert_or_assign("items", atom_id_schema());
    JsonObject p;
    p.insert_or_assign("ids", std::move(ids));
    p.insert_or_assign("force",
                       schema_json(R"j({"type":"boolean","description":"also forget immutable atoms (default false)"})j"));
    p.insert_or_assign("cascade_dependents", schema_json(R"j({"type":"boolean",
      "description":"also forget the reverse derived_from closure atomically (default false)"})j"));
    p.insert_or_assign("confirm_region", nullable_schema(schema_json(R"j({"type":"string","minLength":1,
      "description":"required with force; must equal the configured region"})j")));
    JsonValue input = schema_json(R"j({"type":"object","additionalProperties":false,"required":["ids"],
      "if":{"properties":{"force":{"const":true}},"required":["force"]},
      "then":{"required":["confirm_region"],"properties":{"confirm_region":{"type":"string","minLength":1}}}})j");
    input.as_object().insert_or_assign("properties", JsonValue::object(std::move(p)));
    JsonValue slot = schema_json(R"j({"type":"object","additionalProperties":false,
      "required":["slot","atomId","oldGen","newGen"],
      "properties":{"slot":{"type":"integer","minimum":0},"oldGen":{"type":"integer","minimum":0},
                    "newGen":{"type":"integer","minimum":0}}})j");
    slot.as_object().find("properties")->as_object().insert_or_assign("atomId", atom_id_schema());
    JsonValue skipped = schema_json(R"j({"type":"array"})j");
    skipped.as_object().insert_or_assign("items", atom_id_schema());
    JsonValue slots = schema_json(R"j({"type":"array"})j");
    slots.as_object().insert_or_assign("items", std::move(slot));
    JsonValue output = schema_json(R"j({"type":"object","additionalProperties":false,
      "required":["cryptographicErasure","rowsDeleted","erasedCount","slotsErased","immutableSkipped","algorithm",
                  "wrappedKeySize","fsync","readbackConfirmed","scopeCaveat"],
      "properties":{"cryptographicErasure":{"type":"boolean"},"fsync":{"type":"boolean"},
        "readbackConfirmed":{"type":"boolean"},"rowsDeleted":{"type":"integer"},"erasedCount":{"type":"integer"},
        "wrappedKeySize":{"type":"integer"},"algorithm":{"type":"string"},"scopeCaveat":{"type":"string"}}})j");
    auto& out = output.as_object().find("properties")->as_object();
    out.insert_or_assign("immutableSkipped", std::move(skipped));
    out.insert_or_assign("slotsErased", std::move(slots));
    return ToolDefinition{
        std::move(input), std::move(output), name(),
        "Forget specific atoms by id and return a verifiable erasure receipt. On an encrypted region this is "
        "irreversible cryptographic erasure (each atom's key is destroyed); on a plaintext region it is a logical "
        "delete (the receipt's cryptographicErasure is false). `cascade_dependents` also forgets every region-local "
        "atom derived from a target; an immutable atom anywhere in that closure refuses the whole cascade unless "
        "`force` is set. Without a cascade, immutable targets are skipped. `force` requires a server opt-in and "
        "exact region confirmation.",
        ToolAnnotations{false, true, true, false}};
  }

  std::optional<McpToolError> argument_refusal(const ToolContext& context, const JsonObject& arguments) const override {
    return refusal_of(checked_args(context, arguments));
  }

  ToolResult call(const ToolContext& context, const JsonObject& arguments) const override {
    auto args = checked_args(context, arguments);
    if (!args) return std::unexpected(args.error());
    const LiftedReadLimits uncharged;
    if (!args->cascade) {
      auto receipt = context.memory->forget(context.region, *args->ids, args->force);
      if (!receipt) return std::unexpected(memory_error_to_tool_error(receipt.error()));
      return receipt_to_json(*receipt);
    }
    // A cascade refuses a root of another region of the file, which would
    // tell this region's client that the id exists there; such a root is
    // dropped first, as an unknown id is, so both are answered alike.
    auto roots = region_atoms_among(context, *args->ids);
    if (!roots) return std::unexpected(memory_error_to_tool_error(roots.error()));
    auto receipt = context.memory->forget_cascading(context.region, *roots, args->force);
    if (!receipt) return std::unexpected(memory_error_to_tool_error(receipt.error()));
    return receipt_to_json(*receipt);
  }
};

}  // namespace

std::shared_ptr<const McpTool> make_mem_forget_tool() { return std::make_shared<MemForgetTool>(); }

}  // namespace roz::mcp
