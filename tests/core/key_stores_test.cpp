#include "core/key_stores.h"

#include "key_store_fixture.h"

namespace roz::core {
namespace {

using io::StorageError;
using test_keys::read_file;

std::string message(const std::expected<void, StorageError>& r) { return r ? "ok" : r.error().message(); }

crypto::RegionStoreKeys region_keys(crypto::KeyView mac) {
  crypto::RegionStoreKeys k;
  k.mac_key = crypto::SecretKey(mac);
  for (std::size_t i = 0; i < 32; ++i) k.wrap_key.mutable_bytes()[i] = static_cast<std::uint8_t>(0x70 + i);
  return k;
}

class KeyStoresTest : public test_keys::KeyStoreTest {
 protected:
  KeyStoresTest() : stores_(fs_, key_path_, kFileId, region_keys(key())) {
    atom_listener_ = std::make_shared<AtomKeyListener>([this](const std::vector<std::uint64_t>& ids) {
      atom_calls_.push_back(ids);
      return std::vector<OpaqueValue>{std::make_shared<int>(static_cast<int>(ids.size()))};
    });
    region_listener_ = std::make_shared<RegionKeyListener>([this](std::uint64_t id) -> std::optional<OpaqueValue> {
      region_calls_.push_back(id);
      return std::make_shared<int>(static_cast<int>(id));
    });
    stores_.add_atom_listener(atom_listener_);
    stores_.add_region_listener(region_listener_);
  }

  // Live keys for atoms 100, 101, ... in slots 0, 1, ...
  void allocate_atoms(int count) {
    crypto::WrappedKey wrapped{};
    for (int i = 0; i < count; ++i) {
      auto got = stores_.allocate_atom_key(100 + static_cast<std::uint64_t>(i), wrapped);
      ASSERT_TRUE(got) << got.error().message();
    }
  }

  std::string key_path_ = dir_.file("db.kestrix-keys");
  KeyStores stores_;
  std::shared_ptr<AtomKeyListener> atom_listener_;
  std::shared_ptr<RegionKeyListener> region_listener_;
  std::vector<std::vector<std::uint64_t>> atom_calls_;
  std::vector<std::uint64_t> region_calls_;
  KeyChangeContext context_;
};

TEST_F(KeyStoresTest, BatchErasureTombstonesEveryLiveKeyInOneGo) {
  allocate_atoms(3);
  const std::uint64_t mine = stores_.sealed_changes(7);
  const std::uint64_t other = stores_.sealed_changes(8);
  const AtomBinding batch[] = {{100, 0, 1}, {101, 1, 1}, {102, 2, 1}};
  auto erased = stores_.tombstone_atom_keys(context_, batch, 7);
  ASSERT_TRUE(erased) << erased.error().message();
  const std::vector<SlotErasure> expected = {{100, 1, 0, 2}, {101, 1, 1, 2}, {102, 1, 2, 2}};
  EXPECT_EQ(*erased, expected);
  for (std::uint32_t slot = 0; slot < 3; ++slot) {
    for (std::uint32_t which : {0u, 1u}) {
      EXPECT_TRUE(is(copy_of(stores_.atom_store_path(), slot, which), SlotState::Tombstone, 2));
    }
  }
  // The region's count moved around the erasure, no other region's.
  EXPECT_EQ(stores_.sealed_changes(7), mine + 2);
  EXPECT_EQ(stores_.sealed_changes(8), other);
  EXPECT_EQ(atom_calls_, (std::vector<std::vector<std::uint64_t>>{{100, 101, 102}}));
  EXPECT_EQ(context_.deferred.size(), 1u);
}

TEST_F(KeyStoresTest, BatchRefusalsAndSkips) {
  allocate_atoms(2);
  const std::string path = stores_.atom_store_path();
  const std::vector<std::uint8_t> before = read_file(path);

  {
    const std::uint64_t pinned[] = {101};
    AtomPinSet pin = stores_.pin_atoms(pinned);
    const AtomBinding batch[] = {{100, 0, 1}, {101, 1, 1}};
    auto r = stores_.tombstone_atom_keys(context_, batch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "memory atom 101 is in use by an external callback");
    EXPECT_TRUE(atom_calls_.empty());
  }
  EXPECT_EQ(read_file(path), before);

  const AtomBinding duplicate[] = {{100, 0, 1}, {101, 0, 1}};
  auto dup = stores_.tombstone_atom_keys(context_, duplicate);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "atom key store is corrupt: duplicate atom slot 0 in tombstone batch");
  EXPECT_EQ(atom_calls_.back(), (std::vector<std::uint64_t>{100, 101}));

  const AtomBinding moved[] = {{555, 0, 1}};  // slot 0 now holds atom 100
  auto skipped = stores_.tombstone_atom_keys(context_, moved);
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->empty());
  EXPECT_EQ(atom_calls_.back(), (std::vector<std::uint64_t>{555}));
  EXPECT_EQ(read_file(path), before);

  EXPECT_TRUE(stores_.tombstone_atom_keys(context_, {})->empty());
  EXPECT_EQ(atom_calls_.size(), 2u);
}

TEST_F(KeyStoresTest, PinsCountAndListenersAreHeldWeakly) {
  {
    const std::uint64_t twice[] = {5, 5};
    AtomPinSet pins = stores_.pin_atoms(twice);
    EXPECT_FALSE(stores_.ensure_atoms_unpinned(twice));
  }
  const std::uint64_t five[] = {5};
  EXPECT_TRUE(stores_.ensure_atoms_unpinned(five));
  {
    RegionPin a = stores_.pin_region(9);
    { RegionPin b = stores_.pin_region(9); }
    EXPECT_TRUE(stores_.is_region_pinned(9));
  }
  EXPECT_FALSE(stores_.is_region_pinned(9));

  std::vector<int> order;
  auto first = std::make_shared<RegionKeyListener>([&](std::uint64_t) -> std::optional<OpaqueValue> {
    order.push_back(1);
    return std::nullopt;
  });
  auto second = std::make_shared<RegionKeyListener>([&](std::uint64_t) -> std::optional<OpaqueValue> {
    order.push_back(2);
    return std::nullopt;
  });
  stores_.add_region_listener(first);
  stores_.add_region_listener(second);
  first.reset();
  const auto values = stores_.notify_region_listeners(4);
  EXPECT_EQ(order, std::vector<int>{2});
  EXPECT_EQ(values.size(), 1u);  // the fixture's listener's value
  EXPECT_EQ(region_calls_, std::vector<std::uint64_t>{4});
}

TEST_F(KeyStoresTest, ForgettingARegion) {
  crypto::WrappedKey wrapped{};
  auto slot = stores_.allocate_region_key(3, wrapped);
  ASSERT_TRUE(slot);
  EXPECT_EQ(*slot, (std::pair<std::uint32_t, std::uint64_t>{0, 1}));
  const std::string path = stores_.region_store_path();
  EXPECT_EQ(read_file(path).size(), 66560u);
  EXPECT_EQ(bits(path), 0600u);

  {
    RegionPin pin = stores_.pin_region(3);
    const std::vector<std::uint8_t> before = read_file(path);
    const std::uint64_t changes = stores_.sealed_changes(3);
    auto r = stores_.forget_region_key(context_, 0, 3, 1);
    EXPECT_EQ(message(r), "memory region 3 is in use by another operation");
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(stores_.sealed_changes(3), changes);
    EXPECT_TRUE(region_calls_.empty());
  }
  ASSERT_TRUE(stores_.forget_region_key(context_, 0, 3, 1));
  EXPECT_TRUE(is(copy_of(path, 0, 0), SlotState::Tombstone, 2));
  EXPECT_TRUE(is(copy_of(path, 0, 1), SlotState::Tombstone, 2));
  EXPECT_TRUE(stores_.forget_region_key(context_, 0, 3, 1));
  EXPECT_EQ(message(stores_.forget_region_key(context_, 0, 3, 2)),
            "region key store is corrupt: region slot 0 is tombstoned at gen 2 before 3");
  EXPECT_EQ(region_calls_, (std::vector<std::uint64_t>{3, 3, 3}));
  EXPECT_EQ(context_.deferred.size(), 3u);

  // The tombstoned slot is handed out again at the next generation.
  EXPECT_EQ(*stores_.allocate_region_key(4, wrapped), (std::pair<std::uint32_t, std::uint64_t>{0, 3}));
}

TEST_F(KeyStoresTest, RegionKeysOffRefusesStoresButStillNotifies) {
  KeyStores off(fs_, key_path_, kFileId, std::nullopt);
  off.add_region_listener(region_listener_);
  EXPECT_EQ(message(off.forget_region_key(context_, 0, 3, 1)),
            "per-region cryptographic erasure is not enabled for this database");
  EXPECT_EQ(region_calls_, std::vector<std::uint64_t>{3});
  EXPECT_TRUE(off.read_region_slot(0).error().is<StorageError::RegionKeysDisabled>());
  EXPECT_TRUE(off.allocate_atom_key(1, {}).error().is<StorageError::RegionKeysDisabled>());
  EXPECT_TRUE(off.unwrap_region_key({}).error().is<StorageError::RegionKeysDisabled>());
}

TEST_F(KeyStoresTest, RegionSlotsListedReadAndGrown) {
  crypto::WrappedKey wrapped{};
  for (std::uint64_t id = 10; id < 16; ++id) ASSERT_TRUE(stores_.allocate_region_key(id, wrapped));
  for (std::uint32_t slot : {0u, 1u, 3u, 4u}) {
    ASSERT_TRUE(stores_.forget_region_key(context_, slot, 10 + slot, 1));
  }
  auto live = stores_.live_region_slots();
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, (std::vector<LiveRegionSlot>{{12, 2, 1}, {15, 5, 1}}));

  auto outside = stores_.read_region_slot(70);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "region key store is corrupt: slot 70 out of bounds");

  // Fill every slot; the next allocation grows the file by 64 slots.
  for (std::uint64_t id = 20; stores_.live_region_slots()->size() < 64; ++id) {
    ASSERT_TRUE(stores_.allocate_region_key(id, wrapped));
  }
  const std::size_t size = read_file(stores_.region_store_path()).size();
  auto grown = stores_.allocate_region_key(99, wrapped);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->first, 64u);
  EXPECT_EQ(read_file(stores_.region_store_path()).size(), size + 65536);
}

TEST_F(KeyStoresTest, ReadsBeforeTheStoreIsOpenChangeNothing) {
  allocate_atoms(1);
  // A second handle over the same files that has not opened its stores.
  KeyStores fresh(fs_, key_path_, kFileId, region_keys(key()));
  put_copy(stores_.atom_store_path(), 1, 0, tomb(3));
  put_copy(stores_.atom_store_path(), 1, 1, live(7, 2));
  const std::vector<std::uint8_t> before = read_file(stores_.atom_store_path());
  const std::uint32_t slots[] = {0, 1, 999};
  auto each = fresh.read_atom_slots_each(slots);
  ASSERT_TRUE(each);
  EXPECT_EQ((*each)[0]->state, SlotState::Live);
  EXPECT_EQ((*each)[1]->state, SlotState::Tombstone);
  EXPECT_FALSE((*each)[2]);
  auto all = fresh.read_atom_slots(slots);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "atom key store is corrupt: atom slot 999 out of bounds");
  EXPECT_EQ(read_file(stores_.atom_store_path()), before);
  EXPECT_TRUE(fresh.read_atom_slots_each({})->empty());

  // A store of another database does not open.
  KeyStores foreign(fs_, key_path_, kFileId + 1, region_keys(key()));
  auto r = foreign.live_region_slots();
  EXPECT_EQ(r.error().message(), "region key store " + stores_.region_store_path() + ": I/O error: the file is missing");
  ASSERT_TRUE(stores_.allocate_region_key(1, {}));
  EXPECT_EQ(foreign.live_region_slots().error().message(),
            "region key store " + stores_.region_store_path() +
                " is corrupt: no valid header copy (wrong key or corrupt store)");
}

TEST_F(KeyStoresTest, RegionKeysUnwrapUnderTheWrapKey) {
  crypto::SecretKey content;
  content.mutable_bytes()[0] = 9;
  const crypto::RegionStoreKeys k = region_keys(key());
  const crypto::WrappedKey wrapped = crypto::aes_kw_wrap(k.wrap_key.bytes(), content.bytes());
  auto key = stores_.unwrap_region_key(wrapped);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->bytes()[0], 9);
  crypto::WrappedKey bad = wrapped;
  bad[3] ^= 1;
  EXPECT_TRUE(stores_.unwrap_region_key(bad).error().is<StorageError::KeyUnwrapFailed>());
}

}  // namespace
}  // namespace roz::core
