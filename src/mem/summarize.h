// Summarize: which kinds of atoms a region recorded after a point in time,
// how many of each, when, and how important and confident they are on
// average, one bounded page of kinds at a time.
//
// Every call scans the whole window (live atoms created strictly after
// `since_micros`) in pages of 4096 rows, so `total` counts every kind; only
// kinds after `after_kind` are aggregated, in an ordered map that never
// holds more than `limit` + 1 kinds. A kind that falls out of the full map
// can never come back (its largest key only decreases), so the map always
// ends holding the smallest qualifying kinds with complete aggregates.
// Kinds are ordered byte-wise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mem/engine.h"

namespace roz::mem {

inline constexpr std::uint64_t kMaxSummaryKinds = 4096;

struct KindSummary {
  std::string kind;
  std::uint64_t count = 0;
  std::int64_t earliest = 0;
  std::int64_t latest = 0;
  float avg_importance = 0.0f;
  float avg_confidence = 0.0f;
};

struct SummaryPage {
  std::vector<KindSummary> kinds;
  // Present exactly when more kinds follow: the last kind of `kinds`.
  std::optional<std::string> next_after_kind;
  std::uint64_t total = 0;
};

struct SummaryRequest {
  std::int64_t since_micros = 0;
  std::optional<std::string> after_kind;
  std::uint64_t limit = 256;
};

// On a connection whose region row the caller has re-checked.
Result<SummaryPage> build_summary_page(Memory& memory, sql::Connection& connection, const RegionHandle& handle,
                                       const SummaryRequest& request, std::int64_t now,
                                       const buffer::SharedCancelToken& token);

}  // namespace roz::mem
