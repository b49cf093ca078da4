#include "mem/sealed_segment_inner.h"

#include <gtest/gtest.h>

#include "tavex-ann/segment/vector_segment.h"

namespace roz::mem::test {
namespace {

std::vector<std::uint8_t> encoded_segment() {
  std::vector<tavex::AnnBuildRow> rows;
  for (std::uint64_t i = 0; i < 6; ++i) {
    rows.push_back({{static_cast<float>(i), 1.0f, 0.5f, static_cast<float>(i % 2)}, i + 1, {static_cast<std::uint32_t>(i % 2)}});
  }
  auto index = tavex::AnnIndex::build(std::move(rows), 1, vector::Metric::L2, 4);
  EXPECT_TRUE(index);
  auto bytes = tavex::VectorSegment::encode(*index);
  EXPECT_TRUE(bytes);
  return bytes->get();
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

TEST(SealedSegmentInner, KindsGoInCodeOrderAndComeBack) {
  const std::vector<std::uint8_t> segment = encoded_segment();
  std::array<std::uint8_t, 32> content{}, config{};
  content.fill(7);
  config.fill(9);
  const KindCodes kinds = {{"b", 0}, {"a", 1}};
  auto plain = encode_sealed_inner(content, config, kinds, segment, nullptr);
  ASSERT_TRUE(plain);
  std::vector<std::uint8_t> head(plain->begin() + 64, plain->begin() + 86);
  std::vector<std::uint8_t> expected;
  put_u32(expected, 2);
  put_u32(expected, 1);
  expected.push_back('b');
  put_u32(expected, 0);
  put_u32(expected, 1);
  expected.push_back('a');
  put_u32(expected, 1);
  EXPECT_EQ(head, expected);
  auto back = decode_sealed_inner(*plain, nullptr);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->content_fingerprint, content);
  EXPECT_EQ(back->config_fingerprint, config);
  EXPECT_EQ(back->kinds, kinds);
  EXPECT_EQ(back->segment.point_count, 6u);
}

TEST(SealedSegmentInner, MalformedFramingIsAParseFailure) {
  const std::vector<std::uint8_t> segment = encoded_segment();
  // Entries as (kind, code), then the segment; `count` overrides K.
  const auto build = [&](std::vector<std::pair<std::string, std::uint32_t>> entries, std::optional<std::uint32_t> count) {
    std::vector<std::uint8_t> p(64, 0);
    put_u32(p, count.value_or(static_cast<std::uint32_t>(entries.size())));
    for (const auto& [kind, code] : entries) {
      put_u32(p, static_cast<std::uint32_t>(kind.size()));
      p.insert(p.end(), kind.begin(), kind.end());
      put_u32(p, code);
    }
    p.insert(p.end(), segment.begin(), segment.end());
    return p;
  };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> plaintext;
  };
  const std::vector<Case> cases = {
      {"shorter than the fixed head", std::vector<std::uint8_t>(67, 0)},
      {"no kinds", build({}, std::nullopt)},
      {"codes 0, 2", build({{"b", 0}, {"a", 2}}, std::nullopt)},
      {"a kind twice", build({{"b", 0}, {"b", 1}}, std::nullopt)},
      {"a kind that is not UTF-8", build({{"b", 0}, {"\xff", 1}}, std::nullopt)},
      {"more kinds than bytes", build({{"b", 0}}, 1u << 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_sealed_inner(c.plaintext, nullptr);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(std::holds_alternative<InnerParseFailure>(decoded.error()));
  }
  // The points carry codes 0 and 1: one kind leaves code 1 outside it.
  auto narrow = decode_sealed_inner(build({{"b", 0}}, std::nullopt), nullptr);
  ASSERT_FALSE(narrow);
  EXPECT_TRUE(std::holds_alternative<tavex::SegmentError>(narrow.error()));
  buffer::CancelToken cancelled;
  cancelled.cancel();
  auto stopped = decode_sealed_inner(build({{"b", 0}, {"a", 1}}, std::nullopt), &cancelled);
  ASSERT_FALSE(stopped);
  ASSERT_TRUE(std::holds_alternative<tavex::SegmentError>(stopped.error()));
  EXPECT_EQ(std::get<tavex::SegmentError>(stopped.error()).kind, tavex::SegmentError::Kind::Cancelled);
  EXPECT_EQ(segment_error_to_memory_error(std::get<tavex::SegmentError>(stopped.error())).message(),
            "the operation was cancelled");
}

}  // namespace
}  // namespace roz::mem::test
