#include "ai/trace_eviction.h"

#include <gtest/gtest.h>

#include <limits>

#include "mem/json_fixture.h"

namespace roz::ai {
namespace {

std::vector<GraphAtom> traces(std::initializer_list<const char*> payloads) {
  std::vector<GraphAtom> out;
  AtomId id = 10;
  for (const char* payload : payloads) {
    GraphAtom atom;
    atom.id = id++;
    atom.kind = "llm_trace";
    atom.payload = mem::parse(payload);
    out.push_back(std::move(atom));
  }
  return out;
}

// Payload fields that do not read as their number count as 0: an old
// trace without a time is older than any cutoff, an unpriced one is free.
TEST(TraceEviction, UnreadableFieldsCountAsZero) {
  const auto atoms = traces({R"({"recorded_at_micros": 500})", R"({})", R"("not an object")",
                             R"({"recorded_at_micros": "500", "cost_usd": "9"})", R"({"recorded_at_micros": 1.5})",
                             R"({"recorded_at_micros": 900, "cost_usd": 2})"});
  EXPECT_EQ(select_trace_victims(atoms, TraceByAge{100}, 600), (std::vector<std::int64_t>{11, 12, 13, 14}));
  EXPECT_EQ(select_trace_victims(atoms, TraceByTotalCost{2.0}, 0), (std::vector<std::int64_t>{}));
  EXPECT_EQ(select_trace_victims(atoms, TraceByTotalCost{1.9}, 0),
            (std::vector<std::int64_t>{10, 11, 12, 13, 14, 15}));
}

TEST(TraceEviction, AgeCutoffSaturates) {
  const auto atoms = traces({R"({"recorded_at_micros": -9223372036854775808})", R"({"recorded_at_micros": 5})"});
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(select_trace_victims(atoms, TraceByAge{kMax}, -10), (std::vector<std::int64_t>{}));
  EXPECT_EQ(select_trace_victims(atoms, TraceByAge{kMin}, 10), (std::vector<std::int64_t>{10, 11}));
  EXPECT_EQ(select_trace_victims(atoms, TraceByAge{0}, 5), (std::vector<std::int64_t>{10}));
}

}  // namespace
}  // namespace roz::ai
