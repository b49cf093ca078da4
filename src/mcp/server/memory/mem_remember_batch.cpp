// mem_remember_batch: stores up to 1000 atoms in one commit, each under its
// own idempotency key. An identical retry of the batch answers the first
// ids, marked not inserted; a key reused with other content refuses the
// whole batch in the engine, which then writes nothing. Every entry is
// decoded, then counted, then checked, so the earliest faulty entry speaks.
#include <array>
#include <set>

#include "mcp/server/memory/arguments.h"
#include "mcp/server/memory/atom_args.h"
#include "mcp/server/memory/memory_tools.h"
#include "mcp/server/memory/schemas.h"
#include "mcp/server/memory/read_limit_fit.h"
#include "mem/engine.h"
#include "mem/idempotency.h"

namespace roz::mcp {

namespace {

constexpr std::array<std::string_view, 1> kFields = {"atoms"};
constexpr std::size_t kMaxEntries = 1000;

struct KeyedAtomArgs {
  std::string key;
  AtomArgs atom;
};

// The key sits among the atom fields of the entry `atoms[index]`.
Decoded<KeyedAtomArgs> decode_entry(const JsonValue& v, std::size_t index) {
  const std::string entry = "atoms[" + std::to_string(index) + "]";
  if (!v.is_object()) return std::unexpected(must_be(entry, "an object", v));
  static constexpr std::array<std::string_view, 1> kOthers = {"idempotency_key"};
  std::optional<std::string> key;
  for (const auto& member : v.as_object()) {
    if (member.key != "idempotency_key") continue;
    auto s = string_arg(member.value, entry + ".idempotency_key");
    if (!s) return std::unexpected(s.error());
    key = std::move(*s);
  }
  if (!key) return std::unexpected(missing_field(entry + ".idempotency_key", "a string"));
  auto atom = decode_atom_args(v.as_object(), entry, kOthers);
  if (!atom) return std::unexpected(atom.error());
  return KeyedAtomArgs{std::move(*key), std::move(*atom)};
}

Decoded<std::vector<KeyedAtomArgs>> decode_batch_args(const JsonObject& arguments) {
  std::optional<std::vector<KeyedAtomArgs>> entries;
  auto walked = decode_members(arguments, kFields, [&](std::size_t, const JsonValue& v) -> Decoded<void> {
    if (!v.is_array()) return std::unexpected(must_be("atoms", "an array of atoms", v));
    std::vector<KeyedAtomArgs> decoded;
    decoded.reserve(v.as_array().size());
    for (const auto& element : v.as_array()) {
      auto entry = decode_entry(element, decoded.size());
      if (!entry) return std::unexpected(entry.error());
      decoded.push_back(std::move(*entry));
    }
    entries = std::move(decoded);
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  if (!entries) return std::unexpected(missing_field("atoms", "an array of atoms"));
  return std::move(*entries);
}

Decoded<std::vector<mem::KeyedAtom>> keyed_atoms_to_inputs(const std::vector<KeyedAtomArgs>& entries) {
  std::vector<mem::KeyedAtom> out;
  out.reserve(entries.size());
  std::set<std::string_view> keys;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const KeyedAtomArgs& entry = entries[i];
    const std::string place = "atoms[" + std::to_string(i) + "]";
    if (auto bad = check_idempotency_key(entry.key, place)) return std::unexpected(*bad);
    if (!keys.insert(entry.key).second) {
      return std::unexpected(std::string("idempotency_key values must be distinct within a batch"));
    }
    auto input = atom_args_to_input(entry.atom, place);
    if (!input) return std::unexpected(input.error());
    out.push_back(mem::KeyedAtom{std::move(*input), entry.key});
  }
  return out;
}

std::expected<std::vector<mem::KeyedAtom>, McpToolError> checked_inputs(const JsonObject& arguments) {
  auto entries = decode_batch_args(arguments);
  if (!entries) return std::unexpected(invalid_arguments(entries.error()));
  if (entries->empty() || entries->size() > kMaxEntries) {
    return std::unexpected(
        invalid_arguments("atoms must contain between 1 and " + std::to_string(kMaxEntries) + " entries"));
  }
  auto keyed = keyed_atoms_to_inputs(*entries);
  if (!keyed) return std::unexpected(invalid_arguments(keyed.error()));
  return std::move(*keyed);
}

class MemRememberBatchTool final : public McpTool {
 public:
  std::string name() const override { return "mem_remember_batch"; }

  ToolDefinition definition() const override {
    JsonValue properties = atom_properties_schema();
    properties.as_object().insert_or_assign(
        "idempotency_key", schema_json(R"j({"type":"string","minLength":1,"maxLength":256,
          "description":"stable retry key, unique within this batch"})j"));
    JsonValue item = schema_json(
        R"j({"type":"object","additionalProperties":false,"required":["text","idempotency_key"]})j");
    item.as_object().insert_or_assign("properties", std::move(properties));
    JsonValue atoms = schema_json(R"j({"type":"array","minItems":1,"maxItems":1000,"uniqueItems":true})j");
    atoms.as_object().insert_or_assign("items", std::move(item));
    JsonValue input = schema_json(R"j({"type":"object","additionalProperties":false,"required":["atoms"]})j");
    JsonObject p;
    p.insert_or_assign("atoms", std::move(atoms));
    input.as_object().insert_or_assign("properties", JsonValue::object(std::move(p)));
    JsonValue output = schema_json(R"j({"type":"object","additionalProperties":false,"required":["results"],
      "properties":{"results":{"type":"array","minItems":1,"maxItems":1000,"items":{"type":"object",
        "additionalProperties":false,"required":["id","inserted"],"properties":{
          "id":{"type":"integer","minimum":1,"maximum":9007199254740991,
                "description":"new atom id, or the original id on replay"},
          "inserted":{"type":"boolean","description":"true when this call created the atom; false on replay"}}}}}})j");
    return ToolDefinition{std::move(input), std::move(output), name(),
                          "Store many memories atomically with one idempotency key per entry. Identical retries "
                          "return the original ids; changed reuse of any key rejects the whole batch without writing.",
                          ToolAnnotations{false, false, false, false}};
  }

  std::optional<McpToolError> argument_refusal(const ToolContext& /*context*/,
                                               const JsonObject& arguments) const override {
    return refusal_of(checked_inputs(arguments));
  }

  ToolResult call(const ToolContext& context, const JsonObject& arguments) const override {
    auto keyed = checked_inputs(arguments);
    if (!keyed) return std::unexpected(keyed.error());
    const bool plaintext = plaintext_region(context);
    for (std::size_t i = 0; i < keyed->size(); ++i) {
      const std::string entry = "atoms[" + std::to_string(i) + "]";
      if (plaintext) {
        if (auto bad = refuse_unstorable_json((*keyed)[i].atom.payload, "the payload of " + entry)) {
          return std::unexpected(*bad);
        }
      }
      if (auto bad = refuse_unreadable_atom(context, (*keyed)[i].atom, entry)) return std::unexpected(*bad);
    }
    auto outcomes = context.memory->remember_if_absent_keyed_batch(context.region, *keyed);
    if (!outcomes) return std::unexpected(read_error_to_tool_error(context, outcomes.error()));
    JsonArray results;
    results.reserve(outcomes->size());
    for (const auto& outcome : *outcomes) {
      JsonObject item;
      item.insert_or_assign("id", integer_json(outcome.id));
      item.insert_or_assign("inserted", JsonValue::boolean(outcome.inserted));
      results.push_back(JsonValue::object(std::move(item)));
    }
    JsonObject out;
    out.insert_or_assign("results", JsonValue::array(std::move(results)));
    return JsonValue::object(std::move(out));
  }
};

}  // namespace

std::shared_ptr<const McpTool> make_mem_remember_batch_tool() { return std::make_shared<MemRememberBatchTool>(); }

}  // namespace roz::mcp
