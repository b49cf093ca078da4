#include "ai/prompt_library.h"

#include "llm/decimal.h"
#include "llm/hex_text.h"
#include "mem/text_format.h"
#include "platform/blake3.h"

namespace roz::ai {

namespace {

constexpr std::array<std::string_view, kPromptIds> kNames = {
    "planner", "execute", "reflect", "constraint_critic", "acceptance_critic", "proposer"};

// No placeholders: each is sent verbatim as the system text of its call.
constexpr std::array<std::string_view, kPromptIds> kShipped = {
    "You are a planner. Call submit_plan with the goal (prompt, acceptance criteria, constraints) and the FEWEST "
    "subtasks that, once done, satisfy the acceptance criteria. Decompose backward from the desired end state: every "
    "subtask makes one well-scoped change; add a subtask only when it changes the end state or where a later subtask "
    "depends on it. Give each subtask its dependency indices. Do not add bookkeeping subtasks (documentation, "
    "cleanup, or re-verification) that do not change the outcome - acceptance is verified separately.",
    "You are executing one subtask. Call tools as needed, or reply with the final result text.",
    "You are a critic. Reflect briefly on what is blocking progress and how the plan should adapt.",
    "Judge whether the dispatched tools comply with the goal's constraints. Call verdict.",
    "You are a strict acceptance critic. Decide whether the gathered evidence shows the goal's acceptance criteria "
    "are met, then call verdict with satisfied set accordingly. When the goal is verified by running tests, treat "
    "the criteria as met only if the agent's most recent test run reports success (for run_tests: exit code 0, and "
    "a summary line reporting 0 failed). If the evidence is missing, stale, or shows any failure, set satisfied "
    "false.",
    "You are a discovery proposal operator. Given a goal and the best-known artifacts, propose new candidate "
    "artifacts that may score higher. Call the propose tool once per candidate. If you cannot call a tool, reply "
    "with ONLY a JSON array of artifacts and no prose or code fences; each artifact is a complete solution object "
    "an external checker can validate.",
};

std::string text_digest(std::string_view text) {
  const auto digest = platform::blake3(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return llm::lower_hex(digest);
}

// Decimal digits with an optional "+", within 32 bits; anything else is 0.
std::uint32_t atom_version(const sql::json::JsonValue* value) {
  if (value == nullptr || !value->is_number()) return 0;
  const auto parsed = llm::parse_u64_decimal(value->number_text());
  if (!parsed || *parsed > UINT32_MAX) return 0;
  return static_cast<std::uint32_t>(*parsed);
}

}  // namespace

std::string_view prompt_id_name(PromptId id) { return kNames[static_cast<std::size_t>(id)]; }

std::string UnknownPromptId::message() const {
  return mem::format_text(
      "unknown prompt id '{}' (planner|execute|reflect|constraint_critic|acceptance_critic|proposer)", name);
}

std::expected<PromptId, UnknownPromptId> parse_prompt_id(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<PromptId>(i);
  }
  return std::unexpected(UnknownPromptId{std::string(name)});
}

std::string_view shipped_prompt(PromptId id) { return kShipped[static_cast<std::size_t>(id)]; }

std::string_view prompt_source_name(PromptSource source) {
  return source == PromptSource::Override ? "override" : "shipped_default";
}

std::expected<void, UnknownPromptId> PromptLibrary::set(std::string_view name, std::uint32_t version,
                                                        std::string text) {
  auto id = parse_prompt_id(name);
  if (!id) return std::unexpected(std::move(id.error()));
  overrides_[static_cast<std::size_t>(*id)] = PromptOverride{version, std::move(text)};
  return {};
}

ResolvedPrompt PromptLibrary::resolve(PromptId id) const {
  ResolvedPrompt out;
  out.id = id;
  if (const auto& o = override_for(id)) {
    out.text = o->text;
    out.version = o->version;
    out.source = PromptSource::Override;
  } else {
    out.text = std::string(shipped_prompt(id));
    out.version = 1;
    out.source = PromptSource::ShippedDefault;
  }
  out.hash = text_digest(out.text);
  return out;
}

std::expected<ResolvedPrompt, UnknownPromptId> PromptLibrary::resolve(std::string_view name) const {
  auto id = parse_prompt_id(name);
  if (!id) return std::unexpected(std::move(id.error()));
  return resolve(*id);
}

void PromptLibrary::offer_atom(std::string_view text, const sql::json::JsonValue& payload) {
  if (!payload.is_object()) return;
  const auto* name = payload.as_object().find("name");
  if (name == nullptr || !name->is_string()) return;
  auto id = parse_prompt_id(name->as_string());
  if (!id) return;
  const std::uint32_t version = atom_version(payload.as_object().find("version"));
  auto& slot = overrides_[static_cast<std::size_t>(*id)];
  if (!slot || version >= slot->version) slot = PromptOverride{version, std::string(text)};
}

}  // namespace roz::ai
