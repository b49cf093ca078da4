// Page hot paths: validation of a loaded page, key search in leaf and
// branch pages, checksums, and the leaf insert/delete cycle with compaction;
// and the whole road of a page to and from the file (checksum, encrypt and
// MAC; read, verify, decrypt, checksum and validate), beside the ceiling of
// the bare AES-CTR and HMAC passes measured in the same run: over one page
// that stays in the CPU caches, and over the same frames the read path
// reads. After the benchmarks, the two paths and the ceilings are timed
// side by side, in alternating rounds (the fastest round of each counts,
// so a busy machine disturbs them alike), and printed as fractions of the
// ceilings.
#include "page/page.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_help.h"
#include "buffer/pool.h"
#include "crypto/page_cipher.h"
#include "io/frame.h"
#include "io/memory_io.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "platform/aes_ctr.h"
#include "platform/drbg.h"
#include "platform/hmac_sha256.h"

namespace {

using namespace roz::page;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string key_of(std::uint32_t n) {
  std::string key = "user:";
  for (int shift = 24; shift >= 0; shift -= 8) key.push_back(static_cast<char>((n >> shift) & 0xFF));
  return key;
}

// A leaf filled in key order with 17-byte keys and 40-byte values.
Page full_leaf(std::vector<std::string>& keys) {
  Page page(1, PageType::Leaf, 1);
  const std::string value(40, 'v');
  for (std::uint32_t i = 0;; ++i) {
    keys.push_back(key_of(i * 2) + "-padding");
    if (!leaf_node::insert_at(page, page.cell_count(), bytes_of(keys.back()), ValueType::Inline, bytes_of(value))) {
      keys.pop_back();
      break;
    }
  }
  page.update_checksum();
  return page;
}

Page full_branch(std::vector<std::string>& keys) {
  Page page(2, PageType::Branch, 1);
  for (std::uint32_t i = 0;; ++i) {
    keys.push_back(key_of(i * 2) + "-padding");
    if (!page.append_cell(branch_node::build_cell(100 + i, bytes_of(keys.back())))) {
      keys.pop_back();
      break;
    }
  }
  page.set_right_child(99);
  return page;
}

void BM_ValidateLeaf(benchmark::State& state) {
  std::vector<std::string> keys;
  const Page page = full_leaf(keys);
  for (auto _ : state) benchmark::DoNotOptimize(page.validate(1));
  state.counters["cells"] = page.cell_count();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateLeaf);

// The same cells inserted in a shuffled order, so their addresses no longer
// follow the slots: the order a leaf takes under random inserts.
void BM_ValidateShuffledLeaf(benchmark::State& state) {
  std::vector<std::string> keys;
  full_leaf(keys);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(4));
  Page page(1, PageType::Leaf, 1);
  const std::string value(40, 'v');
  for (const auto& key : keys) (void)leaf_node::upsert(page, bytes_of(key), ValueType::Inline, bytes_of(value));
  for (auto _ : state) benchmark::DoNotOptimize(page.validate(1));
  state.counters["cells"] = page.cell_count();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateShuffledLeaf);

void BM_ValidateBranch(benchmark::State& state) {
  std::vector<std::string> keys;
  const Page page = full_branch(keys);
  for (auto _ : state) benchmark::DoNotOptimize(page.validate(2));
  state.counters["cells"] = page.cell_count();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateBranch);

void BM_Checksum(benchmark::State& state) {
  std::vector<std::string> keys;
  const Page page = full_leaf(keys);
  for (auto _ : state) benchmark::DoNotOptimize(page.verify_checksum());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPageSize - 8));
}
BENCHMARK(BM_Checksum);

void BM_LeafSearch(benchmark::State& state) {
  std::vector<std::string> keys;
  const Page page = full_leaf(keys);
  std::mt19937 rng(1);
  std::vector<std::string> probes;
  for (int i = 0; i < 1024; ++i) probes.push_back(key_of(rng() % (2 * keys.size())) + "-padding");
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(leaf_node::search(page, bytes_of(probes[i++ & 1023])));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LeafSearch);

void BM_BranchSearch(benchmark::State& state) {
  std::vector<std::string> keys;
  const Page page = full_branch(keys);
  std::mt19937 rng(2);
  std::vector<std::string> probes;
  for (int i = 0; i < 1024; ++i) probes.push_back(key_of(rng() % (2 * keys.size())) + "-padding");
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(branch_node::search(page, bytes_of(probes[i++ & 1023])));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BranchSearch);

// Delete a random cell and insert it back: every insert into a full page
// goes through one compaction.
void BM_LeafReplaceOnFullPage(benchmark::State& state) {
  std::vector<std::string> keys;
  Page page = full_leaf(keys);
  const std::string value(40, 'w');
  std::mt19937 rng(3);
  for (auto _ : state) {
    const auto& key = keys[rng() % keys.size()];
    const auto found = leaf_node::search(page, bytes_of(key));
    leaf_node::delete_at(page, found.index);
    benchmark::DoNotOptimize(leaf_node::insert_at(page, found.index, bytes_of(key), ValueType::Inline, bytes_of(value)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LeafReplaceOnFullPage);

constexpr std::size_t kPathPages = 256;

struct PathFixture {
  std::array<std::uint8_t, 32> data_key{};
  std::array<std::uint8_t, 32> mac_key{};
  roz::crypto::PageCipher cipher;
  std::vector<Page> pages;

  PathFixture() : cipher((data_key.fill(1), data_key), (mac_key.fill(2), mac_key), 1) {
    std::vector<std::string> keys;
    const Page leaf = full_leaf(keys);
    for (std::size_t i = 0; i < kPathPages; ++i) {
      Page p = leaf;
      p.set_page_id(static_cast<PageId>(i));
      p.update_checksum();
      pages.push_back(p);
    }
  }
};

void pages_per_second(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPageSize));
}

// The nonce drawn into the frame from the commit's generator, then the page
// sealed under it, as a commit does.
void seal_with_drawn_nonce(const roz::crypto::PageCipher& cipher, roz::platform::Drbg& nonces, Page& p,
                           std::array<std::uint8_t, roz::io::kFrameSize>& frame) {
  if (!nonces.generate(std::span(frame).first<roz::io::kFrameNonceSize>())) std::abort();
  cipher.seal_page(p.page_id(), p.bytes(), frame);
}

// Commit's share of a page write: checksum, then encrypt-then-MAC with a
// nonce from the commit's generator.
void BM_PageWritePath(benchmark::State& state) {
  PathFixture f;
  roz::platform::Drbg nonces;
  std::array<std::uint8_t, roz::io::kFrameSize> frame;
  std::size_t i = 0;
  for (auto _ : state) {
    Page& p = f.pages[i++ % kPathPages];
    p.update_checksum();
    seal_with_drawn_nonce(f.cipher, nonces, p, frame);
    benchmark::DoNotOptimize(frame.data());
  }
  pages_per_second(state);
}
BENCHMARK(BM_PageWritePath);

// A cache miss: read the frame, verify the tag, decrypt, checksum, validate.
void BM_PageReadPath(benchmark::State& state) {
  PathFixture f;
  roz::io::MemoryIo io;
  std::array<std::uint8_t, roz::io::kFrameSize> frame;
  for (const Page& p : f.pages) {
    f.cipher.encrypt_page(p.page_id(), p.bytes(), frame);
    if (!io.write_page(roz::io::frame_offset(p.page_id()), frame)) state.SkipWithError("write failed");
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto loaded = roz::buffer::pool::load_page(io, f.cipher, static_cast<PageId>(i++ % kPathPages));
    if (!loaded) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
  pages_per_second(state);
}
BENCHMARK(BM_PageReadPath);

// The ceiling: one AES-256-CTR pass and one HMAC-SHA256 pass over a body,
// each from a state prepared once, over one page that stays in the CPU
// caches.
struct Ceiling {
  const PathFixture& f;
  const std::array<std::uint8_t, 16> nonce{};
  std::vector<std::uint8_t> ciphertext = std::vector<std::uint8_t>(kPageSize);
  roz::platform::Aes256Ctr aes{f.data_key};
  roz::platform::HmacSha256 mac{f.mac_key};

  explicit Ceiling(const PathFixture& fixture) : f(fixture) {}
  roz::platform::Sha256Digest once() {
    aes.apply(nonce, f.pages[0].bytes(), ciphertext);
    mac.restart();
    mac.update(nonce);
    mac.update(ciphertext);
    return mac.finalize();
  }
};

// The same two passes over the frames the read path reads, in the same
// order: the MAC over a frame's nonce and ciphertext, then the decryption
// into one body. It pays for bringing the 2 MiB of frames in from the
// memory hierarchy as the read path does, which the single page above
// never leaves the nearest cache for.
struct FramesCeiling {
  const PathFixture& f;
  std::vector<std::array<std::uint8_t, roz::io::kFrameSize>> frames;
  std::array<std::uint8_t, kPageSize> body;
  roz::platform::Aes256Ctr aes{f.data_key};
  roz::platform::HmacSha256 mac{f.mac_key};
  std::size_t next = 0;

  explicit FramesCeiling(const PathFixture& fixture) : f(fixture), frames(kPathPages) {
    for (std::size_t i = 0; i < kPathPages; ++i) f.cipher.encrypt_page(f.pages[i].page_id(), f.pages[i].bytes(), frames[i]);
  }
  roz::platform::Sha256Digest once() {
    const auto& frame = frames[next++ % kPathPages];
    const std::span<const std::uint8_t> nonce(frame.data(), roz::io::kFrameNonceSize);
    const std::span<const std::uint8_t> cipher(frame.data() + roz::io::kFrameNonceSize, kPageSize);
    mac.restart();
    mac.update(nonce);
    mac.update(cipher);
    const auto tag = mac.finalize();
    aes.apply(nonce.first<16>(), cipher, body);
    return tag;
  }
};

template <typename C>
void run_ceiling(benchmark::State& state) {
  PathFixture f;
  C c(f);
  for (auto _ : state) benchmark::DoNotOptimize(c.once());
  pages_per_second(state);
}
void BM_PageCryptoCeiling(benchmark::State& state) { run_ceiling<Ceiling>(state); }
BENCHMARK(BM_PageCryptoCeiling);
void BM_PageCryptoCeilingOverFrames(benchmark::State& state) { run_ceiling<FramesCeiling>(state); }
BENCHMARK(BM_PageCryptoCeilingOverFrames);

// Nanoseconds per page of the fastest of `rounds` rounds of `per_round`
// pages, the three kinds taking turns within each round.
void side_by_side() {
  PathFixture f;
  Ceiling ceiling(f);
  FramesCeiling frames_ceiling(f);
  roz::platform::Drbg nonces;
  std::array<std::uint8_t, roz::io::kFrameSize> frame;
  roz::io::MemoryIo io;
  for (const Page& p : f.pages) {
    f.cipher.encrypt_page(p.page_id(), p.bytes(), frame);
    if (!io.write_page(roz::io::frame_offset(p.page_id()), frame)) std::abort();
  }
  std::size_t w = 0;
  std::size_t r = 0;
  const std::function<void()> kinds[4] = {
      [&] { benchmark::DoNotOptimize(ceiling.once()); },
      [&] { benchmark::DoNotOptimize(frames_ceiling.once()); },
      [&] {
        Page& p = f.pages[w++ % kPathPages];
        p.update_checksum();
        seal_with_drawn_nonce(f.cipher, nonces, p, frame);
        benchmark::DoNotOptimize(frame.data());
      },
      [&] {
        auto loaded = roz::buffer::pool::load_page(io, f.cipher, static_cast<PageId>(r++ % kPathPages));
        if (!loaded) std::abort();
        benchmark::DoNotOptimize(loaded);
      }};
  constexpr int kRounds = 60;
  constexpr int kPerRound = 200;
  double best[4] = {1e30, 1e30, 1e30, 1e30};
  for (int round = 0; round < kRounds; ++round) {
    for (int k = 0; k < 4; ++k) {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kPerRound; ++i) kinds[k]();
      const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
      best[k] = std::min(best[k], ns / kPerRound);
    }
  }
  std::printf("\nside by side, ns per page (fastest of %d rounds of %d pages):\n", kRounds, kPerRound);
  std::printf("  %-58s %8.0f\n", "crypto ceiling, one cached page (AES-256-CTR + HMAC-SHA256)", best[0]);
  std::printf("  %-58s %8.0f\n", "crypto ceiling over the read path's 2 MiB of frames", best[1]);
  std::printf("  %-58s %8.0f   %.2f of the ceiling\n", "page write path (checksum, encrypt, MAC)", best[2],
              best[0] / best[2]);
  std::printf("  %-58s %8.0f   %.2f of the one-page ceiling, %.2f of the frames ceiling\n",
              "page read path (read, verify, decrypt, check, validate)", best[3], best[0] / best[3],
              best[1] / best[3]);
}

}  // namespace

int main(int argc, char** argv) {
  roz::bench::answer_help(
      argc, argv,
      "Page hot paths and the whole road of a page to and from the file, beside the bare AES-CTR and HMAC passes.",
      {roz::bench::kBenchmarkFlags}, {});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  side_by_side();
  return 0;
}
