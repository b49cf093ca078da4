#include "mem/sealed_atom_keys.h"

#include "atom_fixture.h"

namespace roz::mem::test {
namespace {

class SealedAtomKeysTest : public AtomRegionTest {
 protected:
  std::vector<std::uint8_t> sealed_of(std::int64_t id) {
    auto c = sql::Connection::open(db);
    const sql::Value parameters[] = {sql::Value::integer(id)};
    auto r = c->query("SELECT sealed FROM memory_atoms_d4_cosine_enc WHERE id = $1", parameters);
    EXPECT_TRUE(r && r->rows.size() == 1);
    auto blob = r->rows[0][0].as_bytes();
    return {blob.begin(), blob.end()};
  }
};

TEST_P(SealedAtomKeysTest, KeysOpenAndResealUnderTheSameKey) {
  add({{.text = "a"}, {.text = "b"}, {.text = "c"}});
  forget_key(2);
  auto handle = memory->attached_region("r");
  ASSERT_TRUE(handle);
  auto c = open_connection(db);
  ASSERT_TRUE(c);
  const std::int64_t ids[] = {1, 2, 3, 9};
  auto keys = load_atom_keys_for_ids(*db, *c, table(), handle->region_id, ids);
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->size(), 2u);
  ASSERT_TRUE(keys->contains(1) && keys->contains(3));

  const platform::SecretKey& wrap = *handle->region_key;
  auto vector = open_sealed_vector(wrap, keys->at(1), 1, sealed_of(1));
  ASSERT_TRUE(vector) << vector.error().message();
  EXPECT_EQ(*vector, (std::vector<float>{1, 0, 0, 0}));
  EXPECT_EQ(outcome(open_sealed_vector(wrap, keys->at(1), 3, sealed_of(1))),
            "region content failed authentication (wrong key or erased region)");

  const float moved[] = {0, 1, 0, 0};
  auto first = reseal_atom(wrap, keys->at(1), 1, {"fact", false}, moved, "a", "{}");
  auto second = reseal_atom(wrap, keys->at(1), 1, {"fact", false}, moved, "a", "{}");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // A resealed blob is bound to the row's kind and flag as a new one is.
  EXPECT_TRUE(check_seal_binding(wrap, keys->at(1), 1, {"fact", false}, *first));
  EXPECT_EQ(outcome(check_seal_binding(wrap, keys->at(1), 1, {"audit", false}, *first)),
            "region content failed authentication (wrong key or erased region)");
  for (const auto& blob : {*first, *second}) {
    auto opened = open_sealed_vector(wrap, keys->at(1), 1, blob);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, (std::vector<float>(std::begin(moved), std::end(moved))));
  }
}

TEST_P(SealedAtomKeysTest, OneKeyIsAbsentOnceErasedAndItsBindingIsChecked) {
  add({{.text = "a"}, {.text = "b"}});
  forget_key(2);
  auto c = sql::Connection::open(db);
  auto r = c->query("SELECT key_slot, key_gen FROM memory_atoms_d4_cosine_enc ORDER BY id");
  ASSERT_TRUE(r && r->rows.size() == 2);
  auto live = load_atom_key(*db, 1, r->rows[0][0], r->rows[0][1]);
  auto erased = load_atom_key(*db, 2, r->rows[1][0], r->rows[1][1]);
  ASSERT_TRUE(live && erased);
  EXPECT_TRUE(live->has_value());
  EXPECT_FALSE(erased->has_value());
  EXPECT_EQ(outcome(load_atom_key(*db, 1, sql::Value::integer(std::int64_t{1} << 32), r->rows[0][1])),
            "atom 1 key_slot is out of range");
  EXPECT_EQ(outcome(load_atom_key(*db, 1, r->rows[0][0], sql::Value::integer(-1))),
            "atom 1 key generation is out of range");
  EXPECT_EQ(payload_not_serializable("NaN").message(), "payload not serializable: NaN");
}

INSTANTIATE_TEST_SUITE_P(Sealed, SealedAtomKeysTest, ::testing::Values(true), [](const auto&) { return "Encrypted"; });

}  // namespace
}  // namespace roz::mem::test
