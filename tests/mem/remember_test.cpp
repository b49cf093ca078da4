#include "mem/remember.h"

#include <limits>

#include "json_fixture.h"
#include "mem/sealed_atom.h"
#include "memory_fixture.h"

namespace roz::mem::test {
namespace {

// Counts its calls; returns `vectors` vectors of the region's dimension.
class CountingEmbedder : public FixedEmbedder {
 public:
  CountingEmbedder(std::size_t vectors) : FixedEmbedder(4, Metric::Cosine, "test-model"), vectors_(vectors) {}
  std::expected<std::vector<std::vector<float>>, EmbedFailure> embed_with_cancel(
      std::span<const std::string>, const buffer::SharedCancelToken&) override {
    ++calls;
    std::vector<std::vector<float>> out;
    for (std::size_t i = 0; i < vectors_; ++i) out.push_back({float(i + 1), 0, 0, 0});
    return out;
  }
  int calls = 0;

 private:
  std::size_t vectors_;
};

AtomInput atom(std::string text, std::string payload = "null") {
  AtomInput a;
  a.kind = "note";
  a.text = std::move(text);
  a.payload = parse(payload);
  return a;
}

TEST_F(MemoryTest, RememberStoresAPlaintextAtom) {
  auto memory = open(db_);
  auto embedder = std::make_shared<CountingEmbedder>(2);
  ASSERT_TRUE(memory->create_region("notes", embedder));
  AtomInput a = atom("hello", R"({"b":1,"a":[true]})");
  a.created_at = 5'000'000;
  auto id = memory->remember("NOTES", a, {}, std::nullopt);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, 1);
  EXPECT_EQ(embedder->calls, 1);
  EXPECT_EQ(rows(db_, "SELECT id, kind, text_content, CAST(payload AS TEXT), created_at, expires_at, access_count FROM "
                      "memory_atoms_d4_cosine"),
            R"(Integer(1)|note|hello|{"a":[true],"b":1}|Timestamp(5000000)|Null|Integer(0))");
  // The first of two vectors is stored.
  EXPECT_EQ(rows(db_, "SELECT CAST(embedding AS TEXT) FROM memory_atoms_d4_cosine"), "[1,0,0,0]");
  EXPECT_EQ(memory->attached_region("notes")->atom_high_water->load(), 1);
}

TEST_F(MemoryTest, RememberChecksItsInputFirst) {
  auto memory = open(db_);
  auto embedder = std::make_shared<CountingEmbedder>(1);
  ASSERT_TRUE(memory->create_region("notes", embedder));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float score;
    float confidence;
    std::optional<std::vector<float>> embedding;
    std::string error;
  };
  const Case cases[] = {
      {nan, 0.5f, std::nullopt, "atom importance must be finite"},
      {inf, 0.5f, std::nullopt, "atom importance must be finite"},
      {1.0f, nan, std::nullopt, "atom confidence must be finite"},
      {1.0f, -0.0001f, std::nullopt, "atom confidence must be between 0 and 1"},
      {1.0f, 1.0001f, std::nullopt, "atom confidence must be between 0 and 1"},
      {1.0f, 0.5f, std::vector<float>{1, 2, 3}, "the atom's embedding has dim 3, region 'notes' has dim 4"},
      {1.0f, 0.5f, std::vector<float>{1, 2, inf, 4},
       "passage embedding for region 'notes' has a non-finite component at index 2"},
  };
  for (const Case& c : cases) {
    AtomInput a = atom("x");
    a.score = c.score;
    a.confidence = c.confidence;
    a.embedding = c.embedding;
    EXPECT_EQ(outcome(memory->remember("notes", a, {}, std::nullopt)), c.error);
  }
  EXPECT_EQ(embedder->calls, 0);
  for (auto [score, confidence] : {std::pair{1e30f, 0.0f}, std::pair{-3.0f, 1.0f}}) {
    AtomInput a = atom("x");
    a.score = score;
    a.confidence = confidence;
    EXPECT_TRUE(memory->remember("notes", a, {}, std::nullopt));
  }
  auto none = std::make_shared<CountingEmbedder>(0);
  ASSERT_TRUE(memory->create_region("empty", none));
  EXPECT_EQ(outcome(memory->remember("empty", atom("x"), {}, std::nullopt)), "embedder returned no vector");
}

TEST_F(MemoryTest, RememberLinksSourcesOnceEachAndConsumesNoIdOnFailure) {
  auto memory = open(db_);
  ASSERT_TRUE(memory->create_region("notes", embedder()));
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(memory->remember("notes", atom("a"), {}, std::nullopt));
  const std::int64_t sources[] = {7, 3, 7};
  auto id = memory->remember("notes", atom("derived"), sources, parse(R"({"why":1})"));
  ASSERT_TRUE(id);
  EXPECT_EQ(rows(db_, "SELECT src_id, dst_id, kind, weight, CAST(evidence_ref AS TEXT) FROM memory_edges ORDER BY dst_id"),
            R"(Integer(8)|Integer(3)|derived_from|Real(1.0)|{"why":1};Integer(8)|Integer(7)|derived_from|Real(1.0)|{"why":1})");
  const std::int64_t unknown[] = {42, 3, 40};
  EXPECT_EQ(outcome(memory->remember("notes", atom("x"), unknown, std::nullopt)), "atom 40 is not live in region 'notes'");
  EXPECT_EQ(*memory->remember("notes", atom("next"), {}, std::nullopt), 9);
}

TEST_F(MemoryTest, RememberLinkedStoresTheAtomWithEveryLinkOrNothing) {
  // The same in a plaintext and an encrypted region: a refused link, at
  // the liveness check or when its edge is inserted after the atom and
  // the links before it, leaves no row, no edge, no usable key and no id
  // used up.
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plaintext");
    std::shared_ptr<core::Database> db = encrypted ? file_database(true) : db_;
    auto memory = open(db);
    ASSERT_TRUE(encrypted ? memory->create_encrypted_region("notes", embedder())
                          : memory->create_region("notes", embedder()));
    const std::string table = encrypted ? "memory_atoms_d4_cosine_enc" : "memory_atoms_d4_cosine";
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(memory->remember("notes", atom("a"), {}, std::nullopt));
    const AtomLink links[] = {{3, EdgeKind::DependsOn}, {1, EdgeKind::Refines}, {3, EdgeKind::DerivedFrom}};
    auto id = memory->remember_linked("notes", atom("task"), links);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, 4);
    const std::string edges_query = "SELECT src_id, dst_id, kind FROM memory_edges ORDER BY src_id, dst_id, kind";
    EXPECT_EQ(rows(db, edges_query), "Integer(4)|Integer(1)|refines;Integer(4)|Integer(3)|depends_on;"
                                     "Integer(4)|Integer(3)|derived_from");
    const std::string before = rows(db, "SELECT count(*) FROM " + table) + "/" + rows(db, edges_query);

    // The first target that is not live, in the order given, is named.
    const AtomLink missing[] = {{2, EdgeKind::DependsOn}, {41, EdgeKind::Refines}, {40, EdgeKind::Causes}};
    EXPECT_EQ(outcome(memory->remember_linked("notes", atom("x"), missing)), "atom 41 is not live in region 'notes'");
    EXPECT_EQ(rows(db, "SELECT count(*) FROM " + table) + "/" + rows(db, edges_query), before);

    // The refines edge fails as it is inserted, after the row and the
    // depends_on edge.
    exec(db, "CREATE TABLE refused (id INTEGER PRIMARY KEY, x INTEGER CHECK (x > 0))");
    exec(db, "CREATE TRIGGER refuse_refines AFTER INSERT ON memory_edges FOR EACH ROW WHEN (NEW.kind = 'refines') "
             "BEGIN INSERT INTO refused VALUES (1, 0); END");
    const AtomLink refused[] = {{2, EdgeKind::DependsOn}, {1, EdgeKind::Refines}};
    EXPECT_EQ(outcome(memory->remember_linked("notes", atom("y"), refused)).rfind("CHECK constraint failed", 0), 0u);
    EXPECT_EQ(rows(db, "SELECT count(*) FROM " + table) + "/" + rows(db, edges_query), before);
    if (encrypted) {
      // The key slot the failed atom took (its fifth) is erased.
      const std::uint32_t fifth[] = {4};
      auto slot = db->key_stores().read_atom_slots(fifth);
      ASSERT_TRUE(slot) << slot.error().message();
      EXPECT_EQ((*slot)[0].state, core::SlotState::Tombstone);
    }
    exec(db, "DROP TRIGGER refuse_refines ON memory_edges");
    EXPECT_EQ(*memory->remember("notes", atom("next"), {}, std::nullopt), 5);
  }
}

TEST_F(MemoryTest, RememberSealsAtomsOfEncryptedRegions) {
  auto db = file_database(true);
  auto memory = open(db);
  ASSERT_TRUE(memory->create_encrypted_region("vault", embedder()));
  auto first = memory->remember("vault", atom("secret", R"({"k":"v"})"), {}, std::nullopt);
  AtomInput same = atom("secret", R"({"k":"v"})");
  same.kind = "other";
  auto second = memory->remember("vault", same, {}, std::nullopt);
  ASSERT_TRUE(first && second) << (first ? "" : first.error().message());
  auto connection = sql::Connection::open(db);
  auto stored = connection->query("SELECT id, key_slot, key_gen, sealed FROM memory_atoms_d4_cosine_enc ORDER BY id");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->rows.size(), 2u);
  EXPECT_NE(value_debug(stored->rows[0][3]), value_debug(stored->rows[1][3]));
  auto keys = read_atom_key_records(*db, stored->rows, 1, 2);
  ASSERT_TRUE(keys && (*keys)[0]);
  auto handle = memory->attached_region("vault");
  auto opened = open_sealed_atom(*handle->region_key, *(*keys)[0], 1, stored->rows[0][3].as_bytes());
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->text, "secret");
  EXPECT_EQ(opened->payload, parse(R"({"k":"v"})"));
  // The blob of atom 1 does not open as atom 2.
  EXPECT_FALSE(open_sealed_atom(*handle->region_key, *(*keys)[0], 2, stored->rows[0][3].as_bytes()));

  // A row insert that fails after the key allocation (a second "note")
  // leaves the slot erased.
  exec(db, "CREATE UNIQUE INDEX one_kind ON memory_atoms_d4_cosine_enc (kind)");
  EXPECT_EQ(outcome(memory->remember("vault", atom("again"), {}, std::nullopt)).rfind("unique", 0), 0u);
  const std::uint32_t third_slot[] = {2};
  auto slot = db->key_stores().read_atom_slots(third_slot);
  ASSERT_TRUE(slot) << slot.error().message();
  EXPECT_EQ((*slot)[0].state, core::SlotState::Tombstone);
  EXPECT_EQ(rows(db, "SELECT value FROM memory_meta WHERE key = 'next_atom_id'"), "Integer(3)");
}

}  // namespace
}  // namespace roz::mem::test
