#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "page/branch_node.h"
#include "page/overflow.h"
#include "support/hooked_io.h"
#include "support/page_fixtures.h"
#include "support/page_surgery.h"
#include "support/seed.h"
#include "support/txn_fixture.h"
#include "txn/integrity/check.h"
#include "txn/manager.h"
#include "txn/write_txn.h"

namespace roz::txn {
namespace {

using test::bytes_of;
using test::FaultInjectingIo;
using test::text_of;
using Model = std::map<std::string, std::map<std::string, std::string>>;

// A deterministic transaction: the same seed gives the same operations.
void random_ops(WriteTxn& w, std::uint64_t seed, Model& model) {
  std::mt19937_64 rng(seed);
  const int ops = 1 + static_cast<int>(rng() % 12);
  for (int i = 0; i < ops; ++i) {
    const std::string table = rng() % 2 ? "a" : "b";
    if (!model.contains(table)) {
      ASSERT_TRUE(w.create_table(bytes_of(table)));
      model[table];
    }
    const std::string key = test::numbered_key("k", static_cast<std::uint32_t>(rng() % 400));
    switch (rng() % 8) {
      case 0:
        ASSERT_TRUE(w.erase(bytes_of(table), bytes_of(key)));
        model[table].erase(key);
        break;
      case 1:
        if (rng() % 4 == 0) {
          ASSERT_TRUE(w.drop_table(bytes_of(table)));
          model.erase(table);
        }
        break;
      default: {
        std::string value(rng() % 10 == 0 ? 3000 + rng() % 9000 : rng() % 300, static_cast<char>('a' + i));
        ASSERT_TRUE(w.insert(bytes_of(table), bytes_of(key), bytes_of(value)));
        model[table][key] = value;
      }
    }
  }
}

Model read_model(TxnManager& m) {
  Model out;
  auto catalog = m.read_catalog();
  EXPECT_TRUE(catalog) << catalog.error().message();
  if (!catalog) return out;
  for (const auto& [name, d] : *catalog) {
    const std::string n = text_of(name);
    out[n] = test::dump_table(m, n);
  }
  return out;
}

// The tables of `r`'s snapshot that the crash tests create.
Model snapshot_model(ReadTxn& r) {
  Model out;
  for (const char* name : {"a", "b", "g"}) {
    auto d = r.table(bytes_of(name));
    if (!d && d.error().is<StorageError::TableNotFound>()) continue;
    EXPECT_TRUE(d) << d.error().message();
    out[name] = test::dump_table(r, name);
  }
  return out;
}

std::string point_name(FaultInjectingIo::Op op, std::uint64_t at) {
  const char* kind = op == FaultInjectingIo::Op::Write ? "write " : op == FaultInjectingIo::Op::Sync ? "sync " : "set_len ";
  return kind + std::to_string(at);
}

// Reopens `image` and checks that it holds one of the `allowed` states,
// with every page accounted for and an integrity check without findings.
void expect_committed_state(std::vector<std::uint8_t> image, SyncMode mode, const std::vector<const Model*>& allowed,
                            const std::string& where) {
  SCOPED_TRACE(where);
  auto after = test::try_open(std::move(image), nullptr, mode);
  ASSERT_TRUE(after) << after.error().message();
  const Model seen = read_model(**after);
  EXPECT_TRUE(std::any_of(allowed.begin(), allowed.end(), [&](const Model* m) { return *m == seen; }))
      << "a state that is none of the committed ones";
  test::check_page_accounting(**after);
  auto report = integrity::check(**after, nullptr, std::nullopt);
  ASSERT_TRUE(report) << report.error().message();
  for (const auto& f : report->findings) ADD_FAILURE() << f.kind_name() << ": " << f.message();
}

// A crash at any write, sync or length change of a commit, or after it,
// leaves a committed state: everything written so far (a process crash),
// and random survivors of the writes since the last sync (a power loss),
// reopen as the state before the commit or the one after it. Normal mode
// may also lose the previous commit until this one's sync; full mode
// loses nothing once a commit has returned; off mode promises nothing on
// power loss. Readers held across commits and secure delete vary which
// pages a commit may reuse or overwrite. Three times the process
// crashes inside a commit and restarts with the kernel's unsynced writes
// intact, from a file cut after its last page in use; the next commit,
// the first after the open, takes the free pages and grows the file for a
// value larger than they hold: what the restart shows must then survive
// power loss.
TEST(Commit, CrashAtAnyPointLeavesACommittedState) {
  test::keep_freed_memory();
  const std::uint64_t seed = test::storage_seed("Commit.CrashAtAnyPointLeavesACommittedState");
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  using Op = FaultInjectingIo::Op;
  for (SyncMode mode : {SyncMode::Full, SyncMode::Normal, SyncMode::Off}) {
    SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)));
    auto db = test::create_db(mode);
    Model older;
    Model old;
    Model crashed;  // the state the crashed commit would have made
    std::optional<std::pair<ReadTxn, Model>> held;
    std::uint64_t growths = 0;
    std::size_t grow_past = 0;
    const int total = test::rounds(60);
    const int restart_every = std::max(1, total / 3);
    for (int round = 0; round < total && !::testing::Test::HasFailure(); ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      if (round % restart_every == 0) {
        held.reset();
        auto io = db.io->restarted();
        db = {};
        auto shown = test::try_open(io->current_image(), nullptr, mode);
        ASSERT_TRUE(shown) << shown.error().message();
        ASSERT_TRUE(io->set_len(io::frame_offset((*shown)->commit_slot().high_water_mark)));
        db = test::open_on(std::move(io), mode);
        ASSERT_TRUE(db.manager);
        const Model seen = read_model(*db.manager);
        if (seen != old) {
          EXPECT_EQ(seen, crashed) << "the restart shows neither state";
          old = seen;
        }
        older = old;
        grow_past = test::free_pages(*db.manager).size();
      }
      db.manager->set_secure_delete(rng() % 2 == 0);
      if (held && rng() % 3 == 0) {
        EXPECT_EQ(snapshot_model(held->first), held->second) << "a held snapshot changed";
        held.reset();
      }
      if (!held && rng() % 4 == 0) held.emplace(db.manager->begin_read(), old);

      Model fresh = old;
      auto w = test::begin_write(*db.manager);
      random_ops(w, rng(), fresh);
      if (grow_past > 0) {
        // A value that outgrows the free pages, given up again in the same
        // transaction: its pages are never written, but the file grows.
        if (!fresh.contains("g")) {
          ASSERT_TRUE(w.create_table(bytes_of("g")));
          fresh["g"];
        }
        const std::string big((grow_past + 1) * page::kPageSize, 'g');
        ASSERT_TRUE(w.insert(bytes_of("g"), bytes_of("grow"), bytes_of(big)));
        ASSERT_TRUE(w.erase(bytes_of("g"), bytes_of("grow")));
        grow_past = 0;
      }
      bool synced = false;
      const auto power_loss_states = [&]() -> std::vector<const Model*> {
        if (mode == SyncMode::Normal && !synced) return {&older, &old, &fresh};
        return {&old, &fresh};
      };
      db.io->observe([&](Op op, std::uint64_t at) {
        if (::testing::Test::HasFailure()) return;
        const std::string where = point_name(op, at);
        expect_committed_state(db.io->current_image(), mode, {&old, &fresh}, where + ", process crash");
        for (int k = 0; k < test::rounds(3) && mode != SyncMode::Off; ++k) {
          expect_committed_state(db.io->power_loss_image(rng), mode, power_loss_states(), where + ", power loss");
        }
        synced = synced || op == Op::Sync;
        growths += op == Op::SetLen;
      });
      const std::uint64_t generation = db.manager->generation();
      if (round % restart_every == restart_every - 1) {
        const Op op = rng() % 4 == 0 ? Op::Sync : Op::Write;
        db.io->arm({op, FaultInjectingIo::Effect::Crash, 1 + rng() % (op == Op::Sync ? 2 : 20)});
        const bool done = WriteTxn::commit(std::move(w)).has_value();
        EXPECT_EQ(done, !db.io->crashed());
        db.io->observe({});
        if (db.io->crashed()) {
          crashed = std::move(fresh);
          continue;
        }
      } else {
        test::commit(std::move(w));
        db.io->observe({});
      }
      expect_committed_state(db.io->current_image(), mode, {&fresh}, "after the commit, process crash");
      if (mode == SyncMode::Full) {
        expect_committed_state(db.io->power_loss_image(rng), mode, {&fresh}, "after the commit, power loss");
      } else if (mode == SyncMode::Normal) {
        expect_committed_state(db.io->power_loss_image(rng), mode, power_loss_states(), "after the commit, power loss");
      }
      if (db.manager->generation() != generation) {
        older = std::move(old);
        old = std::move(fresh);
      }
    }
    EXPECT_GE(growths, 3u) << "too few commits grew the file";
    EXPECT_EQ(read_model(*db.manager), old);
  }
}

// A StorageIo that records which calls a commit makes.
class RecordingIo final : public io::StorageIo {
 public:
  std::vector<std::string> calls;
  io::IoResult read_at(std::uint64_t o, std::span<std::uint8_t> out) override { return inner_.read_at(o, out); }
  io::IoResult write_at(std::uint64_t o, std::span<const std::uint8_t> d) override {
    calls.push_back("write_at " + std::to_string(o) + " " + std::to_string(d.size()));
    return inner_.write_at(o, d);
  }
  io::IoResult write_page(std::uint64_t o, std::span<const std::uint8_t, io::kFrameSize> f) override {
    calls.push_back("write_page");
    return inner_.write_page(o, f);
  }
  io::IoResult sync() override {
    calls.push_back("sync");
    return {};
  }
  std::expected<std::uint64_t, io::StorageError> len() override { return inner_.len(); }
  io::IoResult set_len(std::uint64_t n) override { return inner_.set_len(n); }
  io::IoResult write_pages(std::span<const std::uint8_t> e) override { return inner_.write_pages(e); }
  io::IoResult write_page_refs(std::span<const io::FrameRef> f) override {
    calls.push_back("write_page_refs " + std::to_string(f.size()));
    return inner_.write_page_refs(f);
  }
  io::IoResult write_slot_and_selector(std::uint64_t p, std::uint8_t s, std::uint64_t o,
                                       std::span<const std::uint8_t> slot) override {
    calls.push_back("write_slot_and_selector");
    return inner_.write_slot_and_selector(p, s, o, slot);
  }

 private:
  io::MemoryIo inner_;
};

struct RecordedDb {
  std::shared_ptr<TxnManager> manager;
  RecordingIo* io;
};

RecordedDb recorded_db(SyncMode mode) {
  auto io = std::make_unique<RecordingIo>();
  RecordingIo* raw = io.get();
  const auto& k = test::test_keys();
  auto m = TxnManager::create(std::move(io), k.data_key, k.mac_key, 7, 1, k.check_value, 64, mode);
  EXPECT_TRUE(m);
  auto w = test::begin_write(**m);
  EXPECT_TRUE(w.create_table(bytes_of("t")));
  test::commit(std::move(w));
  raw->calls.clear();
  return {*m, raw};
}

TEST(Commit, DirtyPagesGoOutInBatchesOf64) {
  // A value of n full overflow pages dirties n + 3 pages here: the table's
  // leaf, the catalog leaf and one pending-free page for the two pages
  // those replace. Find n for 64 frames, then check 64 and 65.
  std::optional<std::size_t> n64;
  for (std::size_t n = 55; n < 66 && !n64; ++n) {
    auto db = recorded_db(SyncMode::Normal);
    auto w = test::begin_write(*db.manager);
    ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of("k"), bytes_of(std::string(n * page::overflow::kDataCapacity, 'x'))));
    test::commit(std::move(w));
    if (std::count(db.io->calls.begin(), db.io->calls.end(), "write_page_refs 64") == 1 &&
        std::count(db.io->calls.begin(), db.io->calls.end(), "write_page") == 0) {
      n64 = n;
    }
  }
  ASSERT_TRUE(n64);
  auto db = recorded_db(SyncMode::Normal);
  auto w = test::begin_write(*db.manager);
  ASSERT_TRUE(
      w.insert(bytes_of("t"), bytes_of("k"), bytes_of(std::string((*n64 + 1) * page::overflow::kDataCapacity, 'x'))));
  test::commit(std::move(w));
  std::vector<std::string> pages;
  for (const auto& c : db.io->calls) {
    if (c.starts_with("write_page")) pages.push_back(c);
  }
  EXPECT_EQ(pages, (std::vector<std::string>{"write_page_refs 64", "write_page"}));
}

TEST(Commit, WritesAndSyncsPerMode) {
  struct Case {
    SyncMode mode;
    std::vector<std::string> header_calls;
  };
  // Selector offset 20; the first commit on a new file goes to slot 1 (272).
  const Case cases[] = {
      {SyncMode::Full, {"write_at 20 1", "write_at 272 240", "sync", "write_at 20 1", "sync"}},
      {SyncMode::Normal, {"sync", "write_slot_and_selector"}},
      {SyncMode::Off, {"write_slot_and_selector"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    auto db = recorded_db(c.mode);
    // recorded_db committed once: this commit goes to slot 0 (offset 32).
    auto w = test::begin_write(*db.manager);
    ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of("k"), bytes_of("v")));
    test::commit(std::move(w));
    std::vector<std::string> header;
    for (const auto& call : db.io->calls) {
      if (!call.starts_with("write_page")) header.push_back(call);
    }
    std::vector<std::string> expected = c.header_calls;
    for (auto& e : expected) {
      if (e == "write_at 272 240") e = "write_at 32 240";
    }
    EXPECT_EQ(header, expected);
  }
}

TEST(Commit, TransactionThatChangesNothingWritesNothing) {
  auto db = recorded_db(SyncMode::Full);
  const std::uint64_t generation = db.manager->generation();
  auto w = test::begin_write(*db.manager);
  ASSERT_TRUE(w.ensure_table(bytes_of("t")));
  ASSERT_TRUE(w.get(bytes_of("t"), bytes_of("missing")));
  auto r = WriteTxn::commit(std::move(w));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, generation);
  EXPECT_TRUE(db.io->calls.empty());
  // The writer flag is free again.
  EXPECT_TRUE(db.manager->begin_write());
}

// The image of a sync-full database holding table t of `rows` rows of 100
// bytes under INTEGER keys 0, 1, ...
std::vector<std::uint8_t> image_of_table(std::uint32_t rows) {
  auto db = test::create_db(SyncMode::Full, 256);
  auto w = test::begin_write(*db.manager);
  EXPECT_TRUE(w.create_table(bytes_of("t")));
  for (std::uint32_t i = 0; i < rows; ++i) {
    EXPECT_TRUE(w.insert(bytes_of("t"), bytes_of(test::int_key(i)), bytes_of(std::string(100, 'v'))));
  }
  test::commit(std::move(w));
  return db.io->current_image();
}

// `image` opened in sync-full mode with a cache of `cache_size` pages,
// every page read from the file counted in `reads`.
std::shared_ptr<TxnManager> opened_counting_reads(const std::vector<std::uint8_t>& image, std::size_t cache_size,
                                                  std::size_t& reads) {
  auto hooked = std::make_unique<test::HookedIo>();
  hooked->on_read_page = [&reads] { ++reads; };
  EXPECT_TRUE(hooked->write_at(0, image));
  const auto& k = test::test_keys();
  auto opened = TxnManager::open(std::move(hooked), k.data_key, k.mac_key, 7, cache_size, SyncMode::Full, false);
  EXPECT_TRUE(opened) << opened.error().message();
  return opened ? *opened : nullptr;
}

// A commit needs the stored hash of every page it left alone under a branch
// it rewrote, and of the root of each tree it left alone. After a reopen
// those come from the file: each is read once, with every check, and then
// cached, so the next commit reads nothing; a damaged one fails the commit
// and is not cached for a reader either.
TEST(Commit, PagesReadForTheirHashesAreCheckedOnceThenCached) {
  const std::vector<std::uint8_t> image = image_of_table(600);
  const auto append = [](TxnManager& m, std::uint32_t key) {
    auto w = test::begin_write(m);
    EXPECT_TRUE(w.insert(bytes_of("t"), bytes_of(test::int_key(key)), bytes_of("new")));
    return WriteTxn::commit(std::move(w));
  };

  std::size_t reads = 0;
  auto opened = opened_counting_reads(image, 256, reads);
  ASSERT_TRUE(opened);
  reads = 0;
  ASSERT_TRUE(append(*opened, 1000));
  EXPECT_GT(reads, 3u) << "the clean leaves under the root were read";
  reads = 0;
  ASSERT_TRUE(append(*opened, 1001));
  EXPECT_EQ(reads, 0u);
  EXPECT_EQ(test::dump_table(*opened, "t").size(), 602u);

  // The first leaf is clean under the rewritten root when a key goes last.
  auto db = test::reopen_db(image, SyncMode::Full, 256);
  PageId first_leaf;
  {
    ReadTxn r = db.manager->begin_read();
    auto root = r.fetch_page(r.table(bytes_of("t"))->root);
    ASSERT_TRUE(root);
    ASSERT_EQ((*root)->page_type_raw(), static_cast<std::uint16_t>(page::PageType::Branch));
    first_leaf = page::branch_node::cell_at(**root, 0).child;
  }
  db = test::reopen_db(image, SyncMode::Full, 256);
  test::flip_frame_bit(*db.io, first_leaf);
  auto failed = append(*db.manager, 1000);
  ASSERT_FALSE(failed);
  const auto* tampered = failed.error().get_if<StorageError::PageTampered>();
  ASSERT_NE(tampered, nullptr) << failed.error().message();
  EXPECT_EQ(tampered->page, first_leaf);
  ReadTxn r = db.manager->begin_read();
  auto read = r.get(bytes_of("t"), bytes_of(test::int_key(0)));
  ASSERT_FALSE(read);
  tampered = read.error().get_if<StorageError::PageTampered>();
  ASSERT_NE(tampered, nullptr) << read.error().message();
  EXPECT_EQ(tampered->page, first_leaf);
}

// On a file far larger than the page cache, a commit still reads no page
// for the hashes of the clean pages beside the ones it rewrote: once read
// (or written), a page's hash is kept however long ago the page was
// evicted. Only the descents to the keys read pages.
TEST(Commit, HashesOfCleanPagesOutliveTheirPagesInTheCache) {
  const std::vector<std::uint8_t> image = image_of_table(6000);
  std::size_t reads = 0;
  auto opened = opened_counting_reads(image, 4, reads);
  ASSERT_TRUE(opened);
  TxnManager& m = *opened;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 40; ++i) {
    auto w = test::begin_write(m);
    const std::uint32_t key = static_cast<std::uint32_t>(rng() % 6000);
    ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of(test::int_key(key)), bytes_of("changed")));
    reads = 0;
    test::commit(std::move(w));
    if (i > 0) {
      EXPECT_EQ(reads, 0u) << "commit " << i;
    }
  }
  auto report = integrity::check(m, nullptr, std::nullopt);
  ASSERT_TRUE(report) << report.error().message();
  for (const auto& f : report->findings) ADD_FAILURE() << f.kind_name() << ": " << f.message();
}

// The kept hashes follow every change of a page id: random commits with a
// page cache of two pages, readers held across them (freed pages stay
// cached and their ids come back later), failed commits and secure delete
// leave Merkle hashes that the integrity check, which recomputes every one,
// finds exact.
TEST(Commit, KeptHashesStayExactAsPageIdsAreReused) {
  const std::uint64_t seed = test::storage_seed("Commit.KeptHashesStayExactAsPageIdsAreReused");
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (SyncMode mode : {SyncMode::Full, SyncMode::Normal}) {
    auto db = test::create_db(mode, 2);
    Model model;
    std::optional<ReadTxn> held;
    for (int round = 0; round < test::rounds(120) && !::testing::Test::HasFailure(); ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      if (rng() % 4 == 0) held.reset();
      if (!held && rng() % 3 == 0) held.emplace(db.manager->begin_read());
      db.manager->set_secure_delete(rng() % 3 == 0);
      Model next = model;
      auto w = test::begin_write(*db.manager);
      random_ops(w, rng(), next);
      if (rng() % 6 == 0) {
        db.io->arm({FaultInjectingIo::Op::Write, FaultInjectingIo::Effect::Fail, 1 + rng() % 4});
        auto failed = WriteTxn::commit(std::move(w));
        db.io->disarm();
        if (failed) model = next;
      } else {
        test::commit(std::move(w));
        model = next;
      }
      if (round % 10 != 9) continue;
      ASSERT_EQ(read_model(*db.manager), model);
      auto report = integrity::check(*db.manager, nullptr, std::nullopt);
      ASSERT_TRUE(report) << report.error().message();
      for (const auto& f : report->findings) ADD_FAILURE() << f.kind_name() << ": " << f.message();
    }
  }
}

TEST(Commit, PagesFreedByOneCommitAreReusedFromTheOneAfterNext) {
  auto db = test::create_db(SyncMode::Normal);
  // A reader on a snapshot before the freeing commit holds reuse back
  // until it closes; a reader on a later snapshot does not.
  auto w = test::begin_write(*db.manager);
  ASSERT_TRUE(w.create_table(bytes_of("t")));
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of(test::numbered_key("k", i)), bytes_of(std::string(100, 'a'))));
  }
  test::commit(std::move(w));
  std::optional<ReadTxn> early(db.manager->begin_read());

  auto freeing = test::begin_write(*db.manager);
  const TxnId freeing_id = freeing.txn_id();
  for (int i = 0; i < 300; i += 7) {
    ASSERT_TRUE(freeing.insert(bytes_of("t"), bytes_of(test::numbered_key("k", i)), bytes_of(std::string(100, 'b'))));
  }
  const std::vector<PageId> freed = freeing.allocator().freed();
  ASSERT_FALSE(freed.empty());
  test::commit(std::move(freeing));

  auto free_ids = [&] {
    std::set<PageId> ids;
    buffer::FreeList list = db.manager->free_list();
    while (auto id = list.pop()) ids.insert(*id);
    return ids;
  };
  auto reusable = [&] {
    std::size_t n = 0;
    const auto ids = free_ids();
    for (PageId id : freed) n += ids.contains(id);
    return n;
  };
  for (int round = 0; round < 2; ++round) {
    auto w2 = test::begin_write(*db.manager);
    EXPECT_EQ(w2.txn_id(), freeing_id + 1 + round);
    ASSERT_TRUE(w2.insert(bytes_of("t"), bytes_of("x" + std::to_string(round)), bytes_of("1")));
    test::commit(std::move(w2));
    EXPECT_EQ(reusable(), 0u) << "reader on an older snapshot is open";
  }
  early.reset();
  // The next writer still starts from the list of the last commit; that
  // commit releases the pages for the writer after it.
  {
    auto w3 = test::begin_write(*db.manager);
    ReadTxn late = db.manager->begin_read();
    ASSERT_TRUE(w3.insert(bytes_of("t"), bytes_of("y"), bytes_of("1")));
    test::commit(std::move(w3));
    EXPECT_EQ(reusable(), freed.size());
  }
  auto w4 = test::begin_write(*db.manager);
  for (int i = 1; i < 300; i += 5) {
    ASSERT_TRUE(w4.insert(bytes_of("t"), bytes_of(test::numbered_key("k", i)), bytes_of(std::string(100, 'c'))));
  }
  std::size_t taken = 0;
  for (PageId id : w4.allocator().allocated()) taken += std::count(freed.begin(), freed.end(), id);
  EXPECT_GT(taken, 0u);
  test::commit(std::move(w4));
  test::check_page_accounting(*db.manager);

  // Without readers: freed by txn T, not on the list T + 1 starts from,
  // on the one T + 2 gets.
  auto t = test::begin_write(*db.manager);
  ASSERT_TRUE(t.insert(bytes_of("t"), bytes_of(test::numbered_key("k", 2)), bytes_of("z")));
  const std::vector<PageId> freed_t = t.allocator().freed();
  test::commit(std::move(t));
  const auto after_t = free_ids();
  for (PageId id : freed_t) EXPECT_FALSE(after_t.contains(id));
  auto t1 = test::begin_write(*db.manager);
  ASSERT_TRUE(t1.insert(bytes_of("t"), bytes_of("zz"), bytes_of("1")));
  test::commit(std::move(t1));
  const auto after_t1 = free_ids();
  for (PageId id : freed_t) EXPECT_TRUE(after_t1.contains(id));
}

// Rows of a table "t" that span overflow pages, every one rewritten by
// one transaction: what a short session of an agent or a one-shot shell
// command does before it closes. The ids the transaction took from the
// free list (below the base high-water mark).
std::vector<PageId> rewrite_rows(TxnManager& m, std::uint32_t rows, char fill, Model* model) {
  const PageId base_hwm = m.commit_slot().high_water_mark;
  const bool exists = m.begin_read().table(bytes_of("t")).has_value();
  auto w = test::begin_write(m);
  if (!exists) {
    EXPECT_TRUE(w.create_table(bytes_of("t")));
  }
  for (std::uint32_t i = 0; i < rows; ++i) {
    const std::string key = test::numbered_key("k", i);
    const std::string value(2500 + 37 * i, fill);
    EXPECT_TRUE(w.insert(bytes_of("t"), bytes_of(key), bytes_of(value)));
    if (model != nullptr) (*model)["t"][key] = value;
  }
  std::vector<PageId> taken;
  for (PageId id : w.allocator().allocated()) {
    if (id < base_hwm) taken.push_back(id);
  }
  test::commit(std::move(w));
  return taken;
}

// Sessions that each open the file, rewrite every row once and close: the
// first write after an open takes the pages earlier sessions freed, so the
// file levels off, below the size one long-lived handle reaches (it can
// reuse a commit's pages only from the commit after next). A reader that
// opened before that first write keeps its snapshot through it.
TEST(Commit, ShortSessionsReuseWhatEarlierSessionsFreed) {
  constexpr int kSessions = 8;
  constexpr std::uint32_t kRows = 12;
  auto kept = test::create_db(SyncMode::Normal);
  for (int s = 0; s <= kSessions + 1; ++s) rewrite_rows(*kept.manager, kRows, static_cast<char>('a' + s), nullptr);
  const PageId long_lived = kept.manager->commit_slot().high_water_mark;

  auto created = test::create_db(SyncMode::Normal);
  Model model;
  rewrite_rows(*created.manager, kRows, 'a', &model);
  rewrite_rows(*created.manager, kRows, 'b', &model);
  std::vector<std::uint8_t> image = created.io->current_image();
  created = {};
  std::vector<PageId> hwms;
  for (int s = 1; s <= kSessions && !::testing::Test::HasFailure(); ++s) {
    SCOPED_TRACE("session " + std::to_string(s));
    auto db = test::reopen_db(std::move(image));
    ASSERT_TRUE(db.manager);
    ReadTxn early = db.manager->begin_read();
    const auto before = test::dump_table(early, "t");
    ASSERT_EQ(before, model["t"]);
    const std::set<PageId> free_before = test::free_pages(*db.manager);
    ASSERT_FALSE(free_before.empty());
    const std::vector<PageId> taken = rewrite_rows(*db.manager, kRows, static_cast<char>('b' + s), &model);
    EXPECT_FALSE(taken.empty());
    for (PageId id : test::free_pages(*db.manager)) {
      EXPECT_FALSE(free_before.contains(id)) << "page " << id << " was free before the first write and is still";
    }
    EXPECT_EQ(test::dump_table(early, "t"), before) << "the reader's snapshot changed";
    EXPECT_EQ(test::dump_table(*db.manager, "t"), model["t"]);
    test::check_page_accounting(*db.manager);
    hwms.push_back(db.manager->commit_slot().high_water_mark);
    image = db.io->current_image();
  }
  ASSERT_EQ(hwms.size(), static_cast<std::size_t>(kSessions));
  const std::string grown = ::testing::PrintToString(hwms);
  EXPECT_EQ(hwms.back(), hwms[2]) << "high-water marks by session: " << grown;
  EXPECT_LE(hwms.back(), long_lived) << "high-water marks by session: " << grown;
}

// The first write after a reopen takes pages the chain lists as free,
// pages the state before it still has on disk. A crash at any write, sync
// or length change of its commit (each point observed, every third
// session crashed for real, reopened and written again) leaves that state
// or the new one, with every page used once. Normal mode may not lose the
// state the open found: the open made it durable, and the first write
// overwrites what the state before it read. Readers held across the first
// write and secure delete vary what it may take or overwrite.
TEST(Commit, CrashInTheFirstWriteAfterAReopenLeavesACommittedState) {
  test::keep_freed_memory();
  const std::uint64_t seed = test::storage_seed("Commit.CrashInTheFirstWriteAfterAReopenLeavesACommittedState");
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  using Op = FaultInjectingIo::Op;
  for (SyncMode mode : {SyncMode::Full, SyncMode::Normal, SyncMode::Off}) {
    SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)));
    auto db = test::create_db(mode);
    Model old;
    rewrite_rows(*db.manager, 6, 'a', &old);
    rewrite_rows(*db.manager, 6, 'b', &old);
    Model crashed;
    std::size_t taken_total = 0;
    for (int session = 0; session < test::rounds(9) && !::testing::Test::HasFailure(); ++session) {
      SCOPED_TRACE("session " + std::to_string(session));
      db = test::open_on(db.io->restarted(), mode);
      ASSERT_TRUE(db.manager);
      const Model seen = read_model(*db.manager);
      if (seen != old) {
        EXPECT_EQ(seen, crashed) << "the reopen shows neither state";
        old = seen;
      }
      db.manager->set_secure_delete(rng() % 2 == 0);
      std::optional<ReadTxn> early;
      if (rng() % 2 == 0) early.emplace(db.manager->begin_read());

      Model fresh = old;
      const PageId base_hwm = db.manager->commit_slot().high_water_mark;
      auto w = test::begin_write(*db.manager);
      const std::uint32_t from = static_cast<std::uint32_t>(rng() % 3);
      for (std::uint32_t i = from; i < 6; i += 1 + static_cast<std::uint32_t>(rng() % 2)) {
        const std::string key = test::numbered_key("k", i);
        fresh["t"][key] = std::string(2000 + rng() % 3000, static_cast<char>('c' + session % 20));
        ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of(key), bytes_of(fresh["t"][key])));
      }
      for (PageId id : w.allocator().allocated()) taken_total += id < base_hwm;
      db.io->observe([&](Op op, std::uint64_t at) {
        if (::testing::Test::HasFailure()) return;
        const std::string where = point_name(op, at);
        expect_committed_state(db.io->current_image(), mode, {&old, &fresh}, where + ", process crash");
        for (int k = 0; k < test::rounds(2) && mode != SyncMode::Off; ++k) {
          expect_committed_state(db.io->power_loss_image(rng), mode, {&old, &fresh}, where + ", power loss");
        }
      });
      if (session % 3 == 2) {
        db.io->arm({Op::Write, FaultInjectingIo::Effect::Crash, 1 + rng() % 12});
        const bool done = WriteTxn::commit(std::move(w)).has_value();
        db.io->observe({});
        EXPECT_EQ(done, !db.io->crashed());
        if (!done) {
          crashed = std::move(fresh);
          continue;
        }
      } else {
        test::commit(std::move(w));
        db.io->observe({});
      }
      if (early) {
        EXPECT_EQ(test::dump_table(*early, "t"), old["t"]) << "a reader's snapshot changed";
      }
      expect_committed_state(db.io->current_image(), mode, {&fresh}, "after the commit, process crash");
      old = std::move(fresh);
    }
    EXPECT_GT(taken_total, 0u) << "no first write took a free page";
  }
}

TEST(Commit, FailedSecondSyncRequiresAReopen) {
  auto db = test::create_db(SyncMode::Full);
  auto w = test::begin_write(*db.manager);
  ASSERT_TRUE(w.create_table(bytes_of("t")));
  db.io->arm({FaultInjectingIo::Op::Sync, FaultInjectingIo::Effect::Fail, 2});
  auto r = WriteTxn::commit(std::move(w));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StorageError::Io>());
  auto again = db.manager->begin_write();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<StorageError::ReopenRequired>());
  // The selector names the old slot with the commit-in-progress bit.
  const auto image = db.io->current_image();
  EXPECT_EQ(image[20], 0 | 2);
  // Readers go on; a reopen keeps the old state.
  EXPECT_TRUE(db.manager->begin_read().table(bytes_of("t")).error().is<StorageError::TableNotFound>());
  auto reopened = test::reopen_db(image, SyncMode::Full);
  EXPECT_TRUE(reopened.manager->begin_write());
}

// A large commit puts its pages into the cache while it waits for the
// device. When the sync fails, readers and later commits see exactly the
// state before it, from the cache as from the file.
TEST(Commit, FailedSyncOfALargeCommitLeavesTheStateBefore) {
  struct Case {
    SyncMode mode;
    std::uint64_t failing_sync;
    bool reopen_required;
  };
  const Case cases[] = {{SyncMode::Full, 1, false}, {SyncMode::Full, 2, true}, {SyncMode::Normal, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode) * 10 + static_cast<int>(c.failing_sync));
    auto db = test::create_db(c.mode, 4096);
    std::map<std::string, std::string> before;
    auto w = test::begin_write(*db.manager);
    ASSERT_TRUE(w.create_table(bytes_of("t")));
    for (std::uint32_t i = 0; i < 2000; ++i) {
      const std::string key = test::numbered_key("k", i);
      before[key] = std::string(100, 'a');
      ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of(key), bytes_of(before[key])));
    }
    test::commit(std::move(w));

    auto failing = test::begin_write(*db.manager);
    for (const auto& [key, value] : before) {
      ASSERT_TRUE(failing.insert(bytes_of("t"), bytes_of(key), bytes_of(std::string(100, 'b'))));
    }
    db.io->arm({FaultInjectingIo::Op::Sync, FaultInjectingIo::Effect::Fail, c.failing_sync});
    ASSERT_FALSE(WriteTxn::commit(std::move(failing)));
    db.io->disarm();
    EXPECT_EQ(test::dump_table(*db.manager, "t"), before);

    if (c.reopen_required) {
      EXPECT_TRUE(db.manager->begin_write().error().is<StorageError::ReopenRequired>());
      auto reopened = test::reopen_db(db.io->current_image(), c.mode);
      EXPECT_EQ(test::dump_table(*reopened.manager, "t"), before);
      continue;
    }
    auto next = test::begin_write(*db.manager);
    std::map<std::string, std::string> after = before;
    for (std::uint32_t i = 0; i < 2000; i += 3) {
      const std::string key = test::numbered_key("k", i);
      after[key] = std::string(100, 'c');
      ASSERT_TRUE(next.insert(bytes_of("t"), bytes_of(key), bytes_of(after[key])));
    }
    test::commit(std::move(next));
    EXPECT_EQ(test::dump_table(*db.manager, "t"), after);
    test::check_page_accounting(*db.manager);
    auto reopened = test::reopen_db(db.io->current_image(), c.mode);
    EXPECT_EQ(test::dump_table(*reopened.manager, "t"), after);
  }
}

TEST(Commit, OffModeKeepsSmallChangesInTheSlot) {
  for (int tables : {3, 7}) {
    auto db = test::create_db(SyncMode::Off);
    {
      auto w = test::begin_write(*db.manager);
      for (int i = 0; i < tables; ++i) ASSERT_TRUE(w.create_table(bytes_of("t" + std::to_string(i))));
      test::commit(std::move(w));
    }
    const PageId catalog_root = db.manager->commit_slot().catalog_root;
    auto w = test::begin_write(*db.manager);
    for (int i = 0; i < tables; ++i) {
      ASSERT_TRUE(w.insert(bytes_of("t" + std::to_string(i)), bytes_of("k"), bytes_of("v")));
    }
    test::commit(std::move(w));
    const CommitSlot slot = db.manager->commit_slot();
    if (tables == 3) {
      EXPECT_EQ(slot.catalog_root, catalog_root);
      ASSERT_EQ(slot.named_tables.size(), 3u);
      for (const auto& e : slot.named_tables) EXPECT_TRUE(e.stale());
    } else {
      EXPECT_NE(slot.catalog_root, catalog_root);
    }
    for (int i = 0; i < tables; ++i) {
      EXPECT_EQ(test::dump_table(*db.manager, "t" + std::to_string(i)),
                (std::map<std::string, std::string>{{"k", "v"}}));
    }
    // The stale entries survive a reopen and still override the catalog.
    auto again = test::reopen_db(db.io->current_image(), SyncMode::Off);
    EXPECT_EQ(test::dump_table(*again.manager, "t1"), (std::map<std::string, std::string>{{"k", "v"}}));
  }
}

TEST(Commit, SecureDeleteZeroesReleasedPages) {
  for (bool on : {false, true}) {
    auto db = test::create_db(SyncMode::Normal);
    db.manager->set_secure_delete(on);
    auto w = test::begin_write(*db.manager);
    ASSERT_TRUE(w.create_table(bytes_of("t")));
    for (int i = 0; i < 500; ++i) {
      ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of(test::numbered_key("k", i)), bytes_of(std::string(100, 'a'))));
    }
    test::commit(std::move(w));
    auto change = test::begin_write(*db.manager);
    for (int i = 0; i < 500; i += 50) {
      ASSERT_TRUE(change.insert(bytes_of("t"), bytes_of(test::numbered_key("k", i)), bytes_of(std::string(100, 'b'))));
    }
    const std::vector<PageId> freed = change.allocator().freed();
    test::commit(std::move(change));
    for (int i = 0; i < 2; ++i) {
      auto w2 = test::begin_write(*db.manager);
      ASSERT_TRUE(w2.set_node_id(std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, static_cast<std::uint8_t>(i)}));
      test::commit(std::move(w2));
    }
    // Pages still free now (not taken again, not become chain pages).
    const auto still_free = test::free_pages(*db.manager);
    const auto image = db.io->current_image();
    std::size_t checked = 0;
    for (PageId id : freed) {
      if (!still_free.contains(id)) continue;
      ++checked;
      const auto offset = io::frame_offset(id);
      const bool zero = std::all_of(image.begin() + static_cast<std::ptrdiff_t>(offset),
                                    image.begin() + static_cast<std::ptrdiff_t>(offset + io::kFrameSize),
                                    [](std::uint8_t b) { return b == 0; });
      EXPECT_EQ(zero, on) << "page " << id;
    }
    EXPECT_GT(checked, 0u);
  }
}

}  // namespace
}  // namespace roz::txn
