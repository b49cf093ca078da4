#include "tavex-ann/segment/ann_segment_load.h"

#include <map>

#include <gtest/gtest.h>

#include "segment_support.h"
#include "tavex-ann/segment/vector_segment.h"

namespace roz::tavex {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = SegmentError::Kind;

// A persisted segment as the hidden table would hold it: key -> value.
struct Stored {
  std::map<std::uint32_t, Bytes> chunks;
  AnnSegmentHeader header;
  AnnSegmentTarget target;
};

// The index has one filter column with codes 0 to 420.
Stored persist(const AnnIndex& index, Bytes body = {}) {
  if (body.empty()) body = VectorSegment::encode(index).value().get();
  Stored s;
  s.target = {{2}, 5, index.dim(), index.metric()};
  auto& h = s.header;
  h.config_fingerprint = AnnBuildParams::fixed(index.metric()).fingerprint();
  h.dim = index.dim();
  h.metric = static_cast<std::uint8_t>(index.metric());
  h.point_count = index.point_count();
  h.max_row_id = static_cast<std::int64_t>(index.max_row_id());
  h.root_page = 12;
  h.root_writer = 34;
  h.vector_column = 5;
  h.filter_columns = {2};
  h.dictionaries.resize(1);
  for (std::uint32_t code = 0; code <= 420; ++code) h.dictionaries[0].push_back({{'v', static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8)}, code});
  h.body_digest = platform::blake3(body);
  h.chunk_count = static_cast<std::uint32_t>(ann_segment_chunk_count(body.size()));
  s.chunks[0] = encode_ann_segment(h);
  for (std::uint32_t i = 1; i <= h.chunk_count; ++i) {
    const auto chunk = ann_segment_chunk(body, i);
    s.chunks[i] = Bytes(chunk.begin(), chunk.end());
  }
  return s;
}

AnnSegmentChunkReader reader_of(const Stored& s) {
  return [&s](std::uint32_t key) {
    auto it = s.chunks.find(key);
    if (it == s.chunks.end()) return AnnSegmentChunk{AnnSegmentChunk::Status::Missing, {}};
    return AnnSegmentChunk{AnnSegmentChunk::Status::Found, it->second};
  };
}

// The whole load as the SQL layer runs it, stamp (12, 34) unchanged.
std::variant<LoadedAnnSegment, AnnSegmentRefusal, SegmentError> load(const Stored& s,
                                                                     const buffer::CancelToken* cancel = nullptr) {
  auto checked = check_ann_segment_header(s.chunks.at(0), s.target, cancel);
  if (!checked) return checked.error();
  if (auto* refusal = std::get_if<AnnSegmentRefusal>(&*checked)) return *refusal;
  auto& header = std::get<AnnSegmentHeader>(*checked);
  if (auto refusal = check_ann_segment_stamp(header, AnnSegmentStamp{12, 34})) return *refusal;
  auto body = load_ann_segment_body(std::move(header), reader_of(s), cancel);
  if (!body) return body.error();
  if (auto* refusal = std::get_if<AnnSegmentRefusal>(&*body)) return *refusal;
  return std::move(std::get<LoadedAnnSegment>(*body));
}

AnnSegmentRefusal refusal_of(const Stored& s) {
  auto outcome = load(s);
  EXPECT_TRUE(std::holds_alternative<AnnSegmentRefusal>(outcome));
  return std::holds_alternative<AnnSegmentRefusal>(outcome) ? std::get<AnnSegmentRefusal>(outcome)
                                                             : AnnSegmentRefusal{"not refused"};
}

void rewrite_header(Stored& s, const std::function<void(AnnSegmentHeader&)>& change) {
  change(s.header);
  s.chunks[0] = encode_ann_segment(s.header);
}

class AnnSegmentLoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    index_ = new AnnIndex(testing::graph_index());
    body_ = new Bytes(VectorSegment::encode(*index_).value().get());
  }
  static void TearDownTestSuite() {
    delete index_;
    delete body_;
  }
  static AnnIndex* index_;
  static Bytes* body_;
};

AnnIndex* AnnSegmentLoadTest::index_ = nullptr;
Bytes* AnnSegmentLoadTest::body_ = nullptr;

TEST_F(AnnSegmentLoadTest, IntactSegmentLoadsTheSameIndex) {
  const auto s = persist(*index_, *body_);
  ASSERT_GE(s.header.chunk_count, 3u);
  auto outcome = load(s);
  ASSERT_TRUE(std::holds_alternative<LoadedAnnSegment>(outcome));
  const auto& loaded = std::get<LoadedAnnSegment>(outcome);
  EXPECT_EQ(loaded.body_digest, s.header.body_digest);
  EXPECT_EQ(loaded.dictionaries, s.header.dictionaries);
  const std::vector<float> query = {1.0f, -2.0f, 0.5f, 3.0f};
  for (const auto& filter : {std::vector<vector::FilterConstraint>{}, std::vector<vector::FilterConstraint>{{0, {420}}}}) {
    EXPECT_EQ(loaded.index.search(query, 10, 40, filter).value(), index_->search(query, 10, 40, filter).value());
  }
}

TEST_F(AnnSegmentLoadTest, StaleSegmentsAreRefusedQuietly) {
  struct Case {
    const char* name;
    std::function<void(Stored&)> change;
    std::string reason;
  };
  const Case cases[] = {
      {"version", [](Stored& s) { rewrite_header(s, [](auto& h) { h.version = 3; }); }, "format v3 (this binary reads v4)"},
      {"metric", [](Stored& s) { s.target.metric = Metric::Cosine; }, "TAVEX config drift (segment built by another geometry)"},
      {"column", [](Stored& s) { s.target.vector_column = 4; }, "index identity mismatch (column/metric/filter set)"},
      {"filters", [](Stored& s) { s.target.filter_columns = {2, 3}; }, "index identity mismatch (column/metric/filter set)"},
      {"dimension", [](Stored& s) { s.target.dim = 8; }, "index identity mismatch (column/metric/filter set)"},
      {"stamp", [](Stored& s) { rewrite_header(s, [](auto& h) { h.root_writer = 35; }); },
       "stale: table root stamp changed since the segment was persisted"},
  };
  for (const auto& c : cases) {
    auto s = persist(*index_, *body_);
    c.change(s);
    EXPECT_EQ(refusal_of(s), (AnnSegmentRefusal{c.reason, false})) << c.name;
  }
  const auto s = persist(*index_, *body_);
  auto header = parse_ann_segment_header(s.chunks.at(0)).value();
  EXPECT_EQ(check_ann_segment_stamp(header, std::nullopt)->reason,
            "stale: table root stamp changed since the segment was persisted");
}

TEST_F(AnnSegmentLoadTest, DamagedSegmentsAreRefusedAsCorrupt) {
  // A body whose sq8 section decodes but disagrees with a retraining.
  auto sq8 = testing::payload_of(*body_, 3);
  const std::size_t first_min = 8 + 8 + index_->index().sq8.codes().size() + 8;
  sq8[first_min + 3] ^= 0x01;
  const auto wrong_codes = testing::with_payload(*body_, 3, sq8);
  auto flipped = *body_;
  flipped[20] ^= 0x01;
  struct Case {
    const char* name;
    Bytes body;
    std::function<void(Stored&)> change;
    std::string reason;
  };
  const Case cases[] = {
      {"header byte", {}, [](Stored& s) { s.chunks[0][50] ^= 1; },
       "header: invalid value: ANN segment header: self-hash mismatch (corrupt)"},
      {"no chunks", {}, [](Stored& s) { rewrite_header(s, [](auto& h) { h.chunk_count = 0; }); },
       "segment has no body chunks"},
      {"missing chunk", {}, [](Stored& s) { s.chunks.erase(3); }, "missing chunk 3"},
      {"short chunk", {}, [](Stored& s) { s.chunks[1].resize(1000); }, "invalid chunk 1 length"},
      {"empty last chunk", {},
       [](Stored& s) { s.chunks[s.header.chunk_count].clear(); },
       "invalid chunk " + std::to_string(persist(*index_, *body_).header.chunk_count) + " length"},
      {"cut last chunk", {}, [](Stored& s) { s.chunks[s.header.chunk_count].pop_back(); },
       "segment body BLAKE3 mismatch (corrupt)"},
      {"flipped body", flipped, {}, "segment decode: segment section graph failed its BLAKE3 check (corrupt)"},
      {"identity", {}, [](Stored& s) { rewrite_header(s, [](auto& h) { ++h.point_count; }); },
       "segment body disagrees with header identity"},
      {"dictionary", {}, [](Stored& s) { rewrite_header(s, [](auto& h) { h.dictionaries[0].pop_back(); }); },
       "segment attribute codes disagree with header dictionaries"},
      {"assembly", wrong_codes, {},
       "index assembly: TAVEX rejected the decoded segment: invalid format: SQ8 codes or metadata do not match the "
       "persisted point store"},
  };
  for (const auto& c : cases) {
    auto s = persist(*index_, c.body.empty() ? *body_ : c.body);
    if (c.change) c.change(s);
    EXPECT_EQ(refusal_of(s), (AnnSegmentRefusal{c.reason, true})) << c.name;
  }
  EXPECT_EQ(ann_segment_corrupt_warning("docs", "missing chunk 3"),
            "kestrix-sql: ANN segment for `docs` REFUSED as corrupt (missing chunk 3); rebuilding from scan - "
            "investigate before re-persisting");
}

TEST_F(AnnSegmentLoadTest, CancellationIsAnError) {
  const auto s = persist(*index_, *body_);
  buffer::CancelToken token;
  token.cancel();
  EXPECT_EQ(std::get<SegmentError>(load(s, &token)).kind, Kind::Cancelled);
  auto header = parse_ann_segment_header(s.chunks.at(0)).value();
  const AnnSegmentChunkReader stopped = [](std::uint32_t) {
    return AnnSegmentChunk{AnnSegmentChunk::Status::Cancelled, {}};
  };
  EXPECT_EQ(load_ann_segment_body(header, stopped, nullptr).error().kind, Kind::Cancelled);
}

}  // namespace
}  // namespace roz::tavex
