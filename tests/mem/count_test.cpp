#include "mem/count.h"

#include "memory_fixture.h"

namespace roz::mem::test {
namespace {

TEST_F(MemoryTest, CountsLivePlaintextAtoms) {
  auto memory = open(db_);
  ASSERT_TRUE(memory->create_region("r", embedder()));
  ASSERT_TRUE(memory->create_region("other", embedder()));
  auto counted = [&](std::int64_t region) {
    auto c = sql::Connection::open(db_);
    auto n = count(*db_, *c, region, false, "memory_atoms_d4_cosine", nullptr);
    return n ? std::to_string(*n) : n.error().message();
  };
  EXPECT_EQ(counted(1), "0");
  const std::string insert =
      "INSERT INTO memory_atoms_d4_cosine (id, region_id, kind, embedding, payload, created_at, accessed_at, "
      "expires_at) VALUES ";
  const std::string cols = ", 'k', CAST('[1,0,0,0]' AS VECTOR(4)), '{}', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, ";
  exec(db_, insert + "(1, 1" + cols + "NULL), (2, 1" + cols + "'2999-01-01 00:00:00'), (3, 1" + cols +
                "'2000-01-01 00:00:00'), (4, 2" + cols + "NULL)");
  EXPECT_EQ(counted(1), "2");
  EXPECT_EQ(counted(2), "1");
}

TEST_F(MemoryTest, ForgottenSealedAtomsDoNotCount) {
  auto db = file_database(true);
  auto memory = open(db);
  ASSERT_TRUE(memory->create_encrypted_region("s", embedder()));
  auto counted = [&](const buffer::SharedCancelToken& token = nullptr) {
    auto c = sql::Connection::open(db);
    auto n = count(*db, *c, 1, true, "memory_atoms_d4_cosine_enc", token);
    return n ? std::to_string(*n) : n.error().message();
  };
  EXPECT_EQ(counted(), "0");
  std::vector<core::AtomBinding> bindings;
  std::string rows;
  for (std::uint64_t id = 1; id <= 10; ++id) {
    auto slot = db->key_stores().allocate_atom_key(id, crypto::WrappedKey{});
    ASSERT_TRUE(slot);
    bindings.push_back({id, slot->first, slot->second});
    rows += (rows.empty() ? "(" : ", (") + std::to_string(id) + ", 1, 'k', X'00', " + std::to_string(slot->first) +
            ", " + std::to_string(slot->second) + ", CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)";
  }
  exec(db, "INSERT INTO memory_atoms_d4_cosine_enc (id, region_id, kind, sealed, key_slot, key_gen, created_at, "
           "accessed_at) VALUES " + rows);
  core::KeyChangeContext context;
  ASSERT_TRUE(db->key_stores().tombstone_atom_keys(context, std::span(bindings).subspan(2, 3)));
  EXPECT_EQ(counted(), "7");
  auto token = std::make_shared<buffer::CancelToken>();
  token->cancel();
  EXPECT_EQ(counted(token), "the operation was cancelled");
}

}  // namespace
}  // namespace roz::mem::test
