// Pages per second through the storage base's page path, beside the ceiling
// of the primitives it is built from, measured in the same run:
//   write: checksum, encrypt, MAC (PageCipher::encrypt_page)
//   read:  verify the MAC, decrypt, verify the checksum, validate
//   ceiling: one AES-256-CTR pass, one HMAC-SHA256 pass and one XXH64 pass
//            over the same 8160 bytes, with nothing else.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>

#include "crypto/page_cipher.h"
#include "page/leaf_node.h"
#include "page/page.h"
#include "platform/aes_ctr.h"
#include "platform/hmac_sha256.h"
#include "platform/xxhash64.h"

namespace {

using roz::io::kFrameSize;
using roz::page::Page;

constexpr roz::io::PageId kPageId = 7;

std::array<std::uint8_t, 32> key_from(std::uint8_t first) {
  std::array<std::uint8_t, 32> k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

// A leaf filled with 16-byte keys and 100-byte values until nothing fits.
Page full_leaf() {
  Page page(kPageId, roz::page::PageType::Leaf, 1);
  std::array<std::uint8_t, 100> value;
  value.fill(0x5a);
  for (std::uint32_t i = 0;; ++i) {
    std::array<std::uint8_t, 16> key{};
    for (int b = 0; b < 4; ++b) key[static_cast<std::size_t>(12 + b)] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
    if (!roz::page::leaf_node::insert_at(page, page.cell_count(), key, roz::page::ValueType::Inline,
                                         value)) {
      break;
    }
  }
  page.update_checksum();
  return page;
}

void pages_per_second(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * roz::page::kPageSize);
}

const auto kDataKey = key_from(0);
const auto kMacKey = key_from(32);

void BM_WritePath(benchmark::State& state) {
  Page page = full_leaf();
  const roz::crypto::PageCipher cipher(kDataKey, kMacKey, 1);
  std::array<std::uint8_t, kFrameSize> frame;
  for (auto _ : state) {
    page.update_checksum();
    cipher.encrypt_page(kPageId, page.bytes(), frame);
    benchmark::DoNotOptimize(frame.data());
  }
  pages_per_second(state);
}
BENCHMARK(BM_WritePath);

void BM_ReadPath(benchmark::State& state) {
  const Page page = full_leaf();
  const roz::crypto::PageCipher cipher(kDataKey, kMacKey, 1);
  std::array<std::uint8_t, kFrameSize> frame;
  cipher.encrypt_page(kPageId, page.bytes(), frame);
  Page out;
  for (auto _ : state) {
    if (!cipher.decrypt_page(kPageId, frame, out.bytes()) || !out.verify_checksum() || !out.validate(kPageId)) {
      state.SkipWithError("page did not verify");
      break;
    }
    benchmark::DoNotOptimize(out.bytes().data());
  }
  pages_per_second(state);
}
BENCHMARK(BM_ReadPath);

void BM_PlatformCeiling(benchmark::State& state) {
  const Page page = full_leaf();
  const std::array<std::uint8_t, 16> nonce{};
  std::array<std::uint8_t, roz::page::kPageSize> cipher;
  roz::platform::Aes256Ctr aes(kDataKey);
  const roz::platform::HmacSha256 prepared(kMacKey);
  for (auto _ : state) {
    benchmark::DoNotOptimize(roz::platform::xxh64(page.bytes()));
    aes.apply(nonce, page.bytes(), cipher);
    roz::platform::HmacSha256 mac = prepared;
    mac.update(nonce);
    mac.update(cipher);
    benchmark::DoNotOptimize(mac.finalize());
  }
  pages_per_second(state);
}
BENCHMARK(BM_PlatformCeiling);

}  // namespace

BENCHMARK_MAIN();
