#include "mem/remember_batch.h"

#include "json_fixture.h"
#include "mem/sealed_atom.h"
#include "memory_fixture.h"

namespace roz::mem::test {
namespace {

// Records the texts of each call; answers with `extra` vectors fewer or
// more than asked for when told to.
class RecordingEmbedder : public FixedEmbedder {
 public:
  RecordingEmbedder() : FixedEmbedder(4, Metric::Cosine, "test-model") {}
  std::expected<std::vector<std::vector<float>>, EmbedFailure> embed_with_cancel(
      std::span<const std::string> texts, const buffer::SharedCancelToken&) override {
    calls.emplace_back(texts.begin(), texts.end());
    std::vector<std::vector<float>> out;
    for (std::size_t i = 0; i + short_by < texts.size(); ++i) out.push_back({float(10 + i), 0, 0, 0});
    return out;
  }
  std::vector<std::vector<std::string>> calls;
  std::size_t short_by = 0;
};

AtomInput atom(std::string text, std::optional<std::vector<float>> embedding = std::nullopt) {
  AtomInput a;
  a.kind = "note";
  a.text = std::move(text);
  a.embedding = std::move(embedding);
  a.payload = parse(R"({"n":1})");
  return a;
}

TEST_F(MemoryTest, RememberBatchTakesOneIdRangeAndOneEmbedderCall) {
  auto memory = open(db_);
  EXPECT_TRUE(memory->remember_batch("nowhere", {})->empty());
  auto embedder = std::make_shared<RecordingEmbedder>();
  ASSERT_TRUE(memory->create_region("notes", embedder));
  ASSERT_TRUE(memory->remember("notes", atom("first"), {}, std::nullopt));
  const std::vector<AtomInput> atoms = {atom("a", std::vector<float>{1, 0, 0, 0}), atom("b"),
                                        atom("c", std::vector<float>{3, 0, 0, 0})};
  auto ids = memory->remember_batch("Notes", atoms);
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{2, 3, 4}));
  ASSERT_EQ(embedder->calls.size(), 2u);
  EXPECT_EQ(embedder->calls[1], std::vector<std::string>{"b"});
  EXPECT_EQ(rows(db_, "SELECT id, text_content, CAST(embedding AS TEXT) FROM memory_atoms_d4_cosine WHERE id > 1 "
                      "ORDER BY id"),
            "Integer(2)|a|[1,0,0,0];Integer(3)|b|[10,0,0,0];Integer(4)|c|[3,0,0,0]");
  EXPECT_EQ(memory->attached_region("notes")->atom_high_water->load(), 4);
}

TEST_F(MemoryTest, RememberBatchRefusesTheWholeListBeforeWriting) {
  auto memory = open(db_);
  auto embedder = std::make_shared<RecordingEmbedder>();
  ASSERT_TRUE(memory->create_region("notes", embedder));
  std::vector<AtomInput> atoms(6, atom("x"));
  atoms[5].confidence = 2.0f;
  EXPECT_EQ(outcome(memory->remember_batch("notes", atoms)), "atom confidence must be between 0 and 1");
  EXPECT_TRUE(embedder->calls.empty());

  atoms.resize(3);
  embedder->short_by = 1;
  EXPECT_EQ(outcome(memory->remember_batch("notes", atoms)), "embedder returned 2 vectors for 3 texts");
  embedder->short_by = 0;
  atoms[1].embedding = std::vector<float>{1, 2, 3};
  EXPECT_EQ(outcome(memory->remember_batch("notes", atoms)),
            "the embedding of atom 2 of 3 in the batch has dim 3, region 'notes' has dim 4");
  EXPECT_EQ(rows(db_, "SELECT COUNT(*) FROM memory_atoms_d4_cosine"), "Integer(0)");
  EXPECT_EQ(outcome(memory->remember_batch("absent", atoms)), "region 'absent' not found (call create_region first)");
}

TEST_F(MemoryTest, RememberBatchSealsEveryAtomAndErasesAFailedBatchsKeys) {
  auto db = file_database(true);
  auto memory = open(db);
  ASSERT_TRUE(memory->create_encrypted_region("vault", embedder()));
  std::vector<AtomInput> atoms = {atom("one"), atom("two"), atom("three")};
  for (std::size_t i = 0; i < atoms.size(); ++i) atoms[i].kind = "k" + std::to_string(i);
  auto ids = memory->remember_batch("vault", atoms);
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{1, 2, 3}));
  auto connection = sql::Connection::open(db);
  auto stored = connection->query("SELECT id, key_slot, key_gen, sealed FROM memory_atoms_d4_cosine_enc ORDER BY id");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->rows.size(), 3u);
  auto keys = read_atom_key_records(*db, stored->rows, 1, 2);
  ASSERT_TRUE(keys);
  auto handle = memory->attached_region("vault");
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE((*keys)[i]) << i;
    auto opened = open_sealed_atom(*handle->region_key, *(*keys)[i], i + 1, stored->rows[i][3].as_bytes());
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->text, atoms[i].text);
  }

  // The last INSERT fails: every row goes and every key of the batch is
  // erased; the id range is handed out again.
  exec(db, "CREATE UNIQUE INDEX one_kind ON memory_atoms_d4_cosine_enc (kind)");
  std::vector<AtomInput> clash = {atom("p"), atom("q")};
  clash[0].kind = "p";
  clash[1].kind = "k0";
  EXPECT_EQ(outcome(memory->remember_batch("vault", clash)).rfind("unique", 0), 0u);
  const std::uint32_t batch_slots[] = {3, 4};
  auto slots = db->key_stores().read_atom_slots(batch_slots);
  ASSERT_TRUE(slots) << slots.error().message();
  EXPECT_EQ((*slots)[0].state, core::SlotState::Tombstone);
  EXPECT_EQ((*slots)[1].state, core::SlotState::Tombstone);
  EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM memory_atoms_d4_cosine_enc"), "Integer(3)");
  exec(db, "DROP INDEX one_kind");
  EXPECT_EQ(*memory->remember_batch("vault", clash), (std::vector<std::int64_t>{4, 5}));
}

}  // namespace
}  // namespace roz::mem::test
