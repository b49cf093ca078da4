#include "mem/schema.h"

#include "memory_fixture.h"

namespace roz::mem::test {
namespace {

TEST(SchemaNamesTest, AtomTableNames) {
  EXPECT_EQ(atom_table_name(384, Metric::Cosine, false), "memory_atoms_d384_cosine");
  EXPECT_EQ(atom_table_name(384, Metric::Cosine, true), "memory_atoms_d384_cosine_enc");
  auto shape = parse_encrypted_atom_table_name("memory_atoms_d7_inner_enc");
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->dim, 7);
  EXPECT_EQ(shape->metric, Metric::Inner);
  for (const char* other : {"memory_atoms_d7_inner", "memory_atoms_d07_inner_enc", "memory_atoms_d7_Inner_enc",
                            "memory_atoms_d70000_l2_enc", "memory_atoms_d_l2_enc", "memory_atoms_d+7_l2_enc"}) {
    EXPECT_FALSE(parse_encrypted_atom_table_name(other)) << other;
  }
}

// The atom tables are those the regions name; without the region rows,
// every canonical atom table name.
TEST(SchemaNamesTest, MemoryTablesAreTheScriptsAndTheRegionsAtomTables) {
  const std::set<std::string, std::less<>> named = {"memory_atoms_d8_cosine", "memory_atoms_d384_l2_enc"};
  for (const char* mine : {"memory_meta", "memory_regions", "memory_edges", "memory_similarity_policies",
                           "memory_similarity_edges", "memory_idempotency", "memory_atoms_d8_cosine",
                           "memory_atoms_d384_l2_enc"}) {
    EXPECT_TRUE(is_memory_table(mine, named)) << mine;
    EXPECT_TRUE(is_memory_table(mine, std::nullopt)) << mine;
  }
  EXPECT_FALSE(is_memory_table("memory_atoms_d7_inner", named));
  EXPECT_TRUE(is_memory_table("memory_atoms_d7_inner", std::nullopt));
  for (const char* theirs : {"memory_notes", "memory", "memory_meta2", "memory_atoms_d07_inner", "memory_atoms_d8_Cosine",
                             "memory_edges_dst", "notes", ""}) {
    EXPECT_FALSE(is_memory_table(theirs, named)) << theirs;
    EXPECT_FALSE(is_memory_table(theirs, std::nullopt)) << theirs;
  }
}

TEST_F(MemoryTest, CursorIndexMustCoverRegionAndId) {
  ASSERT_TRUE(open(db_));
  struct Case {
    const char* index;  // created before the check; empty for none
    std::string error;
  };
  const std::string refused = "atom cursor index 't_ri' must cover (region_id, id) without a predicate";
  const Case cases[] = {
      {"", "ok"},
      {"CREATE INDEX t_ri ON t (REGION_ID, ID)", "ok"},
      {"CREATE UNIQUE INDEX t_ri ON t (region_id, id)", "ok"},
      {"CREATE INDEX t_ri ON t (id, region_id)", refused},
      {"CREATE INDEX t_ri ON t (region_id, id) WHERE id > 0", refused},
      {"CREATE INDEX t_ri ON t (region_id, id, kind)", refused},
      {"CREATE INDEX t_ri ON t (region_id, id COLLATE NOCASE)", refused},
  };
  for (const Case& c : cases) {
    exec(db_, "DROP TABLE IF EXISTS t");
    exec(db_, "CREATE TABLE t (id INTEGER PRIMARY KEY, region_id INTEGER, kind TEXT)");
    if (*c.index) exec(db_, c.index);
    auto connection = sql::Connection::open(db_);
    ASSERT_TRUE(connection);
    EXPECT_EQ(outcome(ensure_atom_cursor_index(*connection, "t")), c.error) << c.index;
  }
  auto connection = sql::Connection::open(db_);
  EXPECT_EQ(outcome(ensure_atom_cursor_index(*connection, "absent")), "atom table 'absent' is missing");
  exec(db_, "CREATE TABLE u (id INTEGER PRIMARY KEY)");
  auto fresh = sql::Connection::open(db_);
  auto no_region = ensure_atom_cursor_index(*fresh, "u");
  ASSERT_FALSE(no_region);
  EXPECT_TRUE(no_region.error().is<MemoryError::Sql>());
}

TEST_F(MemoryTest, EnsureAtomTable) {
  ASSERT_TRUE(open(db_));
  auto connection = sql::Connection::open(db_);
  ASSERT_TRUE(ensure_atom_table(*connection, 3, Metric::L2, false));
  ASSERT_TRUE(ensure_atom_table(*connection, 3, Metric::L2, true));
  auto plain = *connection->table_schema("memory_atoms_d3_l2");
  ASSERT_TRUE(plain);
  for (const char* index :
       {"memory_atoms_d3_l2_ann", "memory_atoms_d3_l2_rk", "memory_atoms_d3_l2_jsonb", "memory_atoms_d3_l2_ri"}) {
    EXPECT_NE(plain->find_index(index), nullptr) << index;
  }
  auto sealed = *connection->table_schema("memory_atoms_d3_l2_enc");
  ASSERT_TRUE(sealed);
  EXPECT_NE(sealed->find_index("memory_atoms_d3_l2_enc_ri"), nullptr);

  // Of an existing plaintext table the columns and the cursor index are looked at.
  ASSERT_TRUE(connection->execute("DROP INDEX memory_atoms_d3_l2_ann"));
  ASSERT_TRUE(connection->execute("DROP INDEX memory_atoms_d3_l2_ri"));
  ASSERT_TRUE(ensure_atom_table(*connection, 3, Metric::L2, false));
  EXPECT_EQ((*connection->table_schema("memory_atoms_d3_l2"))->find_index("memory_atoms_d3_l2_ann"), nullptr);
  EXPECT_NE((*connection->table_schema("memory_atoms_d3_l2"))->find_index("memory_atoms_d3_l2_ri"), nullptr);

  exec(db_, "CREATE TABLE memory_atoms_d5_l2_enc (id INTEGER PRIMARY KEY, region_id INTEGER, key_slot INTEGER)");
  auto again = sql::Connection::open(db_);
  EXPECT_EQ(outcome(ensure_atom_table(*again, 5, Metric::L2, true)),
            "encrypted atoms table 'memory_atoms_d5_l2_enc' is missing key_slot/key_gen columns (pre-per-atom-erasure "
            "schema); recreate the database");
}

// A table under an atom table's name that the engine did not make is
// refused, named, and left alone: for what it lacks, or, with every column,
// for the missing mark the engine leaves on the tables it makes.
TEST_F(MemoryTest, EnsureAtomTableRefusesATableOfItsNameThatIsNotOne) {
  ASSERT_TRUE(open(db_));
  const std::string plain = "CREATE TABLE memory_atoms_d4_cosine (id INTEGER PRIMARY KEY,region_id INTEGER NOT "
                            "NULL,kind TEXT NOT NULL,embedding VECTOR({}) NOT NULL,payload JSONB NOT NULL,"
                            "text_content TEXT,score REAL,confidence REAL,access_count INTEGER,immutable INTEGER,"
                            "created_at TIMESTAMP NOT NULL,accessed_at TIMESTAMP NOT NULL,expires_at TIMESTAMP)";
  const auto with_dim = [&](const char* dim) {
    return plain.substr(0, plain.find("{}")) + dim + plain.substr(plain.find("{}") + 2);
  };
  const auto refused = [](const std::string& table, const std::string& lack) {
    return "table '" + table + "' is not a memory atom table (" + lack + "); rename or drop it to create this region";
  };
  const struct {
    std::string create;
    bool encrypted;
    std::string outcome;
    bool marked = false;
  } cases[] = {
      {"CREATE TABLE memory_atoms_d4_cosine (id INTEGER PRIMARY KEY, note TEXT)", false,
       refused("memory_atoms_d4_cosine", "it has no column region_id INTEGER")},
      {with_dim("8"), false, refused("memory_atoms_d4_cosine", "it has no column embedding VECTOR(4)")},
      {"CREATE TABLE memory_atoms_d4_cosine_enc (id INTEGER PRIMARY KEY, region_id INTEGER, kind TEXT, key_slot "
       "INTEGER, key_gen INTEGER)",
       true, refused("memory_atoms_d4_cosine_enc", "it has no column sealed BLOB")},
      {"CREATE TABLE memory_atoms_d4_cosine (ID INTEGER, REGION_ID INTEGER, KIND TEXT, EMBEDDING VECTOR(4), PAYLOAD "
       "JSONB, TEXT_CONTENT TEXT, SCORE REAL, CONFIDENCE REAL, ACCESS_COUNT INTEGER, IMMUTABLE INTEGER, CREATED_AT "
       "TIMESTAMP, ACCESSED_AT TIMESTAMP, EXPIRES_AT TIMESTAMP, PRIMARY KEY (region_id, id))",
       false, refused("memory_atoms_d4_cosine", "its primary key is not id")},
      {with_dim("4"), false, refused("memory_atoms_d4_cosine", "the memory engine did not make it")},
      {with_dim("4"), false, "ok", true},
  };
  for (const auto& c : cases) {
    exec(db_, "DROP TABLE IF EXISTS memory_atoms_d4_cosine");
    exec(db_, "DROP TABLE IF EXISTS memory_atoms_d4_cosine_enc");
    exec(db_, c.create);
    if (c.marked) exec(db_, "INSERT INTO memory_meta VALUES ('atom_table:memory_atoms_d4_cosine', 1)");
    auto connection = sql::Connection::open(db_);
    ASSERT_TRUE(connection);
    EXPECT_EQ(outcome(ensure_atom_table(*connection, 4, Metric::Cosine, c.encrypted)), c.outcome) << c.create;
    // Nothing was added to it.
    const std::string name = c.encrypted ? "memory_atoms_d4_cosine_enc" : "memory_atoms_d4_cosine";
    if (c.outcome != "ok") {
      EXPECT_TRUE((*connection->table_schema(name))->indexes.empty()) << c.create;
    }
  }
}

}  // namespace
}  // namespace roz::mem::test
