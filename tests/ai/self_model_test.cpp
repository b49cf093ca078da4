#include "ai/self_model.h"

#include <gtest/gtest.h>

#include "sql/json/json_render.h"

namespace roz::ai {
namespace {

TEST(SelfModel, PayloadAndAtom) {
  EXPECT_EQ(sql::json::to_json_text(self_model_payload({"helper", std::nullopt})),
            R"({"goal_ref":null,"identity":"helper"})");
  const mem::AtomInput atom = self_model_atom({"helper", 7});
  EXPECT_EQ(sql::json::to_json_text(atom.payload), R"({"goal_ref":7,"identity":"helper"})");
  EXPECT_EQ(atom.kind, "self_model");
  EXPECT_EQ(atom.text, "helper");
  EXPECT_TRUE(atom.immutable);
}

TEST(SelfModel, TheChainMustHaveExactlyOneHead) {
  struct Case {
    std::vector<AtomId> versions;
    std::set<AtomId> superseded;
    std::string want;
  };
  const Case cases[] = {
      {{}, {}, "none"},
      {{3}, {}, "3"},
      {{3, 5, 8}, {3, 5}, "8"},
      {{3, 5}, {3, 99}, "5"},
      {{3, 5}, {}, "self-model version chain is not single-headed (corruption)"},
      {{3, 5}, {3, 5}, "self-model version chain is not single-headed (corruption)"},
  };
  for (const Case& c : cases) {
    auto head = single_head(c.versions, c.superseded);
    const std::string got = !head ? head.error().message() : *head ? std::to_string(**head) : "none";
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace roz::ai
