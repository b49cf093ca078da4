#include "txn/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "io/mmap_io.h"
#include "platform/file.h"
#include "support/page_fixtures.h"
#include "support/seed.h"
#include "support/temp_dir.h"
#include "support/txn_fixture.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace roz::txn {
namespace {

using test::bytes_of;
using test::FaultInjectingIo;

io::FileHeader header_of(const std::vector<std::uint8_t>& image) {
  auto h = io::FileHeader::decode(std::span<const std::uint8_t, io::kFileHeaderSize>(image.data(), io::kFileHeaderSize));
  EXPECT_TRUE(h);
  return *h;
}

void put_header(std::vector<std::uint8_t>& image, const io::FileHeader& h) {
  const auto bytes = h.encode();
  std::copy(bytes.begin(), bytes.end(), image.begin());
}

// An image with two valid commits: slot 1 holds txn 2 (table "a"),
// slot 0 txn 3 (tables "a" and "b"), the selector names slot 0.
std::vector<std::uint8_t> two_commits() {
  auto db = test::create_db(SyncMode::Full);
  for (const char* name : {"a", "b"}) {
    auto w = test::begin_write(*db.manager);
    EXPECT_TRUE(w.create_table(bytes_of(name)));
    test::commit(std::move(w));
  }
  return db.io->current_image();
}

bool has_table(TxnManager& m, const char* name) { return m.begin_read().table(bytes_of(name)).has_value(); }

TEST(TxnManager, NewDatabaseStartsAtTransactionOne) {
  auto db = test::create_db();
  const CommitSlot slot = db.manager->commit_slot();
  EXPECT_EQ(slot.txn_id, 1u);
  EXPECT_EQ(slot.high_water_mark, 1u);
  EXPECT_EQ(slot.tree_depth, 1);
  EXPECT_EQ(slot.format, io::SlotFormat::V1);
  EXPECT_NE(slot.merkle_root, io::MerkleRoot{});
  const auto image = db.io->current_image();
  const auto h = header_of(image);
  EXPECT_EQ(h.selector, 0);
  EXPECT_EQ(h.v1_required, 1);
  EXPECT_EQ(h.slots[1].txn_id, 0u);
  EXPECT_TRUE(h.slots[1].is_valid(test::test_keys().mac_key));

  auto reopened = test::reopen_db(image);
  EXPECT_EQ(reopened.manager->commit_slot().txn_id, 1u);
  auto w = reopened.manager->begin_write();
  ASSERT_TRUE(w && *w);
  EXPECT_EQ((*w)->txn_id(), 2u);
}

TEST(TxnManager, OpenChoosesTheSlot) {
  struct Case {
    const char* name;
    std::uint8_t selector;
    bool break_selected;
    bool break_other;
    bool opens;
    bool sees_b;               // the state of slot 0 (txn 3)
    bool rewrites_header;      // a completion step writes the header
  };
  const Case cases[] = {
      {"selected valid", 0, false, false, true, true, false},
      // Interrupted commit: bit 1 with the other slot newer. The selected
      // slot wins and is copied over the other position.
      {"in progress, other newer", 1 | 2, false, false, true, false, true},
      {"in progress, selected broken", 1 | 2, true, false, true, true, true},
      {"selected broken", 1, true, false, true, true, false},
      {"both broken", 1, true, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = two_commits();
    auto h = header_of(image);
    h.selector = c.selector;
    const std::uint8_t sel = c.selector & 1;
    if (c.break_selected) h.slots[sel].root ^= 1;  // checksum no longer matches
    if (c.break_other) h.slots[1 - sel].root ^= 1;
    put_header(image, h);
    // Rebuilding the header recomputes checksums: break the raw bytes.
    if (c.break_selected) image[io::kSlotOffsets[sel] + 76] ^= 0xFF;
    if (c.break_other) image[io::kSlotOffsets[1 - sel] + 76] ^= 0xFF;
    FaultInjectingIo* io = nullptr;
    auto m = test::try_open(image, &io);
    ASSERT_EQ(m.has_value(), c.opens);
    if (!m) {
      EXPECT_TRUE(m.error().is<StorageError::DatabaseCorrupted>());
      continue;
    }
    EXPECT_EQ(has_table(**m, "b"), c.sees_b);
    EXPECT_TRUE(has_table(**m, "a"));
    EXPECT_EQ(io->writes() > 0, c.rewrites_header);
    const auto after = header_of(io->current_image());
    EXPECT_EQ(after.selector & 2, 0);
    if (c.rewrites_header && !c.break_selected) {
      EXPECT_EQ(after.slots[0].txn_id, after.slots[1].txn_id);
      EXPECT_EQ(after.selector, sel);
    }
    // The next writer continues after the chosen slot.
    auto w = (*m)->begin_write();
    ASSERT_TRUE(w && *w);
    EXPECT_EQ((*w)->txn_id(), c.sees_b ? 4u : 3u);
  }
}

// A crash at any write or sync of the completion of an interrupted commit,
// by a process crash or a power loss with any of its writes surviving,
// leaves a file that opens as the state the completion keeps.
TEST(TxnManager, CrashDuringCompletionKeepsTheChosenState) {
  struct Case {
    const char* name;
    bool break_selected;
    bool sees_b;
  };
  const Case cases[] = {
      {"other newer", false, false},
      {"selected broken", true, true},
  };
  const std::uint64_t seed = test::storage_seed("TxnManager.CrashDuringCompletionKeepsTheChosenState");
  std::mt19937_64 rng(seed);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = two_commits();
    auto h = header_of(image);
    h.selector = 1 | 2;
    put_header(image, h);
    if (c.break_selected) image[io::kSlotOffsets[1] + 76] ^= 0xFF;
    const auto expect_kept = [&](std::vector<std::uint8_t> survivor, const std::string& where) {
      SCOPED_TRACE(where);
      auto m = test::try_open(std::move(survivor));
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_TRUE(has_table(**m, "a"));
      EXPECT_EQ(has_table(**m, "b"), c.sees_b);
    };
    auto io = std::make_unique<FaultInjectingIo>(image);
    FaultInjectingIo* raw = io.get();
    int points = 0;
    raw->observe([&](FaultInjectingIo::Op op, std::uint64_t at) {
      const std::string where = (op == FaultInjectingIo::Op::Sync ? "sync " : "write ") + std::to_string(at);
      ++points;
      expect_kept(raw->current_image(), where + ", process crash");
      for (int k = 0; k < 8; ++k) expect_kept(raw->power_loss_image(rng), where + ", power loss");
    });
    auto db = test::open_on(std::move(io), SyncMode::Full);
    ASSERT_TRUE(db.manager);
    raw->observe({});
    EXPECT_GE(points, 2);
    expect_kept(raw->durable_image(), "after the open");
  }
}

TEST(TxnManager, AuthenticatedSlotRules) {
  const auto& mac = test::test_keys().mac_key;
  {
    // A V1-required file holding a valid legacy slot was downgraded.
    auto image = two_commits();
    auto h = header_of(image);
    h.slots[0].format = io::SlotFormat::Legacy;
    h.slots[0].tag = {};
    put_header(image, h);
    auto m = test::try_open(image);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is<StorageError::SlotDowngradeDetected>());
  }
  {
    // Without the flag, two authentic V1 slots make the file V1-required.
    auto image = two_commits();
    auto h = header_of(image);
    h.v1_required = 0;
    put_header(image, h);
    FaultInjectingIo* io = nullptr;
    auto m = test::try_open(image, &io);
    ASSERT_TRUE(m);
    EXPECT_TRUE((*m)->v1_required());
    EXPECT_EQ(io->current_image()[io::kV1RequiredOffset], 1);
    EXPECT_EQ(io->durable_image()[io::kV1RequiredOffset], 1);
  }
  {
    // A tag made with another key does not verify: the slot is invalid.
    auto image = two_commits();
    auto h = header_of(image);
    std::array<std::uint8_t, 32> other{};
    h.slots[0].seal(other);
    put_header(image, h);
    auto m = test::try_open(image);
    ASSERT_TRUE(m);
    EXPECT_FALSE(has_table(**m, "b"));
  }
  {
    // A root at or beyond the high-water mark is out of bounds.
    auto image = two_commits();
    auto h = header_of(image);
    h.slots[0].root = h.slots[0].high_water_mark;
    h.slots[0].seal(mac);
    put_header(image, h);
    auto m = test::try_open(image);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), StorageError(StorageError::PageOutOfBounds{h.slots[0].root}).message());
  }
}

TEST(TxnManager, OneWriterAtATime) {
  auto db = test::create_db();
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ready{0};
    std::atomic<int> won{0};
    std::atomic<int> refused{0};
    std::vector<std::optional<WriteTxn>> held(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < 2) {
        }
        auto w = db.manager->begin_write();
        if (w) {
          ++won;
          held[t].emplace(std::move(**w));
        } else if (w.error().is<StorageError::WriteTransactionActive>()) {
          ++refused;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(refused.load(), 1);
  }
  // Dropping a writer frees the flag; ids keep rising over aborted ones.
  TxnId last = 0;
  for (int i = 0; i < 3; ++i) {
    auto w = db.manager->begin_write();
    ASSERT_TRUE(w && *w);
    if (last != 0) { EXPECT_EQ((*w)->txn_id(), last + 1); }
    last = (*w)->txn_id();
  }
}

TEST(TxnManager, ExpectedGenerationAndIdExhaustion) {
  auto db = test::create_db();
  const std::uint64_t g = db.manager->generation();
  auto mismatch = db.manager->begin_write(g + 1);
  ASSERT_TRUE(mismatch);
  EXPECT_FALSE(*mismatch);
  auto match = db.manager->begin_write(g);
  ASSERT_TRUE(match && *match);
  EXPECT_TRUE((*match)->create_table(bytes_of("t")));
  test::commit(std::move(**match));
  EXPECT_EQ(db.manager->generation(), g + 1);

  // The last id below 2^63 is handed out once; then the space is spent.
  auto image = db.io->current_image();
  auto h = header_of(image);
  const std::uint8_t active = h.selector & 1;
  h.slots[active].txn_id = (std::uint64_t{1} << 63) - 2;
  h.slots[active].seal(test::test_keys().mac_key);
  put_header(image, h);
  auto m = test::try_open(image);
  ASSERT_TRUE(m);
  {
    auto w = (*m)->begin_write();
    ASSERT_TRUE(w && *w);
    EXPECT_EQ((*w)->txn_id(), (std::uint64_t{1} << 63) - 1);
  }
  auto spent = (*m)->begin_write();
  ASSERT_FALSE(spent);
  EXPECT_TRUE(spent.error().is<StorageError::TxnIdExhausted>());
}

TEST(TxnManager, FileBackedRoundTrip) {
  test::TempDir dir;
  const std::string path = dir.file("db");
  const auto& k = test::test_keys();
  auto open_file = [&](bool create) {
    platform::OpenOptions options;
    options.write = true;
    options.create = create;
    auto fd = platform::open_file(path, options);
    EXPECT_TRUE(fd);
    auto io = io::MmapIo::open(std::move(*fd));
    EXPECT_TRUE(io);
    return std::move(*io);
  };
  {
    auto m = TxnManager::create(open_file(true), k.data_key, k.mac_key, 7, 1, k.check_value, 16, SyncMode::Full);
    ASSERT_TRUE(m);
    auto w = test::begin_write(**m);
    ASSERT_TRUE(w.create_table(bytes_of("t")));
    for (int i = 0; i < 5000; ++i) {
      ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of(test::numbered_key("k", i)), bytes_of(std::string(i % 3000, 'v'))));
    }
    test::commit(std::move(w));
  }
  auto m = TxnManager::open(open_file(false), k.data_key, k.mac_key, 7, 16, SyncMode::Full, false);
  ASSERT_TRUE(m) << m.error().message();
  const auto table = test::dump_table(**m, "t");
  ASSERT_EQ(table.size(), 5000u);
  EXPECT_EQ(table.at(test::numbered_key("k", 2999)), std::string(2999, 'v'));
  test::check_page_accounting(**m);
}

}  // namespace
}  // namespace roz::txn
