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
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_db.h"
#include "bench_help.h"
#include "core/builder.h"
#include "mem/engine.h"
#include "mem/forget.h"
#include "mem/mock_embedder.h"
#include "mem/recall.h"
#include "mem/remember.h"

namespace {

using namespace roz;
using Clock = std::chrono::steady_clock;
constexpr const char* kProgram = "bench_mem_recall_growth";
constexpr std::size_t kDim = 64;
constexpr std::size_t kWords = 5000;
constexpr std::size_t kTopK = 10;
constexpr std::size_t kScanThreshold = 20000;

std::string text_of(std::mt19937_64& rng) {
  static const std::vector<double> weights = [] {
    std::vector<double> w(kWords);
    for (std::size_t i = 0; i < kWords; ++i) w[i] = 1.0 / static_cast<double>(i + 1);
    return w;
  }();
  std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
  std::uniform_int_distribution<int> length(8, 20);
  std::string t;
  const int words = length(rng);
  for (int w = 0; w < words; ++w) t += (w ? " w" : "w") + std::to_string(pick(rng));
  return t;
}

struct Percentiles {
  std::size_t count = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
};

Percentiles percentiles(std::vector<double> seconds) {
  Percentiles p;
  p.count = seconds.size();
  if (seconds.empty()) return p;
  std::sort(seconds.begin(), seconds.end());
  p.p50_ms = seconds[seconds.size() / 2] * 1e3;
  p.p99_ms = seconds[std::min(seconds.size() - 1, seconds.size() * 99 / 100)] * 1e3;
  p.max_ms = seconds.back() * 1e3;
  return p;
}

void print_row(const char* what, const Percentiles& p) {
  std::printf("%-34s %8zu %10.3f %10.3f %10.3f\n", what, p.count, p.p50_ms, p.p99_ms, p.max_ms);
}

std::shared_ptr<core::Database> open_database(const std::string& path) {
  core::DatabaseBuilder b;
  b.path = path;
  b.argon2_profile = core::Argon2Profile::Iot;
  static constexpr std::uint8_t kPass[] = {'b', 'e', 'n', 'c', 'h'};
  b.passphrase(kPass);
  b.audit.enabled = false;
  b.sync_mode = core::SyncMode::Normal;
  b.cache_size = bench::env_size("ROZ_BENCH_CACHE_PAGES", 65536);
  const std::filesystem::path file(path);
  bench::remove_files_of(file.parent_path().string(), file.filename().string());
  auto db = std::move(b).create();
  if (!db) bench::fail(kProgram, db.error().message());
  return *db;
}

template <typename T>
T checked(mem::Result<T> r) {
  if (!r) bench::fail(kProgram, r.error().message());
  return std::move(*r);
}

}  // namespace

int main(int argc, char** argv) {
  roz::bench::answer_help(argc, argv,
                          "Memory-engine recall latency (p50, p99, worst) while a plaintext region grows past the "
                          "ANN index's scan threshold.",
                          {},
                          {{"ROZ_BENCH_GROWTH", "\"from,to\" atom counts (default 10000,100000)"},
                           {"ROZ_BENCH_BATCH", "atoms remembered per round (default 1000)"},
                           {"ROZ_BENCH_FORGETS", "atoms forgotten per round (default 5)"},
                           {"ROZ_BENCH_RECALLS", "recalls timed per round (default 5)"},
                           {"ROZ_BENCH_QUICK", "1: the short run (5000,30000 in rounds of 2500)"},
                           {"ROZ_BENCH_CACHE_PAGES", "page cache, in pages (default 65536)"},
                           roz::bench::kDirectoryEnv});
  const bool quick = bench::env_size("ROZ_BENCH_QUICK", 0) != 0;
  const char* sizes = std::getenv("ROZ_BENCH_GROWTH");
  std::istringstream in(sizes != nullptr ? sizes : quick ? "5000,30000" : "10000,100000");
  std::size_t from = 0, to = 0;
  char comma = 0;
  if (!(in >> from >> comma >> to) || comma != ',' || from == 0 || to < from) {
    bench::fail(kProgram, "ROZ_BENCH_GROWTH must be \"from,to\"");
  }
  const std::size_t batch = std::max<std::size_t>(1, bench::env_size("ROZ_BENCH_BATCH", quick ? 2500 : 1000));
  const std::size_t forgets = bench::env_size("ROZ_BENCH_FORGETS", 5);
  const std::size_t recalls = std::max<std::size_t>(1, bench::env_size("ROZ_BENCH_RECALLS", 5));

  const std::string dir = bench::bench_directory("mem_recall_growth");
  auto db = open_database(dir + "/growth.kestrix");
  auto memory = checked(mem::Memory::open(db));
  auto embedder = std::make_shared<mem::MockEmbedder>(kDim, mem::Metric::Cosine);
  if (auto created = memory->create_region("plain", embedder); !created) bench::fail(kProgram, created.error().message());

  std::mt19937_64 rng(42);
  std::vector<std::int64_t> live;
  const auto remember = [&](std::size_t count) {
    std::vector<mem::AtomInput> atoms(count);
    for (mem::AtomInput& a : atoms) {
      a.kind = "fact";
      a.text = text_of(rng);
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
  first.text = text_of(rng);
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
      q.text = text_of(rng);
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
  std::printf("%-34s %8s %10s %10s %10s\n", "", "count", "p50 ms", "p99 ms", "max ms");
  print_row("recall, all", percentiles(all));
  print_row("recall, at most 20,000 atoms", percentiles(below));
  print_row("recall, above 20,000 atoms", percentiles(above));
  print_row("remember_batch (one round)", percentiles(remembers));
  print_row("forget (one round)", percentiles(forgotten));
  return 0;
}
