#include "mem/atom_key_reconciliation.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <tuple>
#include <vector>

#include "mem/persist_ann_index.h"
#include "mem/reembed_mark.h"
#include "mem/remember.h"
#include "mem/sealed_segment.h"
#include "memory_fixture.h"
#include "support/fault_injecting_fs.h"

namespace roz::mem::test {
namespace {

constexpr std::string_view kR = "memory_atoms_d4_cosine_enc";
constexpr std::string_view kS = "memory_atoms_d8_cosine_enc";

class AtomKeyReconciliationTest : public MemoryTest {
 public:
  void SetUp() override { build(nullptr); }

  // Region "r" (id 1, dim 4) with atoms 1, 2, 3 in atom key slots 0, 1, 2
  // and the edge 1 -> 2; region "s" (id 2, dim 8) with atom 4 in slot 3.
  void build(core::FileSystem* fs) {
    core::DatabaseBuilder b = roz::test::cheap_builder(dir_.file("a" + std::to_string(++made_) + ".kestrix"));
    b.region_keys = true;
    b.file_system = fs;
    auto made = std::move(b).create();
    ASSERT_TRUE(made) << made.error().message();
    db = *made;
    memory = open(db);
    ASSERT_TRUE(memory->create_encrypted_region("r", embedder()));
    ASSERT_TRUE(memory->create_encrypted_region("s", embedder(8)));
    for (const char* text : {"one", "two", "three"}) add("r", text);
    add("s", "four");
    ASSERT_TRUE(memory->link("r", 1, 2, EdgeKind::Causes, 1.0f, std::nullopt));
  }

  void add(std::string_view region, const std::string& text) {
    AtomInput a;
    a.kind = "note";
    a.text = text;
    auto id = memory->remember(region, a, {}, std::nullopt);
    ASSERT_TRUE(id) << id.error().message();
  }

  std::string run() {
    auto done = reconcile_atom_key_slots(db);
    return done ? "ok" : done.error().message();
  }

  // The atom ids of both tables and the edges.
  std::string stored() {
    return rows(db, "SELECT id FROM " + std::string(kR) + " ORDER BY id") + "|" +
           rows(db, "SELECT id FROM " + std::string(kS) + " ORDER BY id") + "|" +
           rows(db, "SELECT src_id, dst_id FROM memory_edges");
  }

  // The first six atom key slots: L{atom} live, T tombstone, F free.
  std::string slots() {
    const std::uint32_t first[] = {0, 1, 2, 3, 4, 5};
    auto records = db->key_stores().read_atom_slots(first);
    if (!records) return records.error().message();
    std::string out;
    for (const core::KeyRecord& r : *records) {
      if (!out.empty()) out += " ";
      out += r.state == core::SlotState::Live        ? "L" + std::to_string(r.id)
             : r.state == core::SlotState::Tombstone ? std::string("T")
                                                     : std::string("F");
    }
    return out;
  }

  core::AtomBinding binding(std::int64_t id) {
    auto c = sql::Connection::open(db);
    auto r = c->query("SELECT key_slot, key_gen FROM " + std::string(kR) + " WHERE id = " + std::to_string(id));
    EXPECT_TRUE(r && r->rows.size() == 1);
    return {static_cast<std::uint64_t>(id), static_cast<std::uint32_t>(r->rows[0][0].as_integer()),
            static_cast<std::uint64_t>(r->rows[0][1].as_integer())};
  }

  void tombstone(const core::AtomBinding& b) {
    core::KeyChangeContext context;
    ASSERT_TRUE(db->key_stores().tombstone_atom_keys(context, std::span(&b, 1)));
  }

  // `text` with "{atoms} " and "{regions} " said in full: the store named,
  // and that it does not match the database.
  std::string with_stores(std::string text) {
    for (const auto& [mark, role, path] :
         {std::tuple{std::string("{atoms} "), "atom key store ", db->key_stores().atom_store_path()},
          std::tuple{std::string("{regions} "), "region key store ", db->key_stores().region_store_path()}}) {
      if (text.starts_with(mark)) text = role + path + " does not match the database: " + text.substr(mark.size());
    }
    return text;
  }

  void leak_atom_key(std::uint64_t atom_id) {
    crypto::WrappedKey wrapped{};
    ASSERT_TRUE(db->key_stores().allocate_atom_key(atom_id, wrapped));
  }

  std::shared_ptr<core::Database> db;
  std::shared_ptr<Memory> memory;
  int made_ = 0;
};

TEST_F(AtomKeyReconciliationTest, CrashLeftoversAreReconciledOnceAndASecondRunChangesNothing) {
  struct Case {
    std::string leftover;
    std::function<void(AtomKeyReconciliationTest&)> make;
    std::string stored;
    std::string slots;
  };
  const std::string intact = "Integer(1);Integer(2);Integer(3)|Integer(4)|Integer(1)|Integer(2)";
  const Case cases[] = {
      {"a key written for an atom whose insert never committed", [](auto& t) { t.leak_atom_key(99); }, intact,
       "L1 L2 L3 L4 T F"},
      {"a row whose key was erased", [](auto& t) { t.tombstone(t.binding(2)); },
       "Integer(1);Integer(3)|Integer(4)|", "L1 T L3 L4 F F"},
      {"a row whose slot was reused by another atom",
       [](auto& t) {
         t.tombstone(t.binding(2));
         t.leak_atom_key(77);
       },
       "Integer(1);Integer(3)|Integer(4)|", "L1 T L3 L4 F F"},
      {"the rows of a region whose key was erased",
       [](auto& t) {
         core::KeyChangeContext context;
         auto record = t.db->key_stores().read_region_slot(0);
         ASSERT_TRUE(record);
         ASSERT_TRUE(t.db->key_stores().forget_region_key(context, 0, 1, record->gen));
       },
       "|Integer(4)|", "T T T L4 F F"},
      // A table no region names is not judged: its rows stay, and so do the
      // keys they name exactly.
      {"a row whose region row is gone", [](auto& t) { exec(t.db, "DELETE FROM memory_regions WHERE id = 2"); },
       intact, "L1 L2 L3 L4 F F"},
      {"the rows of a region whose row now says plaintext",
       [](auto& t) { exec(t.db, "UPDATE memory_regions SET encrypted = 0 WHERE id = 1"); }, intact,
       "L1 L2 L3 L4 F F"},
      {"a table no region names holding rows that name keys",
       [](auto& t) {
         exec(t.db, "DELETE FROM memory_regions WHERE id = 2");
         exec(t.db, "CREATE TABLE memory_atoms_d16_cosine_enc (id INTEGER PRIMARY KEY, region_id INTEGER, "
                    "key_slot INTEGER, key_gen INTEGER, note TEXT)");
         exec(t.db, "INSERT INTO memory_atoms_d16_cosine_enc VALUES (1, 1, 0, 1, 'mine'), (2, 1, NULL, 0, 'too')");
         t.leak_atom_key(99);
       },
       intact, "L1 L2 L3 L4 T F"},
      {"a row in an atom table its region does not use",
       [](auto& t) { exec(t.db, "UPDATE memory_atoms_d8_cosine_enc SET region_id = 1"); },
       "Integer(1);Integer(2);Integer(3)||Integer(1)|Integer(2)", "L1 L2 L3 T F F"},
      {"a row in the target table of an unfinished re-embedding",
       [](auto& t) {
         auto c = *sql::Connection::open(t.db);
         ASSERT_TRUE(write_reembed_mark(c, 2, ReembedMark{"test-model", "cosine", 4, 0, false}));
         exec(t.db, "UPDATE memory_atoms_d4_cosine_enc SET region_id = 2 WHERE id = 3");
       },
       intact, "L1 L2 L3 L4 F F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leftover);
    build(nullptr);
    c.make(*this);
    ASSERT_EQ(run(), "ok");
    EXPECT_EQ(stored(), c.stored);
    EXPECT_EQ(slots(), c.slots);
    ASSERT_EQ(run(), "ok");
    EXPECT_EQ(stored(), c.stored);
    EXPECT_EQ(slots(), c.slots);
  }
}

// The rows are read a page at a time: leftovers on both sides of a page's
// edge go, and every row between them keeps its key.
TEST_F(AtomKeyReconciliationTest, LeftoversOnEitherSideOfAPageOfRowsAreFound) {
  std::vector<AtomInput> atoms(4200);
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    atoms[i].kind = "note";
    atoms[i].text = "atom " + std::to_string(i);
  }
  ASSERT_TRUE(memory->remember_batch("r", atoms));  // ids 5 to 4204
  for (const std::int64_t id : {2, 4097, 4204}) tombstone(binding(id));
  leak_atom_key(99);
  ASSERT_EQ(run(), "ok");
  const std::string table(kR);
  EXPECT_EQ(rows(db, "SELECT count(*), min(id), max(id) FROM " + table), "Integer(4200)|Integer(1)|Integer(4203)");
  EXPECT_EQ(rows(db, "SELECT count(*) FROM " + table + " WHERE id IN (2, 4097, 4204)"), "Integer(0)");
  EXPECT_EQ(rows(db, "SELECT src_id, dst_id FROM memory_edges"), "");
  EXPECT_TRUE(slots().starts_with("L1 T L3 L4 L")) << slots();
  auto live = db->key_stores().heal_atom_store();
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(std::ranges::count(*live, core::SlotState::Live, &core::SlotSummary::state), 4201);
  ASSERT_EQ(run(), "ok");
  EXPECT_EQ(rows(db, "SELECT count(*) FROM " + table), "Integer(4200)");
}

TEST_F(AtomKeyReconciliationTest, TheOpenRunsItAndErasedAtomsLeaveTheirKeyedRows) {
  leak_atom_key(99);
  tombstone(binding(1));
  exec(db, "INSERT INTO memory_idempotency (region_id, kind, key_mac, request_mac, atom_id) VALUES (1, 'k', 'm', 'q', 1)");
  ASSERT_TRUE(Memory::open(db));
  EXPECT_EQ(stored(), "Integer(2);Integer(3)|Integer(4)|");
  EXPECT_EQ(slots(), "T L2 L3 L4 T F");
  EXPECT_EQ(rows(db, "SELECT atom_id FROM memory_idempotency"), "");
  EXPECT_EQ(memory->fetch("r", {})->size(), 2u);
}

TEST_F(AtomKeyReconciliationTest, WhatCannotBeProvedDeadRefusesTheOpenAndNothingChanges) {
  struct Case {
    std::string damage;
    std::string refusal;
  };
  // "{regions} ..." and "{atoms} ..." stand for "... key store {path} does
  // not match the database: ".
  const std::string row1 = "; region 1's row names its live key there at generation ";
  const std::string row2 = "; atom 2's row in memory_atoms_d4_cosine_enc names its live key there at generation ";
  const Case cases[] = {
      {"UPDATE memory_regions SET rsk_gen = rsk_gen + 1 WHERE id = 1",
       "{regions} slot 0 holds the live key of region 1 at generation 1" + row1 + "2"},
      {"UPDATE memory_regions SET rsk_slot = 9 WHERE id = 1",
       "{regions} slot 9 holds a free slot at generation 0" + row1 + "1"},
      {"UPDATE memory_regions SET rsk_slot = 1000 WHERE id = 1",
       "{regions} slot 1000 lies beyond the store's 64 slots" + row1 + "1"},
      {"UPDATE memory_regions SET rsk_gen = NULL WHERE id = 1",
       "encrypted region 1 has no region key slot; refusing to delete its atoms"},
      {"UPDATE memory_regions SET encrypted = 0 WHERE id = 2; UPDATE memory_atoms_d4_cosine_enc SET region_id = 2 "
       "WHERE id = 1",
       "atom 1 in memory_atoms_d4_cosine_enc belongs to plaintext region 2; refusing to delete it"},
      {"UPDATE memory_atoms_d4_cosine_enc SET key_gen = key_gen + 1 WHERE id = 2",
       "{atoms} slot 1 holds the live key of atom 2 at generation 1" + row2 + "2"},
      {"UPDATE memory_atoms_d4_cosine_enc SET key_slot = 0 WHERE id = 2",
       "{atoms} slot 0 holds the live key of atom 1 at generation 1" + row2 + "1"},
      {"UPDATE memory_atoms_d4_cosine_enc SET key_slot = 200 WHERE id = 2",
       "{atoms} slot 200 holds a free slot at generation 0" + row2 + "1"},
      {"UPDATE memory_atoms_d4_cosine_enc SET key_slot = 100000 WHERE id = 2",
       "{atoms} slot 100000 lies beyond the store's 256 slots" + row2 + "1"},
      {"UPDATE memory_atoms_d4_cosine_enc SET key_slot = -1 WHERE id = 2", "atom 2 key_slot is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    build(nullptr);
    leak_atom_key(99);  // would be erased by a run that went ahead
    const std::string before_rows = stored();
    const std::string before_slots = slots();
    for (std::size_t at = 0; at < c.damage.size();) {
      const std::size_t end = std::min(c.damage.find("; ", at), c.damage.size());
      exec(db, c.damage.substr(at, end - at));
      at = end + 2;
    }
    EXPECT_EQ(run(), with_stores(c.refusal));
    EXPECT_EQ(stored(), before_rows);
    EXPECT_EQ(slots(), before_slots);
  }
}

// One flipped byte in the copy of a slot that holds its key: the older copy
// is read instead, the rows cannot be proved orphans and the open is
// refused, naming the store as damaged and what its slot holds, with
// nothing written. A flip in the copy that is not read refuses nothing.
TEST_F(AtomKeyReconciliationTest, AFlippedByteInAKeyStoreSlotNamesTheDamagedStore) {
  struct Case {
    bool regions;        // else the atom store
    std::uint32_t slot;  // region 1's key, or atom 2's
    std::uint32_t copy;  // 0 A, 1 B
    std::string refusal;  // after "{store} {path} is corrupt: "; empty: the open goes ahead
  } cases[] = {
      {false, 1, 1,
       "copy B of slot 1 fails authentication and copy A holds a free slot at generation 0; atom 2's row in "
       "memory_atoms_d4_cosine_enc names its live key there at generation 1"},
      {false, 1, 0, ""},
      {true, 0, 1,
       "copy B of slot 0 fails authentication and copy A holds a free slot at generation 0; region 1's row names "
       "its live key there at generation 1"},
      {true, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.regions) + " " + std::to_string(c.copy));
    build(nullptr);
    memory.reset();
    const std::string path = c.regions ? db->key_stores().region_store_path() : db->key_stores().atom_store_path();
    const auto read = [](const std::string& file) {
      std::ifstream in(file, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::string bytes = read(path);
    const std::size_t at = 1024 + c.slot * 1024 + c.copy * 512 + 4;  // inside the owner id, which the tag covers
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    const std::string rows_before = stored();
    const std::string atoms = read(db->key_stores().atom_store_path());
    const std::string regions = read(db->key_stores().region_store_path());
    const std::string opened = outcome(Memory::open(db));
    if (c.refusal.empty()) {
      EXPECT_EQ(opened, "ok");
      continue;
    }
    EXPECT_EQ(opened, (c.regions ? "region key store " : "atom key store ") + path + " is corrupt: " + c.refusal);
    EXPECT_EQ(stored(), rows_before);
    EXPECT_EQ(read(db->key_stores().atom_store_path()), atoms);
    EXPECT_EQ(read(db->key_stores().region_store_path()), regions);
  }
}

TEST_F(AtomKeyReconciliationTest, AMissingUnreadableOrOlderKeyStoreRefusesTheOpen) {
  leak_atom_key(99);
  const std::string before_rows = stored();
  const std::string before_slots = slots();
  for (const std::string& store : {db->key_stores().region_store_path(), db->key_stores().atom_store_path()}) {
    std::filesystem::rename(store, store + ".away");
    EXPECT_EQ(run(), store == db->key_stores().atom_store_path()
                         ? "encrypted atoms exist but the atom key store is missing; refusing to open without it"
                         : "encrypted regions exist but the region key store is missing; refusing to open without it");
    std::filesystem::rename(store + ".away", store);
    EXPECT_EQ(stored(), before_rows);
    EXPECT_EQ(slots(), before_slots);
  }

  // An older copy of the atom store: atom 5's slot is still free in it.
  const std::string atoms = db->key_stores().atom_store_path();
  std::filesystem::copy_file(atoms, atoms + ".old");
  add("r", "five");
  memory.reset();
  db.reset();
  std::filesystem::copy_file(atoms, atoms + ".new");
  std::filesystem::rename(atoms + ".old", atoms);
  core::DatabaseBuilder b = roz::test::cheap_builder(dir_.file("a" + std::to_string(made_) + ".kestrix"));
  b.region_keys = true;
  db = *std::move(b).open();
  EXPECT_EQ(outcome(Memory::open(db)),
            with_stores("{atoms} slot 5 holds a free slot at generation 0; atom 5's row in memory_atoms_d4_cosine_enc "
                        "names its live key there at generation 1"));
  std::filesystem::rename(atoms + ".new", atoms);
  ASSERT_EQ(run(), "ok");
  EXPECT_EQ(rows(db, "SELECT id FROM memory_atoms_d4_cosine_enc ORDER BY id"),
            "Integer(1);Integer(2);Integer(3);Integer(5)");

  for (bool region_store : {true, false}) {
    roz::test::FaultInjectingFs fs;
    build(&fs);
    const std::string before = stored();
    fs.deny(region_store ? db->key_stores().region_store_path() : db->key_stores().atom_store_path());
    const std::string refusal = run();
    EXPECT_NE(refusal.find("Permission denied"), std::string::npos) << refusal;
    EXPECT_EQ(stored(), before);
    memory.reset();
    db.reset();  // before the file system it uses
  }
}

TEST_F(AtomKeyReconciliationTest, WithoutAnAtomKeyStoreAndWithoutEncryptedAtomsNothingRuns) {
  exec(db, "DELETE FROM memory_atoms_d4_cosine_enc");
  exec(db, "DELETE FROM memory_atoms_d8_cosine_enc");
  const std::string atoms = db->key_stores().atom_store_path();
  std::filesystem::rename(atoms, atoms + ".away");
  EXPECT_EQ(run(), "ok");
  EXPECT_FALSE(std::filesystem::exists(atoms));
}

TEST_F(AtomKeyReconciliationTest, OnlyACurrentSegmentOfALiveRegionIsKept) {
  ASSERT_TRUE(persist_ann_index(*memory, "r"));
  auto c = *sql::Connection::open(db);
  auto kept = read_sealed_segment_binding(c, 1);
  ASSERT_TRUE(kept && *kept);
  const std::string current = sealed_segment_table_name(1, kR);
  const std::string older = sealed_segment_table_name(1, kS);
  {
    auto w = db->begin_write();
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->create_table(std::span(reinterpret_cast<const std::uint8_t*>(older.data()), older.size())));
    ASSERT_TRUE(std::move(*w).commit());
  }
  exec(db, "INSERT INTO memory_meta (key, value) VALUES ('annseg_slot:x', 1), ('annseg_note', 2)");
  // Region 2's binding names a slot beyond any store.
  exec(db, "INSERT INTO memory_meta (key, value) VALUES ('annseg_slot:2', 4294967296), ('annseg_gen:2', 1), "
           "('annseg_id:2', 4)");
  const auto state = [&](const std::string& name) { return *sealed_segment_table_state(*db, name); };
  const std::uint32_t segment_slot[] = {(*kept)->slot};

  ASSERT_EQ(run(), "ok");
  EXPECT_EQ(state(current), SegmentTableState::Complete);
  EXPECT_EQ(state(older), SegmentTableState::Absent);
  EXPECT_EQ(*read_sealed_segment_binding(c, 1), *kept);
  EXPECT_EQ(db->key_stores().read_atom_slots(segment_slot)->front().state, core::SlotState::Live);
  EXPECT_EQ(rows(db, "SELECT key FROM memory_meta WHERE key LIKE 'annseg_%:2'"), "");
  EXPECT_EQ(slots(), "L1 L2 L3 L4 L" + std::to_string((*kept)->id) + " F");

  // Once one of the region's atoms is an orphan, its segment is stale.
  tombstone(binding(3));
  ASSERT_EQ(run(), "ok");
  EXPECT_EQ(state(current), SegmentTableState::Absent);
  EXPECT_FALSE(*read_sealed_segment_binding(c, 1));
  EXPECT_EQ(db->key_stores().read_atom_slots(segment_slot)->front().state, core::SlotState::Tombstone);
  EXPECT_EQ(rows(db, "SELECT key FROM memory_meta WHERE key LIKE 'annseg_%' ORDER BY key"), "annseg_note;annseg_slot:x");
}

}  // namespace
}  // namespace roz::mem::test
