// The timing of workloads that change their data, on the engines of a
// comparison, in rounds: the machine switches between a fast and a slow mode
// for seconds at a time, so one engine's whole workload timed seconds apart
// from the other's would mostly compare the modes. In each round every
// engine gets the same fresh data and runs the workload once, the engines
// back to back, the one that opens alternating from round to round (and
// from one workload to the next). The ratio printed is the median over the
// rounds of the two engines' ratio in that round; the rates printed are
// each engine's median rate. Workloads that leave their data as it was
// alternate short blocks instead (bench_interleave.h).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "bench_db.h"
#include "bench_interleave.h"
#include "bench_report.h"

namespace roz::bench {

// One engine's part of a workload in a round.
struct RoundSide {
  // Untimed, before the timed part; may be empty (the data is what the
  // previous workloads of the round left).
  std::function<void()> prepare;
  // The timed part.
  std::function<void()> run;
  // Untimed, after it: checks what the workload left; may be empty.
  std::function<void()> check;
};

// ROZ_BENCH_ROUNDS, else `fallback`; at least one.
inline std::size_t bench_rounds(std::size_t fallback) {
  return std::max<std::size_t>(1, env_size("ROZ_BENCH_ROUNDS", fallback));
}

// Every engine's rate in every round, per workload.
class RoundRates {
 public:
  RoundRates(std::size_t engines, std::size_t workloads)
      : rates_(engines, std::vector<std::vector<double>>(workloads)) {}

  // Workload `w` of round `round` on every engine: all prepare, then each
  // runs its timed part, then all check; `ops` is what one run does.
  void measure(std::size_t round, std::size_t w, double ops, std::span<const RoundSide> sides) {
    if (sides.size() != rates_.size()) return;
    std::vector<std::size_t> order;
    for (std::size_t k = 0; k < sides.size(); ++k) order.push_back((round + w + k) % sides.size());
    for (std::size_t s : order) {
      if (sides[s].prepare) sides[s].prepare();
    }
    for (std::size_t s : order) {
      const auto start = std::chrono::steady_clock::now();
      sides[s].run();
      rates_[s][w].push_back(ops / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    for (std::size_t s : order) {
      if (sides[s].check) sides[s].check();
    }
  }

  // `rounds` rounds of every workload: `start_round` gives every engine its
  // fresh data, then each workload w in turn is measured on `sides_of(w)`
  // (one side an engine), one run doing `ops(w)`.
  void run(std::size_t rounds, const std::function<void()>& start_round,
           const std::function<std::vector<RoundSide>(std::size_t)>& sides_of,
           const std::function<double(std::size_t)>& ops) {
    for (std::size_t r = 0; r < rounds; ++r) {
      start_round();
      for (std::size_t w = 0; w < rates_.front().size(); ++w) measure(r, w, ops(w), sides_of(w));
    }
  }

  // Engine e's median rate of workload w into results[e].ops[w]; with two
  // engines, the median of the per-round ratios of the first one's rate to
  // the second's into results[0].ratio[w].
  void fill(std::span<EngineResult> results) const {
    for (std::size_t e = 0; e < rates_.size() && e < results.size(); ++e) {
      for (std::size_t w = 0; w < rates_[e].size(); ++w) results[e].ops[w] = median(rates_[e][w]);
    }
    if (rates_.size() != 2 || results.empty()) return;
    for (std::size_t w = 0; w < rates_[0].size(); ++w) {
      std::vector<double> ratios;
      for (std::size_t r = 0; r < rates_[0][w].size() && r < rates_[1][w].size(); ++r) {
        ratios.push_back(rates_[0][w][r] / rates_[1][w][r]);
      }
      results[0].ratio[w] = median(std::move(ratios));
    }
  }

 private:
  std::vector<std::vector<std::vector<double>>> rates_;  // [engine][workload][round]
};

// The rounds of a comparison of `first` with `second` (none: null), each an
// engine with open() (a fresh database for a round), close() and
// side(w, result) (its RoundSide of workload w, writing rows into its
// result row); results[e] gets engine e's medians.
template <typename First, typename Second>
void run_rounds(std::size_t rounds, First& first, Second* second, std::vector<EngineResult>& results,
                const std::function<double(std::size_t)>& ops) {
  RoundRates rates(second != nullptr ? 2 : 1, results.front().ops.size());
  rates.run(
      rounds,
      [&] {
        first.open();
        if (second != nullptr) second->open();
      },
      [&](std::size_t w) {
        std::vector<RoundSide> sides{first.side(w, results[0])};
        if (second != nullptr) sides.push_back(second->side(w, results[1]));
        return sides;
      },
      ops);
  first.close();
  if (second != nullptr) second->close();
  rates.fill(results);
}

// The peer of a program built without one.
struct NoPeer {
  template <typename... Args>
  explicit NoPeer(const Args&...) {}
  void open() {}
  void close() {}
  RoundSide side(std::size_t, EngineResult&) { return {}; }
};

// This engine's rounds (`Ours`) beside SQLite's (`Peer`, unless it is NoPeer
// or ROZ_BENCH_ONLY_OURS is set), each made from (data, dir): one result row
// per engine, this engine's first.
template <typename Ours, typename Peer, typename Data>
std::vector<EngineResult> compare_in_rounds(std::size_t rounds, std::size_t workloads, const Data& data,
                                            const std::string& dir, const std::function<double(std::size_t)>& ops) {
  std::vector<EngineResult> results{EngineResult("rozaradiz", workloads)};
  Ours ours(data, dir);
  std::optional<Peer> peer;
  if (!std::is_same_v<Peer, NoPeer> && env_size("ROZ_BENCH_ONLY_OURS", 0) == 0) {
    peer.emplace(data, dir);
    results.emplace_back("SQLite", workloads);
  }
  run_rounds(rounds, ours, peer ? &*peer : nullptr, results, ops);
  return results;
}

}  // namespace roz::bench
