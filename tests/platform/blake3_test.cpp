#include "platform/blake3.h"

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/worker_pool.h"
#include "support/hex.h"
#include "support/seed.h"

namespace roz::platform {
namespace {

using test::as_bytes;
using test::from_hex;
using test::pattern_bytes;
using test::to_hex;

constexpr std::string_view kKey = "whats the Elvish word for friend";
constexpr std::string_view kContext = "rozaradiz 2024 platform test vectors context";

std::span<const std::uint8_t, 32> key_span() { return std::span<const std::uint8_t, 32>(as_bytes(kKey).data(), 32); }

// Outputs of `b3sum` (plain, --keyed with kKey, --derive-key kContext) over
// pattern_bytes(length): lengths around block, chunk and subtree edges, the
// page body size and inputs over 1 MiB.
struct Vector {
  std::size_t length;
  std::string_view hash;
  std::string_view keyed;
  std::string_view derived;
};
const Vector kVectors[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
       "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26",
       "046d69e4868033bb36969dbd622219312e69ecd6aeb041397621eca2132935e2"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213",
       "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b",
       "1cb8d6bc81a47feb9b6276c40ac29375e289ccd47e470519342bbb73c8f8358c"},
      {63, "e9bc37a594daad83be9470df7f7b3798297c3d834ce80ba85d6e207627b7db7b",
       "bb1eb5d4afa793c1ebdd9fb08def6c36d10096986ae0cfe148cd101170ce37ae",
       "c39afcaff9ce4becc08d65f6eb9feacbb9454d2e073ba10e0fb20a9afffd180b"},
      {64, "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98",
       "ba8ced36f327700d213f120b1a207a3b8c04330528586f414d09f2f7d9ccb7e6",
       "2f2ada628e0f0d9d03df9a7046cc0d87636ff5476190911f01d6463d5db1aa9a"},
      {65, "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee",
       "c0a4edefa2d2accb9277c371ac12fcdbb52988a86edc54f0716e1591b4326e72",
       "bad081c15ed4a21bc4e7713cb8435bae28e300cd25c1342d74a46b2e3dd9a893"},
      {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11",
       "c951ecdf03288d0fcc96ee3413563d8a6d3589547f2c2fb36d9786470f1b9d6e",
       "4704e3fb266cc51c7cbcd5858334810209557d2bc5c1b373116f9b9cf094688b"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7",
       "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4",
       "cbf33436b26bdcbaf079cc69fab12c0f37d840a1ca96c252d6ae8eab479500d2"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444",
       "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69",
       "022a2adb9282ac5000d2a7219620275dd83729d92b3c53eaa87f0c2808c88eaa"},
      {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a",
       "879cf1fa2ea0e79126cb1063617a05b6ad9d0b696d0d757cf053439f60a99dd1",
       "78b5431461ca9e53965f4c7a9005b2cb89767189170cbe2977e9a7f16dcb5e4c"},
      {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030",
       "9f29700902f7c86e514ddc4df1e3049f258b2472b6dd5267f61bf13983b78dd5",
       "78cbe5401b9d71be4362b0b98f2b7fa4dc8be33a4fc531cf6955b0fe56d560d0"},
      {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2",
       "044a0e7b172a312dc02a4c9a818c036ffa2776368d7f528268d2e6b5df191770",
       "c7a9acfda366dec4bd4211b6164191a37068c1b939e7081c797fe365f9312cfa"},
      {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3",
       "68dede9bef00ba89e43f31a6825f4cf433389fedae75c04ee9f0cf16a427c95a",
       "d916e65b93f0702a76222bbaf4713f6cc0c0332d080c335e8e486d5a8ae5acc4"},
      {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969",
       "befc660aea2f1718884cd8deb9902811d332f4fc4a38cf7c7300d597a081bfc0",
       "a4f6415bfa71f12374ad93a1f0b09a20b66431a702a7da579fb9ad07b54968b8"},
      {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995",
       "00df940cd36bb9fa7cbbc3556744e0dbc8191401afe70520ba292ee3ca80abbc",
       "c0de61300ebcd607d0317fc126af15bd9bf3b3bcfa77435d3d887ddc3b715d13"},
      {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833",
       "2c493e48e9b9bf31e0553a22b23503c0a3388f035cece68eb438d22fa1943e20",
       "1c884ee281436e61e3ee05ed69724d50fdec639c3f6a0969015062bb41f81300"},
      {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff",
       "6ccf1c34753e7a044db80798ecd0782a8f76f33563accaddbfbb2e0ea4b2d024",
       "a9602389f8a2e44f8d2724498e2c060467fcf125beb945fce97f1c36beed828a"},
      {8160, "2c56de3f23da167479822014be3023d84e00750f05a60925cf916077c6454187",
       "623cdd163e7080dce62a62d636a7f9812b331025f926470d78c5055bd094054d",
       "e159338538be90ef5ad4c183cf39c70e9c616ae1fd2501792b29c82b58bf5f5c"},
      {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63",
       "dc9637c8845a770b4cbf76b8daec0eebf7dc2eac11498517f08d44c8fc00d58a",
       "cf5421fd32c37b220dc8f2fe5ca76a865088a844974dc638840023c4b3370250"},
      {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47",
       "efa53b389ab67c593dba624d898d0f7353ab99e4ac9d42302ee64cbf9939a419",
       "d5fbcebb7717421a1e2eff46a22851ba61cb252e103d9011951c1a0060a3926e"},
      {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085",
       "1c35d1a5811083fd7119f5d5d1ba027b4d01c0c6c49fb6ff2cf75393ea5db4a7",
       "fa4970c0d1dab06c8830c4aa17ad3ca2051d163802e3ad4d98ef1e6f78c33967"},
      {1048577, "2f053cd7472cf0cd2f9adaf45c1180255b91b9a865404a63671a0ee5f792ed33",
       "a0c8e093827da3e07e22fa684eb60fc1600cf44c5036c80fb0b587d0f39ef421",
       "1888d14f99957315d5766e3ff4cbd95f3a0f99b6b1632241036d67e15cc21494"},
      {2097159, "4c521628d5bac2764c31f1ccab8a01bfadc93af94aee51726f067c51e1b15de9",
       "1c871747678e0e8eac0e1a81535186c3b542d5befd43fbcf0d5dbb186fb37596",
       "8b64a519461d2141454d3ec086d53a58dee183ffb201fab3516b4ed4b86235d8"},
};

TEST(Blake3, MatchesReferenceOutputsInAllThreeModes) {
  for (std::size_t kernel = 0; kernel < blake3_kernels_available(); ++kernel) {
    blake3_use_kernel_for_testing(kernel);
    for (const auto& v : kVectors) {
      const auto input = pattern_bytes(v.length);
      EXPECT_EQ(to_hex(blake3(input)), v.hash) << "length " << v.length << " kernel " << kernel;
      EXPECT_EQ(to_hex(blake3_keyed(key_span(), input)), v.keyed) << "length " << v.length << " kernel " << kernel;
      EXPECT_EQ(to_hex(blake3_derive_key(kContext, input)), v.derived)
          << "length " << v.length << " kernel " << kernel;
    }
  }
  blake3_use_kernel_for_testing(std::nullopt);
}

// Every way of splitting the input must give the same tree: splits at odd
// offsets, exactly at block and chunk edges, and byte by byte.
TEST(Blake3, IncrementalUpdatesAgreeWithOneShotForAnySplit) {
  const std::vector<std::size_t> step_sizes = {1, 7, 63, 64, 65, 1023, 1024, 1025, 4096, 4097, 9000};
  for (const auto& v : kVectors) {
    if (v.length > 102400) continue;
    const auto input = pattern_bytes(v.length);
    for (std::size_t step : step_sizes) {
      Blake3Hasher plain;
      Blake3Hasher keyed = Blake3Hasher::keyed(key_span());
      Blake3Hasher derived = Blake3Hasher::derive_key(kContext);
      for (std::size_t off = 0; off < input.size(); off += step) {
        const auto piece = std::span(input).subspan(off, std::min(step, input.size() - off));
        plain.update(piece);
        keyed.update(piece);
        derived.update(piece);
      }
      EXPECT_EQ(to_hex(plain.finalize()), v.hash) << "length " << v.length << " step " << step;
      EXPECT_EQ(to_hex(keyed.finalize()), v.keyed) << "length " << v.length << " step " << step;
      EXPECT_EQ(to_hex(derived.finalize()), v.derived) << "length " << v.length << " step " << step;
    }
  }
}

// A short head (such as a length prefix) and then the rest in one piece,
// hashed here or with whole subtrees on a pool: the head is joined with the
// input after it into whole batches, by every kernel, whatever the head's
// length up to a block.
TEST(Blake3, ShortHeadThenBulkAgreesWithOneShotOnEveryKernel) {
  WorkerPool pool(4);
  for (std::size_t kernel = 0; kernel < blake3_kernels_available(); ++kernel) {
    blake3_use_kernel_for_testing(kernel);
    for (const auto& v : kVectors) {
      if (v.length < 4096) continue;
      const auto input = pattern_bytes(v.length);
      for (std::size_t head : {0u, 1u, 4u, 63u, 64u, 1024u, 1500u}) {
        for (bool parallel : {false, true}) {
          Blake3Hasher derived = Blake3Hasher::derive_key(kContext);
          derived.update(std::span(input).first(head));
          if (parallel) {
            derived.update_parallel(std::span(input).subspan(head), pool);
          } else {
            derived.update(std::span(input).subspan(head));
          }
          EXPECT_EQ(to_hex(derived.finalize()), v.derived)
              << "length " << v.length << " head " << head << " kernel " << kernel << " parallel " << parallel;
        }
      }
    }
  }
  blake3_use_kernel_for_testing(std::nullopt);
}

// Several messages in one call, on every kernel: each digest equals the one
// of its message alone. Lengths fall on and beside every block and chunk
// edge up to 20 chunks, messages start at odd offsets, repeat an earlier
// message or overlap it, and short, long and empty ones mix in a call.
TEST(Blake3, EachMessageOfABatchHashesAsAlone) {
  std::mt19937_64 rng(test::storage_seed("Blake3.EachMessageOfABatchHashesAsAlone"));
  constexpr std::size_t kMaxLen = 20000;
  std::vector<std::uint8_t> pool(2 * kMaxLen);
  for (auto& b : pool) b = static_cast<std::uint8_t>(rng());
  const auto length = [&]() -> std::size_t {
    switch (rng() % 4) {
      case 0: return rng() % (kMaxLen + 1);
      case 1: return rng() % 129;
      default: {
        // Beside a block edge of some chunk: k chunks, b blocks, -1..+1.
        const std::size_t edge = (rng() % 20) * kBlake3ChunkLen + (rng() % 17) * kBlake3BlockLen;
        return std::min(kMaxLen, (edge + rng() % 3) - std::min<std::size_t>(edge, 1));
      }
    }
  };
  for (std::size_t kernel = 0; kernel < blake3_kernels_available(); ++kernel) {
    blake3_use_kernel_for_testing(kernel);
    for (int round = 0; round < test::rounds(150); ++round) {
      const std::size_t count = rng() % 21;
      std::vector<std::span<const std::uint8_t>> messages;
      for (std::size_t i = 0; i < count; ++i) {
        if (i > 0 && rng() % 6 == 0) {
          messages.push_back(messages[rng() % i]);
          continue;
        }
        const std::size_t len = length();
        messages.push_back(std::span<const std::uint8_t>(pool).subspan(rng() % (pool.size() - len + 1), len));
      }
      std::vector<Blake3Digest> got(count);
      blake3_each(messages, got);
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(to_hex(got[i]), to_hex(blake3(messages[i])))
            << "kernel " << kernel << " round " << round << " message " << i << " of " << count << " length "
            << messages[i].size();
      }
    }
  }
  blake3_use_kernel_for_testing(std::nullopt);
}

TEST(Blake3, FinalizeDoesNotConsumeAndCopiesFork) {
  const auto input = pattern_bytes(8192);
  Blake3Hasher h;
  h.update(std::span(input).first(1025));
  Blake3Hasher fork = h;
  EXPECT_EQ(to_hex(h.finalize()), "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444");
  h.update(std::span(input).subspan(1025));
  EXPECT_EQ(to_hex(h.finalize()), "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63");
  EXPECT_EQ(to_hex(fork.finalize()), "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444");
  h.reset();
  EXPECT_EQ(to_hex(h.finalize()), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// `b3sum -l 131` over pattern_bytes(8160); reading at any seek returns the
// matching slice of the same stream.
TEST(Blake3, ExtendedOutputAndSeek) {
  const auto expected = from_hex(
      "2c56de3f23da167479822014be3023d84e00750f05a60925cf916077c6454187922233a236b924fadf049cf5d87acc90"
      "9f48bce674a0ed5cc61d21a3c47418929b4147a85f32c44ed3d94b51db016b974b7a4f2c06b70719035c54b909d37d71"
      "793f7e088e9d6b265052a82f7c8ee1c90d5225faaa3f5a48c74010d458c09e9b03b6f3");
  ASSERT_EQ(expected.size(), 131u);
  Blake3Hasher h;
  h.update(pattern_bytes(8160));
  std::vector<std::uint8_t> out(131);
  h.finalize_xof(out);
  EXPECT_EQ(out, expected);
  for (std::size_t seek : {1u, 63u, 64u, 100u}) {
    std::vector<std::uint8_t> tail(131 - seek);
    h.finalize_xof(tail, seek);
    EXPECT_EQ(tail, std::vector<std::uint8_t>(expected.begin() + static_cast<long>(seek), expected.end()))
        << "seek " << seek;
  }
}

}  // namespace
}  // namespace roz::platform
