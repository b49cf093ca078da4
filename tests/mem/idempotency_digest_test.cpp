#include "mem/idempotency_digest.h"

#include <gtest/gtest.h>

#include "json_fixture.h"
#include "mem/remember.h"

namespace roz::mem {
namespace {

platform::SecretKey key_of_bytes_0_to_31() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return platform::SecretKey(std::span<const std::uint8_t, 32>(bytes));
}

// Expected values computed independently with b3sum over the messages
// built by hand (Python's struct module); they pin the stored format.
TEST(IdempotencyDigest, KeyDigestsArePinnedAndLengthPrefixed) {
  const platform::SecretKey key = key_of_bytes_0_to_31();
  struct Case {
    const platform::SecretKey* mac;
    std::string_view kind;
    std::string_view key;
    std::string_view digest;
  };
  const Case cases[] = {
      // The 45-byte message of an empty kind and an empty key.
      {nullptr, "", "", "b28f3ce958c062f42128ccfa616f107d511068fd4f176e58b4b25a80a0abe1ca"},
      {nullptr, "note", "k1", "b67663fa00228b06f4d247b528677da490fb07227ea00c17e165951728a492de"},
      {&key, "note", "k1", "d8229fd307e135fa3891aa6a7efa2a12f0fc3fc8e847132b55923ef3e9c75438"},
  };
  for (const Case& c : cases) EXPECT_EQ(build_key_info(c.mac, c.kind, c.key), c.digest) << c.kind << "/" << c.key;

  // "ab" + "c" and "a" + "bc" spell the same bytes; the prefixes keep them apart.
  EXPECT_NE(build_key_info(nullptr, "ab", "c"), build_key_info(nullptr, "a", "bc"));
  std::array<std::uint8_t, 32> other_bytes{};
  other_bytes.fill(7);
  const platform::SecretKey other{std::span<const std::uint8_t, 32>(other_bytes)};
  EXPECT_NE(build_key_info(&key, "note", "k1"), build_key_info(&other, "note", "k1"));
}

TEST(IdempotencyDigest, RequestDigestCoversEveryFieldAsGiven) {
  const std::string key_mac = build_key_info(nullptr, "note", "k1");
  AtomInput atom;
  atom.kind = "note";
  atom.text = "t";
  atom.payload = parse(R"({"a":1})");
  atom.score = 0.5f;
  atom.confidence = 1.0f;
  atom.expires_at = 7;
  atom.immutable = true;
  atom.embedding = std::vector<float>{1, 2};
  const std::int64_t sources[] = {3, 5};
  const std::string base = request_digest(nullptr, key_mac, atom, R"({"a":1})", sources, std::nullopt);
  EXPECT_EQ(base, "27c115688084888f4b58cf6d13d9f0cb546360fa4f578ef17dd17035ea0e3320");

  struct Change {
    const char* what;
    void (*apply)(AtomInput&);
  };
  const Change changes[] = {
      {"text", [](AtomInput& a) { a.text = "u"; }},
      {"importance", [](AtomInput& a) { a.score = 0.6f; }},
      {"confidence", [](AtomInput& a) { a.confidence = 0.9f; }},
      {"created_at", [](AtomInput& a) { a.created_at = 0; }},
      {"expires_at", [](AtomInput& a) { a.expires_at.reset(); }},
      {"immutable", [](AtomInput& a) { a.immutable = false; }},
      {"no embedding", [](AtomInput& a) { a.embedding.reset(); }},
      {"embedding", [](AtomInput& a) { a.embedding = std::vector<float>{1, 2, 0}; }},
  };
  for (const Change& change : changes) {
    AtomInput changed = atom;
    change.apply(changed);
    EXPECT_NE(request_digest(nullptr, key_mac, changed, R"({"a":1})", sources, std::nullopt), base) << change.what;
  }
  const std::int64_t more[] = {3, 5, 6};
  EXPECT_NE(request_digest(nullptr, key_mac, atom, R"({"a":1})", more, std::nullopt), base);
  EXPECT_NE(request_digest(nullptr, key_mac, atom, R"({"a":2})", sources, std::nullopt), base);
  // Absent evidence is a zero-length blob; a JSON null is the text "null".
  EXPECT_NE(request_digest(nullptr, key_mac, atom, R"({"a":1})", sources, parse("null")), base);
}

}  // namespace
}  // namespace roz::mem
