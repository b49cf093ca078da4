#include "tavex-ann/segment/ann_segment_header.h"

#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "platform/blake3.h"
#include "platform/bytes.h"
#include "segment_support.h"
#include "support/seed.h"

namespace roz::tavex {
namespace {

using Bytes = std::vector<std::uint8_t>;

AnnSegmentHeader sample_header() {
  AnnSegmentHeader h;
  h.config_fingerprint.fill(7);
  h.dim = 384;
  h.metric = 2;
  h.point_count = 1000;
  h.max_row_id = -5;
  h.root_page = 17;
  h.root_writer = 99;
  h.vector_column = 3;
  h.filter_columns = {1, 4};
  h.dictionaries = {{{{'a'}, 0}, {{}, 1}, {{'b', 'c'}, 2}}, {{{'x'}, 0}}};
  h.content_fingerprint.fill(8);
  h.body_digest.fill(9);
  h.chunk_count = 3;
  return h;
}

// The record without its digest, changed, then sealed again.
Bytes reseal(Bytes record, const std::function<void(Bytes&)>& change) {
  record.resize(record.size() - 32);
  change(record);
  const auto digest = platform::blake3(record);
  record.insert(record.end(), digest.begin(), digest.end());
  return record;
}

std::string defect(const Bytes& record) {
  auto parsed = parse_ann_segment_header(record);
  return parsed ? "parsed" : parsed.error();
}

TEST(AnnSegmentHeader, RoundTripAndFixedLayout) {
  const auto h = sample_header();
  const auto record = encode_ann_segment(h);
  EXPECT_EQ(parse_ann_segment_header(record).value(), h);
  EXPECT_EQ(platform::load_le<std::uint16_t>(record, 7), 4u);
  EXPECT_EQ(platform::load_le<std::uint16_t>(record, 41), 384u);
  EXPECT_EQ(record[43], 2u);
  EXPECT_EQ(platform::load_le<std::uint64_t>(record, 60), 17u);
  EXPECT_EQ(platform::load_le<std::uint32_t>(record, 84), 1u);

  AnnSegmentHeader bare;
  const auto small = encode_ann_segment(bare);
  EXPECT_EQ(small.size(), 209u);
  EXPECT_EQ(parse_ann_segment_header(small).value(), bare);
  // Any changed byte, the writer string included, breaks the self digest.
  for (std::size_t i = 0; i < small.size(); ++i) {
    auto bad = small;
    bad[i] ^= 0x04;
    EXPECT_EQ(defect(bad), "self-hash mismatch (corrupt)") << i;
  }
}

TEST(AnnSegmentHeader, DefectsOfSealedRecords) {
  const auto record = encode_ann_segment(sample_header());
  // Offsets in the sample: F at 80, the filter columns at 84, D at 92, the
  // first dictionary's entry count at 96 and its first key length at 104.
  // The encoder writes what it is given, so it also makes bad dictionaries.
  const std::size_t body = record.size() - 32;
  auto set32 = [](std::size_t at, std::uint32_t v) { return [=](Bytes& b) { platform::store_le<std::uint32_t>(b, at, v); }; };
  auto set64 = [](std::size_t at, std::uint64_t v) { return [=](Bytes& b) { platform::store_le<std::uint64_t>(b, at, v); }; };
  struct Case {
    const char* name;
    Bytes record;
    std::string detail;
  };
  const Bytes sealed_empty = reseal(Bytes(32, 0), [](Bytes&) {});
  const Bytes sealed_short = reseal(Bytes(38, 0), [](Bytes& b) { std::copy_n("ANNSEG", 6, b.begin()); });
  auto with_dictionary = [](AnnSegmentDictionary d) {
    auto h = sample_header();
    h.dictionaries[0] = std::move(d);
    return encode_ann_segment(h);
  };
  const Case cases[] = {
      {"under 32 bytes", Bytes(31, 0), "truncated"},
      {"sealed, no magic room", sealed_empty, "truncated"},
      {"sealed, 38 bytes", sealed_short, "truncated"},
      {"bad magic", reseal(record, [](Bytes& b) { b[2] = 'X'; }), "bad magic"},
      {"filter count", reseal(record, set32(80, 1u << 30)), "filter column count exceeds the header"},
      {"dictionary count", reseal(record, set32(92, 1)), "dictionary count does not match filter columns"},
      {"dictionary count past the end",
       reseal(record, [](Bytes& b) { b.resize(96); platform::store_le<std::uint32_t>(b, 80, 2); }),
       "dictionary count exceeds the header"},
      {"entry count", reseal(record, set64(96, std::uint64_t{1} << 40)), "dictionary entry count exceeds the header"},
      {"key length", reseal(record, set64(104, 1000)), "truncated"},
      {"codes out of order", with_dictionary({{{'a'}, 0}, {{'b'}, 2}, {{'c'}, 1}}), "dictionary codes are not canonical"},
      {"repeated key", with_dictionary({{{'a'}, 0}, {{'a'}, 1}}), "dictionary contains duplicate keys"},
      {"trailing byte", reseal(record, [](Bytes& b) { b.push_back(0); }), "trailing bytes"},
      {"cut writer", reseal(record, [&](Bytes& b) { b.resize(body - 3); }), "truncated"},
  };
  for (const auto& c : cases) EXPECT_EQ(defect(c.record), c.detail) << c.name;
}

// Damage behind a fresh self digest reaches every reader; whatever parses
// encodes back to the same record.
TEST(AnnSegmentHeader, SealedDamageParsesCanonicallyOrNotAtAll) {
  const auto seed = test::storage_seed("AnnSegmentHeader.SealedDamage");
  std::mt19937_64 rng(seed);
  const auto record = encode_ann_segment(sample_header());
  for (int round = 0; round < test::rounds(2000); ++round) {
    const auto damaged = reseal(record, [&](Bytes& b) { testing::damage(b, rng, 3); });
    if (auto parsed = parse_ann_segment_header(damaged)) {
      EXPECT_EQ(encode_ann_segment(*parsed), damaged) << "seed " << seed << " round " << round;
    }
  }
}

TEST(AnnSegmentHeader, ChunksAndKeys) {
  EXPECT_EQ(ann_segment_table_name("docs"), "__annseg_docs");
  EXPECT_EQ(ann_segment_chunk_key(0), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(ann_segment_chunk_key(258), (std::array<std::uint8_t, 4>{0, 0, 1, 2}));
  struct Case {
    std::uint64_t length, chunks, last;
  };
  for (const auto& c : {Case{1, 1, 1}, Case{1 << 20, 1, 1 << 20}, Case{(1 << 20) + 1, 2, 1},
                        Case{2500000, 3, 402848}, Case{3 << 20, 3, 1 << 20}}) {
    EXPECT_EQ(ann_segment_chunk_count(c.length), c.chunks);
    const Bytes body(c.length, 1);
    std::uint64_t total = 0;
    for (std::uint32_t i = 1; i <= c.chunks; ++i) {
      const auto chunk = ann_segment_chunk(body, i);
      EXPECT_EQ(chunk.data(), body.data() + total);
      EXPECT_EQ(chunk.size(), i < c.chunks ? 1u << 20 : c.last);
      total += chunk.size();
    }
    EXPECT_EQ(total, c.length);
    EXPECT_TRUE(ann_segment_chunk(body, static_cast<std::uint32_t>(c.chunks + 1)).empty());
  }
}

}  // namespace
}  // namespace roz::tavex
