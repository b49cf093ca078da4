#include "mem/forget.h"

#include "atom_fixture.h"

namespace roz::mem::test {
namespace {

class ForgetTest : public AtomRegionTest {
 protected:
  std::string receipt(const Result<ErasureReceipt>& r) {
    if (!r) return r.error().message();
    std::string skipped;
    for (std::int64_t id : r->immutable_skipped) skipped += (skipped.empty() ? "" : ",") + std::to_string(id);
    std::string slots;
    for (const SlotErasure& s : r->slots_erased) slots += (slots.empty() ? "" : ",") + std::to_string(s.atom_id);
    EXPECT_EQ(r->scope_caveat, kErasureScopeCaveat);
    EXPECT_EQ(r->erased_count, r->slots_erased.size());
    EXPECT_EQ(r->cryptographic_erasure, encrypted());
    EXPECT_EQ(r->algorithm, encrypted() ? "AES-256-KW(RFC3394)" : "");
    EXPECT_EQ(r->wrapped_key_size, encrypted() ? 40u : 0u);
    EXPECT_EQ(r->fsync, encrypted() && r->erased_count > 0);
    EXPECT_EQ(r->readback_confirmed, r->fsync);
    return "rows " + std::to_string(r->rows_deleted) + " keys [" + slots + "] skipped [" + skipped + "]";
  }

  std::string forget(std::vector<std::int64_t> ids, bool force = false) {
    return receipt(memory->forget("R", ids, force));
  }
  std::string cascade(std::vector<std::int64_t> ids, bool force = false) {
    return receipt(memory->forget_cascading("r", ids, force));
  }
  // The key-bearing atoms erase one key each in an encrypted region.
  std::string keys(std::string ids) const { return encrypted() ? ids : ""; }

  std::string atoms() { return rows(db, "SELECT id FROM " + table() + " ORDER BY id"); }

  void derive(std::int64_t src, std::int64_t dst) {
    ASSERT_TRUE(memory->link("r", src, dst, EdgeKind::DerivedFrom, 1.0f, std::nullopt));
  }

  core::SlotState slot_state(std::int64_t id) {
    auto c = sql::Connection::open(db);
    const sql::Value parameters[] = {sql::Value::integer(id)};
    auto r = c->query("SELECT key_slot FROM memory_atoms_d4_cosine_enc WHERE id = $1", parameters);
    EXPECT_TRUE(r && r->rows.size() == 1);
    const std::uint32_t slot = static_cast<std::uint32_t>(r->rows[0][0].as_integer());
    auto records = db->key_stores().read_atom_slots(std::span(&slot, 1));
    EXPECT_TRUE(records) << records.error().message();
    return records ? records->front().state : core::SlotState::Free;
  }
};

TEST_P(ForgetTest, ReceiptsAndImmutableAtoms) {
  add({{.text = "a"}, {.text = "b", .immutable = true}, {.text = "c"}, {.text = "d", .immutable = true}});
  EXPECT_EQ(forget({}), "rows 0 keys [] skipped []");
  // Repeats, unknown ids and immutable atoms: each mutable atom goes once.
  EXPECT_EQ(forget({3, 2, 3, 99, 2, 1}), "rows 2 keys [" + keys("1,3") + "] skipped [2]");
  EXPECT_EQ(forget({2, 4}), "rows 0 keys [] skipped [2,4]");
  EXPECT_EQ(forget({4, 2}, true), "rows 2 keys [" + keys("2,4") + "] skipped []");
  EXPECT_EQ(atoms(), "");
  EXPECT_EQ(outcome(memory->forget("nowhere", std::vector<std::int64_t>{1}, false)),
            "region 'nowhere' not found (call create_region first)");
  auto token = std::make_shared<buffer::CancelToken>();
  token->cancel();
  const core::CancelScope cancel = db->scoped_cancel(token);
  EXPECT_EQ(forget({1}), "the operation was cancelled");
}

TEST_P(ForgetTest, KeyedRowsGoWithTheAtom) {
  add({{.text = "a"}, {.text = "b"}});
  derive(2, 1);
  ASSERT_TRUE(memory->link("r", 1, 2, EdgeKind::Causes, 1.0f, std::nullopt));
  exec(db, "INSERT INTO memory_idempotency VALUES (1, 'k', 'm', 'r', 1)");
  EXPECT_EQ(forget({1}), "rows 1 keys [" + keys("1") + "] skipped []");
  EXPECT_EQ(rows(db, "SELECT src_id FROM memory_edges") + "/" + rows(db, "SELECT atom_id FROM memory_idempotency"),
            "/");
  EXPECT_EQ(atoms(), "Integer(2)");
}

TEST_P(ForgetTest, CascadeFollowsDerivationWithinTheRegion) {
  // 2 derives from 1, 3 from 2, and 4 from 3 and from 1; 5 stands alone;
  // 1 and 4 close a cycle.
  add({{.text = "a"}, {.text = "b"}, {.text = "c"}, {.text = "d"}, {.text = "e"}});
  derive(2, 1);
  derive(3, 2);
  derive(4, 3);
  derive(1, 4);
  EXPECT_EQ(cascade({}), "rows 0 keys [] skipped []");
  EXPECT_EQ(cascade({77}), "rows 0 keys [] skipped []");
  EXPECT_EQ(cascade({5, 5}), "rows 1 keys [" + keys("5") + "] skipped []");
  EXPECT_EQ(cascade({3}), "rows 4 keys [" + keys("1,2,3,4") + "] skipped []");
  EXPECT_EQ(atoms(), "");
}

TEST_P(ForgetTest, CascadeRefusalsChangeNothing) {
  add({{.text = "a"}, {.text = "b"}, {.text = "c", .immutable = true}, {.text = "d", .immutable = true}});
  derive(2, 1);
  derive(3, 2);
  derive(4, 2);
  EXPECT_EQ(cascade({1}), "atom 3 is not live and mutable in region 'r'");
  ASSERT_TRUE(encrypted() ? memory->create_encrypted_region("other", embedder())
                          : memory->create_region("other", embedder()));
  const auto other = add({{.text = "x"}}, "other");
  EXPECT_EQ(cascade({1, other.front()}), "cascade root 5 belongs to region 'other', not 'r'");
  EXPECT_EQ(atoms(), "Integer(1);Integer(2);Integer(3);Integer(4);Integer(5)");
  // A derived_from edge from another region's atom does not pull it in.
  exec(db, "INSERT INTO memory_edges (src_id, dst_id, kind) VALUES (5, 1, 'derived_from')");
  EXPECT_EQ(cascade({1}, true), "rows 4 keys [" + keys("1,2,3,4") + "] skipped []");
  EXPECT_EQ(atoms(), "Integer(5)");
}

TEST_P(ForgetTest, PinnedAtomsRefuseBeforeAnyKeyIsTouched) {
  if (!encrypted()) GTEST_SKIP() << "pins guard keys";
  add({{.text = "a"}, {.text = "b"}});
  const std::uint64_t pinned[] = {2};
  {
    core::AtomPinSet pin = db->key_stores().pin_atoms(pinned);
    EXPECT_EQ(forget({1, 2}), "memory atom 2 is in use by an external callback");
    EXPECT_EQ(cascade({2}), "memory atom 2 is in use by an external callback");
    EXPECT_EQ(slot_state(1), core::SlotState::Live);
  }
  EXPECT_EQ(forget({1, 2}), "rows 2 keys [1,2] skipped []");
}

TEST_P(ForgetTest, KeysStayErasedWhenTheRowDeletionFails) {
  if (!encrypted()) GTEST_SKIP() << "a plaintext forget is one transaction";
  add({{.text = "a"}, {.text = "b"}});
  // The row deletion's first statement fails once the keys are gone; the
  // failure says so.
  exec(db, "DROP TABLE memory_idempotency");
  const std::string failed = forget({1, 9});
  EXPECT_NE(failed.find("memory_idempotency"), std::string::npos);
  EXPECT_TRUE(failed.ends_with("; the key of atom 1 was erased first, so it can no longer be read, but its row was not "
                               "deleted: forget it again to delete it"))
      << failed;
  EXPECT_EQ(slot_state(1), core::SlotState::Tombstone);
  EXPECT_EQ(slot_state(2), core::SlotState::Live);
  EXPECT_EQ(atoms(), "Integer(1);Integer(2)");
  // The next open deletes the row whose key is gone; a later forget finds
  // nothing left and lists no key it did not erase.
  ASSERT_TRUE(Memory::open(db));
  EXPECT_EQ(atoms(), "Integer(2)");
  EXPECT_EQ(forget({1}), "rows 0 keys [] skipped []");
  EXPECT_EQ(atoms(), "Integer(2)");
}

TEST_P(ForgetTest, TheCallThatDeletesTheRowsReportsKeysAnEarlierCallErased) {
  if (!encrypted()) GTEST_SKIP() << "a plaintext forget is one transaction";
  add({{.text = "a"}, {.text = "b"}, {.text = "c"}});
  const std::string first = rows(db, "SELECT key_slot, key_gen FROM memory_atoms_d4_cosine_enc WHERE id = 1");
  exec(db, "DROP TABLE memory_idempotency");
  EXPECT_NE(forget({1}).find("memory_idempotency"), std::string::npos);
  EXPECT_NE(cascade({2}).find("memory_idempotency"), std::string::npos);
  EXPECT_EQ(slot_state(1), core::SlotState::Tombstone);
  EXPECT_EQ(slot_state(2), core::SlotState::Tombstone);
  exec(db,
       "CREATE TABLE memory_idempotency (region_id INTEGER NOT NULL,kind TEXT NOT NULL,key_mac TEXT NOT NULL,"
       "request_mac TEXT NOT NULL,atom_id INTEGER NOT NULL,PRIMARY KEY (region_id, kind, key_mac))");
  // Both ways of forgetting name the slots the failed calls erased, beside
  // the keys they erase themselves, in the rows' order, each as the step
  // from the row's generation to the tombstone above it.
  auto receipt = memory->forget("r", std::vector<std::int64_t>{3, 1}, false);
  ASSERT_TRUE(receipt) << receipt.error().message();
  EXPECT_EQ(this->receipt(receipt), "rows 2 keys [1,3] skipped []");
  const SlotErasure& earlier = receipt->slots_erased.front();
  EXPECT_EQ(first, "Integer(" + std::to_string(earlier.slot) + ")|Integer(" + std::to_string(earlier.old_gen) + ")");
  EXPECT_EQ(earlier.new_gen, earlier.old_gen + 1);
  EXPECT_EQ(cascade({2}), "rows 1 keys [2] skipped []");
  EXPECT_EQ(atoms(), "");
  // Nothing is listed twice: the rows and their bindings are gone.
  EXPECT_EQ(forget({1, 2, 3}), "rows 0 keys [] skipped []");
}

INSTANTIATE_TEST_SUITE_P(Regions, ForgetTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

}  // namespace
}  // namespace roz::mem::test
