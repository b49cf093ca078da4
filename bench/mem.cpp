// The memory engine's writes and fetches beside the assembly an agent would
// otherwise build from parts, in one run under the same durability (a
// device sync at every commit: this engine's full mode, SQLite's WAL with
// synchronous=FULL).
//
// Atoms: texts of 24 words from a vocabulary of 5,000, a small JSON payload
// and a supplied 384-dimensional embedding, so no embedder runs. This
// engine stores them in a plaintext region and in an encrypted one (every
// atom sealed under a key of its own in the atom key store). The peer
// writes each atom as a row of an SQLite table plus its FTS5 entry, and
// adds its vector to an in-memory hnswlib index.
// Workloads, each reported as atoms per second:
//   remember single   ROZ_BENCH_SINGLE atoms (default 1,000), one commit each
//                     (peer: BEGIN, row, FTS5 entry, COMMIT, hnswlib add)
//   remember batch    ROZ_BENCH_BATCHES batches (default 20) of 1,000 atoms,
//                     one commit each (peer: the batch's rows and entries in
//                     one transaction, then the hnswlib adds)
//   fetch pages       the whole region read in id order in pages of 100
//                     with the id cursor (peer: SELECT ... WHERE id > ?
//                     ORDER BY id LIMIT 100, every column read);
//                     ROZ_BENCH_FETCH_ROUNDS times over (default 1)
// The plaintext and the encrypted region run in step, alternating unit by
// unit, so their ratio does not depend on when the machine was busy.
// The targets: batch remember at least 1.0x the peer, encrypted within 1.5x
// of plaintext. Files go under ROZ_BENCH_DIR (default $TMPDIR or /tmp);
// ROZ_BENCH_ONLY_OURS=1 runs this engine alone.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_connection.h"
#include "bench_help.h"
#include "bench_sqlite.h"
#include "mem/engine.h"
#include "mem/remember.h"
#include "sql/json/json_reader.h"

#ifdef ROZ_BENCH_HAVE_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif

namespace {

using namespace roz;
using bench::env_size;
using bench::seconds_of;

constexpr const char* kProgram = "bench_mem";
constexpr std::size_t kDim = 384;
constexpr std::size_t kBatch = 1000;
constexpr std::uint64_t kPage = 100;
constexpr int kWorkloads = 3;
const char* const kNames[kWorkloads] = {"remember single", "remember batch", "fetch pages"};

struct Atom {
  std::string text;
  std::string payload;
  std::vector<float> embedding;
};

struct Data {
  std::vector<Atom> single;
  std::vector<Atom> batched;

  Data(std::size_t singles, std::size_t batches) {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> word(0, 4999);
    std::normal_distribution<float> component(0.0f, 1.0f);
    auto make = [&](std::size_t i) {
      Atom a;
      for (int w = 0; w < 24; ++w) a.text += (w ? " w" : "w") + std::to_string(word(rng));
      a.payload = R"({"n":)" + std::to_string(i) + R"(,"tag":"t)" + std::to_string(i % 50) + R"("})";
      a.embedding.resize(kDim);
      float norm = 0;
      for (float& c : a.embedding) {
        c = component(rng);
        norm += c * c;
      }
      for (float& c : a.embedding) c /= std::sqrt(norm);
      return a;
    };
    for (std::size_t i = 0; i < singles; ++i) single.push_back(make(i));
    for (std::size_t i = 0; i < batches * kBatch; ++i) batched.push_back(make(i));
  }
};

struct Result {
  const char* engine;
  double atoms_per_second[kWorkloads] = {};
};

std::size_t fetch_rounds() {
  static const std::size_t rounds = std::max<std::size_t>(1, env_size("ROZ_BENCH_FETCH_ROUNDS", 1));
  return rounds;
}

template <typename T, typename E>
T ok(std::expected<T, E> r) {
  if (!r) bench::fail(kProgram, r.error().message());
  return std::move(*r);
}

// This engine ------------------------------------------------------------------

// Never called: every atom carries its embedding.
class SuppliedVectors : public mem::Embedder {
 public:
  std::size_t dim() const override { return kDim; }
  mem::Metric metric() const override { return mem::Metric::Cosine; }
  std::string_view model_id() const override { return "bench-vectors"; }
  std::expected<std::vector<std::vector<float>>, mem::EmbedFailure> embed_with_cancel(
      std::span<const std::string>, const buffer::SharedCancelToken&) override {
    return std::unexpected(mem::EmbedFailure{"no embedder in this benchmark"});
  }
};

mem::AtomInput input(const Atom& a) {
  mem::AtomInput in;
  in.kind = "note";
  in.text = a.text;
  in.payload = ok(sql::json::parse_json_text(a.payload));
  in.embedding = a.embedding;
  in.score = 0.5f;
  return in;
}

// The plaintext and the encrypted region run in step: every workload
// alternates between the two unit by unit (a remember, a batch, a fetch
// round), and each unit's time goes to its engine, so both see the same
// machine and device load and their ratio holds on a busy machine.
struct Engine {
  std::shared_ptr<core::Database> database;
  std::shared_ptr<mem::Memory> memory;
  double seconds[kWorkloads] = {};
  std::uint64_t fetched = 0;
};

std::uint64_t fetch_all(mem::Memory& memory) {
  std::uint64_t read = 0;
  std::optional<std::int64_t> cursor;
  for (;;) {
    auto page = ok(memory.fetch("bench", {.after_id = cursor, .limit = kPage}));
    if (page.empty()) break;
    read += page.size();
    cursor = page.back().id;
  }
  return read;
}

std::vector<Result> run_ours(const Data& d, const std::string& dir) {
  Engine engines[2];
  for (int e = 0; e < 2; ++e) {
    const bool encrypted = e == 1;
    engines[e].database = bench::create_database(kProgram, dir, encrypted ? "mem_enc.db" : "mem_plain.db",
                                                 core::SyncMode::Full, encrypted);
    engines[e].memory = ok(mem::Memory::open(engines[e].database));
    auto embedder = std::make_shared<SuppliedVectors>();
    ok(encrypted ? engines[e].memory->create_encrypted_region("bench", embedder)
                 : engines[e].memory->create_region("bench", embedder));
  }
  std::vector<mem::AtomInput> singles;
  for (const Atom& a : d.single) singles.push_back(input(a));
  for (const mem::AtomInput& a : singles) {
    for (Engine& e : engines) e.seconds[0] += seconds_of([&] { ok(e.memory->remember("bench", a, {}, std::nullopt)); });
  }
  std::vector<mem::AtomInput> batched;
  for (const Atom& a : d.batched) batched.push_back(input(a));
  for (std::size_t at = 0; at < batched.size(); at += kBatch) {
    for (Engine& e : engines) {
      e.seconds[1] += seconds_of([&] { ok(e.memory->remember_batch("bench", std::span(batched).subspan(at, kBatch))); });
    }
  }
  for (std::size_t round = 0; round < fetch_rounds(); ++round) {
    for (Engine& e : engines) e.seconds[2] += seconds_of([&] { e.fetched += fetch_all(*e.memory); });
  }
  std::vector<Result> results{Result{"plaintext"}, Result{"encrypted"}};
  for (int e = 0; e < 2; ++e) {
    results[e].atoms_per_second[0] = static_cast<double>(singles.size()) / engines[e].seconds[0];
    results[e].atoms_per_second[1] = static_cast<double>(batched.size()) / engines[e].seconds[1];
    results[e].atoms_per_second[2] = static_cast<double>(engines[e].fetched) / engines[e].seconds[2];
  }
  return results;
}

// SQLite with FTS5, and hnswlib ------------------------------------------------

#if defined(ROZ_BENCH_HAVE_SQLITE) && defined(ROZ_BENCH_HAVE_HNSWLIB)
void check(int rc, sqlite3* db, const char* what) { bench::sqlite_check(kProgram, rc, db, what); }

Result run_peer(const Data& d, const std::string& dir) {
  Result result{"SQLite+hnswlib"};
  sqlite3* db = bench::sqlite_open_fresh(kProgram, dir + "/mem.sqlite", "FULL");
  const auto exec = [&](const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); };
  exec("CREATE TABLE atoms (id INTEGER PRIMARY KEY, kind TEXT, text TEXT, payload TEXT, score REAL, created_at "
       "INTEGER)");
  exec("CREATE VIRTUAL TABLE atoms_fts USING fts5(text)");
  hnswlib::InnerProductSpace space(kDim);
  hnswlib::HierarchicalNSW<float> index(&space, d.single.size() + d.batched.size(), 16, 200);
  sqlite3_stmt* row = nullptr;
  sqlite3_stmt* entry = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO atoms VALUES (?, 'note', ?, ?, 0.5, ?)", -1, &row, nullptr), db, "prepare");
  check(sqlite3_prepare_v2(db, "INSERT INTO atoms_fts (rowid, text) VALUES (?, ?)", -1, &entry, nullptr), db,
        "prepare");
  std::int64_t next = 1;
  const auto write = [&](const Atom& a) {
    sqlite3_bind_int64(row, 1, next);
    sqlite3_bind_text(row, 2, a.text.c_str(), static_cast<int>(a.text.size()), SQLITE_STATIC);
    sqlite3_bind_text(row, 3, a.payload.c_str(), static_cast<int>(a.payload.size()), SQLITE_STATIC);
    sqlite3_bind_int64(row, 4, next);
    check(sqlite3_step(row), db, "insert row");
    sqlite3_reset(row);
    sqlite3_bind_int64(entry, 1, next);
    sqlite3_bind_text(entry, 2, a.text.c_str(), static_cast<int>(a.text.size()), SQLITE_STATIC);
    check(sqlite3_step(entry), db, "insert entry");
    sqlite3_reset(entry);
    ++next;
  };
  result.atoms_per_second[0] = static_cast<double>(d.single.size()) / seconds_of([&] {
                                 for (const Atom& a : d.single) {
                                   exec("BEGIN");
                                   write(a);
                                   exec("COMMIT");
                                   index.addPoint(a.embedding.data(), static_cast<std::size_t>(next - 1));
                                 }
                               });
  result.atoms_per_second[1] = static_cast<double>(d.batched.size()) / seconds_of([&] {
                                 for (std::size_t at = 0; at < d.batched.size(); at += kBatch) {
                                   const std::int64_t first = next;
                                   exec("BEGIN");
                                   for (std::size_t i = at; i < at + kBatch; ++i) write(d.batched[i]);
                                   exec("COMMIT");
                                   for (std::size_t i = at; i < at + kBatch; ++i) {
                                     index.addPoint(d.batched[i].embedding.data(),
                                                    static_cast<std::size_t>(first + static_cast<std::int64_t>(i - at)));
                                   }
                                 }
                               });
  sqlite3_finalize(row);
  sqlite3_finalize(entry);
  sqlite3_stmt* page = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT id, kind, text, payload, score, created_at FROM atoms WHERE id > ? ORDER BY id "
                               "LIMIT 100",
                           -1, &page, nullptr),
        db, "prepare");
  std::uint64_t read = 0;
  const double seconds = seconds_of([&] {
    for (std::size_t round = 0; round < fetch_rounds(); ++round) {
      std::int64_t cursor = 0;
      for (;;) {
        sqlite3_bind_int64(page, 1, cursor);
        const std::uint64_t rows = bench::sqlite_drain(kProgram, db, page);
        if (rows == 0) break;
        read += rows;
        cursor += static_cast<std::int64_t>(rows);
      }
    }
  });
  result.atoms_per_second[2] = static_cast<double>(read) / seconds;
  sqlite3_finalize(page);
  sqlite3_close(db);
  return result;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  roz::bench::answer_help(
      argc, argv,
      "Memory-engine writes and fetches beside the same assembled from SQLite parts, one device sync per commit.", {},
      {{"ROZ_BENCH_SINGLE", "single-atom writes (default 1000)"},
       {"ROZ_BENCH_BATCHES", "batches (default 20)"},
       {"ROZ_BENCH_FETCH_ROUNDS", "fetch rounds (default 1)"},
       roz::bench::kOnlyOursEnv,
       roz::bench::kCacheEnv,
       roz::bench::kDirectoryEnv});
  const Data data(env_size("ROZ_BENCH_SINGLE", 1'000), env_size("ROZ_BENCH_BATCHES", 20));
  const std::string dir = bench::bench_directory("roz_bench_mem");
  std::printf("%s: %zu single remembers, %zu batches of %zu, dim %zu, a sync per commit, files in %s\n", kProgram,
              data.single.size(), data.batched.size() / kBatch, kBatch, kDim, dir.c_str());
  std::vector<Result> results = run_ours(data, dir);
#if defined(ROZ_BENCH_HAVE_SQLITE) && defined(ROZ_BENCH_HAVE_HNSWLIB)
  if (env_size("ROZ_BENCH_ONLY_OURS", 0) == 0) results.push_back(run_peer(data, dir));
#endif
  std::printf("\n%-20s", "workload (atoms/s)");
  for (const Result& r : results) std::printf(" %15s", r.engine);
  std::printf("   %12s", "enc vs plain");
  if (results.size() > 2) std::printf("   %12s %12s", "plain vs peer", "enc vs peer");
  std::printf("\n");
  for (int w = 0; w < kWorkloads; ++w) {
    std::printf("%-20s", kNames[w]);
    for (const Result& r : results) std::printf(" %15.0f", r.atoms_per_second[w]);
    const double plain = results[0].atoms_per_second[w];
    const double enc = results[1].atoms_per_second[w];
    std::printf("   %11.2fx", enc / plain);
    if (results.size() > 2) {
      const double peer = results[2].atoms_per_second[w];
      std::printf("   %12.2fx %11.2fx", plain / peer, enc / peer);
    }
    std::printf("\n");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
