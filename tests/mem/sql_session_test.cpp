// The memory engine's write transactions end on a fault too: a fault that
// unwinds through the body of `in_transaction` (or through a remember, at
// an injected allocation failure in its row writes) leaves the connection
// outside any transaction, none of the body's writes kept, and the next
// write of the engine commits.
#include "mem/sql_session.h"

#include <memory>
#include <new>
#include <stdexcept>

#include "mem/remember.h"
#include "memory_fixture.h"
#include "platform/fault_injection.h"
#include "txn/fault_sites.h"

namespace roz::mem::test {
namespace {

TEST_F(MemoryTest, AFaultInsideATransactionBodyRollsItBack) {
  auto connection = open_connection(db_);
  ASSERT_TRUE(connection) << connection.error().message();
  ASSERT_TRUE(run_statement(*connection, "CREATE TABLE t (id INTEGER PRIMARY KEY)"));
  EXPECT_THROW((void)in_transaction(*connection,
                                    [&]() -> Status {
                                      if (auto done = run_statement(*connection, "INSERT INTO t VALUES (1)"); !done) {
                                        return done;
                                      }
                                      throw std::bad_alloc();
                                    }),
               std::bad_alloc);
  EXPECT_FALSE(connection->in_transaction());
  EXPECT_EQ(rows(db_, "SELECT count(*) FROM t"), "Integer(0)");
  auto written = in_transaction(*connection, [&] { return run_statement(*connection, "INSERT INTO t VALUES (2)"); });
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(rows(db_, "SELECT id FROM t"), "Integer(2)");
}

// A token tripped after the body's last statement spoils the COMMIT: the
// engine's own transaction wrote nothing and says so as the cancel, in the
// one form a caller tests for.
TEST_F(MemoryTest, ACancelBeforeTheCommitReadsAsTheCancel) {
  auto connection = open_connection(db_);
  ASSERT_TRUE(connection) << connection.error().message();
  ASSERT_TRUE(run_statement(*connection, "CREATE TABLE t (id INTEGER PRIMARY KEY)"));
  auto token = std::make_shared<buffer::CancelToken>();
  db_->set_cancel(token);
  auto cancelled = in_transaction(*connection, [&]() -> Status {
    if (auto done = run_statement(*connection, "INSERT INTO t VALUES (1)"); !done) return done;
    token->cancel();
    return {};
  });
  db_->set_cancel(nullptr);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "the operation was cancelled");
  EXPECT_EQ(cancelled.error().message(), MemoryError::interrupted().message());
  EXPECT_TRUE(cancelled.error().is<MemoryError::Storage>());
  EXPECT_FALSE(connection->in_transaction());
  EXPECT_EQ(rows(db_, "SELECT count(*) FROM t"), "Integer(0)");
  auto written = in_transaction(*connection, [&] { return run_statement(*connection, "INSERT INTO t VALUES (2)"); });
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(rows(db_, "SELECT id FROM t"), "Integer(2)");
}

TEST_F(MemoryTest, ARememberThatRunsOutOfMemoryKeepsNothing) {
  auto memory = open(db_);
  ASSERT_TRUE(memory->create_region("notes", std::make_shared<FixedEmbedder>(4, Metric::Cosine, "test-model")));
  AtomInput atom;
  atom.kind = "note";
  atom.text = "hello";
  atom.embedding = std::vector<float>{1, 0, 0, 0};
  // At the insert of the atom's row.
  platform::arm_fault(txn::kInsertFaultSite, 0, platform::FaultKind::OutOfMemory);
  EXPECT_THROW((void)memory->remember("notes", atom, {}, std::nullopt), std::bad_alloc);
  EXPECT_TRUE(platform::fault_fired());
  platform::disarm_fault();
  EXPECT_EQ(rows(db_, "SELECT count(*) FROM memory_atoms_d4_cosine"), "Integer(0)");
  auto id = memory->remember("notes", atom, {}, std::nullopt);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(rows(db_, "SELECT count(*) FROM memory_atoms_d4_cosine"), "Integer(1)");
}

}  // namespace
}  // namespace roz::mem::test
