// PromptLibrary: the system prompts of the agent's six kinds of model
// call, each a shipped default that a versioned override may replace.
//
// Every resolution reports which text was used (name, version, BLAKE3
// digest of the text, override or shipped default) so that each recorded
// call names its prompt exactly. Overrides live only in memory; once a
// library is handed to an agent it is only read.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "sql/json/json_value.h"

namespace roz::ai {

enum class PromptId : std::uint8_t { Planner, Execute, Reflect, ConstraintCritic, AcceptanceCritic, Proposer };

inline constexpr std::size_t kPromptIds = 6;

// "planner", "execute", "reflect", "constraint_critic", "acceptance_critic", "proposer".
std::string_view prompt_id_name(PromptId id);

struct UnknownPromptId {
  std::string name;
  // "unknown prompt id '{}' (planner|execute|...|proposer)"
  std::string message() const;
};

std::expected<PromptId, UnknownPromptId> parse_prompt_id(std::string_view name);

std::string_view shipped_prompt(PromptId id);

enum class PromptSource : std::uint8_t { Override, ShippedDefault };

// "override" or "shipped_default".
std::string_view prompt_source_name(PromptSource source);

struct ResolvedPrompt {
  PromptId id = PromptId::Planner;
  std::string text;
  std::uint32_t version = 1;
  std::string hash;  // 64 lower-case hex characters
  PromptSource source = PromptSource::ShippedDefault;
};

struct PromptOverride {
  std::uint32_t version = 0;
  std::string text;
};

class PromptLibrary {
 public:
  // At most this many prompt atoms of a region are read.
  static constexpr std::uint64_t kRegionPromptLimit = 1024;

  // A later set always wins, whatever its version.
  std::expected<void, UnknownPromptId> set(std::string_view name, std::uint32_t version, std::string text);
  ResolvedPrompt resolve(PromptId id) const;
  std::expected<ResolvedPrompt, UnknownPromptId> resolve(std::string_view name) const;

  // One prompt atom of a region, in fetch order: skipped unless its payload
  // names one of the six ids; replaces the stored override when its version
  // is not lower, so equal versions go to the later atom.
  void offer_atom(std::string_view text, const sql::json::JsonValue& payload);

  const std::optional<PromptOverride>& override_for(PromptId id) const {
    return overrides_[static_cast<std::size_t>(id)];
  }

 private:
  std::array<std::optional<PromptOverride>, kPromptIds> overrides_;
};

}  // namespace roz::ai
