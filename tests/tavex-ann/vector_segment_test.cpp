#include "tavex-ann/segment/vector_segment.h"

#include <gtest/gtest.h>

#include "segment_support.h"
#include "support/seed.h"

namespace roz::tavex {
namespace {

using Kind = SegmentError::Kind;
using Bytes = std::vector<std::uint8_t>;
using testing::segment_rows;

Bytes encode(const AnnIndex& index) {
  auto bytes = VectorSegment::encode(index).value();
  return bytes.get();
}

AnnIndex reassemble(std::span<const std::uint8_t> bytes) {
  auto decoded = VectorSegment::decode(bytes).value();
  auto vectors = std::move(decoded.vectors.get());
  return DecodedSegment::into_index(std::move(decoded), std::move(vectors)).value();
}

void expect_same_searches(const AnnIndex& a, const AnnIndex& b, std::uint64_t arity) {
  const auto queries = testing::clustered(12, a.dim(), 5, 99);
  for (std::uint64_t q = 0; q < 12; ++q) {
    const std::span<const float> query(queries.data() + q * a.dim(), a.dim());
    std::vector<vector::FilterConstraint> filter;
    if (arity != 0 && q % 2 == 1) filter.push_back({0, {static_cast<std::uint32_t>(q % 3)}});
    EXPECT_EQ(a.search(query, 10, 40, filter).value(), b.search(query, 10, 40, filter).value()) << q;
  }
}

SegmentError decode_error(std::span<const std::uint8_t> bytes) {
  auto decoded = VectorSegment::decode(bytes);
  EXPECT_FALSE(decoded.has_value());
  return decoded ? SegmentError::of(Kind::Cancelled, "decoded") : decoded.error();
}

class VectorSegmentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { graph_ = new AnnIndex(testing::graph_index()); }
  static void TearDownTestSuite() { delete graph_; }
  static AnnIndex* graph_;
};

AnnIndex* VectorSegmentTest::graph_ = nullptr;

TEST_F(VectorSegmentTest, RoundTripGivesTheSameIndexAndSearches) {
  struct Case {
    const char* name;
    Metric metric;
    std::uint64_t arity;
  };
  for (const auto& c : {Case{"l2 scan", Metric::L2, 2}, Case{"cosine", Metric::Cosine, 0},
                        Case{"inner product", Metric::InnerProduct, 1}}) {
    const auto index = AnnIndex::build(segment_rows(300, 4, c.arity, 7, testing::mod3), c.arity, c.metric, 4).value();
    const auto bytes = encode(index);
    EXPECT_EQ(bytes, encode(index)) << c.name;
    const auto back = reassemble(bytes);
    EXPECT_EQ(encode(back), bytes) << c.name;
    expect_same_searches(index, back, c.arity);
  }
  ASSERT_GT(graph_->index().graph.neighbors().size(), 0u);
  const auto bytes = encode(*graph_);
  const auto back = reassemble(bytes);
  EXPECT_EQ(encode(back), bytes);
  expect_same_searches(*graph_, back, 1);
}

TEST_F(VectorSegmentTest, LengthFollowsFromTheArrays) {
  const auto index = AnnIndex::build(segment_rows(40, 2, 1, 3, testing::mod3), 1, Metric::L2, 2).value();
  const auto& t = index.index();
  std::uint64_t elements4 = t.graph.offsets().size() + t.graph.neighbors().size() + t.sq8.mins().size() +
                            t.sq8.scales().size() + t.binary.signs().size() + t.medoids.size() +
                            t.point_cell.size() + t.original_ids.size() + t.points.vectors().size();
  for (const auto& cell : t.partition.cells) elements4 += cell.codes.size() + cell.points.size();
  for (const auto& column : t.points.attributes()) elements4 += column.size();
  const std::uint64_t elements8 = t.binary.words().size() + t.partition.split_order.size() + index.row_ids().size();
  EXPECT_EQ(encode(index).size(), 482 + 4 * elements4 + 8 * elements8 + t.sq8.codes().size() +
                                      16 * t.partition.cells.size() + 8 * t.points.attribute_count());
}

TEST_F(VectorSegmentTest, EveryFlippedPayloadOrDigestByteIsCorrupt) {
  const auto index = AnnIndex::build(segment_rows(40, 2, 1, 3, testing::mod3), 1, Metric::L2, 2).value();
  const auto bytes = encode(index);
  const char* names[] = {"", "graph", "", "sq8", "binary", "tree", "ids", "attrs", "vectors"};
  const auto sections = testing::frames(bytes);
  ASSERT_EQ(sections.size(), 7u);
  for (const auto& f : sections) {
    for (std::size_t i = f.payload_at; i < f.payload_at + f.length + 32; ++i) {
      auto bad = bytes;
      bad[i] ^= 0x20;
      EXPECT_EQ(decode_error(bad), SegmentError::of(Kind::Corrupt, names[f.tag])) << i;
    }
    auto bad = bytes;
    bad[f.at] ^= 0x01;
    EXPECT_EQ(decode_error(bad).kind, Kind::TagMismatch);
  }
}

TEST_F(VectorSegmentTest, MalformedFramesAndPayloads) {
  const auto index = AnnIndex::build(segment_rows(40, 2, 0, 3, testing::mod3), 0, Metric::L2, 2).value();
  const auto bytes = encode(index);
  EXPECT_EQ(decode_error({}), SegmentError::of(Kind::Truncated, "graph"));
  EXPECT_EQ(decode_error(Bytes{2}), SegmentError::values(Kind::TagMismatch, 1, 2));
  auto longer = bytes;
  longer.push_back(0);
  EXPECT_EQ(decode_error(longer), SegmentError::of(Kind::TrailingData, "body"));
  for (std::size_t length = 0; length < bytes.size(); length += 7) {
    EXPECT_EQ(decode_error(std::span(bytes).first(length)).kind, Kind::Truncated) << length;
  }

  // Payloads with fresh digests, each breaking one rule.
  auto u64 = [](Bytes& out, std::uint64_t v) {
    const std::size_t at = out.size();
    out.resize(at + 8);
    platform::store_le<std::uint64_t>(out, at, v);
  };
  Bytes huge_tree;
  u64(huge_tree, 0);
  u64(huge_tree, 0);
  u64(huge_tree, std::uint64_t{1} << 60);
  Bytes ids9(9, 0);
  ids9[8] = 3;
  Bytes ids9_cosine(9, 0);
  ids9_cosine[8] = 2;
  auto ids = testing::payload_of(bytes, 6);
  auto far_medoid = ids;
  platform::store_le<std::uint64_t>(far_medoid, 11, std::uint64_t{1} << 32);
  // The row ids close the ids payload; with one cell in input order they
  // ascend, so a repeat or a reversal is caught.
  const std::size_t last = ids.size() - 8, before = ids.size() - 16;
  auto repeated = ids;
  platform::store_le<std::uint64_t>(repeated, last, platform::load_le<std::uint64_t>(ids, before));
  auto reversed = ids;
  platform::store_le<std::uint64_t>(reversed, last, platform::load_le<std::uint64_t>(ids, before) - 1);
  auto shifted = ids;
  platform::store_le<std::uint64_t>(shifted, last, platform::load_le<std::uint64_t>(ids, last) + 1);
  auto graph = testing::payload_of(bytes, 1);
  auto graph_tail = graph;
  graph_tail.push_back(0);
  auto graph_nodes = graph;
  platform::store_le<std::uint64_t>(graph_nodes, 0, 41);
  struct Case {
    const char* name;
    std::uint8_t tag;
    Bytes payload;
    SegmentError expected;
  };
  const std::uint64_t repeated_id = platform::load_le<std::uint64_t>(ids, before);
  const Case cases[] = {
      {"2^60 cells", 5, huge_tree, SegmentError::of(Kind::CountExceedsPayload, "tree cells")},
      {"metric 3", 6, ids9, SegmentError::values(Kind::UnknownMetric, 3)},
      {"short ids", 6, ids9_cosine, SegmentError::of(Kind::Truncated, "ids")},
      {"far global medoid", 6, far_medoid, SegmentError::of(Kind::ValueOutOfRange, "global medoid")},
      {"repeated row id", 6, repeated, SegmentError::values(Kind::DuplicateRowId, repeated_id)},
      {"descending row ids", 6, reversed,
       SegmentError::of(Kind::Inconsistent, "external row ids do not follow original-id order")},
      {"max row id", 6, shifted,
       SegmentError::values(Kind::SnapshotMismatch, index.max_row_id(), index.max_row_id() + 1)},
      {"graph tail", 1, graph_tail, SegmentError::of(Kind::TrailingData, "graph")},
      {"graph nodes", 1, graph_nodes, SegmentError::of(Kind::Inconsistent, "graph offsets length != n+1")},
      {"empty graph", 1, {}, SegmentError::of(Kind::Truncated, "graph")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error(testing::with_payload(bytes, c.tag, c.payload)), c.expected) << c.name;
  }
}

TEST_F(VectorSegmentTest, CancelledTokenStopsBothDirections) {
  const auto index = AnnIndex::build(segment_rows(40, 2, 0, 3, testing::mod3), 0, Metric::L2, 2).value();
  const auto bytes = encode(index);
  buffer::CancelToken token;
  token.cancel();
  EXPECT_EQ(VectorSegment::encode(index, &token).error().kind, Kind::Cancelled);
  EXPECT_EQ(VectorSegment::decode(bytes, &token).error().kind, Kind::Cancelled);
  EXPECT_EQ(segment::blake3(bytes, &token).error().kind, Kind::Cancelled);
  EXPECT_EQ(segment::blake3(bytes, nullptr).value(), platform::blake3(bytes));
}

// Random damage, some of it behind fresh digests so that the payload
// readers see it: the decoder fails or succeeds, never reads outside.
TEST_F(VectorSegmentTest, RandomDamageIsRefusedOrHarmless) {
  const auto seed = test::storage_seed("VectorSegment.RandomDamage");
  std::mt19937_64 rng(seed);
  const auto index = AnnIndex::build(segment_rows(60, 3, 2, 4, testing::mod3), 2, Metric::Cosine, 3).value();
  const auto bytes = encode(index);
  const auto sections = testing::frames(bytes);
  for (int round = 0; round < test::rounds(400); ++round) {
    const auto& f = sections[rng() % sections.size()];
    auto payload = testing::payload_of(bytes, f.tag);
    testing::damage(payload, rng, 4);
    auto damaged = rng() % 4 == 0 ? bytes : testing::with_payload(bytes, f.tag, payload);
    if (damaged == bytes) damaged[rng() % damaged.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    auto decoded = VectorSegment::decode(damaged);
    if (!decoded) continue;
    auto vectors = std::move(decoded->vectors.get());
    auto index_back = DecodedSegment::into_index(std::move(*decoded), std::move(vectors));
    if (index_back) {
      EXPECT_EQ(index_back->point_count(), index.point_count());
    }
  }
}

}  // namespace
}  // namespace roz::tavex
