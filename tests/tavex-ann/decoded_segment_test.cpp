#include "tavex-ann/segment/decoded_segment.h"

#include <gtest/gtest.h>

#include "segment_support.h"
#include "tavex-ann/segment/vector_segment.h"

namespace roz::tavex {
namespace {

using Kind = SegmentError::Kind;
using testing::segment_rows;

DecodedSegment decoded_of(const AnnIndex& index) {
  auto bytes = VectorSegment::encode(index).value();
  return VectorSegment::decode(bytes.get()).value();
}

std::vector<float> own_vectors(DecodedSegment& d) { return std::vector<float>(d.vectors.get()); }

std::string assembly_error(DecodedSegment d) {
  auto vectors = own_vectors(d);
  auto index = DecodedSegment::into_index(std::move(d), std::move(vectors));
  return index ? "assembled" : index.error().to_string();
}

TEST(DecodedSegment, ReassemblyRefusesPartsABuildWouldNotMake) {
  const auto graph = testing::graph_index();
  const auto scan = AnnIndex::build(segment_rows(300, 4, 1, 7, testing::mod3), 1, Metric::L2, 4).value();
  const std::string prefix = "TAVEX rejected the decoded segment: invalid format: ";

  auto sq8 = decoded_of(graph);
  auto mins = std::vector<float>(sq8.sq8.mins().begin(), sq8.sq8.mins().end());
  mins[1] -= 0.5f;
  sq8.sq8 = Sq8Codes::from_parts(std::vector<std::uint8_t>(sq8.sq8.codes().begin(), sq8.sq8.codes().end()), mins,
                                 std::vector<float>(sq8.sq8.scales().begin(), sq8.sq8.scales().end()), 4)
                .value();
  EXPECT_EQ(assembly_error(std::move(sq8)), prefix + "SQ8 codes or metadata do not match the persisted point store");

  auto medoid = decoded_of(scan);
  medoid.medoids[0] = medoid.partition.cells[0].points[1];
  EXPECT_EQ(assembly_error(std::move(medoid)),
            prefix + "scan-only medoid for partition cell 0 must be its deterministic first point 0");

  auto global = decoded_of(scan);
  global.global_medoid = 1;
  EXPECT_EQ(assembly_error(std::move(global)),
            prefix + "an index without global graph traversal must use deterministic global_medoid 0");

  auto stray = decoded_of(graph);
  const auto first_cell = stray.partition.cells[0].points;
  const auto other = stray.partition.cells[1].points.front();
  auto offsets = std::vector<std::uint32_t>(stray.graph.offsets().begin(), stray.graph.offsets().end());
  auto neighbors = std::vector<std::uint32_t>(stray.graph.neighbors().begin(), stray.graph.neighbors().end());
  // Point 0's row gains an edge into cell 1; rows stay ascending.
  neighbors.insert(neighbors.begin() + offsets[1], other);
  for (std::size_t i = 1; i < offsets.size(); ++i) ++offsets[i];
  stray.graph = CsrGraph::from_parts(offsets, neighbors, stray.graph.node_count()).value();
  EXPECT_EQ(assembly_error(std::move(stray)),
            prefix + "local-only graph edge " + std::to_string(first_cell[0]) + "->" + std::to_string(other) +
                " crosses partition cells");

  auto cells = decoded_of(scan);
  cells.point_cell[0] = 1;
  EXPECT_EQ(assembly_error(std::move(cells)), prefix + "point_cell maps point 0 to cell 1, expected 0");

  EXPECT_EQ(assembly_error(decoded_of(scan)), "assembled");
}

TEST(DecodedSegment, RehydrationChecksTheSlotsAndNormalisesCosineVectors) {
  auto rows = segment_rows(120, 3, 1, 5, testing::mod3);
  const auto index = AnnIndex::build(rows, 1, Metric::Cosine, 3).value();
  // The caller's vectors, unnormalised, at the internal positions of their rows.
  const auto positions = segment::row_positions(index.row_ids());
  std::vector<float> placed(120 * 3);
  for (const auto& row : rows) std::copy(row.vector.begin(), row.vector.end(), placed.begin() + positions.at(row.row_id) * 3);

  EXPECT_EQ(DecodedSegment::rehydrate(decoded_of(index), placed, 119).error(),
            SegmentError::values(Kind::RehydrationFilled, 119, 120));
  EXPECT_EQ(DecodedSegment::rehydrate(decoded_of(index), std::vector<float>(placed.begin(), placed.end() - 3), 120)
                .error()
                .to_string(),
            "rehydrated vectors length 357 != n*dim 360");
  const auto back = DecodedSegment::rehydrate(decoded_of(index), placed, 120).value();
  const std::vector<float> query = {0.3f, -1.0f, 2.0f};
  EXPECT_EQ(back.search(query, 10, 40, {}).value(), index.search(query, 10, 40, {}).value());
}

TEST(DecodedSegment, RowPositionsAndAttributeColumnChecks) {
  const std::vector<std::uint64_t> ids = {10, 20, 10};
  const auto positions = segment::row_positions(ids);
  EXPECT_EQ(positions.size(), 2u);
  EXPECT_EQ(positions.at(10), 2u);
  EXPECT_EQ(positions.at(20), 1u);

  struct Case {
    AttributeColumns columns;
    std::vector<std::uint64_t> sizes;
    bool valid;
  };
  const Case cases[] = {
      {{{0, 2, 1}, {1, 1, 0}}, {3, 2}, true},
      {{{0, 3, 1}, {1, 1, 0}}, {3, 2}, false},
      {{{0, 2, 1}}, {3, 2}, false},
      {{{0, 0, 0}}, {}, true},
      {{{0, 0}, {0, 0}}, {}, false},
      {{{0, 1}}, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(segment::check_attribute_columns(c.columns, c.sizes, nullptr).value(), c.valid);
  }
  buffer::CancelToken token;
  token.cancel();
  EXPECT_EQ(segment::check_attribute_columns(cases[0].columns, cases[0].sizes, &token).error().kind, Kind::Cancelled);
}

}  // namespace
}  // namespace roz::tavex
