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
std::string single(const Result<RememberOutcome>& r) {
  if (!r) return r.error().message();
  return std::to_string(r->id) + (r->inserted ? "+" : "=");
}

TEST_F(MemoryTest, ReplacingKeyedSupersedesTheBoundAtomWithEverythingKeyedByIt) {
  auto memory = open(db_);
  EXPECT_EQ(listing(memory->remember_replacing_keyed_batch("nowhere", {})), "");
  auto embedder = std::make_shared<CountingEmbedder>();
  ASSERT_TRUE(memory->create_region("notes", embedder));
  EXPECT_EQ(single(memory->remember_replacing_keyed("notes", entry("a", "k").atom, "k")), "1+");
  EXPECT_EQ(single(memory->remember_replacing_keyed("Notes", entry("a", "k").atom, "k")), "1=");
  // Another kind under the same key is its own binding.
  EXPECT_EQ(single(memory->remember_replacing_keyed("notes", entry("a", "k", "task").atom, "k")), "2+");
  const std::int64_t source[] = {1};
  ASSERT_TRUE(memory->remember("notes", entry("child", "").atom, source, std::nullopt));  // 3 -> 1

  EXPECT_EQ(single(memory->remember_replacing_keyed("notes", entry("a changed", "k").atom, "k")), "4+");
  EXPECT_EQ(rows(db_, "SELECT id FROM memory_atoms_d4_cosine ORDER BY id"), "Integer(2);Integer(3);Integer(4)");
  EXPECT_EQ(rows(db_, "SELECT COUNT(*) FROM memory_edges"), "Integer(0)");
  EXPECT_EQ(rows(db_, "SELECT kind, atom_id FROM memory_idempotency ORDER BY atom_id"),
            "task|Integer(2);note|Integer(4)");
  EXPECT_FALSE(*memory->fetch_one("notes", 1));
  EXPECT_EQ(memory->attached_region("notes")->atom_high_water->load(), 4);

  // A batch whose middle entry replays; an all-replay batch still embeds.
  const std::vector<KeyedAtom> batch = {entry("x", "kx"), entry("a changed", "k"), entry("y", "ky")};
  EXPECT_EQ(listing(memory->remember_replacing_keyed_batch("notes", batch)), "5+ 4= 6+ ");
  const int calls = embedder->calls;
  EXPECT_EQ(listing(memory->remember_replacing_keyed_batch("notes", batch)), "5= 4= 6= ");
  EXPECT_EQ(embedder->calls, calls + 1);
}

TEST_F(MemoryTest, ReplacingKeyedRebindsImmutableAndExpiredAtoms) {
  auto memory = open(db_);
  ASSERT_TRUE(memory->create_region("notes", embedder()));
  KeyedAtom frozen = entry("frozen", "ki");
  frozen.atom.immutable = true;
  KeyedAtom gone = entry("gone", "ke");
  gone.atom.expires_at = 1;
  const std::vector<KeyedAtom> first = {frozen, gone};
  EXPECT_EQ(listing(memory->remember_replacing_keyed_batch("notes", first)), "1+ 2+ ");
  const std::vector<KeyedAtom> second = {entry("thawed", "ki"), gone};
  // The expired binding reads as absent, so even the identical request
  // inserts; the stale row is replaced, not rebound.
  EXPECT_EQ(listing(memory->remember_replacing_keyed_batch("notes", second)), "3+ 4+ ");
  EXPECT_EQ(rows(db_, "SELECT atom_id FROM memory_idempotency ORDER BY atom_id"), "Integer(3);Integer(4)");
  EXPECT_EQ(rows(db_, "SELECT id FROM memory_atoms_d4_cosine ORDER BY id"), "Integer(2);Integer(3);Integer(4)");
}

TEST_F(MemoryTest, ReplacingKeyedRefusesBadKeysBeforeTheRegion) {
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
  for (const Case& c : cases) EXPECT_EQ(listing(memory->remember_replacing_keyed_batch("notes", c.entries)), c.error);
  EXPECT_EQ(rows(db_, "SELECT COUNT(*) FROM memory_atoms_d4_cosine"), "Integer(0)");
  EXPECT_EQ(single(memory->remember_replacing_keyed("notes", entry("a", "").atom, "")), "empty idempotency key");
}

TEST_F(MemoryTest, ReplacingKeyedInAnEncryptedRegionErasesTheSupersededKey) {
  auto db = file_database(true);
  auto memory = open(db);
  ASSERT_TRUE(memory->create_encrypted_region("vault", embedder()));
  EXPECT_EQ(single(memory->remember_replacing_keyed("vault", entry("a", "k").atom, "k")), "1+");
  const std::uint64_t held[] = {1};
  {
    auto pin = db->key_stores().pin_atoms(held);
    EXPECT_EQ(single(memory->remember_replacing_keyed("vault", entry("b", "k").atom, "k")),
              "memory atom 1 is in use by an external callback");
    EXPECT_EQ(rows(db, "SELECT id FROM memory_atoms_d4_cosine_enc"), "Integer(1)");
    EXPECT_EQ(rows(db, "SELECT atom_id FROM memory_idempotency"), "Integer(1)");
    EXPECT_EQ(rows(db, "SELECT key_slot FROM memory_atoms_d4_cosine_enc"), "Integer(0)");
  }
  const std::uint32_t slot[] = {0};  // atom 1 took the first slot
  ASSERT_EQ((*db->key_stores().read_atom_slots(slot))[0].state, core::SlotState::Live);
  EXPECT_EQ(single(memory->remember_replacing_keyed("vault", entry("b", "k").atom, "k")), "2+");  // the refused write took no id
  EXPECT_EQ((*db->key_stores().read_atom_slots(slot))[0].state, core::SlotState::Tombstone);
  EXPECT_EQ(rows(db, "SELECT id FROM memory_atoms_d4_cosine_enc"), "Integer(2)");
  EXPECT_FALSE(*memory->fetch_one("vault", 1));
  ASSERT_TRUE(*memory->fetch_one("vault", 2));
  EXPECT_EQ(single(memory->remember_replacing_keyed("vault", entry("b", "k").atom, "k")), "2=");
}

}  // namespace
}  // namespace roz::mem::test
