#include "mem/recall_query.h"

#include <gtest/gtest.h>

#include <limits>

namespace roz::mem {
namespace {

TEST(RecallQuery, WeightValidation) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    FusionWeights w;
    const char* error;  // null: valid
  };
  const Case cases[] = {
      {{}, nullptr},
      {{0, 0, 0, 0}, nullptr},
      {{-1, 2, 0, 0}, nullptr},
      {{nan, 0, 0, 0}, "recall fusion weight 'semantic' must be finite"},
      {{inf, 0, 0, nan}, "recall fusion weight 'semantic' must be finite"},
      {{0, 0, inf, 0}, "recall fusion weight 'recency' must be finite"},
      {{3.0e38f, 3.0e38f, 0, 0}, "recall fusion weights exceed the finite score range"},
      {{-3.0e38f, -3.0e38f, 0, 0}, "recall fusion weights exceed the finite score range"},
  };
  for (const Case& c : cases) {
    const Status s = validate_weights(c.w);
    if (c.error == nullptr) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

TEST(RecallQuery, ContextStampsOnlyWhatItHas) {
  RecallQuery q;
  q.kinds = {"note"};
  q.as_of_micros = 5;
  q.payload_filter = sql::json::JsonValue::boolean(true);
  q.graph_expand = GraphExpand{{}, 2, 10};
  RecallQuery stamped = std::move(q).apply_context(RecallContext{});
  EXPECT_EQ(stamped.kinds, (std::vector<std::string>{"evidence", "fact", "reflection"}));
  EXPECT_EQ(stamped.weights.recency, 0.0f);
  EXPECT_EQ(stamped.as_of_micros, 5);
  EXPECT_TRUE(stamped.payload_filter.has_value());
  EXPECT_EQ(stamped.graph_expand->depth, 2u);

  RecallContext empty_kinds;
  empty_kinds.kinds.clear();
  empty_kinds.as_of_micros = 9;
  empty_kinds.payload_filter = sql::json::JsonValue::number("1");
  RecallQuery kept = std::move(stamped).with_kinds({"x"}).apply_context(empty_kinds);
  EXPECT_EQ(kept.kinds, (std::vector<std::string>{"x"}));
  EXPECT_EQ(kept.as_of_micros, 9);
  EXPECT_EQ(*payload_filter_text(*kept.payload_filter), "1");
}

}  // namespace
}  // namespace roz::mem
