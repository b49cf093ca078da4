#include "mem/idempotency.h"

#include "json_fixture.h"
#include "mem/idempotency_digest.h"
#include "mem/sealed_span.h"
#include "counting_embedder.h"

namespace roz::mem::test {
namespace {

AtomInput atom(std::string text, std::string payload = R"({"a":1,"b":[2]})") {
  AtomInput a;
  a.kind = "note";
  a.text = std::move(text);
  a.payload = parse(payload);
  a.score = 0.5f;
  return a;
}

std::string keyed(Result<RememberOutcome> r) {
  if (!r) return r.error().message();
  return std::to_string(r->id) + (r->inserted ? " inserted" : " replayed");
}

TEST_F(MemoryTest, KeyedRememberReplaysAnIdenticalRequestAndRefusesAChangedOne) {
  auto memory = open(db_);
  auto embedder = std::make_shared<CountingEmbedder>();
  ASSERT_TRUE(memory->create_region("notes", embedder));
  ASSERT_TRUE(memory->remember("notes", atom("source 1"), {}, std::nullopt));
  ASSERT_TRUE(memory->remember("notes", atom("source 2"), {}, std::nullopt));
  const std::int64_t sources[] = {2, 1};
  const auto evidence = parse(R"({"why":"x"})");
  EXPECT_EQ(keyed(memory->remember_if_absent_keyed("Notes", atom("hello"), sources, evidence, "k")), "3 inserted");
  EXPECT_EQ(embedder->calls, 3);

  const std::int64_t reordered[] = {1, 2, 1};
  struct Retry {
    const char* what;
    AtomInput atom;
    std::span<const std::int64_t> sources;
    std::string outcome;
  };
  AtomInput spaced = atom("hello", R"({ "b" : [2], "a" : 1 })");
  AtomInput created = atom("hello");
  created.created_at = 1;
  AtomInput louder = atom("hello");
  louder.score = 0.6f;
  const std::int64_t one_more[] = {1, 2, 3};
  const std::string conflict = "idempotency key is already bound to atom 3 with a different request";
  const Retry retries[] = {
      {"identical", atom("hello"), sources, "3 replayed"},
      {"members reordered and spaced", spaced, sources, "3 replayed"},
      {"sources repeated and reordered", atom("hello"), reordered, "3 replayed"},
      {"created_at added", created, sources, conflict},
      {"importance changed", louder, sources, conflict},
      {"a source added", atom("hello"), one_more, conflict},
  };
  for (const Retry& r : retries) {
    EXPECT_EQ(keyed(memory->remember_if_absent_keyed("notes", r.atom, r.sources, evidence, "k")), r.outcome) << r.what;
  }
  auto error = memory->remember_if_absent_keyed("notes", louder, sources, evidence, "k");
  ASSERT_FALSE(error);
  ASSERT_TRUE(error.error().is<MemoryError::IdempotencyConflict>());
  EXPECT_EQ(error.error().get_if<MemoryError::IdempotencyConflict>()->atom_id, 3);
  // Neither a replay nor a conflict embedded or wrote anything.
  EXPECT_EQ(embedder->calls, 3);
  EXPECT_EQ(rows(db_, "SELECT id, text_content, score FROM memory_atoms_d4_cosine WHERE id = 3"),
            "Integer(3)|hello|Real(0.5)");
  EXPECT_EQ(rows(db_, "SELECT src_id, dst_id FROM memory_edges ORDER BY dst_id"),
            "Integer(3)|Integer(1);Integer(3)|Integer(2)");
  EXPECT_EQ(rows(db_, "SELECT COUNT(*), MIN(atom_id), MIN(region_id), MIN(kind) FROM memory_idempotency"),
            "Integer(1)|Integer(3)|Integer(1)|note");
  EXPECT_EQ(rows(db_, "SELECT key_mac FROM memory_idempotency"), build_key_info(nullptr, "note", "k"));
  EXPECT_EQ(memory->attached_region("notes")->atom_high_water->load(), 3);
}

TEST_F(MemoryTest, KeyedRememberScopesKeysAndChecksItsInput) {
  auto memory = open(db_);
  ASSERT_TRUE(memory->create_region("notes", embedder()));
  ASSERT_TRUE(memory->create_region("other", embedder()));
  EXPECT_EQ(outcome(memory->remember_if_absent_keyed("absent", atom("x"), {}, std::nullopt, "")),
            "empty idempotency key");
  EXPECT_EQ(keyed(memory->remember_if_absent_keyed("notes", atom("x"), {}, std::nullopt, "k")), "1 inserted");
  AtomInput task = atom("x");
  task.kind = "task";
  EXPECT_EQ(keyed(memory->remember_if_absent_keyed("notes", task, {}, std::nullopt, "k")), "2 inserted");
  EXPECT_EQ(keyed(memory->remember_if_absent_keyed("other", atom("x"), {}, std::nullopt, "k")), "3 inserted");

  AtomInput unsure = atom("x");
  unsure.confidence = 1.5f;
  EXPECT_EQ(outcome(memory->remember_if_absent_keyed("notes", unsure, {}, std::nullopt, "k")),
            "atom confidence must be between 0 and 1");
  const std::int64_t missing[] = {40};
  EXPECT_EQ(outcome(memory->remember_if_absent_keyed("notes", atom("y"), missing, std::nullopt, "fresh")),
            "atom 40 is not live in region 'notes'");
  const std::int64_t itself[] = {4};
  EXPECT_EQ(outcome(memory->remember_if_absent_keyed("notes", atom("y"), itself, std::nullopt, "fresh")),
            "atom 4 is not live in region 'notes'");

  auto token = std::make_shared<buffer::CancelToken>();
  token->cancel();
  {
    const core::CancelScope cancel = db_->scoped_cancel(token);
    EXPECT_EQ(outcome(memory->remember_if_absent_keyed("notes", atom("y"), {}, std::nullopt, "fresh")),
              "the operation was cancelled");
  }
  EXPECT_EQ(rows(db_, "SELECT COUNT(*) FROM memory_idempotency"), "Integer(3)");
  EXPECT_EQ(rows(db_, "SELECT COUNT(*) FROM memory_atoms_d4_cosine"), "Integer(3)");
  EXPECT_EQ(rows(db_, "SELECT value FROM memory_meta WHERE key = 'next_atom_id'"), "Integer(4)");
}

TEST_F(MemoryTest, KeyedRememberRebindsAKeyWhoseAtomExpired) {
  auto memory = open(db_);
  ASSERT_TRUE(memory->create_region("notes", embedder()));
  AtomInput brief = atom("x");
  brief.expires_at = 1;  // long past
  EXPECT_EQ(keyed(memory->remember_if_absent_keyed("notes", brief, {}, std::nullopt, "k")), "1 inserted");
  EXPECT_EQ(keyed(memory->remember_if_absent_keyed("notes", brief, {}, std::nullopt, "k")), "2 inserted");
  EXPECT_EQ(rows(db_, "SELECT atom_id FROM memory_idempotency"), "Integer(2)");
}

TEST_F(MemoryTest, KeyedRememberInAnEncryptedRegionDigestsUnderTheRegionKey) {
  auto db = file_database(true);
  auto memory = open(db);
  ASSERT_TRUE(memory->create_encrypted_region("vault", embedder()));
  EXPECT_EQ(keyed(memory->remember_if_absent_keyed("vault", atom("secret"), {}, std::nullopt, "k")), "1 inserted");
  EXPECT_EQ(keyed(memory->remember_if_absent_keyed("vault", atom("secret"), {}, std::nullopt, "k")), "1 replayed");
  auto handle = memory->attached_region("vault");
  ASSERT_TRUE(handle);
  const std::string key_mac = build_key_info(handle->second_key.get(), "note", "k");
  EXPECT_NE(key_mac, build_key_info(nullptr, "note", "k"));
  EXPECT_EQ(rows(db, "SELECT key_mac FROM memory_idempotency"), key_mac);

  // The bound atom's key is erased: the key is stale and binds a new atom.
  auto c = sql::Connection::open(db);
  auto stored = c->query("SELECT id, key_slot, key_gen FROM memory_atoms_d4_cosine_enc");
  ASSERT_TRUE(stored && stored->rows.size() == 1);
  const core::AtomBinding binding{1, static_cast<std::uint32_t>(stored->rows[0][1].as_integer()),
                                  static_cast<std::uint64_t>(stored->rows[0][2].as_integer())};
  {
    SealedSpan span(*db);
    ASSERT_TRUE(db->key_stores().tombstone_atom_keys(span.key_context(), std::span(&binding, 1)));
  }
  EXPECT_EQ(keyed(memory->remember_if_absent_keyed("vault", atom("secret"), {}, std::nullopt, "k")), "2 inserted");
  EXPECT_EQ(rows(db, "SELECT atom_id FROM memory_idempotency"), "Integer(2)");
}

}  // namespace
}  // namespace roz::mem::test
