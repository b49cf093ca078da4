#include "ai/self_model.h"

#include <gtest/gtest.h>

#include "ai/graph_fixture.h"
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

using SelfModelChainTest = test::GraphTest;

TEST_F(SelfModelChainTest, TheHeadIsTheVersionNothingSupersedes) {
  const auto head = [&] {
    auto h = verify_self_model_chain(*graph_);
    return !h ? h.error().message() : *h ? std::to_string(**h) : "none";
  };
  const auto cached = [&] {
    std::lock_guard lock(graph_->self_model_mutex());
    return graph_->self_model_head_cache();
  };
  EXPECT_EQ(head(), "none");
  auto none = self_model_head(*graph_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(cached());

  // Versions written around the write-once operation, as the host's
  // supersession does: each newer one supersedes the one before.
  auto first = graph_->remember(self_model_atom({"v1", std::nullopt}));
  auto second = graph_->remember(self_model_atom({"v2", std::nullopt}));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(head(), "self-model version chain is not single-headed (corruption)");
  ASSERT_TRUE(graph_->link(*second, *first, mem::EdgeKind::Supersedes));
  EXPECT_EQ(head(), std::to_string(*second));

  // A fresh handle finds the head once and then answers from its cache
  // while nothing supersedes that head.
  BeliefGraph fresh(memory_, "agent");
  auto found = self_model_head(fresh);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, *second);
  auto stray = fresh.remember(self_model_atom({"stray", std::nullopt}));
  ASSERT_TRUE(stray);
  auto again = self_model_head(fresh);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, *second);
  EXPECT_EQ(head(), "self-model version chain is not single-headed (corruption)");
  auto broken = self_model_head(*graph_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "self-model version chain is not single-headed (corruption)");
  // Once something supersedes its head, the handle reads the chain again.
  ASSERT_TRUE(graph_->link(*stray, *second, mem::EdgeKind::Supersedes));
  auto moved = self_model_head(fresh);
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ(**moved, *stray);
}

}  // namespace
}  // namespace roz::ai
