#include "ai/prompt_library.h"

#include <gtest/gtest.h>

#include "ai/agent_config.h"

#include "llm/hex_text.h"
#include "llm/json_fields.h"
#include "platform/blake3.h"

namespace roz::ai {
namespace {

std::string digest(std::string_view text) {
  return llm::lower_hex(platform::blake3(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

sql::json::JsonValue prompt_payload(sql::json::JsonValue name, sql::json::JsonValue version) {
  return llm::make_object({{"name", std::move(name)}, {"version", std::move(version)}});
}

TEST(PromptLibrary, EmptyLibraryResolvesShippedTexts) {
  const PromptLibrary empty;
  const std::size_t lengths[] = {533, 89, 93, 84, 442, 354};
  for (std::size_t i = 0; i < kPromptIds; ++i) {
    const auto id = static_cast<PromptId>(i);
    const ResolvedPrompt r = empty.resolve(id);
    EXPECT_EQ(r.text, shipped_prompt(id));
    EXPECT_EQ(r.text.size(), lengths[i]) << prompt_id_name(id);
    EXPECT_EQ(r.version, 1u);
    EXPECT_EQ(prompt_source_name(r.source), "shipped_default");
    EXPECT_EQ(r.hash, digest(r.text));
    ASSERT_TRUE(parse_prompt_id(prompt_id_name(id)));
    EXPECT_EQ(*parse_prompt_id(prompt_id_name(id)), id);
  }
  EXPECT_EQ(empty.resolve(PromptId::Execute).text,
            "You are executing one subtask. Call tools as needed, or reply with the final result text.");
  EXPECT_TRUE(empty.resolve(PromptId::Planner).text.starts_with("You are a planner. Call submit_plan"));
}

TEST(PromptLibrary, SetOverridesWhateverTheVersion) {
  PromptLibrary lib;
  ASSERT_TRUE(lib.set("reflect", 0, "think"));
  auto r = lib.resolve("reflect");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "think");
  EXPECT_EQ(r->version, 0u);
  EXPECT_EQ(prompt_source_name(r->source), "override");
  EXPECT_EQ(r->hash, digest("think"));
  ASSERT_TRUE(lib.set("reflect", 7, "later"));
  ASSERT_TRUE(lib.set("reflect", 2, "latest"));
  EXPECT_EQ(lib.resolve(PromptId::Reflect).text, "latest");

  const char* unknown =
      "unknown prompt id 'Planner' (planner|execute|reflect|constraint_critic|acceptance_critic|proposer)";
  auto bad = lib.set("Planner", 1, "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), unknown);
  ASSERT_FALSE(lib.resolve("Planner"));
  EXPECT_EQ(lib.resolve("Planner").error().message(), unknown);
}

TEST(PromptLibrary, RegionAtomsHighestVersionWinsTiesToTheLater) {
  using sql::json::JsonValue;
  PromptLibrary lib;
  lib.offer_atom("p3", prompt_payload(llm::text("planner"), JsonValue::number("3")));
  lib.offer_atom("p2", prompt_payload(llm::text("planner"), JsonValue::number("2")));
  EXPECT_EQ(lib.resolve(PromptId::Planner).text, "p3");
  lib.offer_atom("p3b", prompt_payload(llm::text("planner"), JsonValue::number("3")));
  EXPECT_EQ(lib.resolve(PromptId::Planner).text, "p3b");
  EXPECT_EQ(lib.resolve(PromptId::Planner).version, 3u);

  lib.offer_atom("case", prompt_payload(llm::text("Execute"), JsonValue::number("9")));
  lib.offer_atom("nameless", llm::make_object({{"version", JsonValue::number("9")}}));
  lib.offer_atom("not an object", JsonValue::array());
  EXPECT_FALSE(lib.override_for(PromptId::Execute));

  struct Version {
    JsonValue value;
    std::uint32_t want;
  };
  const Version versions[] = {
      {llm::text("2"), 0}, {JsonValue::number("-1"), 0}, {JsonValue::number("1.5"), 0},
      {JsonValue::number("2e0"), 0}, {JsonValue::number("4294967296"), 0}, {JsonValue::number("12"), 12},
  };
  for (const Version& v : versions) {
    PromptLibrary one;
    one.offer_atom("t", prompt_payload(llm::text("proposer"), v.value));
    ASSERT_TRUE(one.override_for(PromptId::Proposer));
    EXPECT_EQ(one.override_for(PromptId::Proposer)->version, v.want);
  }
}

TEST(PromptLibrary, ConfigWithoutLibraryUsesShippedTexts) {
  AgentConfig config;
  EXPECT_EQ(config.resolve_prompt(PromptId::Proposer).source, PromptSource::ShippedDefault);
  auto lib = std::make_shared<PromptLibrary>();
  ASSERT_TRUE(lib->set("proposer", 4, "mine"));
  config.prompt_library = lib;
  EXPECT_EQ(config.resolve_prompt(PromptId::Proposer).text, "mine");
  EXPECT_EQ(config.resolve_prompt(PromptId::Planner).source, PromptSource::ShippedDefault);
}

}  // namespace
}  // namespace roz::ai
