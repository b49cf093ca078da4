#include "mem/edge.h"

#include <gtest/gtest.h>

#include <string>

namespace roz::mem {
namespace {

TEST(EdgeKind, EveryNameParsesBackToItsTag) {
  for (std::uint8_t tag = 0; tag < 8; ++tag) {
    const auto kind = static_cast<EdgeKind>(tag);
    auto parsed = parse_edge_kind(edge_kind_name(kind));
    ASSERT_TRUE(parsed) << edge_kind_name(kind);
    EXPECT_EQ(*parsed, kind);
  }
  EXPECT_EQ(*parse_edge_kind("causes"), EdgeKind::Causes);
  EXPECT_EQ(*parse_edge_kind("similar_to"), EdgeKind::SimilarTo);
  EXPECT_EQ(edge_kind_name(EdgeKind::DerivedFrom), "derived_from");
}

TEST(EdgeKind, OnlyTheExactNameParses) {
  for (const std::string& text : std::initializer_list<std::string>{"Causes", " causes", "causes ", "caused", ""}) {
    auto parsed = parse_edge_kind(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_TRUE(parsed.error().is<MemoryError::Invalid>());
    EXPECT_EQ(parsed.error().message(), "unknown edge kind: " + text);
  }
}

}  // namespace
}  // namespace roz::mem
