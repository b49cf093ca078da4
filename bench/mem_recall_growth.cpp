// Memory-engine recall latency while atoms arrive: a plaintext region grows
// from ROZ_BENCH_GROWTH's first count to its second (default
// "10000,100000", past the ANN index's scan threshold of 20,000 points) in
// rounds of ROZ_BENCH_BATCH remembered atoms (default 1000), each round
// also forgetting ROZ_BENCH_FORGETS atoms (default 5) and timing
// ROZ_BENCH_RECALLS recalls (default 5). A recall must never wait for an
// index build, so the p99 and the worst recall stay near the p50 across the
// threshold. ROZ_BENCH_QUICK=1 is the short run ("5000,30000", batch 2500).
// Vectors come from the mock embedder (dim 64, cosine) over synthetic texts,
// as in bench_mem_recall.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_help.h"
#include "mem_growth.h"
#include "mem/engine.h"
#include "mem/forget.h"
#include "mem/mock_embedder.h"
#include "mem/recall.h"
#include "mem/remember.h"

namespace {

using namespace roz;
using Clock = std::chrono::steady_clock;
using bench::growth_text;
constexpr const char* kProgram = "bench_mem_recall_growth";
constexpr std::size_t kDim = 64;
constexpr std::size_t kTopK = 10;
constexpr std::size_t kScanThreshold = 20000;

template <typename T>
T checked(mem::Result<T> r) {
  return bench::checked(kProgram, std::move(r));
}

}  // namespace

int main(int argc, char** argv) {
  roz::bench::answer_help(argc, argv,
                          "Memory-engine recall latency (p50, p99, worst) while a plaintext region grows past the "
                          "ANN index's scan threshold.",
                          {},
                          {{"ROZ_BENCH_GROWTH", "\"from,to\" atom counts (default 10000,100000)"},
                           {"ROZ_BENCH_QUICK", "1: the short run (5000,30000 in rounds of 2500)"}},
                          bench::kGrowthRoundEnv);
  const bool quick = bench::env_size("ROZ_BENCH_QUICK", 0) != 0;
  const auto [from, to] = bench::growth_sizes(kProgram, quick ? "5000,30000" : "10000,100000");
  const auto [batch, forgets, recalls] = bench::growth_rounds(quick);

  const std::string dir = bench::bench_directory("mem_recall_growth");
  auto db = bench::open_growth_database(kProgram, dir + "/growth.kestrix", false);
  auto memory = checked(mem::Memory::open(db));
  auto embedder = std::make_shared<mem::MockEmbedder>(kDim, mem::Metric::Cosine);
  if (auto created = memory->create_region("plain", embedder); !created) bench::fail(kProgram, created.error().message());

  std::mt19937_64 rng(42);
  std::vector<std::int64_t> live;
  const auto remember = [&](std::size_t count) {
    std::vector<mem::AtomInput> atoms(count);
    for (mem::AtomInput& a : atoms) {
      a.kind = "fact";
      a.text = growth_text(rng);
      a.score = 0.5f;
      a.created_at = 0;
    }
    const auto ids = checked(memory->remember_batch("plain", atoms));
    live.insert(live.end(), ids.begin(), ids.end());
  };
  for (std::size_t at = 0; at < from; at += 1000) remember(std::min<std::size_t>(1000, from - at));
  // The first recall of the preloaded region, timed apart: before it the
  // region has never been searched.
  mem::RecallQuery first;
  first.text = growth_text(rng);
  first.k = kTopK;
  first.as_of_micros = 0;
  const double first_recall = bench::seconds_of([&] { (void)checked(memory->recall("plain", first)); });

  std::vector<double> below, above, remembers, forgotten;
  const auto wall = Clock::now();
  while (live.size() < to) {
    // The round's forgets are remembered on top, so the region grows by up
    // to a batch a round and the run ends.
    const std::size_t count = std::min(batch, to - live.size()) + forgets;
    remembers.push_back(bench::seconds_of([&] { remember(count); }));
    std::vector<std::int64_t> gone;
    for (std::size_t f = 0; f < forgets && !live.empty(); ++f) {
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, live.size() - 1)(rng);
      gone.push_back(live[at]);
      live[at] = live.back();
      live.pop_back();
    }
    if (!gone.empty()) {
      forgotten.push_back(bench::seconds_of([&] { (void)checked(memory->forget("plain", gone, false)); }));
    }
    for (std::size_t r = 0; r < recalls; ++r) {
      mem::RecallQuery q;
      q.text = growth_text(rng);
      q.k = kTopK;
      q.as_of_micros = 0;
      const double s = bench::seconds_of([&] { (void)checked(memory->recall("plain", q)); });
      (live.size() > kScanThreshold ? above : below).push_back(s);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - wall).count();

  std::vector<double> all = below;
  all.insert(all.end(), above.begin(), above.end());
  std::printf("\nrecall while atoms arrive: %zu -> %zu atoms, rounds of %zu remembered, %zu forgotten, %zu recalls "
              "(top %zu), %.1f s\n",
              from, to, batch, forgets, recalls, kTopK, seconds);
  std::printf("first recall of the preloaded region: %.3f ms\n", first_recall * 1e3);
  bench::print_percentile_header();
  bench::print_row("recall, all", bench::percentiles(all));
  bench::print_row("recall, at most 20,000 atoms", bench::percentiles(below));
  bench::print_row("recall, above 20,000 atoms", bench::percentiles(above));
  bench::print_row("remember_batch (one round)", bench::percentiles(remembers));
  bench::print_row("forget (one round)", bench::percentiles(forgotten));
  return 0;
}
