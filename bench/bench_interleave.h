// The timing of one workload on the engines of a comparison, in short
// alternating blocks: the machine switches between a fast and a slow mode
// for periods of seconds, so one engine's repetitions timed seconds apart
// from the other's would mostly compare the modes. Each block runs one
// engine for about 0.1 s; the engines take turns, each running as many
// blocks as the other, and the ratio printed is the median of the ratios of
// the blocks of each pair, which ran in the same mode. The rates printed
// stay each engine's rate over all its blocks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "bench_db.h"
#include "bench_report.h"

namespace roz::bench {

// One engine's part of a workload.
struct TimedSide {
  // Repetition i (the same i binds the same values on every engine);
  // returns the rows it gave.
  std::function<std::uint64_t(int)> one;
  // Untimed, before every repetition after the first; may be empty.
  std::function<void()> between;
};

inline constexpr double kBlockSeconds = 0.1;
// A block runs at most 1/16th of the repetitions, so an engine that runs
// them all in less than 0.1 s still gives 16 pairs.
inline constexpr int kBlocksOfRepeats = 16;

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Times at most `repeats` repetitions of each side, the sides' blocks
// alternating and side `first` opening, until a side has run them all or
// has ROZ_BENCH_SECONDS (default 2) of timed work; every side runs at least
// one. Row `w` of results[s] gets side s's operations per second and rows
// per operation; with two sides results[0] gets the median per-pair ratio
// of side 0's rate to side 1's.
inline void measure_interleaved(std::span<TimedSide> sides, std::span<EngineResult> results, std::size_t w,
                                int repeats, std::size_t first) {
  const double bound = static_cast<double>(env_size("ROZ_BENCH_SECONDS", 2));
  const int block_repeats = std::max(1, repeats / kBlocksOfRepeats);
  struct Totals {
    int done = 0;
    double seconds = 0;
    std::uint64_t rows = 0;
  };
  std::vector<Totals> totals(sides.size());
  std::vector<double> pair_ratios;
  auto block = [&](std::size_t s) {
    Totals& t = totals[s];
    double seconds = 0;
    int done = 0;
    while (t.done < repeats && done < block_repeats && (done == 0 || seconds < kBlockSeconds)) {
      if (t.done > 0 && sides[s].between) sides[s].between();
      const auto start = std::chrono::steady_clock::now();
      t.rows += sides[s].one(t.done);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      ++t.done;
      ++done;
    }
    t.seconds += seconds;
    return done / seconds;
  };
  auto more = [&] {
    for (const Totals& t : totals) {
      if (t.done > 0 && (t.done >= repeats || t.seconds >= bound)) return false;
    }
    return true;
  };
  while (more()) {
    std::vector<double> rates(sides.size());
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const std::size_t s = (first + k) % sides.size();
      rates[s] = block(s);
    }
    if (sides.size() == 2) pair_ratios.push_back(rates[0] / rates[1]);
  }
  for (std::size_t s = 0; s < sides.size(); ++s) {
    results[s].ops[w] = totals[s].done / totals[s].seconds;
    results[s].rows[w] = totals[s].rows / static_cast<std::uint64_t>(totals[s].done);
  }
  if (sides.size() == 2) results[0].ratio[w] = median(std::move(pair_ratios));
}

}  // namespace roz::bench
