// Ceilings of the page path: throughput of the primitives every 8160-byte
// page goes through (encrypt and MAC, Merkle hash, checksum), and the
// digest of a large value.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "bench_help.h"
#include "platform/aes_ctr.h"
#include "platform/blake3.h"
#include "platform/hmac_sha256.h"
#include "platform/xxhash64.h"

namespace {

constexpr std::size_t kPageBody = 8160;

std::vector<std::uint8_t> page() {
  std::vector<std::uint8_t> p(kPageBody);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return p;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kPageBody));
}

// AES-256-CTR then HMAC-SHA256 over nonce and ciphertext, from keyed states
// prepared once, as every page write does.
void BM_AesCtrPlusHmacPerPage(benchmark::State& state) {
  const auto body = page();
  std::array<std::uint8_t, 32> data_key{};
  data_key.fill(1);
  const std::vector<std::uint8_t> mac_key(32, 2);
  const std::array<std::uint8_t, 16> nonce{};
  std::vector<std::uint8_t> cipher(kPageBody);
  roz::platform::Aes256Ctr aes(data_key);
  roz::platform::HmacSha256 mac(mac_key);
  for (auto _ : state) {
    aes.apply(nonce, body, cipher);
    mac.restart();
    mac.update(nonce);
    mac.update(cipher);
    benchmark::DoNotOptimize(mac.finalize());
  }
  set_bytes(state);
}
BENCHMARK(BM_AesCtrPlusHmacPerPage);

void BM_AesCtrOnlyReusedContext(benchmark::State& state) {
  const auto body = page();
  std::array<std::uint8_t, 32> data_key{};
  const std::array<std::uint8_t, 16> nonce{};
  std::vector<std::uint8_t> cipher(kPageBody);
  roz::platform::Aes256Ctr ctx(data_key);
  for (auto _ : state) {
    ctx.apply(nonce, body, cipher);
    benchmark::DoNotOptimize(cipher.data());
  }
  set_bytes(state);
}
BENCHMARK(BM_AesCtrOnlyReusedContext);

void BM_Blake3PerPage(benchmark::State& state) {
  const auto body = page();
  for (auto _ : state) benchmark::DoNotOptimize(roz::platform::blake3(body));
  set_bytes(state);
}
BENCHMARK(BM_Blake3PerPage);

// Pages hashed side by side in one call, as a commit hashes its leaves;
// bytes per second count every page.
void BM_Blake3PagesSideBySide(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<std::vector<std::uint8_t>> bodies;
  for (std::size_t i = 0; i < n; ++i) bodies.push_back(page());
  std::vector<std::span<const std::uint8_t>> messages(bodies.begin(), bodies.end());
  std::vector<roz::platform::Blake3Digest> out(n);
  for (auto _ : state) {
    roz::platform::blake3_each(messages, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * kPageBody));
}
BENCHMARK(BM_Blake3PagesSideBySide)->Arg(2)->Arg(8);

// The payload digest of a large value, taken in one pass.
void BM_Blake3Value(benchmark::State& state) {
  std::vector<std::uint8_t> value(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i * 31 + 7);
  for (auto _ : state) benchmark::DoNotOptimize(roz::platform::blake3(value));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3Value)->Arg(64 << 10)->Arg(1 << 20);

void BM_Xxh64PerPage(benchmark::State& state) {
  const auto body = page();
  for (auto _ : state) benchmark::DoNotOptimize(roz::platform::xxh64(body));
  set_bytes(state);
}
BENCHMARK(BM_Xxh64PerPage);

}  // namespace

int main(int argc, char** argv) {
  return roz::bench::benchmark_main(
      argc, argv, "Throughput of the primitives every page goes through (encrypt and MAC, Merkle hash, checksum).");
}
