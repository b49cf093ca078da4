#include "mem/atom_delete.h"

#include "memory_fixture.h"

namespace roz::mem::test {
namespace {

// Regions a (atoms 1, 2) and b (atom 3) share one atom table; atom 1 has
// every kind of keyed row, at both ends where rows have two.
class AtomDeleteTest : public MemoryTest {
 protected:
  void SetUp() override {
    memory_ = open(db_);
    auto a = memory_->create_region("a", embedder());
    auto b = memory_->create_region("b", embedder());
    ASSERT_TRUE(a && b);
    a_ = *a;
    insert_atoms(db_, {{1, *a}, {2, *a}, {3, *b}});
    exec(db_, "INSERT INTO memory_idempotency VALUES (" + std::to_string(*a) + ", 'k', 'm1', 'r1', 1), (" +
                  std::to_string(*a) + ", 'k', 'm2', 'r2', 2)");
    exec(db_, "INSERT INTO memory_similarity_policies VALUES (" + std::to_string(*a) + ", 1, 3, 0.5, '[]'), (" +
                  std::to_string(*a) + ", 2, 3, 0.5, '[]')");
    exec(db_, "INSERT INTO memory_similarity_edges VALUES (1, 2), (2, 1), (2, 3)");
    exec(db_,
         "INSERT INTO memory_edges (src_id, dst_id, kind) VALUES (1, 2, 'causes'), (3, 1, 'causes'), "
         "(3, 2, 'causes')");
  }

  // What is left of every keyed table, in a fixed order.
  std::string left() {
    return rows(db_, "SELECT id FROM memory_atoms_d4_cosine ORDER BY id") + " / " +
           rows(db_, "SELECT atom_id FROM memory_idempotency ORDER BY atom_id") + " / " +
           rows(db_, "SELECT src_id FROM memory_similarity_policies ORDER BY src_id") + " / " +
           rows(db_, "SELECT src_id, dst_id FROM memory_similarity_edges ORDER BY src_id, dst_id") + " / " +
           rows(db_, "SELECT src_id, dst_id FROM memory_edges ORDER BY src_id, dst_id");
  }

  std::shared_ptr<Memory> memory_;
  std::int64_t a_ = 0;
};

TEST_F(AtomDeleteTest, RemovesWhatIsKeyedByTheRegionsAtomsOnly) {
  auto c = open_connection(db_);
  ASSERT_TRUE(c);
  // 3 belongs to region b and 99 to no row: neither removes anything.
  Result<std::uint64_t> count;
  ASSERT_TRUE(in_transaction(*c, [&]() -> Status {
    count = delete_atoms(*c, a_, "memory_atoms_d4_cosine", "1, 3, 99");
    return count ? Status{} : Status(std::unexpected(count.error()));
  }));
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 1u);
  EXPECT_EQ(left(), "Integer(2);Integer(3) / Integer(2) / Integer(2) / Integer(2)|Integer(3) / Integer(3)|Integer(2)");

  auto again = delete_atoms_uncancellable(*c, a_, "memory_atoms_d4_cosine", "2, 3");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, 1u);
  EXPECT_EQ(left(), "Integer(3) /  /  /  / ");
}

TEST_F(AtomDeleteTest, SwitchesLeaveTheSimilarityTablesUntouched) {
  struct Case {
    AtomDeleteScope scope;
    std::size_t statements;
    bool policies;
    bool pairs;
  };
  for (const Case& c : {Case{{true, true}, 5, true, true}, Case{{false, true}, 4, false, true},
                        Case{{true, false}, 4, true, false}, Case{{false, false}, 3, false, false}}) {
    const auto statements = build_atom_delete_statements("t", "1", c.scope);
    EXPECT_EQ(statements.size(), c.statements);
    bool policies = false;
    bool pairs = false;
    for (const std::string& s : statements) {
      policies = policies || s.find("memory_similarity_policies") != std::string::npos;
      pairs = pairs || s.find("memory_similarity_edges") != std::string::npos;
    }
    EXPECT_EQ(policies, c.policies);
    EXPECT_EQ(pairs, c.pairs);
    EXPECT_EQ(statements.back(), "DELETE FROM t WHERE region_id = $1 AND id IN (1)");
  }
  // Without the two tables the deletion still runs when told to leave them out.
  exec(db_, "DROP TABLE memory_similarity_policies");
  exec(db_, "DROP TABLE memory_similarity_edges");
  auto c = open_connection(db_);
  ASSERT_TRUE(c);
  auto count = delete_atoms_uncancellable(*c, a_, "memory_atoms_d4_cosine", "1", {false, false});
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 1u);
  EXPECT_EQ(rows(db_, "SELECT src_id, dst_id FROM memory_edges"), "Integer(3)|Integer(2)");
}

TEST_F(AtomDeleteTest, UncancellableRunsAloneAndThroughATrippedToken) {
  auto c = open_connection(db_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(run_statement(*c, "BEGIN"));
  auto inside = delete_atoms_uncancellable(*c, a_, "memory_atoms_d4_cosine", "1");
  ASSERT_FALSE(inside);
  EXPECT_TRUE(inside.error().is<MemoryError::Sql>()) << inside.error().message();
  ASSERT_TRUE(run_statement(*c, "ROLLBACK"));

  auto token = std::make_shared<buffer::CancelToken>();
  token->cancel();
  const core::CancelScope cancel = db_->scoped_cancel(token);
  auto count = delete_atoms_uncancellable(*c, a_, "memory_atoms_d4_cosine", "1, 2");
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 2u);
}

TEST_F(AtomDeleteTest, KeyBindingRowsAreDecodedStrictly) {
  using sql::Value;
  struct Case {
    sql::Row row;
    std::string outcome;
  };
  const Case cases[] = {
      {{Value::integer(7), Value::integer(3), Value::integer(2)}, "7/3/2"},
      {{Value::text("7"), Value::integer(3), Value::integer(2)}, "expected integer, got Text(\"7\")"},
      {{Value::integer(7), Value::integer(4294967296), Value::integer(2)}, ""},
      {{Value::integer(7), Value::integer(3), Value::integer(-1)}, ""},
  };
  for (const Case& c : cases) {
    auto ref = decode_key_binding_row(c.row);
    if (c.outcome.empty()) {
      EXPECT_FALSE(ref) << "a range error was expected";
      continue;
    }
    const std::string got =
        ref ? std::to_string(ref->atom_id) + "/" + std::to_string(ref->key_slot) + "/" + std::to_string(ref->key_gen)
            : ref.error().message();
    EXPECT_EQ(got, c.outcome);
  }
}

}  // namespace
}  // namespace roz::mem::test
