// ANN index benchmark: build time on a given number of threads (the same
// for every system), memory per indexed vector, single-thread queries per
// second and recall@10 against exact search, for this index, hnswlib and
// FAISS HNSW (where installed) and exact brute force, on a clustered data
// set with and without a 1% attribute filter. Prints one table and the
// comparison with hnswlib: build time ratio and the best queries per second
// at recall@10 >= 0.95. Then the same through SQL on the first 100000
// points: tables with ANN indexes, ORDER BY v <->, <#> and <=> $1 LIMIT 10
// and the L2 one under WHERE code = $2, queries per second and recall
// against the exact answer of each metric, and the index build of each
// first query with its memory per vector.
//
//   bench_ann [points] [queries] [threads]   (defaults 200000, 1000 and
//                                             the processor count)
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_help.h"
#include "core/builder.h"
#include "platform/worker_pool.h"
#include "sql/connection/connection.h"
#include "sql/schema/catalog_entries.h"
#include "tavex-ann/ann_index.h"
#include "vector/distance.h"

#ifdef ROZ_BENCH_HAVE_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif
#ifdef ROZ_BENCH_HAVE_FAISS
#include <faiss/IndexHNSW.h>
#include <faiss/impl/IDSelector.h>
#include <omp.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kDim = 128;
constexpr std::size_t kK = 10;
constexpr std::uint32_t kCodes = 100;  // one code selects 1% of the points

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct DataSet {
  std::size_t n = 0, queries = 0;
  std::vector<float> points, query_points;
  std::vector<std::uint32_t> codes;        // per point
  std::vector<std::uint32_t> query_codes;  // per query, for the filtered runs
  std::vector<std::vector<std::uint64_t>> truth, filtered_truth;

  const float* point(std::size_t i) const { return points.data() + i * kDim; }
  const float* query(std::size_t i) const { return query_points.data() + i * kDim; }
};

DataSet make_data(std::size_t n, std::size_t queries) {
  DataSet d;
  d.n = n;
  d.queries = queries;
  std::mt19937 rng(1234);
  const std::size_t clusters = 500;
  std::normal_distribution<float> centre(0.0f, 1.0f), spread(0.0f, 0.35f);
  std::vector<float> centres(clusters * kDim);
  for (auto& c : centres) c = centre(rng);
  auto fill = [&](std::vector<float>& out, std::size_t count) {
    out.resize(count * kDim);
    for (std::size_t p = 0; p < count; ++p) {
      const std::size_t c = rng() % clusters;
      for (std::size_t j = 0; j < kDim; ++j) out[p * kDim + j] = centres[c * kDim + j] + spread(rng);
    }
  };
  fill(d.points, n);
  fill(d.query_points, queries);
  d.codes.resize(n);
  for (auto& c : d.codes) c = rng() % kCodes;
  d.query_codes.resize(queries);
  for (auto& c : d.query_codes) c = rng() % kCodes;
  return d;
}

// Exact top-k by brute force: the ground truth, computed on all cores.
std::vector<std::uint64_t> brute_force(const DataSet& d, std::size_t q, bool filtered,
                                       roz::vector::Metric metric = roz::vector::Metric::L2) {
  std::vector<std::pair<float, std::uint64_t>> best;
  best.reserve(d.n);
  const std::span<const float> query(d.query(q), kDim);
  for (std::size_t i = 0; i < d.n; ++i) {
    if (filtered && d.codes[i] != d.query_codes[q]) continue;
    best.emplace_back(roz::vector::distance::between(metric, query, std::span<const float>(d.point(i), kDim)), i);
  }
  const std::size_t k = std::min(kK, best.size());
  std::partial_sort(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(k), best.end());
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < k; ++i) ids.push_back(best[i].second);
  return ids;
}

double recall(const std::vector<std::vector<std::uint64_t>>& got, const std::vector<std::vector<std::uint64_t>>& truth) {
  std::size_t found = 0, total = 0;
  for (std::size_t q = 0; q < truth.size(); ++q) {
    const std::set<std::uint64_t> want(truth[q].begin(), truth[q].end());
    for (const auto id : got[q]) found += want.count(id);
    total += truth[q].size();
  }
  return total == 0 ? 1.0 : double(found) / double(total);
}

struct Row {
  std::string system, data, setting;
  double build_s = 0, qps = 0, recall = 0, bytes_per_vector = 0;
};

unsigned threads = 1;

// Bytes the allocator has handed out and not taken back.
double heap_in_use() {
  const auto info = mallinfo2();
  return double(info.uordblks) + double(info.hblkhd);
}

std::vector<Row> rows;

// Runs every query on this thread, three times; the fastest pass counts,
// which keeps other load on the machine out of the comparison.
template <typename Search>
void measure(const std::string& system, const std::string& data, const std::string& setting, double build_s,
             double bytes_per_vector, const DataSet& d, bool filtered, Search&& search) {
  std::vector<std::vector<std::uint64_t>> got(d.queries);
  double elapsed = 1e300;
  for (int pass = 0; pass < 3; ++pass) {
    const auto start = Clock::now();
    for (std::size_t q = 0; q < d.queries; ++q) got[q] = search(q);
    elapsed = std::min(elapsed, seconds_since(start));
  }
  rows.push_back({system, data, setting, build_s, double(d.queries) / elapsed,
                  recall(got, filtered ? d.filtered_truth : d.truth), bytes_per_vector});
  std::fprintf(stderr, "  %s %s %s: %.0f q/s, recall %.4f\n", system.c_str(), data.c_str(), setting.c_str(),
               rows.back().qps, rows.back().recall);
}

const std::size_t kEfs[] = {10, 12, 14, 16, 20, 24, 32, 40, 64, 128};

struct TavexBuild {
  std::optional<roz::tavex::AnnIndex> index;
  double seconds = 0, bytes_per_vector = 0;
};

TavexBuild build_tavex(const DataSet& d, bool filtered, roz::platform::WorkerPool& pool) {
  using namespace roz::tavex;
  const double heap_before = heap_in_use();
  std::vector<AnnBuildRow> rows_in(d.n);
  for (std::size_t i = 0; i < d.n; ++i) {
    rows_in[i].vector.assign(d.point(i), d.point(i) + kDim);
    rows_in[i].row_id = i;
    if (filtered) rows_in[i].attributes = {d.codes[i]};
  }
  const auto start = Clock::now();
  auto index = AnnIndex::build(std::move(rows_in), filtered ? 1 : 0, Metric::L2, kDim, pool);
  TavexBuild out;
  out.seconds = seconds_since(start);
  out.bytes_per_vector = (heap_in_use() - heap_before) / double(d.n);
  if (!index) {
    std::fprintf(stderr, "build failed: %s\n", index.error().to_string().c_str());
    std::exit(1);
  }
  std::fprintf(stderr, "tavex %s build %.1f s\n", filtered ? "filtered" : "unfiltered", out.seconds);
  out.index = std::move(*index);
  return out;
}

void query_tavex(const DataSet& d, bool filtered, const TavexBuild& built) {
  for (const std::size_t ef : kEfs) {
    if (filtered && ef != 10 && ef != 40) continue;
    measure("tavex", filtered ? "1% filter" : "all", "ef=" + std::to_string(ef), built.seconds, built.bytes_per_vector,
            d, filtered, [&](std::size_t q) {
              std::vector<roz::vector::FilterConstraint> f;
              if (filtered) f.push_back({0, {d.query_codes[q]}});
              auto hits = built.index->search(std::span<const float>(d.query(q), kDim), kK, ef, f).value();
              std::vector<std::uint64_t> ids;
              for (const auto& h : hits) ids.push_back(h.row_id);
              return ids;
            });
  }
}

void run_exact(const DataSet& d) {
  // A slice of the queries is enough to time the scan.
  DataSet slice = d;
  slice.queries = std::min<std::size_t>(d.queries, 50);
  slice.truth.resize(slice.queries);
  slice.filtered_truth.resize(slice.queries);
  const double bytes = kDim * sizeof(float);
  measure("exact", "all", "scan", 0, bytes, slice, false, [&](std::size_t q) { return brute_force(d, q, false); });
  measure("exact", "1% filter", "scan", 0, bytes, slice, true, [&](std::size_t q) { return brute_force(d, q, true); });
}

#ifdef ROZ_BENCH_HAVE_HNSWLIB
struct HnswBuild {
  std::unique_ptr<hnswlib::L2Space> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index;
  double seconds = 0, bytes_per_vector = 0;
};

HnswBuild build_hnswlib(const DataSet& d) {
  HnswBuild out;
  out.space = std::make_unique<hnswlib::L2Space>(kDim);
  const double heap_before = heap_in_use();
  // M 24 gives level-0 rows of 48 neighbours, as m_local; construction beam 128.
  out.index = std::make_unique<hnswlib::HierarchicalNSW<float>>(out.space.get(), d.n, 24, 128, 100);
  auto& index = *out.index;
  const auto start = Clock::now();
  index.addPoint(d.point(0), 0);
  std::vector<std::thread> pool;
  std::atomic<std::size_t> next{1};
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < d.n;) index.addPoint(d.point(i), i);
    });
  }
  for (auto& t : pool) t.join();
  out.seconds = seconds_since(start);
  out.bytes_per_vector = (heap_in_use() - heap_before) / double(d.n);
  std::fprintf(stderr, "hnswlib build %.1f s\n", out.seconds);
  return out;
}

void query_hnswlib(const DataSet& d, const HnswBuild& built) {
  auto& index = *built.index;
  const double build_s = built.seconds, bytes = built.bytes_per_vector;
  for (const std::size_t ef : kEfs) {
    index.setEf(ef);
    measure("hnswlib", "all", "ef=" + std::to_string(ef), build_s, bytes, d, false, [&](std::size_t q) {
      auto result = index.searchKnnCloserFirst(d.query(q), kK);
      std::vector<std::uint64_t> ids;
      for (const auto& [dist, label] : result) ids.push_back(label);
      return ids;
    });
  }
  // No filter support in this version: over-fetch and filter afterwards.
  for (const std::size_t fetch : {1000, 3000}) {
    index.setEf(fetch);
    measure("hnswlib", "1% filter", "post-filter k=" + std::to_string(fetch), build_s, bytes, d, true,
            [&](std::size_t q) {
      auto result = index.searchKnnCloserFirst(d.query(q), fetch);
      std::vector<std::uint64_t> ids;
      for (const auto& [dist, label] : result) {
        if (d.codes[label] == d.query_codes[q] && ids.size() < kK) ids.push_back(label);
      }
      return ids;
    });
  }
}
#endif

#ifdef ROZ_BENCH_HAVE_FAISS
struct CodeSelector : faiss::IDSelector {
  const std::vector<std::uint32_t>* codes = nullptr;
  std::uint32_t code = 0;
  bool is_member(idx_t id) const override { return (*codes)[id] == code; }
};

void run_faiss(const DataSet& d) {
  const double heap_before = heap_in_use();
  faiss::IndexHNSWFlat index(kDim, 24);
  index.hnsw.efConstruction = 128;
  omp_set_num_threads(static_cast<int>(threads));
  const auto start = Clock::now();
  index.add(static_cast<faiss::Index::idx_t>(d.n), d.points.data());
  const double build_s = seconds_since(start);
  const double bytes = (heap_in_use() - heap_before) / double(d.n);
  std::fprintf(stderr, "faiss build %.1f s\n", build_s);
  // Queries are timed one at a time on one thread, as for the others.
  omp_set_num_threads(1);
  auto search = [&](std::size_t q, std::size_t ef, const faiss::IDSelector* sel) {
    faiss::SearchParametersHNSW params;
    params.efSearch = static_cast<int>(ef);
    index.hnsw.efSearch = static_cast<int>(ef);
    params.sel = const_cast<faiss::IDSelector*>(sel);
    float distances[kK];
    faiss::Index::idx_t labels[kK];
    index.search(1, d.query(q), kK, distances, labels, &params);
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < kK; ++i) {
      if (labels[i] >= 0) ids.push_back(static_cast<std::uint64_t>(labels[i]));
    }
    return ids;
  };
  for (const std::size_t ef : kEfs) {
    measure("faiss-hnsw", "all", "ef=" + std::to_string(ef), build_s, bytes, d, false,
            [&](std::size_t q) { return search(q, ef, nullptr); });
  }
  for (const std::size_t ef : {64, 512}) {
    measure("faiss-hnsw", "1% filter", "ef=" + std::to_string(ef), build_s, bytes, d, true, [&](std::size_t q) {
      CodeSelector sel;
      sel.codes = &d.codes;
      sel.code = d.query_codes[q];
      return search(q, ef, &sel);
    });
  }
}
#endif

// The first `n` points of `d` with their own ground truth.
DataSet first_points(const DataSet& d, std::size_t n) {
  DataSet s = d;
  s.n = std::min(n, d.n);
  s.points.resize(s.n * kDim);
  s.codes.resize(s.n);
  s.truth = roz::platform::WorkerPool::shared().map<std::vector<std::uint64_t>>(
      s.queries, [&](std::uint64_t q) { return brute_force(s, q, false); });
  s.filtered_truth = roz::platform::WorkerPool::shared().map<std::vector<std::uint64_t>>(
      s.queries, [&](std::uint64_t q) { return brute_force(s, q, true); });
  return s;
}

[[noreturn]] void sql_failed(const std::string& what) {
  std::fprintf(stderr, "sql: %s\n", what.c_str());
  std::exit(1);
}

// emb and emb_f (id INTEGER PRIMARY KEY, v VECTOR(128), code INTEGER) in an
// in-memory database: emb with an ANN index on v for each metric, emb_f
// with an L2 one filtered by code. An index with a filter column is cut
// into one cell per code, so unfiltered queries go to the unfiltered ones.
std::shared_ptr<roz::core::Database> sql_database() {
  using namespace roz;
  core::DatabaseBuilder b;
  b.argon2_profile = core::Argon2Profile::Iot;
  static constexpr std::uint8_t kPass[] = {'p', 'w'};
  b.passphrase(kPass);
  b.audit.enabled = false;
  auto db = std::move(b).create_in_memory();
  if (!db) sql_failed(db.error().message());
  auto w = (*db)->begin_write();
  if (!w) sql_failed(w.error().message());
  for (const bool filtered : {false, true}) {
    const std::string name = filtered ? "emb_f" : "emb";
    std::vector<sql::ColumnDef> columns(3);
    const std::pair<const char*, sql::DataType> defs[] = {
        {"id", sql::ValueKind::Integer}, {"v", sql::DataType::vector(kDim)}, {"code", sql::ValueKind::Integer}};
    for (std::uint16_t i = 0; i < 3; ++i) {
      columns[i].name = defs[i].first;
      columns[i].data_type = defs[i].second;
      columns[i].position = i;
    }
    std::vector<sql::IndexDef> indexes;
    for (const auto metric : {sql::AnnMetric::L2, sql::AnnMetric::Inner, sql::AnnMetric::Cosine}) {
      if (filtered && metric != sql::AnnMetric::L2) continue;
      sql::IndexDef& ann = indexes.emplace_back();
      ann.name = name + "_v" + std::to_string(indexes.size());
      ann.keys.push_back(sql::IndexKeyColumn{1});
      ann.kind = sql::IndexKind::ann(metric);
      if (filtered) ann.ann_filter_cols = {2};
    }
    auto table = sql::TableSchema::create(name, std::move(columns), {0}, std::move(indexes), {}, {}, {});
    if (!table) sql_failed(table.error().message());
    if (auto saved = sql::save_table_schema(*w, *table); !saved) sql_failed(saved.error().message());
    if (auto made = w->create_table(txn::name_bytes(name)); !made) sql_failed(made.error().message());
  }
  if (auto done = std::move(*w).commit(); !done) sql_failed(done.error().message());
  return *db;
}

void run_sql(const DataSet& d) {
  using namespace roz;
  auto db = sql_database();
  auto c = sql::Connection::open(db);
  if (!c) sql_failed(c.error().message());
  const auto insert_start = Clock::now();
  if (auto r = c->execute("BEGIN"); !r) sql_failed(r.error().message());
  for (std::size_t i = 0; i < d.n; ++i) {
    const sql::Value row[] = {sql::Value::integer(static_cast<std::int64_t>(i)),
                              sql::Value::vector(std::span<const float>(d.point(i), kDim)),
                              sql::Value::integer(d.codes[i])};
    for (const char* sql : {"INSERT INTO emb VALUES ($1, $2, $3)", "INSERT INTO emb_f VALUES ($1, $2, $3)"}) {
      if (auto r = c->execute_params(sql, row); !r) sql_failed(r.error().message());
    }
  }
  if (auto r = c->execute("COMMIT"); !r) sql_failed(r.error().message());
  std::fprintf(stderr, "sql insert of 2 x %zu rows %.1f s\n", d.n, seconds_since(insert_start));
  struct Query {
    const char* data;
    const char* setting;
    const char* sql;
    roz::vector::Metric metric;
    bool filtered;
  };
  const Query kQueries[] = {
      {"all", "ORDER BY v <-> $1", "SELECT id FROM emb ORDER BY v <-> $1 LIMIT 10", roz::vector::Metric::L2, false},
      {"all", "ORDER BY v <#> $1", "SELECT id FROM emb ORDER BY v <#> $1 LIMIT 10", roz::vector::Metric::InnerProduct, false},
      {"all", "ORDER BY v <=> $1", "SELECT id FROM emb ORDER BY v <=> $1 LIMIT 10", roz::vector::Metric::Cosine, false},
      {"1% filter", "WHERE code = $2", "SELECT id FROM emb_f WHERE code = $2 ORDER BY v <-> $1 LIMIT 10",
       roz::vector::Metric::L2, true},
  };
  for (const Query& query : kQueries) {
    auto search = [&](std::size_t q) {
      std::vector<sql::Value> params = {sql::Value::vector(std::span<const float>(d.query(q), kDim))};
      if (query.filtered) params.push_back(sql::Value::integer(d.query_codes[q]));
      auto r = c->query(query.sql, params);
      if (!r) sql_failed(r.error().message());
      std::vector<std::uint64_t> ids;
      for (const auto& row : r->rows) ids.push_back(static_cast<std::uint64_t>(row[0].as_integer()));
      return ids;
    };
    DataSet truth = d;
    if (query.metric != roz::vector::Metric::L2) {
      truth.truth = roz::platform::WorkerPool::shared().map<std::vector<std::uint64_t>>(
          d.queries, [&](std::uint64_t q) { return brute_force(d, q, false, query.metric); });
    }
    // The first query builds the index from the table and caches it.
    const double heap_before = heap_in_use();
    const auto start = Clock::now();
    search(0);
    const double build_s = seconds_since(start);
    const double bytes = (heap_in_use() - heap_before) / double(d.n);
    std::fprintf(stderr, "sql first query (index build) %.1f s\n", build_s);
    measure("sql", query.data, query.setting, build_s, bytes, truth, query.filtered, search);
  }
}

}  // namespace

// The fastest setting of `system` on unfiltered data reaching recall@10 0.95.
const Row* best_at_recall(const std::string& system) {
  const Row* best = nullptr;
  for (const auto& r : rows) {
    if (r.system == system && r.data == "all" && r.recall >= 0.95 && (!best || r.qps > best->qps)) best = &r;
  }
  return best;
}

void print_comparison() {
  const Row* ours = best_at_recall("tavex");
  const Row* theirs = best_at_recall("hnswlib");
  if (!ours || !theirs) return;
  std::printf("build on %u threads: tavex %.1f s, hnswlib %.1f s, ratio %.2f\n", threads, ours->build_s,
              theirs->build_s, ours->build_s / theirs->build_s);
  std::printf("best queries/s at recall@10 >= 0.95: tavex %.0f (%s), hnswlib %.0f (%s), ratio %.2f\n", ours->qps,
              ours->setting.c_str(), theirs->qps, theirs->setting.c_str(), ours->qps / theirs->qps);
  std::printf("memory per vector: tavex %.0f bytes, hnswlib %.0f bytes\n", ours->bytes_per_vector,
              theirs->bytes_per_vector);
}

int main(int argc, char** argv) {
  roz::bench::answer_help(argc, argv,
                          "ANN index build, memory, queries per second and recall@10 beside hnswlib, FAISS HNSW (where "
                          "installed) and exact search.",
                          {{"N", "points indexed (first argument, default 200000)"},
                           {"QUERIES", "queries (second argument, default 1000)"},
                           {"THREADS", "build threads (third argument, default: every core)"}},
                          {});
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const std::size_t queries = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  threads = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10))
                     : std::max(1u, std::thread::hardware_concurrency());
  threads = std::max(1u, threads);
  std::fprintf(stderr, "generating %zu points and %zu queries of dimension %zu\n", n, queries, kDim);
  DataSet d = make_data(n, queries);
  d.truth = roz::platform::WorkerPool::shared().map<std::vector<std::uint64_t>>(
      queries, [&](std::uint64_t q) { return brute_force(d, q, false); });
  d.filtered_truth = roz::platform::WorkerPool::shared().map<std::vector<std::uint64_t>>(
      queries, [&](std::uint64_t q) { return brute_force(d, q, true); });

  run_exact(d);
  // The unfiltered builds alternate, twice each, and the faster of each
  // system's two counts: the load of a shared machine drifts over minutes.
  roz::platform::WorkerPool pool(threads);
  TavexBuild tavex;
#ifdef ROZ_BENCH_HAVE_HNSWLIB
  HnswBuild hnsw;
#endif
  for (int round = 0; round < 2; ++round) {
    auto t = build_tavex(d, false, pool);
    if (round != 0) t.seconds = std::min(t.seconds, tavex.seconds);
    tavex = std::move(t);
#ifdef ROZ_BENCH_HAVE_HNSWLIB
    auto h = build_hnswlib(d);
    if (round != 0) h.seconds = std::min(h.seconds, hnsw.seconds);
    hnsw = std::move(h);
#endif
  }
  // Unfiltered queries of both back to back, for the same reason.
  query_tavex(d, false, tavex);
  tavex = {};
#ifdef ROZ_BENCH_HAVE_HNSWLIB
  query_hnswlib(d, hnsw);
  hnsw = {};
#endif
  query_tavex(d, true, build_tavex(d, true, pool));
#ifdef ROZ_BENCH_HAVE_FAISS
  run_faiss(d);
#endif
  run_sql(first_points(d, 100000));

  std::printf("%zu points, dimension %zu, %zu queries, k = %zu, builds on %u threads, queries on one thread\n", n,
              kDim, queries, kK, threads);
  std::printf("%-11s %-10s %-22s %9s %9s %11s %9s\n", "system", "data", "setting", "build s", "bytes/vec",
              "queries/s", "recall@10");
  for (const auto& r : rows) {
    std::printf("%-11s %-10s %-22s %9.1f %9.0f %11.0f %9.4f\n", r.system.c_str(), r.data.c_str(),
                r.setting.c_str(), r.build_s, r.bytes_per_vector, r.qps, r.recall);
  }
  print_comparison();
  return 0;
}
