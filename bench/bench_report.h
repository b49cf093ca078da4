// The side-by-side table of the SQL benchmark programs: per engine,
// operations per second and rows per operation for each workload, with the
// first engine's speed relative to the second: the median of paired blocks
// where the program timed the engines in alternating blocks
// (bench_interleave.h), the ratio of the overall rates otherwise.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace roz::bench {

// One engine's row of a comparison: per workload, operations per second and
// the rows one operation returned.
struct EngineResult {
  const char* engine;
  std::vector<double> ops;
  std::vector<std::uint64_t> rows;
  // Per workload, the median of this engine's rate over the next one's in
  // paired blocks; 0 where they were not timed in pairs.
  std::vector<double> ratio;
  EngineResult(const char* name, std::size_t workloads)
      : engine(name), ops(workloads), rows(workloads), ratio(workloads) {}
};

inline void print_comparison(const char* heading, const char* per_op, std::span<const char* const> workloads,
                             const std::vector<EngineResult>& results) {
  std::printf("\n%-24s", heading);
  for (const EngineResult& r : results) std::printf(" %14s %10s", r.engine, per_op);
  if (results.size() > 1) std::printf("   vs %s", results[1].engine);
  std::printf("\n");
  for (std::size_t w = 0; w < workloads.size(); ++w) {
    std::printf("%-24s", workloads[w]);
    for (const EngineResult& r : results) {
      std::printf(" %14.1f %10llu", r.ops[w], static_cast<unsigned long long>(r.rows[w]));
    }
    if (results.size() > 1) {
      const double paired = results[0].ratio[w];
      std::printf("   %8.2fx", paired > 0 ? paired : results[0].ops[w] / results[1].ops[w]);
    }
    std::printf("\n");
  }
}

}  // namespace roz::bench
