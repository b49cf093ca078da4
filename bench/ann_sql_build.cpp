// The ANN index built through SQL beside the index's own build and
// hnswlib's on the same vectors: a file database with the default page
// cache holds emb (id INTEGER PRIMARY KEY, v VECTOR(128)) with N vectors
// (ROZ_BENCH_N, default 100,000; clustered as the index's own benchmark
// draws them, or uniform with ROZ_BENCH_DATA=uniform) and an ANN index on
// v. Printed, in seconds: the index's own build from vectors in memory, the
// gathering of the rows from a table scan, the first ORDER BY v <-> $1
// LIMIT 10 (which builds the index from the table and caches it),
// persist_ann_segment right after it (which encodes the cached index), the
// first query of the database opened again (from the persisted segment),
// and hnswlib (M 16, construction beam 200) on the same threads. Files go
// under ROZ_BENCH_DIR (default $TMPDIR or /tmp).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench_connection.h"
#include "bench_help.h"
#include "platform/worker_pool.h"
#include "sql/connection/connection.h"
#include "sql/executor/ann/ann_build.h"
#include "tavex-ann/ann_index.h"

#ifdef ROZ_BENCH_HAVE_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif

namespace {

using namespace roz;
using sql::Value;

constexpr const char* kProgram = "bench_ann_sql_build";
constexpr std::size_t kDim = 128;

template <typename T, typename E>
T ok(std::expected<T, E> r) {
  if (r) return std::move(*r);
  if constexpr (requires { r.error().message(); }) {
    bench::fail(kProgram, r.error().message());
  } else {
    bench::fail(kProgram, r.error().to_string());
  }
}

// Points around 500 centres, as the index's own benchmark draws them, or
// (`uniform`) every component uniform in [-1, 1).
std::vector<float> points_of(std::size_t n, bool uniform) {
  std::mt19937 rng(1234);
  if (uniform) {
    std::uniform_real_distribution<float> component(-1.0f, 1.0f);
    std::vector<float> out(n * kDim);
    for (auto& x : out) x = component(rng);
    return out;
  }
  const std::size_t clusters = 500;
  std::normal_distribution<float> centre(0.0f, 1.0f), spread(0.0f, 0.35f);
  std::vector<float> centres(clusters * kDim);
  for (auto& c : centres) c = centre(rng);
  std::vector<float> out(n * kDim);
  for (std::size_t p = 0; p < n; ++p) {
    const std::size_t c = rng() % clusters;
    for (std::size_t j = 0; j < kDim; ++j) out[p * kDim + j] = centres[c * kDim + j] + spread(rng);
  }
  return out;
}

double own_build(const std::vector<float>& points, std::size_t n) {
  std::vector<tavex::AnnBuildRow> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    rows[i].vector.assign(points.begin() + static_cast<std::ptrdiff_t>(i * kDim),
                          points.begin() + static_cast<std::ptrdiff_t>((i + 1) * kDim));
    rows[i].row_id = i;
  }
  return bench::seconds_of([&] { ok(tavex::AnnIndex::build(std::move(rows), 0, tavex::Metric::L2, kDim)); });
}

#ifdef ROZ_BENCH_HAVE_HNSWLIB
double hnswlib_build(const std::vector<float>& points, std::size_t n) {
  hnswlib::L2Space space(kDim);
  hnswlib::HierarchicalNSW<float> index(&space, n, 16, 200, 100);
  return bench::seconds_of([&] {
    index.addPoint(points.data(), 0);
    std::vector<std::thread> threads;
    std::atomic<std::size_t> next{1};
    for (unsigned t = 0; t < platform::WorkerPool::shared().concurrency(); ++t) {
      threads.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < n;) index.addPoint(points.data() + i * kDim, i);
      });
    }
    for (auto& t : threads) t.join();
  });
}
#endif

std::shared_ptr<core::Database> open_again(const std::string& dir) {
  core::DatabaseBuilder builder;
  builder.path = dir + "/ann_sql_build.db";
  builder.kdf = core::KdfKind::Pbkdf2HmacSha256;
  const std::string passphrase = "bench";
  builder.passphrase({reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()});
  return ok(std::move(builder).open());
}

}  // namespace

int main(int argc, char** argv) {
  roz::bench::answer_help(
      argc, argv, "The ANN index built through SQL beside the index's own build and hnswlib's, on the same vectors.",
      {},
      {{"ROZ_BENCH_N", "vectors (default 100000)"},
       {"ROZ_BENCH_DATA", "uniform: uniform vectors instead of clustered ones"},
       roz::bench::kDirectoryEnv});
  const std::size_t n = bench::env_size("ROZ_BENCH_N", 100'000);
  const std::string dir = bench::bench_directory("ann_sql_build");
  const char* data = std::getenv("ROZ_BENCH_DATA");
  const bool uniform = data != nullptr && std::string(data) == "uniform";
  const std::vector<float> points = points_of(n, uniform);
  const unsigned threads = platform::WorkerPool::shared().concurrency();

  ::setenv("ROZ_BENCH_CACHE_PAGES", std::to_string(core::DatabaseBuilder{}.cache_size).c_str(), 1);
  auto database = bench::create_database(kProgram, dir, "ann_sql_build.db", core::SyncMode::Normal);
  {
    auto connection = ok(sql::Connection::open(database));
    ok(connection.execute("CREATE TABLE emb (id INTEGER PRIMARY KEY, v VECTOR(128))"));
    for (std::size_t start = 0; start < n; start += 10'000) {
      ok(connection.execute("BEGIN"));
      for (std::size_t i = start; i < std::min(n, start + 10'000); ++i) {
        const Value row[] = {Value::integer(static_cast<std::int64_t>(i)),
                             Value::vector(std::span<const float>(points.data() + i * kDim, kDim))};
        ok(connection.execute_params("INSERT INTO emb VALUES ($1, $2)", row));
      }
      ok(connection.execute("COMMIT"));
    }
    ok(connection.execute("CREATE INDEX emb_v ON emb USING ann (v) WITH (metric = 'l2')"));
  }
  const Value query[] = {Value::vector(std::span<const float>(points.data(), kDim))};
  const char* const kQuery = "SELECT id FROM emb ORDER BY v <-> $1 LIMIT 10";

  const double own = own_build(points, n);
  double gather = 0, first = 0, persist = 0, loaded = 0;
  {
    auto connection = ok(sql::Connection::open(database));
    auto table = ok(connection.table_schema("emb"));
    if (!table) bench::fail(kProgram, "no table emb");
    txn::ReadTxn snapshot = database->begin_read();
    const sql::AnnTarget target{{}, 1, kDim, 0};
    gather = bench::seconds_of([&] { ok(sql::gather_ann_build_rows(snapshot, *table, target)); });
  }
  {
    auto connection = ok(sql::Connection::open(database));
    first = bench::seconds_of([&] { ok(connection.query(kQuery, query)); });
    persist = bench::seconds_of([&] { ok(connection.persist_ann_segment("emb", "v")); });
  }
  database.reset();
  {
    auto reopened = open_again(dir);
    auto fresh = ok(sql::Connection::open(reopened));
    loaded = bench::seconds_of([&] { ok(fresh.query(kQuery, query)); });
  }
  std::printf("%zu %s vectors of dimension %zu, %u threads\n", n, uniform ? "uniform" : "clustered", kDim, threads);
  std::printf("%-44s %9s\n", "step", "seconds");
  std::printf("%-44s %9.2f\n", "index build from vectors in memory", own);
  std::printf("%-44s %9.2f\n", "rows gathered from the table scan", gather);
  std::printf("%-44s %9.2f\n", "SQL first query (build from the table)", first);
  std::printf("%-44s %9.2f\n", "persist_ann_segment after it", persist);
  std::printf("%-44s %9.2f\n", "database opened again, first query", loaded);
#ifdef ROZ_BENCH_HAVE_HNSWLIB
  std::printf("%-44s %9.2f\n", "hnswlib build (M 16, beam 200)", hnswlib_build(points, n));
#endif
  return 0;
}
