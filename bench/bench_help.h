// The --help answer of a benchmark program.
//
// Every bench_* program may take minutes to run, so `--help` (or `-h`)
// anywhere on its command line prints what it measures, its options and the
// environment variables it reads, and exits 0 before any work starts. Each
// main calls `answer_help` first with its own description.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>

#include <benchmark/benchmark.h>

namespace roz::bench {

// One option or environment variable and what it sets.
struct HelpLine {
  const char* name;
  const char* meaning;
};

// Variables read by the shared headers, named by the programs that use them.
inline constexpr HelpLine kDirectoryEnv = {"ROZ_BENCH_DIR", "directory for the database files (else $TMPDIR, else /tmp)"};
inline constexpr HelpLine kCacheEnv = {"ROZ_BENCH_CACHE_PAGES", "page cache of each engine, in pages (default 65536)"};
inline constexpr HelpLine kOnlyOursEnv = {"ROZ_BENCH_ONLY_OURS", "non-zero: this engine only, no peer"};
inline constexpr HelpLine kSecondsEnv = {"ROZ_BENCH_SECONDS", "timed seconds per side and workload (default 2)"};
inline constexpr HelpLine kOnlyEnv = {"ROZ_BENCH_ONLY", "run only the workloads whose name contains this text"};
inline constexpr HelpLine kAllCoresEnv = {"ROZ_BENCH_ALL_CORES", "0: skip the rerun of the pool rows on every core"};

// The variables of the programs on bench_statements.h, and of those that
// alternate rounds with a peer (bench_rounds.h, bench_interleave.h).
inline constexpr HelpLine kStatementEnv[] = {kOnlyOursEnv, kOnlyEnv,  kAllCoresEnv,
                                             kSecondsEnv,  kCacheEnv, kDirectoryEnv};
inline constexpr HelpLine kRoundsEnv[] = {kOnlyOursEnv, kSecondsEnv, kCacheEnv, kDirectoryEnv};

// Flags of the programs built on Google Benchmark.
inline constexpr HelpLine kBenchmarkFlags = {
    "--benchmark_filter=REGEX", "run only matching benchmarks; Google Benchmark's other --benchmark_* flags apply too"};

inline void print_help_lines(std::span<const HelpLine> lines) {
  for (const HelpLine& line : lines) std::printf("  %-28s %s\n", line.name, line.meaning);
}

// Prints the help text and exits 0 when any argument is --help or -h;
// returns otherwise. `shared` follows the program's own `environment`.
inline void answer_help(int argc, char** argv, const char* about, std::initializer_list<HelpLine> options,
                        std::initializer_list<HelpLine> environment, std::span<const HelpLine> shared = {}) {
  bool asked = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    asked = asked || arg == "--help" || arg == "-h";
  }
  if (!asked) return;
  const char* slash = argc > 0 ? std::strrchr(argv[0], '/') : nullptr;
  const char* program = slash != nullptr ? slash + 1 : (argc > 0 ? argv[0] : "bench");
  std::printf("usage: %s [options]\n\n%s\n", program, about);
  std::printf("\nOptions:\n");
  print_help_lines(options);
  std::printf("  %-28s %s\n", "--help, -h", "print this text and exit");
  if (environment.size() + shared.size() > 0) std::printf("\nEnvironment:\n");
  print_help_lines(environment);
  print_help_lines(shared);
  std::fflush(stdout);
  std::exit(0);
}

// The main of a program built on Google Benchmark alone: help first, then
// Google Benchmark's own flags and runs.
inline int benchmark_main(int argc, char** argv, const char* about) {
  answer_help(argc, argv, about, {kBenchmarkFlags}, {});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace roz::bench
