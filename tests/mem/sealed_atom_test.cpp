#include "mem/sealed_atom.h"

#include <cstdio>
#include <set>

#include "crypto/seal.h"
#include "crypto/subkeys.h"
#include "mem/payload_json.h"
#include "memory_fixture.h"
#include "platform/random.h"

namespace roz::mem::test {
namespace {

using sql::Value;

constexpr SealedRowFields kFact{"fact", false};

platform::SecretKey random_key() {
  platform::SecretKey key;
  platform::random_bytes(key.mutable_bytes());
  return key;
}

TEST(SealedAtomTest, SealsAndOpens) {
  const platform::SecretKey wrap_key = random_key();
  const float components[] = {0.25f, -1.0f};
  auto sealed = seal_atom(wrap_key, 7, kFact, components, "hello", R"({"a":[1,2.50]})");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->blob.size(), 10u + 8 + 5 + 14 + 48);
  auto opened = open_sealed_atom(wrap_key, sealed->wrapped_key, 7, sealed->blob);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->text, "hello");
  std::string payload;
  write_compact_json(opened->payload, payload);
  EXPECT_EQ(payload, R"({"a":[1,2.50]})");

  auto empty = seal_atom(wrap_key, 8, kFact, components, "", "null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->blob.size(), 14u + 8 + 48);
  auto none = open_sealed_atom(wrap_key, empty->wrapped_key, 8, empty->blob);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->text, "");
  EXPECT_TRUE(none->payload.is_null());
}

TEST(SealedAtomTest, AnyChangeOrAnotherAtomIdIsTampering) {
  const platform::SecretKey wrap_key = random_key();
  auto sealed = seal_atom(wrap_key, 7, kFact, {}, "secret text", "{}");
  ASSERT_TRUE(sealed);
  auto tampered = [&](const std::vector<std::uint8_t>& blob, std::uint64_t id) {
    auto r = open_sealed_atom(wrap_key, sealed->wrapped_key, id, blob);
    return !r && r.error().message() == "region content failed authentication (wrong key or erased region)";
  };
  EXPECT_TRUE(tampered(sealed->blob, 8));
  // A byte of the nonce, of the ciphertext and of the tag.
  for (std::size_t at : {std::size_t{0}, std::size_t{20}, sealed->blob.size() - 1}) {
    std::vector<std::uint8_t> blob = sealed->blob;
    blob[at] ^= 1;
    EXPECT_TRUE(tampered(blob, 7)) << at;
  }
  EXPECT_TRUE(tampered(std::vector<std::uint8_t>(47, 0), 7));
  const platform::SecretKey other = random_key();
  auto wrong = open_sealed_atom(other, sealed->wrapped_key, 7, sealed->blob);
  EXPECT_EQ(outcome(wrong), "key unwrap failed (AES-KW integrity check)");
}

// A blob is bound to its row's kind and immutable flag through its nonce,
// which the tag covers: an opener that knows nothing of the binding (an
// earlier build) opens it as any other, and a blob sealed before the
// binding existed is bound to nothing.
TEST(SealedAtomTest, TheBlobIsBoundToItsKindAndFlag) {
  const platform::SecretKey wrap_key = random_key();
  platform::SecretKey atom_key;
  platform::random_bytes(atom_key.mutable_bytes());
  const crypto::RegionSealKeys keys = crypto::RegionSealKeys::derive(atom_key.bytes());
  const std::vector<std::uint8_t> plaintext = {1, 2, 3};
  const auto blob = crypto::seal::seal_bound(keys, 7, atom_seal_binding({"audit", true}), plaintext);
  ASSERT_TRUE(crypto::seal::open(keys, 7, blob));
  const auto binding = [&](const std::vector<std::uint8_t>& b, std::string_view kind, bool immutable) {
    return crypto::seal::binding_of(keys, 7, atom_seal_binding({kind, immutable}), b);
  };
  using crypto::seal::Binding;
  EXPECT_EQ(binding(blob, "audit", true), Binding::Matches);
  EXPECT_EQ(binding(blob, "fact", true), Binding::Differs);
  EXPECT_EQ(binding(blob, "audit", false), Binding::Differs);
  EXPECT_EQ(binding(blob, "audi", true), Binding::Differs);
  EXPECT_EQ(crypto::seal::binding_of(keys, 8, atom_seal_binding({"audit", true}), blob), Binding::Unbound);
  EXPECT_EQ(binding(crypto::seal::seal(keys, 7, plaintext), "audit", true), Binding::Unbound);
}

// A run sealed with one cipher set: every atom gets a key and a nonce of
// its own (past one block of drawn keys), each opens alone and in a page
// unwrapped together, a damaged wrapped key fails only its own atom, and
// contents of different sizes through the one reused buffer never leak
// into each other.
TEST(SealedAtomTest, ARunSharesCiphersButNoKeyOrNonce) {
  const platform::SecretKey wrap_key = random_key();
  constexpr std::uint64_t kAtoms = 150;
  AtomCiphers sealer(wrap_key);
  std::vector<SealedAtom> sealed;
  std::vector<std::string> texts;
  for (std::uint64_t id = 1; id <= kAtoms; ++id) {
    texts.push_back(std::string(id % 7 == 0 ? 300 : id % 5, static_cast<char>('a' + id % 26)));
    const float components[] = {static_cast<float>(id)};
    auto s = seal_atom(sealer, id, kFact, components, texts.back(), "{\"n\":" + std::to_string(id) + "}");
    ASSERT_TRUE(s) << s.error().message();
    sealed.push_back(std::move(*s));
  }
  std::set<std::vector<std::uint8_t>> nonces;
  std::vector<std::optional<crypto::WrappedKey>> page;
  for (const SealedAtom& s : sealed) {
    nonces.emplace(s.blob.begin(), s.blob.begin() + 16);
    page.emplace_back(s.wrapped_key);
  }
  EXPECT_EQ(nonces.size(), kAtoms);
  page[3].reset();                  // forgotten
  (*page[9])[17] ^= 1;              // damaged
  AtomCiphers opener(wrap_key);
  const UnwrappedAtomKeys keys(opener, page);
  std::set<std::vector<std::uint8_t>> distinct;
  for (std::size_t i = 0; i < kAtoms; ++i) {
    const std::uint64_t id = i + 1;
    auto alone = open_sealed_atom(wrap_key, sealed[i].wrapped_key, id, sealed[i].blob);
    ASSERT_TRUE(alone) << id;
    EXPECT_EQ(alone->text, texts[i]);
    if (i == 3) continue;
    auto key = keys.at(i);
    if (i == 9) {
      EXPECT_EQ(outcome(key), "key unwrap failed (AES-KW integrity check)");
      continue;
    }
    ASSERT_TRUE(key) << id;
    distinct.emplace(key->begin(), key->end());
    auto together = open_sealed_atom(opener, *key, id, sealed[i].blob);
    ASSERT_TRUE(together) << id;
    EXPECT_EQ(together->text, texts[i]) << id;
    std::string payload;
    write_compact_json(together->payload, payload);
    EXPECT_EQ(payload, "{\"n\":" + std::to_string(id) + "}");
    EXPECT_EQ(opener.plaintext.size(), sealed[i].blob.size() - 48);
  }
  EXPECT_EQ(distinct.size(), kAtoms - 2);
}

TEST(SealedAtomTest, PlaintextLayoutIsCheckedAfterTheTag) {
  const platform::SecretKey wrap_key = random_key();
  const platform::SecretKey atom_key = random_key();
  const crypto::WrappedKey wrapped = crypto::aes_kw_wrap(wrap_key.bytes(), atom_key.bytes());
  const crypto::RegionSealKeys keys = crypto::RegionSealKeys::derive(atom_key.bytes());
  auto open_plaintext = [&](std::vector<std::uint8_t> plaintext) {
    return outcome(open_sealed_atom(wrap_key, wrapped, 3, crypto::seal::seal(keys, 3, plaintext)));
  };
  auto good = encode_sealed_plaintext({}, "t", "1");
  ASSERT_TRUE(good);
  std::vector<std::uint8_t> plain(good->begin(), good->end());
  EXPECT_EQ(open_plaintext(plain), "ok");
  std::vector<std::uint8_t> longer = plain;
  longer.push_back(0);
  std::vector<std::uint8_t> shorter(plain.begin(), plain.end() - 1);
  struct Case {
    std::vector<std::uint8_t> plaintext;
    std::string error;
  };
  const std::uint8_t bad_utf8[] = {0, 0, 1, 0, 0, 0, 0xFF, 1, 0, 0, 0, '1'};
  const std::uint8_t bad_payload_utf8[] = {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0xFF};
  const std::uint8_t not_json[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::uint8_t huge_count[] = {0xFF, 0xFF, 0, 0};
  const Case cases[] = {
      {{}, "sealed atom blob is truncated"},  // a 48-byte blob whose tag verifies
      {longer, "sealed atom blob has trailing bytes"},
      {shorter, "sealed atom blob is truncated"},
      {{std::begin(huge_count), std::end(huge_count)}, "sealed atom blob is truncated"},
      {{std::begin(bad_utf8), std::end(bad_utf8)}, "sealed text is not valid UTF-8"},
      {{std::begin(bad_payload_utf8), std::end(bad_payload_utf8)}, "sealed payload is not valid UTF-8"},
  };
  for (const Case& c : cases) EXPECT_EQ(open_plaintext(c.plaintext), c.error);
  EXPECT_EQ(open_plaintext({std::begin(not_json), std::end(not_json)}).rfind("sealed payload is invalid JSON: ", 0), 0u);
}

TEST_F(MemoryTest, KeyRecordsAndLiveness) {
  auto db = file_database(true);
  std::vector<sql::Row> none;
  // No rows: the store is not touched, even though it does not exist yet.
  EXPECT_TRUE(read_atom_key_records(*db, none, 1, 2)->empty());
  EXPECT_TRUE(read_atom_key_records_from_file(*db, none, 1, 2)->empty());

  const crypto::WrappedKey wrapped{1, 2, 3};
  std::vector<sql::Row> rows;
  auto row = [](std::int64_t id, std::int64_t slot, std::int64_t gen) {
    return sql::Row{Value::integer(id), Value::integer(slot), Value::integer(gen)};
  };
  auto a = db->key_stores().allocate_atom_key(10, wrapped);
  auto b = db->key_stores().allocate_atom_key(11, wrapped);
  ASSERT_TRUE(a && b);
  rows.push_back(row(10, a->first, static_cast<std::int64_t>(a->second)));
  rows.push_back(row(11, b->first, static_cast<std::int64_t>(b->second)));
  rows.push_back(row(12, a->first, static_cast<std::int64_t>(a->second)));      // another atom
  rows.push_back(row(10, a->first, static_cast<std::int64_t>(a->second) + 1));  // a later generation
  core::KeyChangeContext context;
  const core::AtomBinding erased[] = {{11, b->first, b->second}};
  ASSERT_TRUE(db->key_stores().tombstone_atom_keys(context, erased));

  auto keys = read_atom_key_records(*db, rows, 1, 2);
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->size(), 4u);
  EXPECT_EQ((*keys)[0], wrapped);
  EXPECT_FALSE((*keys)[1] || (*keys)[2] || (*keys)[3]);
  auto live = read_atom_key_records_from_file(*db, rows, 1, 2);
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, (std::vector<bool>{true, false, false, false}));

  rows.push_back(sql::Row{Value::integer(13), Value::integer(-1), Value::integer(0)});
  EXPECT_EQ(outcome(read_atom_key_records(*db, rows, 1, 2)), "atom 13 key_slot is out of range");
  rows.pop_back();

  ASSERT_EQ(std::remove(db->key_stores().atom_store_path().c_str()), 0);
  auto other_db = db;
  db.reset();
  other_db.reset();
  core::DatabaseBuilder b2 = roz::test::cheap_builder(dir_.file("m.kestrix"));
  b2.region_keys = true;
  auto reopened = std::move(b2).open();
  ASSERT_TRUE(reopened);
  const std::string missing = "atom key store is missing for a non-empty encrypted region";
  EXPECT_EQ(outcome(read_atom_key_records(**reopened, rows, 1, 2)), missing);
  EXPECT_EQ(outcome(read_atom_key_records_from_file(**reopened, rows, 1, 2)), missing);
}

}  // namespace
}  // namespace roz::mem::test
