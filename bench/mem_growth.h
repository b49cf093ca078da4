// What the memory-engine growth benchmarks share: the synthetic texts
// (Zipf-weighted words, as in bench_mem_recall), latency percentiles and
// their printed rows, the growth sizes from ROZ_BENCH_GROWTH, a fresh file
// database under the benchmark passphrase, the watch that tells how long
// after each change a region's index was current again, and recall@10.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_db.h"
#include "bench_help.h"
#include "core/builder.h"
#include "mem/recall.h"
#include "mem/stored_value.h"
#include "sql/json/json_reader.h"

namespace roz::bench {

inline std::string growth_text(std::mt19937_64& rng) {
  constexpr std::size_t kWords = 5000;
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

// A recall of `k` atoms for a text like the remembered ones.
inline mem::RecallQuery growth_query(std::mt19937_64& rng, std::size_t k) {
  mem::RecallQuery q;
  q.text = growth_text(rng);
  q.k = k;
  q.as_of_micros = 0;
  return q;
}

struct Percentiles {
  std::size_t count = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
};

inline Percentiles percentiles(std::vector<double> seconds) {
  Percentiles p;
  p.count = seconds.size();
  if (seconds.empty()) return p;
  std::sort(seconds.begin(), seconds.end());
  p.p50_ms = seconds[seconds.size() / 2] * 1e3;
  p.p99_ms = seconds[std::min(seconds.size() - 1, seconds.size() * 99 / 100)] * 1e3;
  p.max_ms = seconds.back() * 1e3;
  return p;
}

inline void print_percentile_header() {
  std::printf("%-40s %8s %10s %10s %10s\n", "", "count", "p50 ms", "p99 ms", "max ms");
}

inline void print_row(const char* what, const Percentiles& p) {
  std::printf("%-40s %8zu %10.3f %10.3f %10.3f\n", what, p.count, p.p50_ms, p.p99_ms, p.max_ms);
}

// Per bucket of `bucket` atoms: its recalls' percentiles, then how many of
// them a current `served_by` (an index, a cache) answered.
inline void print_buckets(const std::vector<std::vector<double>>& by_size, const std::vector<std::size_t>& served,
                          std::size_t bucket, const char* served_by) {
  for (std::size_t b = 0; b < by_size.size(); ++b) {
    if (by_size[b].empty()) continue;
    const std::string what =
        "recall, " + std::to_string(b * bucket) + " to " + std::to_string((b + 1) * bucket - 1) + " atoms";
    print_row(what.c_str(), percentiles(by_size[b]));
  }
  for (std::size_t b = 0; b < by_size.size(); ++b) {
    if (by_size[b].empty()) continue;
    std::printf("served by a current %s, %zu to %zu atoms: %zu of %zu (%.1f%%)\n", served_by, b * bucket,
                (b + 1) * bucket - 1, served[b], by_size[b].size(),
                100.0 * static_cast<double>(served[b]) / static_cast<double>(by_size[b].size()));
  }
}

// Takes up to `count` atoms picked by `pick` (an index into `live`) out of
// `live`, and returns them.
template <typename Pick>
std::vector<std::int64_t> take_live(std::vector<std::int64_t>& live, std::size_t count, Pick pick) {
  std::vector<std::int64_t> taken;
  while (taken.size() < count && !live.empty()) {
    const std::size_t at = pick();
    taken.push_back(live[at]);
    live[at] = live.back();
    live.pop_back();
  }
  return taken;
}

// Forgets atoms taken from `live`, at most 100 a call, until `removed`
// reaches `target`.
template <typename Pick, typename Forget>
void forget_until(std::vector<std::int64_t>& live, std::size_t& removed, std::size_t target, Pick pick,
                  Forget forget) {
  while (removed < target && !live.empty()) {
    const std::vector<std::int64_t> gone = take_live(live, std::min<std::size_t>(100, target - removed), pick);
    removed += gone.size();
    forget(gone);
  }
}

// Files a recall's seconds under its bucket of the region's size, counted
// as served when a current index (or cache) answered it.
inline void add_to_bucket(std::vector<std::vector<double>>& by_size, std::vector<std::size_t>& served,
                          std::size_t bucket, double seconds, bool current) {
  if (by_size.size() <= bucket) {
    by_size.resize(bucket + 1);
    served.resize(bucket + 1);
  }
  by_size[bucket].push_back(seconds);
  served[bucket] += current ? 1 : 0;
}

// ROZ_BENCH_GROWTH as (from, to), else the fallback text.
inline std::pair<std::size_t, std::size_t> growth_sizes(const char* program, const char* fallback) {
  const char* sizes = std::getenv("ROZ_BENCH_GROWTH");
  std::istringstream in(sizes != nullptr ? sizes : fallback);
  std::size_t from = 0, to = 0;
  char comma = 0;
  if (!(in >> from >> comma >> to) || comma != ',' || from == 0 || to < from) {
    fail(program, "ROZ_BENCH_GROWTH must be \"from,to\"");
  }
  return {from, to};
}

inline std::shared_ptr<core::Database> open_growth_database(const char* program, const std::string& path,
                                                            bool region_keys) {
  core::DatabaseBuilder b;
  b.path = path;
  b.argon2_profile = core::Argon2Profile::Iot;
  static constexpr std::uint8_t kPass[] = {'b', 'e', 'n', 'c', 'h'};
  b.passphrase(kPass);
  b.audit.enabled = false;
  b.sync_mode = core::SyncMode::Normal;
  b.region_keys = region_keys;
  b.cache_size = env_size("ROZ_BENCH_CACHE_PAGES", 65536);
  const std::filesystem::path file(path);
  remove_files_of(file.parent_path().string(), file.filename().string());
  auto db = std::move(b).create();
  if (!db) fail(program, db.error().message());
  return *db;
}

// The round settings both growth benchmarks read, and their help lines.
inline constexpr HelpLine kGrowthRoundEnv[] = {
    {"ROZ_BENCH_BATCH", "atoms remembered per round (default 1000; quick 2500)"},
    {"ROZ_BENCH_FORGETS", "atoms forgotten per round (default 5)"},
    {"ROZ_BENCH_RECALLS", "recalls timed per round (default 5)"},
    {"ROZ_BENCH_CACHE_PAGES", "page cache, in pages (default 65536)"},
    kDirectoryEnv};

struct GrowthRounds {
  std::size_t batch = 0;
  std::size_t forgets = 0;
  std::size_t recalls = 0;
};

inline GrowthRounds growth_rounds(bool quick) {
  return {std::max<std::size_t>(1, env_size("ROZ_BENCH_BATCH", quick ? 2500 : 1000)), env_size("ROZ_BENCH_FORGETS", 5),
          std::max<std::size_t>(1, env_size("ROZ_BENCH_RECALLS", 5))};
}

// Samples whether a region's index is current (`current`) every 2 ms on a
// thread of its own, so that the wait after each change for a current
// index can be read afterwards.
class CurrencyWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CurrencyWatch(std::function<bool()> current) : current_(std::move(current)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        const bool now = current_();
        {
          std::lock_guard lock(mu_);
          samples_.emplace_back(Clock::now(), now);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~CurrencyWatch() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  // Seconds from `at` to the first sample after it that found the index
  // current (at most the sampling period more than the true wait); none
  // when no sample did, up to the stop.
  std::optional<double> wait_after(Clock::time_point at) const {
    std::lock_guard lock(mu_);
    auto it = std::upper_bound(samples_.begin(), samples_.end(), at,
                               [](Clock::time_point t, const auto& sample) { return t < sample.first; });
    for (; it != samples_.end(); ++it) {
      if (it->second) return std::chrono::duration<double>(it->first - at).count();
    }
    return std::nullopt;
  }

  // The waits after each of `changes`; `never` counts those no current
  // sample followed.
  std::vector<double> waits_after(const std::vector<Clock::time_point>& changes, std::size_t& never) const {
    std::vector<double> waits;
    for (const auto& at : changes) {
      if (auto wait = wait_after(at)) {
        waits.push_back(*wait);
      } else {
        ++never;
      }
    }
    return waits;
  }

 private:
  std::function<bool()> current_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::pair<Clock::time_point, bool>> samples_;
  std::thread thread_;
};

// The share of `exact`'s ids that `found` holds.
inline double recall_at(const std::vector<std::int64_t>& found, const std::vector<std::int64_t>& exact) {
  if (exact.empty()) return 1.0;
  std::size_t shared = 0;
  for (std::int64_t id : exact) shared += std::count(found.begin(), found.end(), id);
  return static_cast<double>(shared) / static_cast<double>(exact.size());
}

template <typename T>
T checked(const char* program, mem::Result<T> r) {
  if (!r) fail(program, r.error().message());
  return std::move(*r);
}

// A round's changes besides its remembers: `forgets` atoms taken from
// `live` and forgotten, then `updates` payloads set to the round's number;
// the seconds of each call, and the moment after each in `changes`.
template <typename Engine, typename Pick>
void forget_and_update(const char* program, Engine& memory, const char* region, std::vector<std::int64_t>& live,
                       std::size_t forgets, std::size_t updates, std::size_t round, Pick pick,
                       std::vector<double>& forgotten, std::vector<double>& updated,
                       std::vector<std::chrono::steady_clock::time_point>& changes) {
  const std::vector<std::int64_t> gone = take_live(live, forgets, pick);
  if (!gone.empty()) {
    forgotten.push_back(seconds_of([&] { (void)checked(program, memory.forget(region, gone, false)); }));
    changes.push_back(std::chrono::steady_clock::now());
  }
  for (std::size_t u = 0; u < updates && !live.empty(); ++u) {
    auto payload = sql::json::parse_json_text("{\"round\": " + std::to_string(round) + "}");
    if (!payload) fail(program, "payload");
    const std::int64_t id = live[pick()];
    updated.push_back(seconds_of([&] { (void)checked(program, memory.update_atom_payload(region, id, *payload)); }));
    changes.push_back(std::chrono::steady_clock::now());
  }
}

}  // namespace roz::bench
