#include "core/atom_store.h"

#include <algorithm>
#include <set>

#include "support/allocation_probe.h"
#include "key_store_fixture.h"

namespace roz::core {
namespace {

using io::StorageError;
using test_keys::read_file;
using test_keys::write_file;
using Effect = test::FaultInjectingFs::Effect;

std::string message(const std::expected<void, StorageError>& r) { return r ? "ok" : r.error().message(); }

class AtomStoreTest : public test_keys::KeyStoreTest {
 protected:
  std::string path_ = dir_.file("db.kestrix-atomkeys");

  AtomKeyStore open(bool create = false) {
    auto s = AtomKeyStore::open(fs_, path_, kFileId, key(), create);
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  }
  std::string open_error(crypto::KeyView k, std::uint64_t file_id = kFileId) {
    auto s = AtomKeyStore::open(fs_, path_, file_id, k, false);
    return s ? "ok" : s.error().message();
  }
};

TEST_F(AtomStoreTest, NewStoreHandsOutSlotsInOrderThenGrows) {
  AtomKeyStore s = open(true);
  EXPECT_EQ(read_file(path_).size(), 263168u);
  EXPECT_EQ(bits(path_), 0600u);
  crypto::WrappedKey wrapped{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    auto got = s.allocate(1000 + i, wrapped);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->first, i);
    ASSERT_EQ(got->second, 1u);
  }
  auto grown = s.allocate(5000, wrapped);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->first, 256u);
  const std::vector<std::uint8_t> file = read_file(path_);
  EXPECT_EQ(file.size(), 263168u + 262144u);
  for (std::uint64_t at : {0u, 512u}) {
    const auto h = key_store::decode_header(key_store::block_at(file, at), kAtomStoreMagic, kFileId, key());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->slot_count, 512u);
    EXPECT_EQ(h->sequence, 2u);
  }
  // The live key went over the copy that was not chosen (B, on a tie of
  // two free copies at generation 0).
  EXPECT_TRUE(is(copy_of(path_, 256, 1), SlotState::Live, 1));
  EXPECT_TRUE(is(copy_of(path_, 256, 0), SlotState::Free, 0));
  EXPECT_EQ(open().slot_count(), 512u);
}

TEST_F(AtomStoreTest, NewerTombstoneWinsAndOpenScrubsTheOlderLiveCopy) {
  { open(true); }
  put_copy(path_, 0, 0, tomb(5));
  put_copy(path_, 0, 1, live(7, 4));
  {
    auto fd = io::fs::open_regular(path_, false);
    auto chosen = AtomKeyStore::open(FileSystem::posix(), path_, kFileId, key(), false)->read_slot(fd->get(), 0);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->record.state, SlotState::Tombstone);
    EXPECT_EQ(chosen->record.gen, 5u);
  }
  EXPECT_TRUE(is(copy_of(path_, 0, 1), SlotState::Tombstone, 5));
  EXPECT_EQ(copy_of(path_, 0, 1)->wrapped_key, crypto::WrappedKey{});

  // Equal generations: copy A wins.
  put_copy(path_, 1, 0, live(1, 3));
  put_copy(path_, 1, 1, live(2, 3));
  const std::vector<std::uint8_t> file = read_file(path_);
  auto chosen = AtomKeyStore::choose_copy(key(), 1, key_store::block_at(file, key_store::copy_offset(1, 0)),
                                          key_store::block_at(file, key_store::copy_offset(1, 1)));
  EXPECT_EQ(chosen->which, 0u);
  EXPECT_EQ(chosen->record.id, 1u);
}

TEST_F(AtomStoreTest, TombstoneIsIdempotentAndRefusesStaleGenerations) {
  { open(true); }
  put_copy(path_, 0, 0, live(7, 3));
  put_copy(path_, 0, 1, live(7, 3));
  AtomKeyStore s = open();
  ASSERT_TRUE(s.tombstone(0, 7, 3));
  EXPECT_TRUE(is(copy_of(path_, 0, 0), SlotState::Tombstone, 4));
  EXPECT_TRUE(is(copy_of(path_, 0, 1), SlotState::Tombstone, 4));
  EXPECT_EQ(copy_of(path_, 0, 0)->wrapped_key, crypto::WrappedKey{});
  EXPECT_EQ(s.free_slots().back(), 0u);

  fs_.count_only();
  EXPECT_TRUE(s.tombstone(0, 7, 3));
  EXPECT_EQ(fs_.steps(), 0u);  // nothing written again
  fs_.disarm();
  EXPECT_EQ(message(s.tombstone(0, 7, 4)), "atom key store is corrupt: atom slot 0 is tombstoned at gen 4 before 5");

  struct Case {
    KeyRecord stored;
    std::uint64_t atom;
    std::uint64_t gen;
    const char* text;
  };
  const Case cases[] = {
      {KeyRecord{}, 7, 0, "forget of atom slot 1 which holds no live key"},
      {live(8, 2), 7, 2, "atom slot 1 holds atom 8 not 7"},
      {live(7, 2), 7, 3, "atom slot 1 holds atom 7 at gen 2 not 3"},
      {live(7, kMaxGeneration), 7, kMaxGeneration, "atom slot 1 generation overflow"},
      {tomb(9), 7, kMaxGeneration, "atom slot 1 generation cannot advance past 18446744073709551615"},
  };
  for (const Case& c : cases) {
    put_copy(path_, 1, 0, c.stored);
    put_copy(path_, 1, 1, c.stored);
    EXPECT_EQ(message(s.tombstone(1, c.atom, c.gen)), std::string("atom key store is corrupt: ") + c.text);
  }
}

TEST_F(AtomStoreTest, FailedLiveWriteLeavesTheSlotTombstonedOnTopOfTheFreeStack) {
  AtomKeyStore s = open(true);
  crypto::WrappedKey wrapped{};
  wrapped.fill(0x5A);
  fs_.arm(Effect::Fail, 1);  // the live copy's write
  auto failed = s.allocate(42, wrapped);
  fs_.disarm();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<StorageError::Io>());
  EXPECT_TRUE(is(copy_of(path_, 0, 0), SlotState::Tombstone, 1));
  EXPECT_TRUE(is(copy_of(path_, 0, 1), SlotState::Tombstone, 1));
  EXPECT_EQ(s.free_slots().back(), 0u);

  auto again = s.allocate(42, wrapped);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (std::pair<std::uint32_t, std::uint64_t>{0, 2}));

  // A cleanup that fails too reports both errors.
  fs_.arm(Effect::Crash, 1);
  auto both = s.allocate(43, wrapped);
  fs_.disarm();
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(),
            "atom key store is corrupt: I/O error: simulated crash; additionally failed to clean atom slot 1: I/O "
            "error: simulated crash");
}

TEST_F(AtomStoreTest, OpenRefusesForeignDamagedOrMissingStores) {
  EXPECT_EQ(open_error(key()), "atom key store " + path_ + ": I/O error: the file is missing");
  { open(true); }
  std::vector<std::uint8_t> file = read_file(path_);
  file[3] ^= 1;  // header copy A
  write_file(path_, file);
  EXPECT_EQ(open_error(key()), "ok");

  const std::string none = "atom key store " + path_ + " is corrupt: no valid atom-store header copy (wrong key or corrupt store)";
  std::array<std::uint8_t, 32> other{};
  EXPECT_EQ(open_error(other), none);
  EXPECT_EQ(open_error(key(), kFileId + 1), none);
  file[515] ^= 1;  // and copy B
  write_file(path_, file);
  EXPECT_EQ(open_error(key()), none);
  file.resize(1000);
  write_file(path_, file);
  EXPECT_EQ(open_error(key()), "atom key store " + path_ + " is corrupt: atom store smaller than header");
}

TEST_F(AtomStoreTest, ExistingStoreThatCannotBeReadIsNeverReplaced) {
  { open(true); }
  put_copy(path_, 3, 0, live(9, 1));
  const std::vector<std::uint8_t> before = read_file(path_);
  fs_.deny(path_);
  for (bool create : {false, true}) {
    auto s = AtomKeyStore::open(fs_, path_, kFileId, key(), create);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is<StorageError::Io>()) << s.error().message();
  }
  EXPECT_EQ(read_file(path_), before);
}

TEST_F(AtomStoreTest, OpenTrimsTheFileToTheCountedSlots) {
  { open(true); }
  std::vector<std::uint8_t> file = read_file(path_);
  file.resize(file.size() + 1500, 0xEE);
  write_file(path_, file);
  EXPECT_EQ(open().slot_count(), 256u);
  EXPECT_EQ(read_file(path_).size(), 263168u);

  file.resize(1024 + 10 * 1024 + 700);
  write_file(path_, file);
  EXPECT_EQ(open().slot_count(), 10u);
  EXPECT_EQ(read_file(path_).size(), 1024u + 10 * 1024);
}

TEST_F(AtomStoreTest, FreeStackOrderAndRetirement) {
  { open(true); }
  put_copy(path_, 0, 0, tomb(kMaxBindingGeneration));
  put_copy(path_, 0, 1, tomb(kMaxBindingGeneration));
  put_copy(path_, 2, 0, live(5, 1));
  put_copy(path_, 2, 1, live(5, 1));
  AtomKeyStore s = open();
  crypto::WrappedKey wrapped{};
  EXPECT_EQ(s.allocate(1, wrapped)->first, 1u);  // 0 is retired, 2 is live
  EXPECT_EQ(s.allocate(2, wrapped)->first, 3u);
  ASSERT_TRUE(s.tombstone(2, 5, 1));
  EXPECT_EQ(s.allocate(3, wrapped)->first, 2u);  // released slots are reused first
  EXPECT_EQ(s.allocate(4, wrapped)->first, 4u);
}

TEST_F(AtomStoreTest, BindingsAndReadsWithoutOpening) {
  { open(true); }
  put_copy(path_, 4, 0, tomb(3));
  put_copy(path_, 4, 1, live(8, 2));  // an open would scrub this
  put_copy(path_, 5, 1, live(8, 1));
  const std::vector<std::uint8_t> before = read_file(path_);
  const std::uint32_t slots[] = {5, 4, 999};
  auto lookups = AtomKeyStore::read_slots_from_path(fs_, path_, kFileId, key(), slots);
  ASSERT_TRUE(lookups);
  EXPECT_EQ((*lookups)[0]->state, SlotState::Live);
  EXPECT_EQ((*lookups)[1]->state, SlotState::Tombstone);
  EXPECT_EQ((*lookups)[2].error().message(), "atom key store is corrupt: atom slot 999 out of bounds");
  EXPECT_EQ(read_file(path_), before);

  auto fd = io::fs::open_regular(path_, false);
  EXPECT_TRUE(*AtomKeyStore::binding_is_live(fs_, fd->get(), 256, key(), {8, 5, 1}));
  EXPECT_FALSE(*AtomKeyStore::binding_is_live(fs_, fd->get(), 256, key(), {8, 5, 2}));
  EXPECT_FALSE(*AtomKeyStore::binding_is_live(fs_, fd->get(), 256, key(), {8, 4, 2}));
}

// Slots are read in runs; every lookup must still be what a read of that
// slot alone gives: far-apart and repeated slots, damaged copies, slots
// past the count, and slots past the end of a file cut short after open
// (a run that cannot be read whole).
TEST_F(AtomStoreTest, BatchedReadsAnswerEachSlotAsItsOwnRead) {
  { open(true); }
  for (std::uint32_t slot = 0; slot < 256; slot += 3) put_copy(path_, slot, slot % 2, live(1000 + slot, slot + 1));
  put_copy(path_, 7, 0, tomb(9));
  AtomKeyStore s = open();
  std::vector<std::uint8_t> file = read_file(path_);
  file[key_store::copy_offset(12, 0) + 3] ^= 1;  // slot 12 falls back to its free copy B
  file[key_store::copy_offset(40, 0) + 9] ^= 1;  // slot 40 has no valid copy
  file[key_store::copy_offset(40, 1) + 9] ^= 1;
  file.resize(key_store::copy_offset(201, 0));
  write_file(path_, file);

  const std::vector<std::vector<std::uint32_t>> cases = {
      {0, 1, 2, 3},
      {9, 3, 6, 3, 0, 7},
      {255, 12, 40, 13},
      {5, 100, 5, 130, 129, 250},
      {198, 199, 200, 201, 202},
      {201, 30, 0, 256, 1u << 31},
  };
  auto fd = io::fs::open_regular(path_, false);
  ASSERT_TRUE(fd);
  const auto text = [](const auto& r) -> std::string {
    if (!r) return r.error().message();
    const KeyRecord& k = [&]() -> const KeyRecord& {
      if constexpr (requires { r->record; }) {
        return r->record;
      } else {
        return *r;
      }
    }();
    return std::to_string(static_cast<int>(k.state)) + "/" + std::to_string(k.id) + "/" + std::to_string(k.gen) +
           "/" + std::to_string(k.wrapped_key[0]);
  };
  for (const auto& slots : cases) {
    const std::vector<AtomKeyLookup> lookups = s.read_slots(slots);
    ASSERT_EQ(lookups.size(), slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
      EXPECT_EQ(text(lookups[i]), text(s.read_slot(fd->get(), slots[i]))) << "slot " << slots[i];
    }
  }
  EXPECT_EQ(text(s.read_slots(std::vector<std::uint32_t>{12})[0]), "0/0/0/0");
  EXPECT_EQ(text(s.read_slots(std::vector<std::uint32_t>{15})[0]), "1/1015/16/247");
  EXPECT_EQ(s.read_slots(std::vector<std::uint32_t>{40})[0].error().message(),
            "atom key store is corrupt: atom slot 40: no valid copy");
  EXPECT_TRUE(s.read_slots(std::vector<std::uint32_t>{201})[0].error().is<StorageError::Io>());
}

TEST_F(AtomStoreTest, BatchAllocationWritesOnePassAndCleansUpAfterAFailedSync) {
  { open(true); }
  put_copy(path_, 1, 0, tomb(4));
  put_copy(path_, 1, 1, tomb(4));
  AtomKeyStore s = open();
  crypto::WrappedKey wrapped{};
  wrapped.fill(0x77);
  using Entries = std::vector<std::pair<std::uint64_t, crypto::WrappedKey>>;
  using Slots = std::vector<std::pair<std::uint32_t, std::uint64_t>>;
  fs_.count_only();
  auto first = s.allocate_batch(Entries{{10, wrapped}, {11, wrapped}, {12, wrapped}});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, (Slots{{0, 1}, {1, 5}, {2, 1}}));
  EXPECT_EQ(fs_.steps(), 4u);  // three copies, one flush
  EXPECT_TRUE(is(copy_of(path_, 1, 1), SlotState::Live, 5));
  EXPECT_EQ(copy_of(path_, 1, 1)->id, 11u);
  EXPECT_TRUE(is(copy_of(path_, 1, 0), SlotState::Tombstone, 4));

  fs_.arm(Effect::Fail, 3);  // the flush after two copies
  auto failed = s.allocate_batch(Entries{{20, wrapped}, {21, wrapped}});
  fs_.disarm();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<StorageError::Io>()) << failed.error().message();
  for (std::uint32_t slot : {3u, 4u}) {
    EXPECT_TRUE(is(copy_of(path_, slot, 0), SlotState::Tombstone, 2)) << slot;
    EXPECT_TRUE(is(copy_of(path_, slot, 1), SlotState::Tombstone, 2)) << slot;
  }
  EXPECT_EQ(*s.allocate_batch(Entries{{30, wrapped}}), (Slots{{4, 3}}));

  fs_.arm(Effect::Crash, 3);
  auto both = s.allocate_batch(Entries{{40, wrapped}, {41, wrapped}});
  fs_.disarm();
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(),
            "atom key store is corrupt: I/O error: simulated crash; additionally failed to clean atom allocations: "
            "slot 3: I/O error: simulated crash; slot 5: I/O error: simulated crash");
}

TEST_F(AtomStoreTest, ABatchLargerThanTheFreeSlotsGrowsTheStoreOnce) {
  AtomKeyStore s = open(true);
  std::vector<std::pair<std::uint64_t, crypto::WrappedKey>> entries(600);
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].first = 100 + i;
  auto slots = s.allocate_batch(entries);
  ASSERT_TRUE(slots) << slots.error().message();
  std::set<std::uint32_t> distinct;
  for (const auto& [slot, gen] : *slots) distinct.insert(slot);
  EXPECT_EQ(distinct.size(), 600u);
  EXPECT_EQ(s.slot_count(), 768u);
  const auto h = key_store::decode_header(key_store::block_at(read_file(path_), 0), kAtomStoreMagic, kFileId, key());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->sequence, 2u);
}

TEST_F(AtomStoreTest, HealCompletesTombstonesAndCorrectsTheFreeListOfAnOpenStore) {
  AtomKeyStore s = open(true);
  crypto::WrappedKey wrapped{};
  for (std::uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(s.allocate(id, wrapped));  // slots 0, 1, 2
  // Changes the open store did not make itself: an erasure of slot 0 that
  // stopped after its first copy, slot 1 erased in full, slot 3 retired
  // while on the free list.
  put_copy(path_, 0, 1, tomb(2));
  put_copy(path_, 1, 0, tomb(2));
  put_copy(path_, 1, 1, tomb(2));
  put_copy(path_, 3, 0, tomb(kMaxBindingGeneration));
  put_copy(path_, 3, 1, tomb(kMaxBindingGeneration));
  const auto listed = [&](std::uint32_t slot) { return std::ranges::count(s.free_slots(), slot); };
  ASSERT_EQ(listed(3), 1);

  ASSERT_EQ(message(s.heal()), "ok");
  EXPECT_TRUE(is(copy_of(path_, 0, 0), SlotState::Tombstone, 2));
  EXPECT_EQ(listed(0) + listed(1), 2);
  EXPECT_EQ(listed(2) + listed(3), 0);
  auto all = s.read_all_slots();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 256u);
  EXPECT_EQ((*all)[2].state, SlotState::Live);
  EXPECT_EQ((*all)[2].id, 3u);
  EXPECT_EQ((*all)[3].gen, kMaxBindingGeneration);
  // A second pass changes nothing.
  const std::vector<std::uint8_t> file = read_file(path_);
  const std::vector<std::uint32_t> free = s.free_slots();
  ASSERT_EQ(message(s.heal()), "ok");
  EXPECT_EQ(read_file(path_), file);
  EXPECT_EQ(s.free_slots(), free);

  write_file(path_, std::vector<std::uint8_t>(file.begin(), file.begin() + 1024 * 101));
  EXPECT_EQ(message(s.heal()), "atom key store is corrupt: atom slot 100 out of bounds");
}

// The passes over every slot (open, heal, reading them all) read the store
// in pieces: no allocation of theirs grows with the number of slots, and
// slots on both sides of a piece's edge are read as they are.
TEST_F(AtomStoreTest, PassesOverEverySlotHoldAPieceOfTheStoreAtATime) {
  {
    AtomKeyStore s = open(true);
    std::vector<std::pair<std::uint64_t, crypto::WrappedKey>> entries(4800);
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].first = 100 + i;
    ASSERT_TRUE(s.allocate_batch(entries));
    ASSERT_EQ(s.slot_count(), 4864u);
  }
  // Erasures that stopped after their first copy, at the edges of pieces.
  for (const std::uint32_t slot : {1023u, 1024u, 4863u}) put_copy(path_, slot, 0, tomb(9));
  put_copy(path_, 2047, 1, tomb(9));
  ASSERT_GT(read_file(path_).size(), std::size_t{4} << 20);

  namespace probe = test::allocation_probe;
  probe::start();
  auto opened = AtomKeyStore::open(fs_, path_, kFileId, key(), false);
  probe::stop();
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_LE(probe::largest.load(), std::size_t{1} << 20);
  for (const std::uint32_t slot : {1023u, 1024u, 2047u, 4863u}) {
    EXPECT_TRUE(is(copy_of(path_, slot, 0), SlotState::Tombstone, 9)) << slot;
    EXPECT_TRUE(is(copy_of(path_, slot, 1), SlotState::Tombstone, 9)) << slot;
  }

  put_copy(path_, 3000, 1, tomb(9));
  probe::start();
  const std::string healed = message(opened->heal());
  probe::stop();
  EXPECT_EQ(healed, "ok");
  EXPECT_LE(probe::largest.load(), std::size_t{1} << 20);
  EXPECT_TRUE(is(copy_of(path_, 3000, 0), SlotState::Tombstone, 9));

  auto all = opened->read_all_slots();
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 4864u);
  // Each slot as a read of its own gives it.
  auto fd = io::fs::open_regular(path_, false);
  ASSERT_TRUE(fd);
  std::size_t live = 0;
  for (std::uint32_t slot = 0; slot < all->size(); ++slot) {
    auto own = opened->read_slot(fd->get(), slot);
    ASSERT_TRUE(own) << slot;
    const SlotSummary& r = (*all)[slot];
    ASSERT_EQ(std::tie(r.state, r.id, r.gen), std::tie(own->record.state, own->record.id, own->record.gen)) << slot;
    live += r.state == SlotState::Live ? 1 : 0;
  }
  EXPECT_EQ((*all)[3000].state, SlotState::Tombstone);
  EXPECT_EQ(live, 4800u - 5u);
  EXPECT_EQ(opened->free_slots().size(), all->size() - live);
}

TEST(KeyStorePath, ExtensionIsReplacedOnTheLastComponent) {
  EXPECT_EQ(key_store::with_extension("agent.db.kestrix-keys", "kestrix-atomkeys"), "agent.db.kestrix-atomkeys");
  EXPECT_EQ(key_store::with_extension("keys/agent.key", "kestrix-regions"), "keys/agent.kestrix-regions");
  EXPECT_EQ(key_store::with_extension("a.d/keyfile", "x"), "a.d/keyfile.x");
  EXPECT_EQ(key_store::with_extension("dir/.hidden", "x"), "dir/.hidden.x");
}

}  // namespace
}  // namespace roz::core
