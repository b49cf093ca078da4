// The load generator of the benchmarks that measure on a loaded machine:
// with ROZ_BENCH_LOAD=1, one busy thread per processor spinning on
// arithmetic at the process's own priority, as the other programs of a
// busy machine would, until the load goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "bench_db.h"
#include "bench_help.h"
#include "platform/worker_pool.h"

namespace roz::bench {

inline constexpr HelpLine kLoadEnv = {"ROZ_BENCH_LOAD", "1: one busy thread per processor while measuring (default 0)"};

class BusyLoad {
 public:
  explicit BusyLoad(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back([stop = stop_] {
        std::uint64_t x = 1;
        while (!stop->load(std::memory_order_relaxed)) {
          for (int k = 0; k < 4096; ++k) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
          sink_.store(x, std::memory_order_relaxed);
        }
      });
    }
  }
  ~BusyLoad() {
    stop_->store(true);
    for (std::thread& t : threads_) t.join();
  }
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;

  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

 private:
  static inline std::atomic<std::uint64_t> sink_{0};
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> threads_;
};

// The load ROZ_BENCH_LOAD asks for: none, or one busy thread per processor.
inline std::unique_ptr<BusyLoad> load_from_env() {
  if (env_size("ROZ_BENCH_LOAD", 0) == 0) return nullptr;
  return std::make_unique<BusyLoad>(platform::WorkerPool::processor_count());
}

}  // namespace roz::bench
