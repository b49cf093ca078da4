#include "mem/attestation.h"

#include <cstdio>

#include "atom_fixture.h"

namespace roz::mem::test {
namespace {

using sql::Value;

std::string verdicts(const Result<std::vector<AtomAttestation>>& r) {
  if (!r) return r.error().message();
  std::string out;
  for (const AtomAttestation& a : *r) {
    if (!out.empty()) out += ";";
    out += std::to_string(a.atom_id) + ":" + std::string(verdict_text(a.verdict)) + (a.aad_bound ? ":aad" : "") +
           (a.key_slot ? ":s" : "") + (a.key_gen ? ":g" + std::to_string(*a.key_gen) : "");
  }
  return out;
}

class AttestationTest : public MemoryTest {
 protected:
  void make(bool encrypted) {
    db = encrypted ? file_database(true) : db_;
    memory = open(db);
    auto made = encrypted ? memory->create_encrypted_region("r", embedder()) : memory->create_region("r", embedder());
    ASSERT_TRUE(made) << made.error().message();
    std::vector<AtomInput> atoms;
    for (const char* text : {"one", "two", "three", "four"}) atoms.push_back(atom_input({.text = text}));
    auto added = memory->remember_batch("r", atoms);
    ASSERT_TRUE(added) << added.error().message();
    ids = *added;
  }
  // Tombstones one sealed atom's key and leaves its row.
  void erase_key(const std::string& table, std::int64_t id) {
    auto c = sql::Connection::open(db);
    const Value parameters[] = {Value::integer(id)};
    auto r = c->query("SELECT key_slot, key_gen FROM " + table + " WHERE id = $1", parameters);
    ASSERT_TRUE(r && r->rows.size() == 1);
    const core::AtomBinding binding{static_cast<std::uint64_t>(id), static_cast<std::uint32_t>(r->rows[0][0].as_integer()),
                                    static_cast<std::uint64_t>(r->rows[0][1].as_integer())};
    SealedSpan span(*db);
    ASSERT_TRUE(db->key_stores().tombstone_atom_keys(span.key_context(), std::span(&binding, 1)));
  }

  std::shared_ptr<core::Database> db;
  std::shared_ptr<Memory> memory;
  std::vector<std::int64_t> ids;
};

// One request covers every verdict of a sealed region: a copied blob fails
// with the id bound in, an erased key names the tombstone's generation, an
// unusable binding is tampered without a slot, and order and repeats stay.
TEST_F(AttestationTest, SealedVerdictsFollowTheStoredBytes) {
  make(true);
  const std::string table = "memory_atoms_d4_cosine_enc";
  auto c = sql::Connection::open(db);
  const Value from[] = {Value::integer(ids[0])};
  auto blob = c->query("SELECT sealed FROM " + table + " WHERE id = $1", from);
  ASSERT_TRUE(blob && blob->rows.size() == 1);
  const Value copy[] = {Value::blob(blob->rows[0][0].as_bytes()), Value::integer(ids[1])};
  ASSERT_TRUE(c->execute_params("UPDATE " + table + " SET sealed = $1 WHERE id = $2", copy));
  const Value unbound[] = {Value::integer(ids[3])};
  ASSERT_TRUE(c->execute_params("UPDATE " + table + " SET key_slot = -1 WHERE id = $1", unbound));
  erase_key(table, ids[2]);
  const std::vector<std::int64_t> asked = {ids[2], ids[0], 999, ids[1], ids[3], ids[0]};
  const std::string a = std::to_string(ids[0]), b = std::to_string(ids[1]), e = std::to_string(ids[2]),
                    u = std::to_string(ids[3]);
  const std::string expected = e + ":key_erased:s:g2;" + a + ":authentic:aad:s:g1;999:missing;" + b +
                               ":tampered:aad:s:g1;" + u + ":tampered;" + a + ":authentic:aad:s:g1";
  EXPECT_EQ(verdicts(memory->verify("R", asked)), expected);
  EXPECT_EQ(verdicts(maintenance_verify(db, "r", asked)), expected);
}

TEST_F(AttestationTest, PlaintextAtomsAreOnlyPresentOrMissing) {
  make(false);
  const std::vector<std::int64_t> asked = {ids[1], 77, ids[1]};
  const std::string b = std::to_string(ids[1]);
  const std::string expected = b + ":plaintext_unattested;77:missing;" + b + ":plaintext_unattested";
  EXPECT_EQ(verdicts(memory->verify("r", asked)), expected);
  EXPECT_EQ(verdicts(maintenance_verify(db, "r", asked)), expected);
}

TEST_F(AttestationTest, RequestsLargerThanABatchKeepTheirOrder) {
  make(false);
  std::vector<std::int64_t> asked;
  for (std::int64_t i = 5000; i > 0; --i) asked.push_back(i);
  auto r = memory->verify("r", asked);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 5000u);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    ASSERT_EQ((*r)[i].atom_id, asked[i]);
    const bool present = std::find(ids.begin(), ids.end(), asked[i]) != ids.end();
    ASSERT_EQ((*r)[i].verdict, present ? AttestationVerdict::PlaintextUnattested : AttestationVerdict::Missing);
  }
}

TEST_F(AttestationTest, RegionsAndCancellation) {
  make(false);
  EXPECT_EQ(verdicts(memory->verify("nowhere", {})), "");
  EXPECT_EQ(verdicts(maintenance_verify(db, "nowhere", {})), "region 'nowhere' not found (call create_region first)");
  const std::int64_t one[] = {1};
  EXPECT_EQ(verdicts(memory->verify("nowhere", one)), "region 'nowhere' not found (call create_region first)");
  auto token = std::make_shared<buffer::CancelToken>();
  token->cancel();
  db->set_cancel(token);
  EXPECT_EQ(verdicts(memory->verify("r", one)), "the operation was cancelled");
  EXPECT_EQ(verdicts(maintenance_verify(db, "r", one)), "the operation was cancelled");
  db->set_cancel(nullptr);
}

TEST_F(AttestationTest, WithoutTheAtomKeyStoreUsableRowsAreKeyErased) {
  make(true);
  ASSERT_EQ(std::remove(db->key_stores().atom_store_path().c_str()), 0);
  memory.reset();
  db.reset();
  auto reopened = reopen_file_database(true);
  ASSERT_TRUE(reopened);
  const std::int64_t asked[] = {ids[0], 999};
  EXPECT_EQ(verdicts(maintenance_verify(reopened, "r", asked)), std::to_string(ids[0]) + ":key_erased:s;999:missing");
}

}  // namespace
}  // namespace roz::mem::test
