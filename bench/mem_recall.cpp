// Memory-engine recall beside the hybrid recall a user would assemble by
// hand: SQLite FTS5 (bm25) for keywords plus hnswlib for vectors over the
// same atoms and vectors, fused in C++ with the engine's own fusion, in the
// same run.
//
// Per atom count (ROZ_BENCH_ATOMS, default "10000,100000"): recall latency
// p50 / p95 and queries per second for a plaintext and an encrypted region,
// the assembly's, their top-10 overlap with the plaintext recall, and the
// cold open of an encrypted region: its first recall, then the time until
// its sealed cache is in place, rebuilt from the atoms and then loaded from
// a persisted segment. Beside the rebuild, the same index built alone on
// one thread (before any load) and on a pool like the build worker's (as
// many threads as processors, at its priority): the rebuild should take
// about the one thread's time divided by the pool's threads. Then the region's recall
// through its sealed cache against the same queries answered by the exact
// scan (the worker's build held meanwhile): p50 of each and recall@10 of
// the cache's answers against the scan's, and the time the release of the
// engine and the database takes while a build runs (ROZ_BENCH_RELEASES
// times, default 5). ROZ_BENCH_LOAD=1 runs the cold opens and what follows
// them beside one busy thread per processor.
// Vectors come from the mock embedder (ROZ_BENCH_DIM, default 64, cosine)
// over synthetic texts; ROZ_BENCH_QUERIES (default 200) queries per side;
// ROZ_BENCH_CACHE_PAGES sets the page cache (default 65536 pages).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_db.h"
#include "bench_help.h"
#include "bench_load.h"
#include "bench_texts.h"
#include "core/builder.h"
#include "mem/candidates.h"
#include "mem/forget.h"
#include "mem/fusion.h"
#include "mem/mock_embedder.h"
#include "mem/persist_ann_index.h"
#include "mem/recall.h"
#include "mem/remember.h"
#include "mem/sealed_ann_cache.h"
#include "mem/sealed_scan.h"
#include "mem/sql_session.h"
#include "sql/executor/ann/ann_build.h"
#include "sql/executor/ann/ann_build_worker.h"

#ifdef ROZ_BENCH_HAVE_SQLITE
#include <sqlite3.h>
#endif
#ifdef ROZ_BENCH_HAVE_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif

namespace {

using namespace roz;
using Clock = std::chrono::steady_clock;
constexpr const char* kProgram = "bench_mem_recall";
constexpr std::size_t kWords = 5000;
constexpr std::size_t kTopK = 10;

std::vector<std::string> make_texts(std::size_t n, std::uint64_t seed) { return bench::make_texts(n, seed, kWords); }

struct Latency {
  double p50_ms = 0, p95_ms = 0, qps = 0;
};

Latency summarize(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  double total = 0;
  for (double s : seconds) total += s;
  Latency l;
  l.p50_ms = seconds[seconds.size() / 2] * 1e3;
  l.p95_ms = seconds[std::min(seconds.size() - 1, seconds.size() * 95 / 100)] * 1e3;
  l.qps = static_cast<double>(seconds.size()) / total;
  return l;
}

std::shared_ptr<core::Database> open_database(const std::string& path, bool fresh) {
  core::DatabaseBuilder b;
  b.path = path;
  b.argon2_profile = core::Argon2Profile::Iot;
  static constexpr std::uint8_t kPass[] = {'b', 'e', 'n', 'c', 'h'};
  b.passphrase(kPass);
  b.audit.enabled = false;
  b.region_keys = true;
  b.sync_mode = core::SyncMode::Normal;
  // As the other SQL benchmarks: a page cache that holds the working set, as
  // the assembly's indexes are held in memory.
  b.cache_size = bench::env_size("ROZ_BENCH_CACHE_PAGES", 65536);
  if (fresh) {
    // The database and every side file named after it (keys, key stores, audit).
    const std::filesystem::path file(path);
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
      if (entry.path().filename().string().starts_with(file.filename().string())) std::filesystem::remove(entry.path());
    }
  }
  auto db = fresh ? std::move(b).create() : std::move(b).open();
  if (!db) bench::fail(kProgram, db.error().message());
  return *db;
}

std::vector<std::int64_t> ids_of(const mem::Result<std::vector<mem::AtomHit>>& hits) {
  if (!hits) bench::fail(kProgram, hits.error().message());
  std::vector<std::int64_t> out;
  for (const mem::AtomHit& h : *hits) out.push_back(h.id);
  return out;
}

mem::RecallQuery query_of(const std::string& text) {
  mem::RecallQuery q;
  q.text = text;
  q.k = kTopK;
  q.as_of_micros = 0;
  return q;
}

double overlap(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
  const std::set<std::int64_t> left(a.begin(), a.end());
  std::size_t shared = 0;
  for (std::int64_t id : b) shared += left.count(id);
  return a.empty() ? 1.0 : static_cast<double>(shared) / static_cast<double>(a.size());
}

#if defined(ROZ_BENCH_HAVE_SQLITE) && defined(ROZ_BENCH_HAVE_HNSWLIB)
// The assembly: hnswlib's nearest atoms as the pool (as many as the engine
// gathers), FTS5 bm25 for the pool's keyword scores, the engine's fusion.
struct Assembly {
  sqlite3* db = nullptr;
  sqlite3_stmt* match = nullptr;
  std::unique_ptr<hnswlib::InnerProductSpace> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index;
  std::vector<float> importance;

  ~Assembly() {
    if (match) sqlite3_finalize(match);
    if (db) sqlite3_close(db);
  }

  std::size_t dim = 0;

  static std::vector<float> normalized(std::vector<float> v) {
    double s = 0;
    for (float x : v) s += double(x) * x;
    if (s > 0) for (float& x : v) x = static_cast<float>(x / std::sqrt(s));
    return v;
  }

  void build(const std::vector<std::string>& texts, const std::vector<std::vector<float>>& vectors) {
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(body)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO docs (rowid, body) VALUES (?1, ?2)", -1, &insert, nullptr);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i + 1));
      sqlite3_bind_text(insert, 2, texts[i].c_str(), -1, SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "SELECT rowid, -bm25(docs) FROM docs WHERE docs MATCH ?1", -1, &match, nullptr);
    dim = vectors.empty() ? 0 : vectors.front().size();
    space = std::make_unique<hnswlib::InnerProductSpace>(dim);
    index = std::make_unique<hnswlib::HierarchicalNSW<float>>(space.get(), vectors.size(), 24, 128, 100);
    for (std::size_t i = 0; i < vectors.size(); ++i) index->addPoint(normalized(vectors[i]).data(), i + 1);
    importance.assign(texts.size() + 1, 0.5f);
  }

  std::vector<std::int64_t> recall(const std::string& text, const std::vector<float>& vector, std::size_t pool) {
    index->setEf(std::max<std::size_t>(pool, 128));
    auto found = index->searchKnn(normalized(vector).data(), pool);
    std::vector<mem::RecallCandidate> candidates;
    std::unordered_map<std::int64_t, std::size_t> at;
    while (!found.empty()) {
      mem::RecallCandidate c;
      c.id = static_cast<std::int64_t>(found.top().second);
      c.distance = found.top().first;  // 1 - cos for the inner product of unit vectors
      c.importance = importance[static_cast<std::size_t>(c.id)];
      at[c.id] = candidates.size();
      candidates.push_back(std::move(c));
      found.pop();
    }
    std::string fts;
    std::istringstream words(text);
    for (std::string w; words >> w;) fts += (fts.empty() ? "\"" : " OR \"") + w + "\"";
    sqlite3_bind_text(match, 1, fts.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(match) == SQLITE_ROW) {
      auto it = at.find(sqlite3_column_int64(match, 0));
      if (it != at.end()) candidates[it->second].keyword_score = static_cast<float>(sqlite3_column_double(match, 1));
    }
    sqlite3_reset(match);
    const std::vector<float> scores = mem::fuse_scores(candidates, mem::FusionWeights{}, 0);
    std::vector<std::size_t> order(candidates.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (scores[a] != scores[b]) return scores[a] > scores[b];
      return candidates[a].id < candidates[b].id;
    });
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < order.size() && out.size() < kTopK; ++i) out.push_back(candidates[order[i]].id);
    return out;
  }
};
#endif

std::vector<double> timed_recalls(mem::Memory& memory, const char* region, const std::vector<std::string>& asks,
                                  std::vector<std::vector<std::int64_t>>& tops) {
  std::vector<double> seconds;
  for (const std::string& ask : asks) {
    const auto start = Clock::now();
    tops.push_back(ids_of(memory.recall(region, query_of(ask))));
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  return seconds;
}

// The seconds of one index build of the region's atoms on `pool`, from a
// thread at the build worker's priority (it takes part in the build).
double build_alone(const std::shared_ptr<core::Database>& database, const mem::RegionHandle& handle,
                   platform::WorkerPool& pool) {
  auto connection = mem::open_connection(database);
  if (!connection) bench::fail(kProgram, connection.error().message());
  auto atoms = mem::load_sealed_atoms(*database, *connection, handle, std::nullopt, nullptr);
  if (!atoms) bench::fail(kProgram, atoms.error().message());
  std::vector<tavex::AnnBuildRow> rows;
  for (mem::OpenedSealedAtom& atom : *atoms) {
    rows.push_back(tavex::AnnBuildRow{std::move(atom.embedding), static_cast<std::uint64_t>(atom.id), {0}});
  }
  double seconds = 0;
  std::thread builder([&] {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), sql::kAnnBuildNice);
    seconds = bench::seconds_of([&] {
      auto index = tavex::AnnIndex::build(std::move(rows), 1, mem::ann_metric(handle.metric), handle.dim, pool);
      if (!index) bench::fail(kProgram, index.error().to_string());
    });
  });
  builder.join();
  return seconds;
}

void run(std::size_t n, std::size_t queries, std::size_t dim) {
  const std::string dir = bench::bench_directory("mem_recall");
  const std::string path = dir + "/recall.kestrix";
  const std::vector<std::string> texts = make_texts(n, 42);
  const std::vector<std::string> asks = make_texts(queries, 7);
  auto embedder = std::make_shared<mem::MockEmbedder>(dim, mem::Metric::Cosine);

  auto db = open_database(path, true);
  auto memory = mem::Memory::open(db);
  if (!memory) bench::fail(kProgram, memory.error().message());
  for (const char* region : {"plain", "sealed"}) {
    auto created = std::string(region) == "plain" ? (*memory)->create_region(region, embedder)
                                                  : (*memory)->create_encrypted_region(region, embedder);
    if (!created) bench::fail(kProgram, created.error().message());
    for (std::size_t at = 0; at < n; at += 1000) {
      std::vector<mem::AtomInput> batch;
      for (std::size_t i = at; i < std::min(n, at + 1000); ++i) {
        mem::AtomInput a;
        a.kind = "fact";
        a.text = texts[i];
        a.score = 0.5f;
        a.created_at = 0;
        batch.push_back(std::move(a));
      }
      if (auto stored = (*memory)->remember_batch(region, batch); !stored) bench::fail(kProgram, stored.error().message());
    }
  }

  auto time_region = [&](mem::Memory& m, const char* region, std::vector<std::vector<std::int64_t>>* tops) {
    // Warm: the region's index (the sealed cache of the encrypted one) is
    // loaded or built behind the recall, so wait for it to be in place.
    (void)ids_of(m.recall(region, query_of(asks[0])));
    sql::wait_for_ann_builds(db->shared_state());
    std::vector<double> seconds;
    for (const std::string& ask : asks) {
      const auto start = Clock::now();
      auto ids = ids_of(m.recall(region, query_of(ask)));
      seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      if (tops) tops->push_back(std::move(ids));
    }
    return summarize(seconds);
  };
  std::vector<std::vector<std::int64_t>> plain_tops;
  const Latency plain = time_region(**memory, "plain", &plain_tops);
  const Latency sealed = time_region(**memory, "sealed", nullptr);
  std::printf("\natoms %zu (dim %zu), %zu queries, top %zu\n", n, dim, queries, kTopK);
  std::printf("%-22s %10s %10s %10s\n", "", "p50 ms", "p95 ms", "qps");
  std::printf("%-22s %10.3f %10.3f %10.1f\n", "recall plaintext", plain.p50_ms, plain.p95_ms, plain.qps);
  std::printf("%-22s %10.3f %10.3f %10.1f   %.2fx of plaintext\n", "recall encrypted", sealed.p50_ms, sealed.p95_ms,
              sealed.qps, plain.qps / sealed.qps);

#if defined(ROZ_BENCH_HAVE_SQLITE) && defined(ROZ_BENCH_HAVE_HNSWLIB)
  std::vector<std::vector<float>> vectors = *embedder->embed(texts);
  Assembly assembly;
  assembly.build(texts, vectors);
  const std::size_t pool = mem::candidate_fetch(kTopK);
  std::vector<double> seconds;
  double shared = 0;
  for (std::size_t q = 0; q < asks.size(); ++q) {
    const auto start = Clock::now();
    const std::vector<float> v = embedder->embed_queries(std::vector<std::string>{asks[q]})->front();
    auto ids = assembly.recall(asks[q], v, pool);
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    // Atom ids of the plaintext region start at 1, as the assembly's rows.
    shared += overlap(ids, plain_tops[q]);
  }
  const Latency peer = summarize(seconds);
  std::printf("%-22s %10.3f %10.3f %10.1f   plaintext %.2fx its qps, top-10 overlap %.3f\n", "FTS5 + hnswlib",
              peer.p50_ms, peer.p95_ms, peer.qps, plain.qps / peer.qps, shared / static_cast<double>(asks.size()));
#endif

  // The index built on one thread before any load: with the processor to
  // itself its time is about its processor time, the work a pool divides.
  double alone_one = 0;
  {
    platform::WorkerPool one(1, sql::kAnnBuildNice);
    alone_one = build_alone(db, *(*memory)->attached_region("sealed"), one);
  }
  memory->reset();
  db.reset();
  const std::unique_ptr<bench::BusyLoad> load = bench::load_from_env();
  if (load) std::printf("beside %u busy threads from here on\n", load->threads());
  // Open, attach and the first recall (an exact scan), then until the
  // sealed cache it asked for is in place.
  const auto cold_open = [&](std::shared_ptr<core::Database>& again, std::shared_ptr<mem::Memory>& m) {
    std::pair<double, double> out;
    out.first = bench::seconds_of([&] {
      again = open_database(path, false);
      auto opened = mem::Memory::open(again);
      if (!opened) bench::fail(kProgram, opened.error().message());
      m = *opened;
      if (auto attached = m->create_encrypted_region("sealed", embedder); !attached) {
        bench::fail(kProgram, attached.error().message());
      }
      (void)ids_of(m->recall("sealed", query_of(asks[0])));
      out.second = bench::seconds_of([&] { mem::wait_for_sealed_builds(*again); });
    });
    out.first -= out.second;
    return out;
  };
  {
    std::shared_ptr<core::Database> again;
    std::shared_ptr<mem::Memory> m;
    const auto [rebuilt_first, rebuilt] = cold_open(again, m);
    std::printf("%-22s %10.3f s first recall, %.3f s more until the sealed cache is built from the atoms (no "
                "persisted segment)\n",
                "cold open encrypted", rebuilt_first, rebuilt);
    const mem::RegionHandle handle = *m->attached_region("sealed");
    const unsigned threads = platform::WorkerPool::processor_count();
    {
      platform::WorkerPool all(threads, sql::kAnnBuildNice);
      const double alone_all = build_alone(again, handle, all);
      std::printf("%-22s %10.3f s on one thread before the load, %.3f s on %u threads (one thread's / %u = %.3f s; "
                  "the cold open's wait is %.2fx that)\n",
                  "index build alone", alone_one, alone_all, threads, threads, alone_one / threads,
                  rebuilt / (alone_one / threads));
    }
    // Through the cache, then by the exact scan while the worker's build
    // of the cleared cache is held before it builds.
    std::vector<std::vector<std::int64_t>> cached_tops, exact_tops;
    const Latency cached = summarize(timed_recalls(*m, "sealed", asks, cached_tops));
    (void)mem::clear_sealed_cache(*handle.ann_cache);
    auto entered = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto once = std::make_shared<std::atomic<bool>>(false);
    mem::set_sealed_build_hook([entered, released, once] {
      if (!once->exchange(true)) entered->set_value();
      released.wait();
    });
    (void)ids_of(m->recall("sealed", query_of(asks[0])));
    entered->get_future().wait();
    const Latency exact = summarize(timed_recalls(*m, "sealed", asks, exact_tops));
    release->set_value();
    mem::set_sealed_build_hook({});
    mem::wait_for_sealed_builds(*again);
    double shared = 0;
    for (std::size_t q = 0; q < asks.size(); ++q) shared += overlap(exact_tops[q], cached_tops[q]);
    std::printf("%-22s %10.3f %10.3f %10.1f   through the sealed cache\n", "recall encrypted", cached.p50_ms,
                cached.p95_ms, cached.qps);
    std::printf("%-22s %10.3f %10.3f %10.1f   by the exact scan: the cache %.2fx faster at p50, recall@10 %.3f "
                "against the scan\n",
                "recall encrypted", exact.p50_ms, exact.p95_ms, exact.qps, exact.p50_ms / cached.p50_ms,
                shared / static_cast<double>(asks.size()));
    if (auto persisted = mem::persist_ann_index(*m, "sealed"); !persisted) {
      bench::fail(kProgram, persisted.error().message());
    }
  }
  {
    std::shared_ptr<core::Database> again;
    std::shared_ptr<mem::Memory> m;
    const auto [loaded_first, loaded] = cold_open(again, m);
    std::printf("%-22s %10.3f s first recall, %.3f s more until the persisted sealed segment is loaded\n",
                "cold open encrypted", loaded_first, loaded);
  }
  // Releasing the last hold on the engine and the database while the
  // worker builds the region's index (no segment: it was retired by a
  // forget), a set time after the build began.
  std::vector<double> releases;
  for (std::size_t r = 0; r < bench::env_size("ROZ_BENCH_RELEASES", 5); ++r) {
    auto again = open_database(path, false);
    auto m = mem::Memory::open(again);
    if (!m) bench::fail(kProgram, m.error().message());
    if (auto attached = (*m)->create_encrypted_region("sealed", embedder); !attached) {
      bench::fail(kProgram, attached.error().message());
    }
    if (r == 0) {
      const std::vector<std::int64_t> gone = ids_of((*m)->recall("sealed", query_of(asks[1])));
      if (auto forgotten = (*m)->forget("sealed", std::vector<std::int64_t>{gone.front()}, false); !forgotten) {
        bench::fail(kProgram, forgotten.error().message());
      }
      mem::wait_for_sealed_builds(*again);
      (void)mem::clear_sealed_cache(*(*m)->attached_region("sealed")->ann_cache);
    }
    auto building = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::atomic<bool>>(false);
    mem::set_sealed_build_hook([building, once] {
      if (!once->exchange(true)) building->set_value();
    });
    (void)ids_of((*m)->recall("sealed", query_of(asks[0])));
    building->get_future().wait();
    mem::set_sealed_build_hook({});
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + 300 * r));
    releases.push_back(bench::seconds_of([&] {
      m->reset();
      again.reset();
    }));
  }
  if (!releases.empty()) {
    const Latency released = summarize(releases);
    std::printf("%-22s %10.3f %10.3f          worst %.3f s: releasing the memory and the database while the worker "
                "builds (%zu runs)\n",
                "release during build", released.p50_ms, released.p95_ms,
                *std::max_element(releases.begin(), releases.end()), releases.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  roz::bench::answer_help(argc, argv,
                          "Memory-engine recall beside SQLite FTS5 plus hnswlib fused by hand, on the same atoms.", {},
                          {{"ROZ_BENCH_ATOMS", "comma-separated atom counts (default 10000,100000)"},
                           {"ROZ_BENCH_QUERIES", "queries per size (default 200)"},
                           {"ROZ_BENCH_DIM", "embedding dimension (default 64)"},
                           {"ROZ_BENCH_RELEASES", "releases timed while a build runs (default 5)"},
                           {"ROZ_BENCH_CACHE_PAGES", "page cache, in pages (default 65536)"},
                           roz::bench::kLoadEnv, roz::bench::kDirectoryEnv});
  const char* sizes = std::getenv("ROZ_BENCH_ATOMS");
  std::string list = sizes != nullptr ? sizes : "10000,100000";
  const std::size_t queries = bench::env_size("ROZ_BENCH_QUERIES", 200);
  const std::size_t dim = std::max<std::size_t>(1, bench::env_size("ROZ_BENCH_DIM", 64));
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) run(std::stoull(item), queries, dim);
  return 0;
}
