// Memory-engine recall latency while an encrypted region changes: the
// region grows from ROZ_BENCH_GROWTH's first count to its second (default
// "10000,50000") in rounds of ROZ_BENCH_BATCH remembered atoms (default
// 1000), each round also forgetting ROZ_BENCH_FORGETS atoms (default 5),
// updating the payload of ROZ_BENCH_UPDATES atoms (default 2) and timing
// ROZ_BENCH_RECALLS recalls (default 5). The region's sealed ANN cache
// takes every change in (forgotten atoms leave it, updated payloads are
// patched, new atoms are scored by its exact tail) and is rebuilt in the
// background only when its tail outgrows it or too many of its points are
// removed: the share of recalls a current cache serves is shown per size,
// and the wait after each change until the cache was current again. A
// recall never waits for a build, so the p99 and the worst recall stay
// within a small multiple of the p50 at every size. At the end the cache,
// built anew, has 1%, 5% and 10% of the region's atoms forgotten in turn:
// recall@10 of its search against the exact scan after each.
//
// Meanwhile a second thread calls on another, plaintext region (fetch,
// recall and remember in turn, ROZ_BENCH_PAUSE_MS apart, default 20): a
// build holds no lock those calls wait for, so their worst stays near
// their p50. Each round also cancels one recall ROZ_BENCH_CANCEL_MS after
// it starts (default 5) and times how long the recall takes to answer
// after the cancel: at most about 100 ms.
//
// ROZ_BENCH_QUICK=1 is the short run ("5000,20000", batch 2500).
// ROZ_BENCH_LOAD=1 runs the rounds beside one busy thread per processor.
// Vectors come from the mock embedder (ROZ_BENCH_DIM, default 256, cosine)
// over synthetic texts, as in bench_mem_recall_growth.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_help.h"
#include "bench_load.h"
#include "core/cancel_scope.h"
#include "mem/engine.h"
#include "mem/forget.h"
#include "mem/mock_embedder.h"
#include "mem/recall.h"
#include "mem/remember.h"
#include "mem/sealed_ann_cache.h"
#include "mem/sql_session.h"
#include "mem/update_payload.h"
#include "mem_growth.h"
#include "sql/executor/ann/ann_build.h"
#include "sql/json/json_reader.h"

namespace {

using namespace roz;
using Clock = std::chrono::steady_clock;
using bench::growth_text;
constexpr const char* kProgram = "bench_mem_recall_sealed_growth";
constexpr std::size_t kTopK = 10;
constexpr std::size_t kBucket = 10000;

template <typename T>
T checked(mem::Result<T> r) {
  return bench::checked(kProgram, std::move(r));
}

mem::RecallQuery query_of(std::mt19937_64& rng) { return bench::growth_query(rng, kTopK); }

std::vector<mem::AtomInput> atoms_of(std::mt19937_64& rng, std::size_t count) {
  std::vector<mem::AtomInput> atoms(count);
  for (mem::AtomInput& a : atoms) {
    a.kind = "fact";
    a.text = growth_text(rng);
    a.score = 0.5f;
    a.created_at = 0;
  }
  return atoms;
}

// Calls on another region until `done`, each one timed: fetch, recall and
// remember in turn, their times in that order.
std::array<std::vector<double>, 3> call_other_region(mem::Memory& memory, const std::atomic<bool>& done,
                                                     std::size_t pause_ms) {
  std::mt19937_64 rng(7);
  std::array<std::vector<double>, 3> waits;
  for (std::size_t n = 0; !done.load(); ++n) {
    mem::FetchRequest request;
    request.limit = 10;
    mem::RecallQuery query = query_of(rng);
    const mem::AtomInput atom = atoms_of(rng, 1).front();
    waits[n % 3].push_back(bench::seconds_of([&] {
      switch (n % 3) {
        case 0: (void)checked(memory.fetch("other", request)); break;
        case 1: (void)checked(memory.recall("other", std::move(query))); break;
        default: (void)checked(memory.remember("other", atom, {}, std::nullopt)); break;
      }
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  return waits;
}

// How long a recall cancelled `delay_ms` after it started takes to answer
// after the cancel; none when it answered first.
std::optional<double> cancelled_recall(mem::Memory& memory, core::Database& database, std::mt19937_64& rng,
                                       std::size_t delay_ms) {
  auto token = std::make_shared<buffer::CancelToken>();
  std::atomic<bool> answered{false};
  Clock::time_point answered_at;
  mem::RecallQuery q = query_of(rng);
  std::thread recall([&] {
    const core::CancelScope scope(&database, token);
    (void)memory.recall("sealed", std::move(q));
    answered_at = Clock::now();
    answered.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  const bool early = answered.load();
  const auto cancelled_at = Clock::now();
  token->cancel();
  recall.join();
  if (early) return std::nullopt;
  return std::chrono::duration<double>(answered_at - cancelled_at).count();
}

// recall@10 of the region's sealed cache against the exact scan, over the
// ids of the vector ranking alone, for `queries` queries.
double cache_recall_at_10(mem::Memory& memory, core::Database& database, mem::Embedder& embedder, std::mt19937_64& rng,
                          std::size_t queries) {
  const auto handle = checked(memory.attached_region("sealed"));
  auto connection = checked(mem::open_connection(memory.database()));
  double sum = 0;
  for (std::size_t q = 0; q < queries; ++q) {
    const std::string text = growth_text(rng);
    auto embedded = embedder.embed_queries(std::vector<std::string>{text});
    if (!embedded) bench::fail(kProgram, embedded.error().message.value_or("the query was not embedded"));
    const std::vector<float>& vector = embedded->front();
    mem::RecallQuery request;
    const auto exact = checked(mem::exact_sealed_ranking(database, connection, handle, vector, request, nullptr));
    std::vector<std::int64_t> truth;
    for (std::size_t i = 0; i < exact.hits.size() && truth.size() < kTopK; ++i) truth.push_back(exact.hits[i].id);
    auto state = checked(mem::current_sealed_state(database, handle));
    if (state.cache == nullptr) bench::fail(kProgram, "the sealed cache is not current");
    const auto found = checked(mem::search_sealed_segment(database, connection, handle, *state.cache, vector, request,
                                                          kTopK, state.high_water, nullptr));
    std::vector<std::int64_t> ids;
    for (const mem::SealedHit& hit : found) ids.push_back(hit.id);
    sum += bench::recall_at(ids, truth);
  }
  return sum / static_cast<double>(queries);
}

}  // namespace

int main(int argc, char** argv) {
  roz::bench::answer_help(
      argc, argv,
      "Memory-engine recall latency (p50, p99, worst) while an encrypted region grows, forgets and updates "
      "payloads, the wait of calls on another region meanwhile, and how fast a cancelled recall answers.",
      {},
      {{"ROZ_BENCH_GROWTH", "\"from,to\" atom counts (default 10000,50000)"},
       {"ROZ_BENCH_UPDATES", "payload updates per round (default 2)"},
       {"ROZ_BENCH_DIM", "embedding dimension (default 256)"},
       {"ROZ_BENCH_PAUSE_MS", "pause between the calls on the other region (default 20)"},
       {"ROZ_BENCH_CANCEL_MS", "delay before the round's cancelled recall is cancelled (default 5)"},
       {"ROZ_BENCH_QUICK", "1: the short run (5000,20000 in rounds of 2500)"},
       bench::kLoadEnv},
      bench::kGrowthRoundEnv);
  const bool quick = bench::env_size("ROZ_BENCH_QUICK", 0) != 0;
  const auto [from, to] = bench::growth_sizes(kProgram, quick ? "5000,20000" : "10000,50000");
  const auto [batch, forgets, recalls] = bench::growth_rounds(quick);
  const std::size_t updates = bench::env_size("ROZ_BENCH_UPDATES", 2);
  const std::size_t dim = std::max<std::size_t>(1, bench::env_size("ROZ_BENCH_DIM", 256));
  const std::size_t pause_ms = bench::env_size("ROZ_BENCH_PAUSE_MS", 20);
  const std::size_t cancel_ms = bench::env_size("ROZ_BENCH_CANCEL_MS", 5);

  const std::string dir = bench::bench_directory("mem_recall_sealed_growth");
  auto db = bench::open_growth_database(kProgram, dir + "/sealed_growth.kestrix", true);
  auto memory = checked(mem::Memory::open(db));
  auto embedder = std::make_shared<mem::MockEmbedder>(dim, mem::Metric::Cosine);
  (void)checked(memory->create_encrypted_region("sealed", embedder));
  (void)checked(memory->create_region("other", std::make_shared<mem::MockEmbedder>(64, mem::Metric::Cosine)));

  std::mt19937_64 rng(42);
  std::vector<std::int64_t> live;
  const auto remember = [&](std::size_t count) {
    const auto ids = checked(memory->remember_batch("sealed", atoms_of(rng, count)));
    live.insert(live.end(), ids.begin(), ids.end());
  };
  const auto pick_live = [&] { return std::uniform_int_distribution<std::size_t>(0, live.size() - 1)(rng); };
  for (std::size_t at = 0; at < from; at += 1000) remember(std::min<std::size_t>(1000, from - at));
  (void)checked(memory->remember_batch("other", atoms_of(rng, 1000)));
  const std::unique_ptr<bench::BusyLoad> load = bench::load_from_env();
  const sql::AnnBuildCounts builds_at_start = sql::ann_build_counts();
  // The first recall of the preloaded region, timed apart: before it the
  // region has never been searched.
  mem::RecallQuery first = query_of(rng);
  const double first_recall = bench::seconds_of([&] { (void)checked(memory->recall("sealed", std::move(first))); });

  std::atomic<bool> done{false};
  std::array<std::vector<double>, 3> other_waits;
  std::thread other([&] { other_waits = call_other_region(*memory, done, pause_ms); });

  std::vector<std::vector<double>> by_size;
  std::vector<std::size_t> served_by_size;
  std::vector<double> all, cached, scanned, remembers, forgotten, updated, cancel_answers;
  // Whether the region's sealed cache is current: what tells a recall
  // through the cache from one by the exact scan.
  const mem::RegionHandle sealed_handle = checked(memory->attached_region("sealed"));
  const auto has_cache = [&] { return checked(mem::current_sealed_source(*db, sealed_handle)).has_value(); };
  bench::CurrencyWatch watch(has_cache);
  std::vector<bench::CurrencyWatch::Clock::time_point> changes;
  std::size_t answered_before_cancel = 0;
  const auto wall = Clock::now();
  while (live.size() < to) {
    // The round's forgets are remembered on top, so the region grows by up
    // to a batch a round and the run ends.
    remembers.push_back(bench::seconds_of([&] { remember(std::min(batch, to - live.size()) + forgets); }));
    changes.push_back(Clock::now());
    bench::forget_and_update(kProgram, *memory, "sealed", live, forgets, updates, remembers.size(), pick_live, forgotten,
                             updated, changes);
    for (std::size_t r = 0; r < recalls; ++r) {
      const bool had_cache = has_cache();
      mem::RecallQuery q = query_of(rng);
      const double s = bench::seconds_of([&] { (void)checked(memory->recall("sealed", std::move(q))); });
      (had_cache ? cached : scanned).push_back(s);
      bench::add_to_bucket(by_size, served_by_size, live.size() / kBucket, s, had_cache);
      all.push_back(s);
    }
    if (auto answer = cancelled_recall(*memory, *db, rng, cancel_ms)) {
      cancel_answers.push_back(*answer);
    } else {
      ++answered_before_cancel;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - wall).count();
  done.store(true);
  other.join();
  watch.stop();
  const sql::AnnBuildCounts builds = sql::ann_build_counts();
  std::size_t never = 0;
  const std::vector<double> waits = watch.waits_after(changes, never);

  std::printf("\nencrypted-region recall while atoms change: %zu -> %zu atoms (dim %zu), rounds of %zu remembered, "
              "%zu forgotten, %zu payloads updated, %zu recalls (top %zu), %.1f s\n",
              from, to, dim, batch, forgets, updates, recalls, kTopK, seconds);
  std::printf("first recall of the preloaded region: %.3f ms\n", first_recall * 1e3);
  std::printf("index builds meanwhile: %llu on the background worker, %llu elsewhere\n",
              static_cast<unsigned long long>(builds.on_worker - builds_at_start.on_worker),
              static_cast<unsigned long long>(builds.elsewhere - builds_at_start.elsewhere));
  bench::print_percentile_header();
  bench::print_row("recall, all", bench::percentiles(all));
  bench::print_row("recall, a cache in place", bench::percentiles(cached));
  bench::print_row("recall, no cache (exact scan)", bench::percentiles(scanned));
  bench::print_buckets(by_size, served_by_size, kBucket, "cache");
  bench::print_row("change to a current cache (sampled 2 ms)", bench::percentiles(waits));
  std::printf("(%zu changes never followed by a current cache)\n", never);
  bench::print_row("another region: fetch", bench::percentiles(other_waits[0]));
  bench::print_row("another region: recall", bench::percentiles(other_waits[1]));
  bench::print_row("another region: remember", bench::percentiles(other_waits[2]));
  bench::print_row("cancelled recall, answer after cancel", bench::percentiles(cancel_answers));
  std::printf("(%zu cancelled recalls answered before the cancel)\n", answered_before_cancel);
  bench::print_row("remember_batch (one round)", bench::percentiles(remembers));
  bench::print_row("forget (one round)", bench::percentiles(forgotten));
  bench::print_row("update_atom_payload", bench::percentiles(updated));

  // The cache built anew, then 1%, 5% and 10% of the atoms forgotten.
  (void)mem::clear_sealed_cache(*sealed_handle.ann_cache);
  (void)checked(memory->recall("sealed", query_of(rng)));
  mem::wait_for_sealed_builds(*db);
  const std::size_t base = live.size();
  std::size_t removed = 0;
  for (const double share : {0.01, 0.05, 0.10}) {
    const auto target = static_cast<std::size_t>(share * static_cast<double>(base));
    bench::forget_until(live, removed, target, pick_live, [&](const std::vector<std::int64_t>& gone) {
      (void)checked(memory->forget("sealed", gone, false));
    });
    std::printf("recall@10 of the cache against the exact scan, %.0f%% of %zu atoms forgotten: %.3f\n", share * 100,
                base, cache_recall_at_10(*memory, *db, *embedder, rng, 100));
  }
  return 0;
}
