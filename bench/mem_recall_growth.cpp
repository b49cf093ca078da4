// Memory-engine recall latency while atoms change: a plaintext region grows
// from ROZ_BENCH_GROWTH's first count to its second (default
// "10000,100000", past the ANN index's scan threshold of 20,000 points) in
// rounds of ROZ_BENCH_BATCH remembered atoms (default 1000), each round
// also forgetting ROZ_BENCH_FORGETS atoms (default 5), updating the payload
// of ROZ_BENCH_UPDATES atoms (default 2) and timing ROZ_BENCH_RECALLS
// recalls (default 5). The region's ANN index (the SQL engine's, over its
// atom table) stays across all of it: the forgotten rows leave it, the new
// ones are scored by its exact tail, a payload is no input of it. The
// share of recalls a current index serves is shown per size, and the wait
// after each change until the index was current again. A recall never
// waits for an index build, so the p99 and the worst recall stay near the
// p50 across the threshold. At the end the index, built anew, has 1%, 5%
// and 10% of the region's atoms forgotten in turn: recall@10 of the
// region's nearest-atom query against the exact ranking after each.
// ROZ_BENCH_QUICK=1 is the short run ("5000,30000", batch 2500);
// ROZ_BENCH_LOAD=1 runs the rounds beside one busy thread per processor.
// Vectors come from the mock embedder (ROZ_BENCH_DIM, default 64, cosine)
// over synthetic texts, as in bench_mem_recall.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_help.h"
#include "bench_load.h"
#include "mem/engine.h"
#include "mem/forget.h"
#include "mem/mock_embedder.h"
#include "mem/recall.h"
#include "mem/remember.h"
#include "mem/schema.h"
#include "mem/sql_session.h"
#include "mem/update_payload.h"
#include "mem_growth.h"
#include "sql/json/json_reader.h"

namespace {

using namespace roz;
using Clock = std::chrono::steady_clock;
using bench::growth_text;
constexpr const char* kProgram = "bench_mem_recall_growth";
constexpr std::size_t kTopK = 10;
constexpr std::size_t kScanThreshold = 20000;
constexpr std::size_t kBucket = 10000;

template <typename T>
T checked(mem::Result<T> r) {
  return bench::checked(kProgram, std::move(r));
}

template <typename T>
T checked_sql(std::expected<T, sql::SqlError> r) {
  if (!r) bench::fail(kProgram, r.error().message());
  return std::move(*r);
}

mem::RecallQuery query_of(std::mt19937_64& rng) { return bench::growth_query(rng, kTopK); }

double cosine_distance(std::span<const float> a, std::span<const float> b) {
  double dot = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    dot += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  return aa == 0 || bb == 0 ? 1.0 : 1.0 - dot / (std::sqrt(aa) * std::sqrt(bb));
}

// recall@10 of the region's nearest-atom query (through the ANN index)
// against the exact ranking of every live vector, for `queries` queries.
double index_recall_at_10(sql::Connection& connection, const std::string& table, std::int64_t region,
                          mem::Embedder& embedder, std::mt19937_64& rng, std::size_t queries) {
  const sql::Value region_value[] = {sql::Value::integer(region)};
  auto stored = checked(mem::run_query(connection, "SELECT id, embedding FROM " + table + " WHERE region_id = $1",
                                       region_value));
  double sum = 0;
  for (std::size_t q = 0; q < queries; ++q) {
    auto embedded = embedder.embed_queries(std::vector<std::string>{growth_text(rng)});
    if (!embedded) bench::fail(kProgram, embedded.error().message.value_or("the query was not embedded"));
    const std::vector<float>& vector = embedded->front();
    std::vector<std::pair<double, std::int64_t>> ranked;
    for (const sql::Row& row : stored.rows) {
      ranked.emplace_back(cosine_distance(vector, row[1].as_vector()), checked(mem::decode_stored_integer(row[0])));
    }
    const std::size_t k = std::min(kTopK, ranked.size());
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(k), ranked.end());
    std::vector<std::int64_t> truth;
    for (std::size_t i = 0; i < k; ++i) truth.push_back(ranked[i].second);
    const sql::Value parameters[] = {sql::Value::vector(vector), sql::Value::integer(region)};
    auto found = checked(mem::run_query(
        connection, "SELECT id FROM " + table + " WHERE region_id = $2 ORDER BY embedding <=> $1 LIMIT 10", parameters));
    std::vector<std::int64_t> ids;
    for (const sql::Row& row : found.rows) ids.push_back(checked(mem::decode_stored_integer(row[0])));
    sum += bench::recall_at(ids, truth);
  }
  return sum / static_cast<double>(queries);
}

}  // namespace

int main(int argc, char** argv) {
  roz::bench::answer_help(argc, argv,
                          "Memory-engine recall latency (p50, p99, worst) while a plaintext region grows past the "
                          "ANN index's scan threshold, forgets and updates payloads; how often a current index "
                          "serves the recalls, and its recall@10 with 1%, 5% and 10% of the atoms forgotten.",
                          {},
                          {{"ROZ_BENCH_GROWTH", "\"from,to\" atom counts (default 10000,100000)"},
                           {"ROZ_BENCH_UPDATES", "payload updates per round (default 2)"},
                           {"ROZ_BENCH_DIM", "embedding dimension (default 64)"},
                           {"ROZ_BENCH_QUICK", "1: the short run (5000,30000 in rounds of 2500)"},
                           bench::kLoadEnv},
                          bench::kGrowthRoundEnv);
  const bool quick = bench::env_size("ROZ_BENCH_QUICK", 0) != 0;
  const auto [from, to] = bench::growth_sizes(kProgram, quick ? "5000,30000" : "10000,100000");
  const auto [batch, forgets, recalls] = bench::growth_rounds(quick);
  const std::size_t updates = bench::env_size("ROZ_BENCH_UPDATES", 2);
  const std::size_t dim = std::max<std::size_t>(1, bench::env_size("ROZ_BENCH_DIM", 64));

  const std::string dir = bench::bench_directory("mem_recall_growth");
  auto db = bench::open_growth_database(kProgram, dir + "/growth.kestrix", false);
  auto memory = checked(mem::Memory::open(db));
  auto embedder = std::make_shared<mem::MockEmbedder>(dim, mem::Metric::Cosine);
  if (auto created = memory->create_region("plain", embedder); !created) bench::fail(kProgram, created.error().message());
  const mem::RegionHandle handle = checked(memory->attached_region("plain"));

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
  const auto pick_live = [&] { return std::uniform_int_distribution<std::size_t>(0, live.size() - 1)(rng); };
  for (std::size_t at = 0; at < from; at += 1000) remember(std::min<std::size_t>(1000, from - at));
  const std::unique_ptr<bench::BusyLoad> load = bench::load_from_env();
  // The first recall of the preloaded region, timed apart: before it the
  // region has never been searched.
  mem::RecallQuery first = query_of(rng);
  const double first_recall = bench::seconds_of([&] { (void)checked(memory->recall("plain", first)); });

  // Whether the atom table's ANN index is in the cache, asked without
  // waiting on a connection of the watch's own.
  auto watched = checked(mem::open_connection(db));
  const auto current = [&] {
    return checked_sql(watched.ann_cache_status(handle.atom_table, "embedding", false)).has_value();
  };
  auto asking = checked(mem::open_connection(db));
  const auto served = [&] {
    return checked_sql(asking.ann_cache_status(handle.atom_table, "embedding", false)).has_value();
  };
  bench::CurrencyWatch watch(current);
  std::vector<Clock::time_point> changes;

  std::vector<double> below, above, remembers, forgotten, updated;
  std::vector<std::vector<double>> by_size;
  std::vector<std::size_t> served_by_size;
  const auto wall = Clock::now();
  while (live.size() < to) {
    // The round's forgets are remembered on top, so the region grows by up
    // to a batch a round and the run ends.
    const std::size_t count = std::min(batch, to - live.size()) + forgets;
    remembers.push_back(bench::seconds_of([&] { remember(count); }));
    changes.push_back(Clock::now());
    bench::forget_and_update(kProgram, *memory, "plain", live, forgets, updates, remembers.size(), pick_live, forgotten,
                             updated, changes);
    for (std::size_t r = 0; r < recalls; ++r) {
      const bool had_index = served();
      mem::RecallQuery q = query_of(rng);
      const double s = bench::seconds_of([&] { (void)checked(memory->recall("plain", q)); });
      (live.size() > kScanThreshold ? above : below).push_back(s);
      bench::add_to_bucket(by_size, served_by_size, live.size() / kBucket, s, had_index);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - wall).count();
  watch.stop();
  std::size_t never = 0;
  const std::vector<double> waits = watch.waits_after(changes, never);

  std::vector<double> all = below;
  all.insert(all.end(), above.begin(), above.end());
  std::printf("\nrecall while atoms change: %zu -> %zu atoms (dim %zu), rounds of %zu remembered, %zu forgotten, %zu "
              "payloads updated, %zu recalls (top %zu), %.1f s%s\n",
              from, to, dim, batch, forgets, updates, recalls, kTopK, seconds,
              load ? ", beside one busy thread per processor" : "");
  std::printf("first recall of the preloaded region: %.3f ms\n", first_recall * 1e3);
  bench::print_percentile_header();
  bench::print_row("recall, all", bench::percentiles(all));
  bench::print_row("recall, at most 20,000 atoms", bench::percentiles(below));
  bench::print_row("recall, above 20,000 atoms", bench::percentiles(above));
  bench::print_buckets(by_size, served_by_size, kBucket, "index");
  bench::print_row("change to a current index (sampled 2 ms)", bench::percentiles(waits));
  std::printf("(%zu changes never followed by a current index)\n", never);
  bench::print_row("remember_batch (one round)", bench::percentiles(remembers));
  bench::print_row("forget (one round)", bench::percentiles(forgotten));
  bench::print_row("update_atom_payload", bench::percentiles(updated));

  // The index built anew (persisting builds it from the rows and caches
  // it), then 1%, 5% and 10% of the atoms forgotten.
  (void)checked_sql(asking.persist_ann_segment(handle.atom_table, "embedding"));
  const std::size_t base = live.size();
  std::size_t removed = 0;
  for (const double share : {0.01, 0.05, 0.10}) {
    const auto target = static_cast<std::size_t>(share * static_cast<double>(base));
    bench::forget_until(live, removed, target, pick_live, [&](const std::vector<std::int64_t>& gone) {
      (void)checked(memory->forget("plain", gone, false));
    });
    const bool cached = served();
    std::printf("recall@10 of the index against the exact ranking, %.0f%% of %zu atoms forgotten: %.3f%s\n",
                share * 100, base,
                index_recall_at_10(asking, handle.atom_table, handle.region_id, *embedder, rng, 100),
                cached ? "" : " (no index in the cache: exact)");
  }
  return 0;
}
