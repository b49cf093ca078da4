// A statement that needs the writer while another thread holds it: with a
// busy timeout it waits its turn, ends on its cancel token and gives up at
// the timeout; without one, and on the thread that holds the writer, it is
// refused at once.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "buffer/cancel_token.h"
#include "sql/connection/connection.h"
#include "support/catalog_fixture.h"
#include "txn/writer_turn.h"

namespace roz::sql {
namespace {

constexpr char kBusy[] = "storage error: the database is busy with another thread's write (gave up after the busy "
                         "timeout of 0 s)";
constexpr char kActive[] = "storage error: a write transaction is already active";

Connection open(const std::shared_ptr<core::Database>& db, txn::WriterPatience busy_timeout = std::nullopt) {
  auto c = Connection::open(db);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  c->set_busy_timeout(busy_timeout);
  return std::move(*c);
}

void run(Connection& c, const std::string& sql) {
  auto result = c.execute(sql);
  ASSERT_TRUE(result.has_value()) << sql << ": " << result.error().message();
}

std::string error_of(Connection& c, const std::string& sql) {
  auto result = c.execute(sql);
  return result ? "" : result.error().message();
}

void await_waiters(core::Database& db, std::uint32_t n) {
  while (txn::writer_turn_waiters(db.manager()) != n) std::this_thread::yield();
}

// `holder` keeps an open write transaction on a thread of its own while
// `during` runs on this one. With `once_queued`, the holder runs it once a
// statement of `during` waits for the writer; it commits then when
// `lets_go_once_queued`, else only after `during` has ended.
void while_another_thread_writes(Connection& holder, const std::function<void()>& during,
                                 const std::function<void()>& once_queued, bool lets_go_once_queued) {
  std::promise<void> began;
  std::promise<void> ended;
  std::thread other([&] {
    run(holder, "BEGIN");
    run(holder, "INSERT INTO t VALUES (100)");
    began.set_value();
    if (once_queued) {
      await_waiters(holder.database(), 1);
      once_queued();
    }
    if (!lets_go_once_queued) ended.get_future().wait();
    run(holder, "COMMIT");
  });
  began.get_future().wait();
  during();
  ended.set_value();
  other.join();
  run(holder, "DELETE FROM t WHERE x = 100");
}

TEST(BusyTimeout, StatementsThatNeedTheWriterWaitTheirTurn) {
  auto db = test::memory_database();
  Connection holder = open(db);
  Connection waiter = open(db, std::chrono::duration<double>(600));
  run(waiter, "CREATE TABLE t (x INTEGER PRIMARY KEY)");
  const std::vector<std::vector<std::string>> cases = {
      {"INSERT INTO t VALUES (1)"},
      {"BEGIN", "INSERT INTO t VALUES (2)", "COMMIT"},
      {"CREATE TABLE u (x INTEGER PRIMARY KEY)", "INSERT INTO u VALUES (1)"},
  };
  for (const auto& statements : cases) {
    // The holder commits only once the first statement waits; each would
    // have been refused at once before.
    while_another_thread_writes(
        holder, [&] { for (const std::string& sql : statements) run(waiter, sql); }, [] {}, true);
  }
  auto rows = waiter.query("SELECT (SELECT count(*) FROM t), (SELECT count(*) FROM u)");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0][0].as_integer(), 2);
  EXPECT_EQ(rows->rows[0][1].as_integer(), 1);
}

TEST(BusyTimeout, AWaitEndsAtTheTimeoutOrOnCancelAndTheHolderIsRefusedAtOnce) {
  auto db = test::memory_database();
  Connection holder = open(db);
  Connection impatient = open(db, std::chrono::duration<double>(0));
  Connection unset = open(db);
  Connection waiter = open(db, std::chrono::duration<double>(600));
  run(holder, "CREATE TABLE t (x INTEGER PRIMARY KEY)");

  // The holder never lets go before these end, so none is timed.
  while_another_thread_writes(
      holder,
      [&] {
        for (const char* sql : {"INSERT INTO t VALUES (1)", "BEGIN", "CREATE TABLE u (x INTEGER)"}) {
          EXPECT_EQ(error_of(impatient, sql), kBusy) << sql;
          EXPECT_EQ(error_of(unset, sql), kActive) << sql;
        }
        EXPECT_FALSE(impatient.in_transaction());
      },
      nullptr, false);

  auto token = std::make_shared<buffer::CancelToken>();
  while_another_thread_writes(
      holder,
      [&] {
        const core::CancelScope scope = db->scoped_cancel(token);
        EXPECT_EQ(error_of(waiter, "INSERT INTO t VALUES (1)"), "the operation was cancelled");
      },
      [&] { token->cancel(); }, false);

  // This thread's own BEGIN holds the writer: its other connection would
  // wait for itself.
  run(holder, "BEGIN");
  EXPECT_EQ(error_of(waiter, "INSERT INTO t VALUES (1)"), kActive);
  run(holder, "COMMIT");
  run(waiter, "INSERT INTO t VALUES (1)");
  EXPECT_EQ(txn::writer_turn_waiters(db->manager()), 0u);
}

}  // namespace
}  // namespace roz::sql
