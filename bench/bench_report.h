// The side-by-side table of the SQL benchmark programs: per engine,
// operations per second and rows per operation for each workload, with the
// first engine's speed relative to the second.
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
  EngineResult(const char* name, std::size_t workloads) : engine(name), ops(workloads), rows(workloads) {}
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
    if (results.size() > 1) std::printf("   %8.2fx", results[0].ops[w] / results[1].ops[w]);
    std::printf("\n");
  }
}

}  // namespace roz::bench
