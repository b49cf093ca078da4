#include "mem/engine.h"

#include "memory_fixture.h"
#include "mem/read_limits.h"
#include "mem/schema.h"

namespace roz::mem::test {
namespace {


TEST_F(MemoryTest, OpenLaysDownTheSchemaOnceAndReopenChangesNothing) {
  ASSERT_TRUE(open(db_));
  EXPECT_EQ(rows(db_, "SELECT key, value FROM memory_meta ORDER BY key"), "next_atom_id|Integer(1);next_region_id|Integer(1)");
  auto c = sql::Connection::open(db_);
  ASSERT_TRUE(c);
  for (const char* table : {"memory_meta", "memory_regions", "memory_edges", "memory_similarity_policies",
                            "memory_similarity_edges", "memory_idempotency"}) {
    auto schema = c->table_schema(table);
    ASSERT_TRUE(schema && *schema) << table;
  }
  EXPECT_NE((*c->table_schema("memory_idempotency"))->find_index("memory_idempotency_atom"), nullptr);
  EXPECT_NE((*c->table_schema("memory_similarity_edges"))->find_index("memory_similarity_edges_dst"), nullptr);

  exec(db_, "UPDATE memory_meta SET value = 9 WHERE key = 'next_atom_id'");
  auto first = open(db_);
  auto second = open(db_);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(rows(db_, "SELECT key, value FROM memory_meta ORDER BY key"), "next_atom_id|Integer(9);next_region_id|Integer(1)");
}

TEST_F(MemoryTest, OpenRefusesDamagedRegionRows) {
  ASSERT_TRUE(open(db_));
  struct Case {
    const char* row;
    std::string error;  // "ok" when the open passes
  };
  const Case cases[] = {
      {"(1, 'a', 0, 'cosine', 'm', 0, NULL, NULL, CURRENT_TIMESTAMP, NULL)", "ok"},
      {"(1, 'a', 70000, 'cosine', 'm', 0, NULL, NULL, CURRENT_TIMESTAMP, NULL)", "stored embedding_dim out of range"},
      {"(1, 'a', -1, 'cosine', 'm', 0, NULL, NULL, CURRENT_TIMESTAMP, NULL)", "stored embedding_dim out of range"},
      {"(1, 'a', 4, 'Cosine', 'm', 0, NULL, NULL, CURRENT_TIMESTAMP, NULL)", "unknown stored metric 'Cosine'"},
      {"(1, 'a', 4, 'l2', 'm', 2, NULL, NULL, CURRENT_TIMESTAMP, NULL)",
       "stored encrypted must be INTEGER 0 or 1, got Integer(2)"},
      {"(1, 'a', 4, 'l2', 'm', 0, NULL, NULL, CURRENT_TIMESTAMP, '{\"reembed_phase\": \"vectors\"}')",
       "memory region 1 has an incomplete or invalid re-embed mark (reembed_to_model)"},
      {"(1, 'a', 4, 'l2', 'm', 0, NULL, NULL, CURRENT_TIMESTAMP, '{\"reembed_to_model\": \"n\", \"reembed_to_dim\": "
       "8, \"reembed_to_metric\": \"l2\", \"reembed_done_through\": 0, \"reembed_phase\": \"repair\"}')",
       "memory region 1 has a repair mark that disagrees with its stored provenance"},
      {"(1, 'a', 4, 'l2', 'm', 0, NULL, NULL, CURRENT_TIMESTAMP, '{\"reembed_to_model\": \"n\", \"reembed_to_dim\": "
       "8, \"reembed_to_metric\": \"l2\", \"reembed_done_through\": 0, \"reembed_phase\": \"vectors\"}')",
       "ok"},
  };
  for (const Case& c : cases) {
    exec(db_, "DELETE FROM memory_regions");
    exec(db_, std::string("INSERT INTO memory_regions VALUES ") + c.row);
    EXPECT_EQ(outcome(Memory::open(db_)), c.error) << c.row;
  }
}

// The schema from before per-region erasure is told by every other column
// of memory_regions; a table with fewer is a user's. Either is refused
// before anything is made.
TEST_F(MemoryTest, OpenRefusesARegionTableWithoutTheEncryptedColumn) {
  struct Case {
    const char* columns;
    std::string error;
  };
  const Case cases[] = {
      {"id INTEGER PRIMARY KEY,name TEXT UNIQUE NOT NULL,embedding_dim INTEGER NOT NULL,embedding_metric TEXT NOT "
       "NULL,model_id TEXT NOT NULL,created_at TIMESTAMP NOT NULL",
       "incompatible memory schema (pre-region-erasure): recreate the database or export and reimport its memories"},
      {"id INTEGER PRIMARY KEY, name TEXT, encrypted_flag INTEGER",
       "table 'memory_regions' is not the memory engine's (it has no column embedding_dim); rename it so the memory "
       "engine can create its own"},
  };
  for (const Case& c : cases) {
    exec(db_, std::string("CREATE TABLE memory_regions (") + c.columns + ")");
    EXPECT_EQ(outcome(Memory::open(db_)), c.error);
    EXPECT_EQ(rows(db_, "SELECT table_name FROM information_schema.tables WHERE table_name LIKE 'memory%'"),
              "memory_regions");
    exec(db_, "DROP TABLE memory_regions");
  }
}

// The atom tables of a file's regions made before the index get their
// (region_id, id) index; a table of that shape that no region uses is the
// user's and is left alone.
TEST_F(MemoryTest, OpenGivesAtomTablesTheirCursorIndex) {
  ASSERT_TRUE(open(db_));
  for (const char* table : {"memory_atoms_d4_cosine_enc", "memory_atoms_d4_cosine", "memory_atoms_d04_cosine_enc",
                            "memory_atoms_d04_cosine", "memory_atoms_d8_cosine"}) {
    exec(db_, std::string("CREATE TABLE ") + table +
                  " (id INTEGER PRIMARY KEY, region_id INTEGER NOT NULL, key_slot INTEGER, key_gen INTEGER)");
  }
  exec(db_, "INSERT INTO memory_regions VALUES (1, 'p', 4, 'cosine', 'm', 0, NULL, NULL, CURRENT_TIMESTAMP, NULL), "
            "(2, 'e', 4, 'cosine', 'm', 1, NULL, NULL, CURRENT_TIMESTAMP, NULL)");
  ASSERT_TRUE(open(db_));
  // A table a region names must be an atom table, named in the refusal.
  exec(db_, "INSERT INTO memory_regions VALUES (3, 'e16', 16, 'cosine', 'm', 1, NULL, NULL, CURRENT_TIMESTAMP, NULL)");
  exec(db_, "CREATE TABLE memory_atoms_d16_cosine_enc (id INTEGER PRIMARY KEY, region_id INTEGER, note TEXT)");
  EXPECT_EQ(outcome(Memory::open(db_)), "table 'memory_atoms_d16_cosine_enc' is not a memory atom table (it has no "
                                        "column key_slot); rename it so the memory engine can open");
  exec(db_, "DELETE FROM memory_regions WHERE id = 3");
  ASSERT_TRUE(open(db_));
  auto c = sql::Connection::open(db_);
  EXPECT_NE((*c->table_schema("memory_atoms_d4_cosine_enc"))->find_index("memory_atoms_d4_cosine_enc_ri"), nullptr);
  EXPECT_NE((*c->table_schema("memory_atoms_d4_cosine"))->find_index("memory_atoms_d4_cosine_ri"), nullptr);
  // Not the canonical spelling: not an atom table.
  EXPECT_EQ((*c->table_schema("memory_atoms_d04_cosine_enc"))->find_index("memory_atoms_d04_cosine_enc_ri"), nullptr);
  EXPECT_EQ((*c->table_schema("memory_atoms_d04_cosine"))->find_index("memory_atoms_d04_cosine_ri"), nullptr);
  EXPECT_EQ((*c->table_schema("memory_atoms_d8_cosine"))->find_index("memory_atoms_d8_cosine_ri"), nullptr);
}

TEST_F(MemoryTest, OpenDeletesIdempotencyRowsWhoseAtomIsGone) {
  ASSERT_TRUE(open(db_));
  auto memory = open(db_);
  ASSERT_TRUE(memory->create_region("r", embedder()));
  exec(db_,
       "INSERT INTO memory_atoms_d4_cosine (id, region_id, kind, embedding, payload, created_at, accessed_at) VALUES "
       "(5, 1, 'k', CAST('[1,0,0,0]' AS VECTOR(4)), '{}', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)");
  // A re-embed under way: atoms of region 1 may also sit in the target table.
  exec(db_, "UPDATE memory_regions SET metadata = '{\"reembed_to_model\": \"n\", \"reembed_to_dim\": 8, "
            "\"reembed_to_metric\": \"l2\", \"reembed_done_through\": 0, \"reembed_phase\": \"vectors\"}'");
  exec(db_,
       "CREATE TABLE memory_atoms_d8_l2 (id INTEGER PRIMARY KEY, region_id INTEGER NOT NULL)");
  exec(db_, "INSERT INTO memory_atoms_d8_l2 VALUES (6, 1)");
  exec(db_,
       "INSERT INTO memory_idempotency VALUES (1, 'k', 'a', 'x', 5), (1, 'k', 'b', 'x', 6), (1, 'k', 'c', 'x', 7), "
       "(2, 'k', 'd', 'x', 8)");
  ASSERT_TRUE(open(db_));
  EXPECT_EQ(rows(db_, "SELECT atom_id FROM memory_idempotency ORDER BY atom_id"), "Integer(5);Integer(6)");
}

TEST_F(MemoryTest, RegionNamesFoldAsciiOnly) {
  auto memory = open(db_);
  auto upper = memory->create_region("NOTES", embedder());
  auto lower = memory->create_region("notes", embedder());
  ASSERT_TRUE(upper && lower);
  EXPECT_EQ(*upper, *lower);
  auto umlaut_upper = memory->create_region("Ärger", embedder());
  auto umlaut_lower = memory->create_region("ärger", embedder());
  ASSERT_TRUE(umlaut_upper && umlaut_lower);
  EXPECT_NE(*umlaut_upper, *umlaut_lower);
  EXPECT_EQ(rows(db_, "SELECT name FROM memory_regions ORDER BY id"), "notes;Ärger;ärger");
}

TEST_F(MemoryTest, ResolutionTellsNotFoundFromNotAttached) {
  auto memory = open(db_);
  ASSERT_TRUE(memory->create_region("Kept", embedder()));
  auto handle = memory->attached_region("KEPT");
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->atom_table, "memory_atoms_d4_cosine");
  EXPECT_EQ(handle->region_id, 1);

  auto other = open(db_);
  auto not_attached = other->attached_region("kept");
  ASSERT_FALSE(not_attached);
  EXPECT_TRUE(not_attached.error().is<MemoryError::RegionNotAttached>());
  auto not_found = other->attached_region("absent");
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().message(), "region 'absent' not found (call create_region first)");
}

TEST_F(MemoryTest, CreatingAgainAttachesOrRefusesAnotherIdentity) {
  auto memory = open(db_);
  auto id = memory->create_region("r", embedder());
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1);
  EXPECT_EQ(*memory->create_region("r", embedder()), 1);
  EXPECT_EQ(outcome(memory->create_region("r", embedder(8))), "region 'r' exists with dim 4, embedder has dim 8");
  EXPECT_EQ(outcome(memory->create_region("r", embedder(4, Metric::L2))), "region 'r' exists with metric cosine, embedder has l2");
  EXPECT_TRUE(memory->create_region("r", embedder(4, Metric::Cosine, "other")).error().is<MemoryError::ModelMismatch>());

  // Another engine attaches the stored row; the stored identity decides.
  auto other = open(db_);
  EXPECT_EQ(outcome(other->create_region("r", embedder(8))), "region 'r' exists with dim 4, embedder has dim 8");
  EXPECT_EQ(*other->create_region("r", embedder()), 1);
  EXPECT_EQ(rows(db_, "SELECT COUNT(*) FROM memory_regions"), "Integer(1)");
  EXPECT_EQ(rows(db_, "SELECT value FROM memory_meta WHERE key = 'next_region_id'"), "Integer(2)");

  // A second plaintext region of the same shape shares the table.
  ASSERT_TRUE(memory->create_region("s", embedder()));
  EXPECT_EQ(rows(db_, "SELECT COUNT(*) FROM information_schema.tables WHERE table_name LIKE 'memory_atoms_%'"), "Integer(1)");
}

TEST_F(MemoryTest, CreationChecksTheEmbedderFirst) {
  auto memory = open(db_);
  struct Case {
    std::shared_ptr<Embedder> embedder;
    std::string error;
  };
  const Case cases[] = {
      {embedder(0), "embedding dimension must be at least 1, got 0"},
      {embedder(65536), "embedding dimension must be between 1 and 65535, got 65536"},
      {embedder(4, Metric::Cosine, " \u3000\t"), "model id must not be empty"},
      {embedder(4, Metric::Cosine, " Unknown\u00a0"), "model id 'Unknown' is a placeholder; supply the embedder's stable model id"},
      {embedder(4, Metric::Cosine, "DEFAULT"), "model id 'DEFAULT' is a placeholder; supply the embedder's stable model id"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(memory->create_region("r", c.embedder)), c.error);
  EXPECT_EQ(rows(db_, "SELECT value FROM memory_meta WHERE key = 'next_region_id'"), "Integer(1)");
  ASSERT_TRUE(memory->create_region("r", embedder(4, Metric::Cosine, "\u2003default-v2 ")));
  EXPECT_EQ(rows(db_, "SELECT model_id FROM memory_regions"), "default-v2");
}

TEST_F(MemoryTest, ListingsAreInNameOrderAndCharged) {
  auto memory = open(db_);
  for (const char* name : {"beta", "Alpha", "gamma"}) ASSERT_TRUE(memory->create_region(name, embedder()));
  auto listed = memory->regions();
  ASSERT_TRUE(listed);
  std::string names;
  for (const RegionIdentity& r : *listed) names += r.name + " ";
  EXPECT_EQ(names, "alpha beta gamma ");
  auto one = memory->region("ALPHA");
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, (RegionIdentity{"alpha", 4, Metric::Cosine, false, "test-model"}));
  EXPECT_FALSE(*memory->region("nothing"));

  // "alpha" and "test-model" are 15 bytes.
  auto scope = std::make_shared<ReadLimitScope>(14, 100);
  read_limits::ScopeGuard guard(ReadLimitKind::Result, scope);
  EXPECT_TRUE(memory->region("alpha").error().is<MemoryError::ReadLimitExceeded>());
}

TEST_F(MemoryTest, EncryptedRegionWithoutRegionKeysTouchesNothing) {
  auto db = file_database(false);
  auto memory = open(db);
  auto refused = memory->create_encrypted_region("secret", embedder());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "per-region cryptographic erasure is not enabled for this database");
  EXPECT_EQ(rows(db, "SELECT value FROM memory_meta WHERE key = 'next_region_id'"), "Integer(1)");
  EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM memory_regions"), "Integer(0)");
}

TEST_F(MemoryTest, EncryptedRegionLifecycle) {
  auto db = file_database(true);
  auto memory = open(db);
  auto id = memory->create_encrypted_region("Secret", embedder());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*memory->create_encrypted_region("secret", embedder()), *id);
  EXPECT_EQ(outcome(memory->create_region("secret", embedder())), "region 'secret' already attached with encrypted=true");
  auto handle = memory->attached_region("secret");
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->atom_table, "memory_atoms_d4_cosine_enc");
  ASSERT_TRUE(handle->region_key && handle->second_key);
  EXPECT_NE(handle->region_key->bytes()[0] | handle->region_key->bytes()[1], handle->second_key->bytes()[0] | 0x100);

  // Another engine opens the same keys from the store.
  auto other = open(db);
  EXPECT_EQ(outcome(other->create_region("secret", embedder())), "region 'secret' exists with encrypted=true, requested encrypted=false");
  ASSERT_TRUE(other->create_encrypted_region("secret", embedder()));
  auto again = other->attached_region("secret");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->region_key->bytes()[0], handle->region_key->bytes()[0]);
  EXPECT_TRUE(std::equal(again->second_key->bytes().begin(), again->second_key->bytes().end(),
                         handle->second_key->bytes().begin()));

  auto identity = memory->region("secret");
  ASSERT_TRUE(identity && *identity);
  EXPECT_TRUE((*identity)->encrypted);

  // Erase the region key: the region is forgotten everywhere but in the
  // maintenance listing.
  auto slots = db->key_stores().live_region_slots();
  ASSERT_TRUE(slots && slots->size() == 1);
  core::KeyChangeContext context;
  ASSERT_TRUE(db->key_stores().forget_region_key(context, slots->front().slot, slots->front().region_id, slots->front().gen));
  EXPECT_TRUE(memory->region("secret").error().is<MemoryError::RegionForgotten>());
  EXPECT_TRUE(memory->regions().error().is<MemoryError::RegionForgotten>());
  auto all = memory->all_regions();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
  auto third = open(db);
  EXPECT_EQ(outcome(third->create_encrypted_region("secret", embedder())),
            "region 'secret' has been forgotten: its content key was cryptographically erased");
  // The attached engine evicts its entry on the next attempt.
  EXPECT_TRUE(memory->create_encrypted_region("secret", embedder()).error().is<MemoryError::RegionForgotten>());
  EXPECT_TRUE(memory->attached_region("secret").error().is<MemoryError::RegionNotAttached>());
}

TEST_F(MemoryTest, FailedEncryptedRowInsertTombstonesTheReservedSlot) {
  auto db = file_database(true);
  auto memory = open(db);
  // A table of the right name from before per-atom keys.
  exec(db, "CREATE TABLE memory_atoms_d4_cosine_enc (id INTEGER PRIMARY KEY, region_id INTEGER, key_slot INTEGER)");
  auto refused = memory->create_encrypted_region("secret", embedder());
  EXPECT_EQ(outcome(refused),
            "encrypted atoms table 'memory_atoms_d4_cosine_enc' is missing key_slot/key_gen columns "
            "(pre-per-atom-erasure schema); recreate the database");
  auto live = db->key_stores().live_region_slots();
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->empty());
  auto slot = db->key_stores().read_region_slot(0);
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->state, core::SlotState::Tombstone);
  EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM memory_regions"), "Integer(0)");
  // The id stays consumed.
  EXPECT_EQ(rows(db, "SELECT value FROM memory_meta WHERE key = 'next_region_id'"), "Integer(2)");
}

}  // namespace
}  // namespace roz::mem::test
