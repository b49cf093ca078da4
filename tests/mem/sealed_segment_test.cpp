#include "mem/sealed_segment.h"

#include "atom_fixture.h"
#include "mem/schema.h"
#include "mem/text_format.h"

namespace roz::mem::test {
namespace {

TEST(SealedSegmentNames, OnlyCanonicalNamesParse) {
  EXPECT_EQ(sealed_segment_table_name(7, "memory_atoms_d384_cosine_enc"), "__annseg_r7__memory_atoms_d384_cosine_enc");
  auto parsed = parse_sealed_segment_table_name("__annseg_r7__memory_atoms_d384_cosine_enc");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (std::pair<std::int64_t, std::string>{7, "memory_atoms_d384_cosine_enc"}));
  EXPECT_EQ(parse_sealed_segment_table_name("__annseg_r-3__memory_atoms_d4_l2_enc")->first, -3);
  for (const char* name : {"__annseg_r07__memory_atoms_d384_cosine_enc", "__annseg_r+7__memory_atoms_d384_cosine_enc",
                           "__annseg_r7__memory_atoms_d384_cosine", "__annseg_r7_memory_atoms_d384_cosine_enc",
                           "__annseg_r__memory_atoms_d384_cosine_enc", "__annseg_r"}) {
    EXPECT_FALSE(parse_sealed_segment_table_name(name)) << name;
  }
  for (const char* name : {"memory_atoms_d384_l2_enc", "memory_atoms_d0_inner_enc"}) {
    EXPECT_TRUE(parse_encrypted_atom_table_name(name)) << name;
  }
  for (const char* name : {"memory_atoms_d384_l2", "memory_atoms_d70000_l2_enc", "memory_atoms_d384_manhattan_enc"}) {
    EXPECT_FALSE(parse_encrypted_atom_table_name(name)) << name;
  }
}

class SealedSegmentTest : public MemoryTest {
 protected:
  void SetUp() override {
    db = file_database(true);
    memory = open(db);
    ASSERT_TRUE(memory->create_encrypted_region("r", embedder()));
  }

  void bind(std::int64_t region, std::optional<std::int64_t> slot, std::string gen, std::int64_t id) {
    exec(db, "DELETE FROM memory_meta WHERE key LIKE 'annseg_%'");
    if (slot) exec(db, format("INSERT INTO memory_meta (key, value) VALUES ('annseg_slot:{}', {})", region, *slot));
    exec(db, format("INSERT INTO memory_meta (key, value) VALUES ('annseg_gen:{}', {})", region, gen));
    exec(db, format("INSERT INTO memory_meta (key, value) VALUES ('annseg_id:{}', {})", region, id));
  }

  static std::string format(std::string_view pattern, auto... args) { return format_text(pattern, args...); }

  // A segment table with chunk 0 holding `count` and chunks 1..present.
  void segment(const std::string& name, std::vector<std::uint8_t> count, std::uint32_t present) {
    auto w = db->begin_write();
    ASSERT_TRUE(w);
    const auto table = std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
    auto made = w->create_table(table);
    ASSERT_TRUE(made) << made.error().message();
    for (std::uint32_t i = 0; i <= present; ++i) {
      const std::uint8_t key[] = {0, 0, 0, static_cast<std::uint8_t>(i)};
      const std::vector<std::uint8_t> value = i == 0 ? count : std::vector<std::uint8_t>{1, 2, 3};
      ASSERT_TRUE(w->insert(table, key, value));
    }
    ASSERT_TRUE(std::move(*w).commit());
  }

  std::shared_ptr<core::Database> db;
  std::shared_ptr<Memory> memory;
};

TEST_F(SealedSegmentTest, BindingsNeedAllThreeIntegerRowsInRange) {
  auto c = *sql::Connection::open(db);
  EXPECT_FALSE(*read_sealed_segment_binding(c, 1));
  bind(1, 5, "2", 9);
  EXPECT_EQ(**read_sealed_segment_binding(c, 1), (SealedSegmentBinding{5, 2, 9}));
  bind(1, std::nullopt, "2", 9);
  EXPECT_FALSE(*read_sealed_segment_binding(c, 1));
  const std::pair<std::tuple<std::int64_t, const char*, std::int64_t>, const char*> cases[] = {
      {{4294967296, "0", 0}, "sealed ANN slot is out of range"},
      {{-1, "0", 0}, "sealed ANN slot is out of range"},
      {{0, "-1", 0}, "sealed ANN key generation is out of range"},
      {{0, "0", -1}, "sealed ANN id is out of range"},
  };
  for (const auto& [values, error] : cases) {
    bind(1, std::get<0>(values), std::get<1>(values), std::get<2>(values));
    EXPECT_EQ(outcome(read_sealed_segment_binding(c, 1)), error);
  }
  ASSERT_TRUE(delete_sealed_segment_binding(c, 1));
  EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM memory_meta WHERE key LIKE 'annseg_%'"), "Integer(0)");
}

TEST_F(SealedSegmentTest, SegmentTablesAreCompleteOnlyWithEveryChunk) {
  const std::string name = sealed_segment_table_name(1, "memory_atoms_d4_cosine_enc");
  EXPECT_EQ(*sealed_segment_table_state(*db, name), SegmentTableState::Absent);
  const std::pair<std::vector<std::uint8_t>, std::uint32_t> incomplete[] = {
      {{0, 0, 0, 0}, 0}, {{1, 0, 1, 0}, 0}, {{4, 0, 0, 0}, 2}, {{4, 0, 0}, 4}};
  for (const auto& [count, present] : incomplete) {
    ASSERT_TRUE(drop_named_table_if_exists(*db, name));
    segment(name, count, present);
    EXPECT_EQ(*sealed_segment_table_state(*db, name), SegmentTableState::Incomplete) << present;
  }
  ASSERT_TRUE(drop_named_table_if_exists(*db, name));
  segment(name, {4, 0, 0, 0}, 4);
  EXPECT_EQ(*sealed_segment_table_state(*db, name), SegmentTableState::Complete);
  ASSERT_TRUE(drop_named_table_if_exists(*db, name));
  ASSERT_TRUE(drop_named_table_if_exists(*db, name));
  EXPECT_EQ(*sealed_segment_table_state(*db, name), SegmentTableState::Absent);
}

TEST_F(SealedSegmentTest, RetirementErasesTheSegmentsOwnKeyOnly) {
  const std::string table = "memory_atoms_d4_cosine_enc";
  const std::string name = sealed_segment_table_name(1, table);
  auto c = *sql::Connection::open(db);
  crypto::WrappedKey wrapped{};
  auto key = db->key_stores().allocate_atom_key(500, wrapped);
  ASSERT_TRUE(key);
  const auto slot_state = [&](std::uint32_t slot) {
    const std::uint32_t one[] = {slot};
    return db->key_stores().read_atom_slots(one)->front().state;
  };
  auto retire = [&] {
    SealedSpan span(*db);
    auto retired = retire_sealed_segment(*db, c, 1, table, span);
    return retired ? std::string("ok") : retired.error().message();
  };

  // The segment's own live key: erased, the table dropped, the binding gone.
  bind(1, key->first, std::to_string(key->second), 500);
  segment(name, {1, 0, 0, 0}, 1);
  EXPECT_EQ(retire(), "ok");
  EXPECT_EQ(slot_state(key->first), core::SlotState::Tombstone);
  EXPECT_EQ(*sealed_segment_table_state(*db, name), SegmentTableState::Absent);
  EXPECT_FALSE(*read_sealed_segment_binding(c, 1));
  EXPECT_EQ(retire(), "ok");  // nothing left to retire

  // Already a tombstone: tombstoned again, and finished.
  bind(1, key->first, std::to_string(key->second), 500);
  EXPECT_EQ(retire(), "ok");
  EXPECT_FALSE(*read_sealed_segment_binding(c, 1));

  // A slot that now holds an atom's key, or whose id an atom row has, is
  // left alone.
  ASSERT_TRUE(memory->remember("r", atom_input({.text = "a"}), {}, std::nullopt));
  auto atom = c.query("SELECT key_slot, key_gen FROM memory_atoms_d4_cosine_enc WHERE id = 1");
  ASSERT_TRUE(atom && atom->rows.size() == 1);
  const auto atom_slot = static_cast<std::uint32_t>(atom->rows[0][0].as_integer());
  bind(1, atom_slot, std::to_string(atom->rows[0][1].as_integer() - 1), 1);
  EXPECT_EQ(retire(), "ok");
  bind(1, atom_slot, std::to_string(atom->rows[0][1].as_integer()), 1);
  EXPECT_EQ(retire(), "ok");
  EXPECT_EQ(slot_state(atom_slot), core::SlotState::Live);
  EXPECT_EQ(memory->fetch("r", {})->size(), 1u);

  // A changed sealed payload retires the region's segment first.
  bind(1, key->first, std::to_string(key->second), 500);
  EXPECT_TRUE(*memory->update_atom_payload("r", 1, parse("5")));
  EXPECT_FALSE(*read_sealed_segment_binding(c, 1));
}

}  // namespace
}  // namespace roz::mem::test
