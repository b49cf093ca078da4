#include "txn/manager.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include "io/mmap_io.h"
#include "platform/file.h"
#include "support/hooked_io.h"
#include "support/page_fixtures.h"
#include "support/seed.h"
#include "support/temp_dir.h"
#include "support/txn_fixture.h"
#include "txn/integrity/check.h"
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

// What open does with each kind of slot damage: a torn or flipped slot
// fails its checksum and open takes the other slot; a named slot whose
// checksum holds but whose tag fails was altered, and open refuses it.
TEST(TxnManager, OpenChoosesTheSlot) {
  enum class Damage { None, Torn, ChecksumFlip, MacOnlyFlip, UnknownScheme };
  struct Case {
    const char* name;
    std::uint8_t selector;
    Damage selected;
    Damage other;
    std::optional<std::size_t> error;  // index of the StorageError variant
    bool sees_b;                       // the state of slot 0 (txn 3)
    bool rewrites_header;              // a completion step writes the header
  };
  const std::size_t corrupted = StorageError(StorageError::DatabaseCorrupted{}).index();
  const std::size_t tampered = StorageError(StorageError::CommitSlotTampered{}).index();
  const Case cases[] = {
      {"selected valid", 0, Damage::None, Damage::None, {}, true, false},
      // Interrupted commit: bit 1 with the other slot newer. The selected
      // slot wins and is copied over the other position.
      {"in progress, other newer", 1 | 2, Damage::None, Damage::None, {}, false, true},
      {"in progress, selected flipped", 1 | 2, Damage::ChecksumFlip, Damage::None, {}, true, true},
      {"selected torn", 1, Damage::Torn, Damage::None, {}, true, false},
      {"selected flipped", 1, Damage::ChecksumFlip, Damage::None, {}, true, false},
      {"selected of an unknown Merkle scheme", 1, Damage::UnknownScheme, Damage::None, {}, true, false},
      {"selected altered under its checksum", 0, Damage::MacOnlyFlip, Damage::None, tampered, false, false},
      {"in progress, selected altered under its checksum", 1 | 2, Damage::MacOnlyFlip, Damage::None, tampered,
       false, false},
      {"other altered under its checksum", 0, Damage::None, Damage::MacOnlyFlip, {}, true, false},
      {"both flipped", 1, Damage::ChecksumFlip, Damage::ChecksumFlip, corrupted, false, false},
      {"selected torn, other altered", 1, Damage::Torn, Damage::MacOnlyFlip, corrupted, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = two_commits();
    auto h = header_of(image);
    h.selector = c.selector;
    put_header(image, h);
    const std::uint8_t sel = c.selector & 1;
    const auto damage = [&](std::uint8_t index, Damage d) {
      std::uint8_t* slot = image.data() + io::kSlotOffsets[index];
      const std::uint8_t* source = image.data() + io::kSlotOffsets[1 - index];
      switch (d) {
        case Damage::None: break;
        // The first 64 bytes of a write of the other slot's content: the
        // txn id and roots change, the checksum does not.
        case Damage::Torn: std::copy_n(source, 64, slot); break;
        case Damage::ChecksumFlip: slot[76] ^= 0x01; break;
        // A bit of the Merkle root, which the tag covers and the checksum
        // does not.
        case Damage::MacOnlyFlip: slot[100] ^= 0x80; break;
        case Damage::UnknownScheme: slot[14] = 2; break;
      }
    };
    damage(sel, c.selected);
    damage(1 - sel, c.other);
    FaultInjectingIo* io = nullptr;
    auto m = test::try_open(image, &io);
    ASSERT_EQ(m.has_value(), !c.error);
    if (!m) {
      EXPECT_EQ(m.error().index(), *c.error) << m.error().diagnostic();
      continue;
    }
    EXPECT_EQ(has_table(**m, "b"), c.sees_b);
    EXPECT_TRUE(has_table(**m, "a"));
    EXPECT_EQ(io->writes() > 0, c.rewrites_header);
    const auto after = header_of(io->current_image());
    EXPECT_EQ(after.selector & 2, 0);
    if (c.rewrites_header && c.selected == Damage::None) {
      EXPECT_EQ(after.slots[0].txn_id, after.slots[1].txn_id);
      EXPECT_EQ(after.selector, sel);
    }
    // The next writer continues after the chosen slot.
    auto w = (*m)->begin_write();
    ASSERT_TRUE(w && *w);
    EXPECT_EQ((*w)->txn_id(), c.sees_b ? 4u : 3u);
  }
}

// A flipped bit of the selector byte after a commit, in each sync mode.
// Bit 0 names the older commit with none in progress. A full open checks
// the newer commit and, whole, uses it and sets the selector to name it;
// normal and off, where a power loss leaves that state, keep the older one,
// write nothing, and the integrity check reports the newer one until a
// write settles the header. A newer commit that does not check out (a
// commit a power loss cut short) is kept by none and reported by none.
// Bit 1 marks a commit in progress over the newest commit: the open keeps
// it and clears the bit.
TEST(TxnManager, FlippedSelectorBitsNeverLoseTheLastCommitUnreported) {
  struct Case {
    const char* name;
    SyncMode mode;
    std::uint8_t bit;
    bool newer_torn;  // a page only the newer commit reaches is damaged
    bool sees_b;      // the state of slot 0 (txn 3), the newest
    bool rewrites;    // the open writes the selector
    bool reported;    // the integrity check's finding
  };
  const Case cases[] = {
      {"full, bit 0", SyncMode::Full, 1, false, true, true, false},
      {"normal, bit 0", SyncMode::Normal, 1, false, false, false, true},
      {"off, bit 0", SyncMode::Off, 1, false, false, false, true},
      {"full, bit 0, newer commit torn", SyncMode::Full, 1, true, false, false, false},
      {"normal, bit 0, newer commit torn", SyncMode::Normal, 1, true, false, false, false},
      {"full, bit 1", SyncMode::Full, 2, false, true, true, false},
      {"normal, bit 1", SyncMode::Normal, 2, false, true, true, false},
      {"off, bit 1", SyncMode::Off, 2, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = two_commits();
    ASSERT_EQ(image[io::kSelectorOffset], 0);
    image[io::kSelectorOffset] ^= c.bit;
    if (c.newer_torn) {
      // Txn 3 made table "b", so its catalog root is a page txn 2 does not reach.
      const auto h = header_of(image);
      ASSERT_NE(h.slots[0].catalog_root, h.slots[1].catalog_root);
      image[io::frame_offset(h.slots[0].catalog_root) + 100] ^= 0x01;
    }
    FaultInjectingIo* io = nullptr;
    auto m = test::try_open(image, &io, c.mode);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_TRUE(has_table(**m, "a"));
    EXPECT_EQ(has_table(**m, "b"), c.sees_b);
    EXPECT_EQ(io->writes() > 0, c.rewrites);
    if (c.rewrites) {
      EXPECT_EQ(header_of(io->current_image()).selector, 0);
    }
    auto report = integrity::check(**m, nullptr, std::nullopt);
    ASSERT_TRUE(report) << report.error().message();
    if (c.reported) {
      ASSERT_EQ(report->findings.size(), 1u);
      const auto* f = report->findings[0].get_if<integrity::IntegrityIssue::NewerCommitSlotNotSelected>();
      ASSERT_NE(f, nullptr) << report->findings[0].message();
      EXPECT_EQ(f->slot, 1u);
      EXPECT_EQ(f->selected_txn, 2u);
      EXPECT_EQ(f->newer_txn, 3u);
      EXPECT_FALSE(f->newer_in_use);
      EXPECT_FALSE(report->findings[0].is_tampered());
    } else {
      EXPECT_TRUE(report->ok()) << report->findings[0].message();
    }
    // The next commit goes on from the state in use and settles the header.
    auto w = (*m)->begin_write();
    ASSERT_TRUE(w && *w);
    EXPECT_EQ((**w).txn_id(), c.sees_b ? 4u : 3u);
    EXPECT_TRUE((**w).create_table(bytes_of("c")));
    test::commit(std::move(**w));
    auto after = integrity::check(**m, nullptr, std::nullopt);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->ok()) << after->findings[0].message();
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

// Commits that rewrite a few pages of trees far larger than the cache take
// the hashes of the clean pages they do not rewrite from the cache, from
// what evicted pages left behind, or from the file: with a 4-page cache
// they must give the Merkle roots of a cache that holds every page, and a
// file that checks clean. Readers held across commits keep freed pages
// cached, so ids are reused both with and without their old copies cached.
TEST(TxnManager, MerkleRootsDoNotDependOnTheCacheSize) {
  const std::uint64_t seed = test::storage_seed("TxnManager.MerkleRootsDoNotDependOnTheCacheSize");
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto small = test::create_db(SyncMode::Normal, 4);
  auto large = test::create_db(SyncMode::Normal, 100000);
  const char* tables[] = {"a", "b"};
  // The slot's root covers the default tree; each table's root page holds
  // its own tree's hash.
  auto hashes_of = [&](TxnManager& m) {
    const io::MerkleRoot root = m.commit_slot().merkle_root;
    std::vector<std::vector<std::uint8_t>> out{{root.begin(), root.end()}};
    auto r = m.begin_read();
    for (const char* t : tables) {
      auto root = r.open_table(bytes_of(t));
      EXPECT_TRUE(root && *root);
      if (root && *root) out.emplace_back((*root)->second->page_hash().begin(), (*root)->second->page_hash().end());
    }
    return out;
  };
  auto value_of = [&](std::uint32_t n) {
    const std::size_t length = rng() % 40 == 0 ? 3000 : 10 + rng() % 200;
    return std::string(length, static_cast<char>('a' + n % 26));
  };
  {
    auto ws = test::begin_write(*small.manager);
    auto wl = test::begin_write(*large.manager);
    for (const char* t : tables) {
      ASSERT_TRUE(ws.create_table(bytes_of(t)));
      ASSERT_TRUE(wl.create_table(bytes_of(t)));
      for (std::uint32_t i = 0; i < 1500; ++i) {
        const std::string v = value_of(i);
        ASSERT_TRUE(ws.insert(bytes_of(t), bytes_of(test::int_key(2 * i)), bytes_of(v)));
        ASSERT_TRUE(wl.insert(bytes_of(t), bytes_of(test::int_key(2 * i)), bytes_of(v)));
      }
    }
    test::commit(std::move(ws));
    test::commit(std::move(wl));
  }
  ASSERT_EQ(hashes_of(*small.manager), hashes_of(*large.manager));
  std::optional<ReadTxn> held;
  for (int round = 0; round < test::rounds(80); ++round) {
    auto ws = test::begin_write(*small.manager);
    auto wl = test::begin_write(*large.manager);
    const int ops = 1 + static_cast<int>(rng() % 20);
    for (int op = 0; op < ops; ++op) {
      const char* t = tables[rng() % 2];
      const std::string key = test::int_key(static_cast<std::uint32_t>(rng() % 3200));
      if (rng() % 3 == 0) {
        ASSERT_TRUE(ws.erase(bytes_of(t), bytes_of(key)));
        ASSERT_TRUE(wl.erase(bytes_of(t), bytes_of(key)));
      } else {
        const std::string v = value_of(static_cast<std::uint32_t>(rng()));
        ASSERT_TRUE(ws.insert(bytes_of(t), bytes_of(key), bytes_of(v)));
        ASSERT_TRUE(wl.insert(bytes_of(t), bytes_of(key), bytes_of(v)));
      }
    }
    test::commit(std::move(ws));
    test::commit(std::move(wl));
    ASSERT_EQ(hashes_of(*small.manager), hashes_of(*large.manager)) << "round " << round;
    if (rng() % 4 == 0) held.reset();
    if (!held && rng() % 3 == 0) held.emplace(small.manager->begin_read());
  }
  held.reset();
  test::check_page_accounting(*small.manager);
  auto report = integrity::check(*small.manager, nullptr, std::nullopt);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok());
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
    // A tag made with another key does not verify: the named slot is
    // refused, not passed over.
    auto image = two_commits();
    auto h = header_of(image);
    std::array<std::uint8_t, 32> other{};
    h.slots[0].seal(other);
    put_header(image, h);
    auto m = test::try_open(image);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is<StorageError::CommitSlotTampered>()) << m.error().diagnostic();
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

// A failure between claiming the writer flag and handing out the
// transaction gives the flag back: here the read of the pending-free chain
// at the first write after an open throws.
TEST(TxnManager, BeginWriteThatThrowsLeavesTheWriterFlagClear) {
  auto db = test::create_db();
  for (char fill : {'a', 'b'}) {
    auto w = test::begin_write(*db.manager);
    if (fill == 'a') {
      ASSERT_TRUE(w.create_table(bytes_of("t")));
    }
    ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of("k"), bytes_of(std::string(50'000, fill))));
    test::commit(std::move(w));
  }
  auto hooked = std::make_unique<test::HookedIo>();
  test::HookedIo* io = hooked.get();
  ASSERT_TRUE(io->write_at(0, db.io->current_image()));
  const auto& k = test::test_keys();
  auto opened = TxnManager::open(std::move(hooked), k.data_key, k.mac_key, 7, 64, SyncMode::Normal, false);
  ASSERT_TRUE(opened) << opened.error().message();
  io->on_read_page = [] { throw std::runtime_error("read refused"); };
  EXPECT_THROW((void)(*opened)->begin_write(), std::runtime_error);
  io->on_read_page = nullptr;
  auto again = (*opened)->begin_write();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(*again);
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

// Fills a file-backed database in `dir` with 1 MiB values until a commit
// cannot grow the file. Runs in a child process: "" when every check held,
// else what went wrong.
std::string fill_until_full(const std::string& dir) {
  const std::string path = dir + "/db";
  const auto& k = test::test_keys();
  const auto open_file = [&](bool create) -> std::expected<std::unique_ptr<io::MmapIo>, StorageError> {
    platform::OpenOptions options;
    options.write = true;
    options.create = create;
    auto fd = platform::open_file(path, options);
    if (!fd) return std::unexpected(StorageError::io(io::IoError::from_platform(fd.error())));
    return io::MmapIo::open(std::move(*fd));
  };
  const auto rows_hold = [](TxnManager& m, const std::map<std::string, std::string>& rows, const std::string& absent) {
    ReadTxn r = m.begin_read();
    for (const auto& [key, value] : rows) {
      auto got = r.get(bytes_of("t"), bytes_of(key));
      if (!got || !*got || test::text_of(**got) != value) return false;
    }
    auto gone = r.get(bytes_of("t"), bytes_of(absent));
    return gone && !*gone;
  };
  auto io = open_file(true);
  if (!io) return "create: " + io.error().message();
  auto m = TxnManager::create(std::move(*io), k.data_key, k.mac_key, 7, 1, k.check_value, 16, SyncMode::Normal);
  if (!m) return "create: " + m.error().message();
  std::map<std::string, std::string> rows{{"small", "v"}};
  {
    auto w = test::begin_write(**m);
    if (!w.create_table(bytes_of("t")) || !w.insert(bytes_of("t"), bytes_of("small"), bytes_of("v"))) return "insert";
    if (!WriteTxn::commit(std::move(w))) return "first commit";
  }
  std::string refused;
  for (int i = 0; i < 16 && refused.empty(); ++i) {
    const std::string key = "big" + std::to_string(i);
    const std::string value(1 << 20, static_cast<char>('a' + i));
    auto w = test::begin_write(**m);
    if (!w.insert(bytes_of("t"), bytes_of(key), bytes_of(value))) return "insert " + key;
    auto done = WriteTxn::commit(std::move(w));
    if (done) {
      rows[key] = value;
    } else if (done.error().is<StorageError::Io>()) {
      refused = key;
    } else {
      return "commit of " + key + ": " + done.error().message();
    }
  }
  if (refused.empty()) return "no commit ran out of space";
  if (!rows_hold(**m, rows, refused)) return "reads after the refused commit";
  m->reset();
  auto again = open_file(false);
  if (!again) return "reopen: " + again.error().message();
  auto reopened = TxnManager::open(std::move(*again), k.data_key, k.mac_key, 7, 16, SyncMode::Normal, false);
  if (!reopened) return "reopen: " + reopened.error().message();
  if (!rows_hold(**reopened, rows, refused)) return "reads after the reopen";
  return "";
}

// Mounts a 4 MiB file system over `dir` in a mount namespace of its own (a
// user namespace too when not privileged); an error text when that is not
// possible here.
std::string mount_small_file_system(const std::string& dir) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    const auto put = [](const char* file, const std::string& text) {
      const int fd = ::open(file, O_WRONLY);
      const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "user namespace maps";
    }
  }
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::string("mount: ") + std::strerror(errno);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m") != 0) return std::string("mount: ") + std::strerror(errno);
  return "";
}

// A commit that needs more space than the disk or the file-size limit
// allows fails with an I/O error instead of a fault at a store into the
// mapped file; what was committed stays readable, also after a reopen.
TEST(TxnManager, FullDiskFailsTheCommitAndKeepsTheDatabase) {
  struct Case {
    const char* name;
    bool small_file_system;
  };
  const Case cases[] = {{"file-size limit", false}, {"small file system", true}};
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(out[0]);
      std::string result;
      if (c.small_file_system) {
        if (const std::string e = mount_small_file_system(dir.path()); !e.empty()) result = "skip: " + e;
      } else {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{3 << 20, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) result = std::string("setrlimit: ") + std::strerror(errno);
      }
      if (result.empty()) result = fill_until_full(dir.path());
      (void)!::write(out[1], result.data(), result.size());
      ::_exit(0);
    }
    ::close(out[1]);
    std::string result;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) result.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    if (result.starts_with("skip: ")) {
      skipped = std::string(c.name) + " (" + result.substr(6) + ")";
      continue;
    }
    EXPECT_EQ(result, "");
  }
  if (!skipped.empty()) GTEST_SKIP() << "not available here: " << skipped;
}

}  // namespace
}  // namespace roz::txn
