#include "mem/idempotency.h"

#include "json_fixture.h"
#include "counting_embedder.h"

namespace roz::mem::test {
namespace {

KeyedAtom entry(std::string text, std::string key, std::string kind = "note") {
  KeyedAtom e;
  e.atom.kind = std::move(kind);
  e.atom.text = std::move(text);
  e.atom.payload = parse(R"({"n":1})");
  e.key = std::move(key);
  return e;
}

std::string listing(const Result<std::vector<RememberOutcome>>& r) {
  if (!r) return r.error().message();
  std::string out;
  for (const RememberOutcome& o : *r) out += std::to_string(o.id) + (o.inserted ? "+ " : "= ");
  return out;
}

TEST_F(MemoryTest, KeyedBatchInsertsOrReplaysEachEntryInOneRange) {
  auto memory = open(db_);
  EXPECT_EQ(listing(memory->remember_if_absent_keyed_batch("nowhere", {})), "");
  auto embedder = std::make_shared<CountingEmbedder>();
  ASSERT_TRUE(memory->create_region("notes", embedder));
  const std::vector<KeyedAtom> first = {entry("b", "kb")};
  EXPECT_EQ(listing(memory->remember_if_absent_keyed_batch("notes", first)), "1+ ");
  ASSERT_TRUE(memory->remember("notes", entry("plain", "").atom, {}, std::nullopt));

  const std::vector<KeyedAtom> batch = {entry("a", "ka"), entry("b", "kb"), entry("c", "kc")};
  EXPECT_EQ(listing(memory->remember_if_absent_keyed_batch("Notes", batch)), "3+ 1= 4+ ");
  EXPECT_EQ(memory->attached_region("notes")->atom_high_water->load(), 4);
  const int calls = embedder->calls;
  // A full retry replays every entry without the embedder.
  EXPECT_EQ(listing(memory->remember_if_absent_keyed_batch("notes", batch)), "3= 1= 4= ");
  EXPECT_EQ(embedder->calls, calls);
  EXPECT_EQ(rows(db_, "SELECT atom_id FROM memory_idempotency ORDER BY atom_id"),
            "Integer(1);Integer(3);Integer(4)");
}

TEST_F(MemoryTest, KeyedBatchRefusesTheWholeListOnABadKeyOrAConflict) {
  auto memory = open(db_);
  ASSERT_TRUE(memory->create_region("notes", embedder()));
  struct Case {
    std::vector<KeyedAtom> entries;
    std::string error;
  };
  const Case cases[] = {
      {{entry("a", "k\"1"), entry("b", "k\"1", "task")}, R"(idempotency key "k\"1" appears twice in one batch)"},
      {{entry("a", "k1"), entry("b", "")}, "empty idempotency key"},
  };
  for (const Case& c : cases) EXPECT_EQ(listing(memory->remember_if_absent_keyed_batch("notes", c.entries)), c.error);

  const std::vector<KeyedAtom> bound = {entry("b", "kb")};
  ASSERT_TRUE(memory->remember_if_absent_keyed_batch("notes", bound));
  const std::vector<KeyedAtom> changed = {entry("a", "ka"), entry("b changed", "kb"), entry("c", "kc")};
  EXPECT_EQ(listing(memory->remember_if_absent_keyed_batch("notes", changed)),
            "idempotency key is already bound to atom 1 with a different request");
  EXPECT_EQ(rows(db_, "SELECT COUNT(*) FROM memory_atoms_d4_cosine"), "Integer(1)");
  EXPECT_EQ(rows(db_, "SELECT COUNT(*) FROM memory_idempotency"), "Integer(1)");
}

TEST_F(MemoryTest, KeyedBatchInAnEncryptedRegionErasesTheKeysOfAFailedWrite) {
  auto db = file_database(true);
  auto memory = open(db);
  ASSERT_TRUE(memory->create_encrypted_region("vault", embedder()));
  const std::vector<KeyedAtom> ok = {entry("a", "ka"), entry("b", "kb", "task")};
  EXPECT_EQ(listing(memory->remember_if_absent_keyed_batch("vault", ok)), "1+ 2+ ");
  EXPECT_EQ(listing(memory->remember_if_absent_keyed_batch("vault", ok)), "1= 2= ");

  // The second row of the same kind breaks the index after both keys were
  // allocated.
  exec(db, "CREATE UNIQUE INDEX one_kind ON memory_atoms_d4_cosine_enc (kind)");
  const std::vector<KeyedAtom> failing = {entry("c", "kc", "x"), entry("d", "kd", "x")};
  EXPECT_EQ(listing(memory->remember_if_absent_keyed_batch("vault", failing)).rfind("unique", 0), 0u);
  const std::uint32_t slots[] = {2, 3};
  auto state = db->key_stores().read_atom_slots(slots);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ((*state)[0].state, core::SlotState::Tombstone);
  EXPECT_EQ((*state)[1].state, core::SlotState::Tombstone);
  EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM memory_idempotency"), "Integer(2)");
}

}  // namespace
}  // namespace roz::mem::test
