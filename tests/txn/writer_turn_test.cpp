#include "txn/writer_turn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/page_fixtures.h"
#include "support/txn_fixture.h"
#include "txn/writer_claim.h"

namespace roz::txn {
namespace {

using test::bytes_of;

// Until `n` threads wait for a turn; the waiters are what the test waits
// on, not a time.
void await_waiters(TxnManager& m, std::uint32_t n) {
  while (writer_turn_waiters(m) != n) std::this_thread::yield();
}

template <typename Hold>
bool refused(const std::expected<Hold, StorageError>& hold) {
  return !hold && hold.error().template is<StorageError::WriteTransactionActive>();
}

TEST(WriterTurn, WaitsForTheWriterOfAnotherThreadAndWritesOnTheTurn) {
  auto db = test::create_db();
  WriteTxn held = test::begin_write(*db.manager);
  ASSERT_TRUE(held.create_table(bytes_of("t")));
  std::optional<std::expected<void, StorageError>> outcome;
  std::thread waiter([&] {
    auto turn = WriterTurn::take(*db.manager, nullptr);
    if (!turn) {
      outcome = std::unexpected(turn.error());
      return;
    }
    // Transactions begun on the turn, one after the other; a second one
    // while the first is open is refused, as outside a turn.
    for (const char* key : {"a", "b"}) {
      auto w = db.manager->begin_write();
      ASSERT_TRUE(w && *w);
      auto second = db.manager->begin_write();
      EXPECT_TRUE(!second && second.error().is<StorageError::WriteTransactionActive>());
      ASSERT_TRUE((*w)->insert(bytes_of("t"), bytes_of(key), bytes_of("v")));
      test::commit(std::move(**w));
    }
    outcome = std::expected<void, StorageError>{};
  });
  await_waiters(*db.manager, 1);
  test::commit(std::move(held));
  waiter.join();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(test::dump_table(*db.manager, "t"), (std::map<std::string, std::string>{{"a", "v"}, {"b", "v"}}));
  EXPECT_TRUE(db.manager->begin_write());
}

TEST(WriterTurn, RefusesAtOnceWhatCouldNeverEnd) {
  auto db = test::create_db();
  {
    // This thread's own transaction holds the writer.
    WriteTxn mine = test::begin_write(*db.manager);
    EXPECT_TRUE(refused(WriterTurn::take(*db.manager, nullptr)));
  }
  {
    // A thread that may not block (the gate) gets the old answer.
    WriteTxn other_thread_holds = [&] {
      std::optional<WriteTxn> w;
      std::thread([&] { w.emplace(test::begin_write(*db.manager)); }).join();
      return std::move(*w);
    }();
    set_writer_wait_gate([] { return false; });
    EXPECT_TRUE(refused(WriterTurn::take(*db.manager, nullptr)));
    set_writer_wait_gate(nullptr);
  }
  // A cancelled waiter leaves the queue; the writer stays with its holder.
  WriteTxn held = test::begin_write(*db.manager);
  auto token = std::make_shared<buffer::CancelToken>();
  std::optional<std::expected<WriterTurn, StorageError>> cancelled;
  std::thread waiter([&] { cancelled.emplace(WriterTurn::take(*db.manager, token.get())); });
  await_waiters(*db.manager, 1);
  token->cancel();
  waiter.join();
  ASSERT_TRUE(cancelled && !*cancelled);
  EXPECT_TRUE(cancelled->error().is<StorageError::Interrupted>());
  EXPECT_EQ(writer_turn_waiters(*db.manager), 0u);
  auto again = db.manager->begin_write();
  EXPECT_TRUE(!again && again.error().is<StorageError::WriteTransactionActive>());
}

TEST(WriterTurn, AWaiterWithPatienceGivesUpAfterItOrGetsItsTurnBefore) {
  auto db = test::create_db();
  std::optional<WriteTxn> held;
  std::thread([&] { held.emplace(test::begin_write(*db.manager)); }).join();
  // The holder never lets go here, so each patience runs out; none is timed.
  for (const double patience : {0.0, 0.02}) {
    auto turn = WriterTurn::take(*db.manager, nullptr, std::chrono::duration<double>(patience));
    ASSERT_FALSE(turn);
    const auto* busy = turn.error().get_if<StorageError::WriterBusy>();
    ASSERT_NE(busy, nullptr) << turn.error().diagnostic();
    EXPECT_EQ(busy->timeout_seconds, patience);
    EXPECT_EQ(writer_turn_waiters(*db.manager), 0u);
  }
  // The thread that holds the writer itself is still refused at once.
  held.reset();
  {
    WriteTxn mine = test::begin_write(*db.manager);
    EXPECT_TRUE(refused(WriterTurn::take(*db.manager, nullptr, std::chrono::duration<double>(1e300))));
  }
  // A patience beyond what the clock counts waits like none, until the
  // holder lets go.
  std::thread([&] { held.emplace(test::begin_write(*db.manager)); }).join();
  std::optional<bool> took;
  std::thread waiter([&] {
    took = WriterTurn::take(*db.manager, nullptr, std::chrono::duration<double>(1e300)).has_value();
  });
  await_waiters(*db.manager, 1);
  held.reset();
  waiter.join();
  EXPECT_EQ(took, std::optional<bool>(true));
}

TEST(WriterTurn, NestsAndHoldsTheWriterUntilTheLastTurnAndTransactionEnd) {
  auto db = test::create_db();
  const auto other_thread_can_write = [&] {
    bool won = false;
    std::thread([&] { won = db.manager->begin_write().has_value(); }).join();
    return won;
  };
  {
    auto outer = WriterTurn::take(*db.manager, nullptr);
    ASSERT_TRUE(outer);
    {
      auto inner = WriterTurn::take(*db.manager, nullptr);
      ASSERT_TRUE(inner);
    }
    EXPECT_FALSE(other_thread_can_write());
  }
  EXPECT_TRUE(other_thread_can_write());
  // A transaction still open when its turn ends keeps the writer until it
  // ends itself.
  std::optional<WriteTxn> open;
  {
    auto turn = WriterTurn::take(*db.manager, nullptr);
    ASSERT_TRUE(turn);
    auto w = db.manager->begin_write();
    ASSERT_TRUE(w && *w);
    open.emplace(std::move(**w));
  }
  EXPECT_FALSE(other_thread_can_write());
  open.reset();
  EXPECT_TRUE(other_thread_can_write());
}

TEST(WriterTurn, ThreadsTakingTurnsAllWriteBesideOneThatOnlyTries) {
  auto db = test::create_db();
  test::commit([&] {
    WriteTxn w = test::begin_write(*db.manager);
    EXPECT_TRUE(w.create_table(bytes_of("t")));
    return w;
  }());
  constexpr int kThreads = 4;
  constexpr int kWrites = 40;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        auto turn = WriterTurn::take(*db.manager, nullptr);
        if (!turn) {
          ++failures;
          continue;
        }
        auto w = db.manager->begin_write();
        if (!w || !*w) {
          ++failures;
          continue;
        }
        const std::string key = std::to_string(t) + ":" + std::to_string(i);
        if (!(*w)->insert(bytes_of("t"), bytes_of(key), bytes_of("v")) || !std::move(**w).commit()) ++failures;
      }
    });
  }
  // Writers that do not wait keep being refused or winning; they never
  // break a turn.
  std::thread trier([&] {
    while (!done.load()) {
      if (auto w = db.manager->begin_write(); w && *w) test::commit(std::move(**w));
    }
  });
  for (auto& th : threads) th.join();
  done = true;
  trier.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(test::dump_table(*db.manager, "t").size(), static_cast<std::size_t>(kThreads * kWrites));
  EXPECT_EQ(writer_turn_waiters(*db.manager), 0u);
}

// A whole-file operation's claim waits its turn like a writer, and while
// it holds the writer a writer that waits its turn waits for it.
TEST(WriterClaim, WaitsItsTurnAndMakesTurnsWaitForIt) {
  auto db = test::create_db();
  TxnManager& m = *db.manager;
  std::optional<WriteTxn> held;
  std::thread([&] { held.emplace(test::begin_write(m)); }).join();
  std::optional<std::expected<WriterClaim, StorageError>> claim;
  std::thread claimer([&] { claim.emplace(WriterClaim::take(m, nullptr, std::nullopt)); });
  await_waiters(m, 1);
  held.reset();
  claimer.join();
  ASSERT_TRUE(claim && *claim);

  EXPECT_TRUE(refused(m.begin_write()));  // a writer that only tries
  std::optional<bool> turned;
  std::thread turner([&] { turned = WriterTurn::take(m, nullptr).has_value(); });
  await_waiters(m, 1);
  claim.reset();
  turner.join();
  EXPECT_EQ(turned, std::optional<bool>(true));
  EXPECT_TRUE(m.begin_write());
}

// The claim of a thread that holds the writer itself, in a transaction or a
// turn, could never be granted; it is refused at once. Held, it builds no
// transaction on itself. Past its patience, or cancelled, it gives up.
TEST(WriterClaim, RefusesTheHoldersThreadAndGivesUpPastItsPatienceOrWhenCancelled) {
  auto db = test::create_db();
  TxnManager& m = *db.manager;
  const auto claim = [&](const buffer::CancelToken* cancel = nullptr, WriterPatience patience = std::nullopt) {
    return WriterClaim::take(m, cancel, patience);
  };
  {
    WriteTxn mine = test::begin_write(m);
    EXPECT_TRUE(refused(claim()));
  }
  {
    auto turn = WriterTurn::take(m, nullptr);
    ASSERT_TRUE(turn);
    EXPECT_TRUE(refused(claim()));
  }
  {
    auto mine = claim();
    ASSERT_TRUE(mine);
    EXPECT_TRUE(refused(claim()));
    EXPECT_TRUE(refused(m.begin_write()));
    EXPECT_TRUE(refused(WriterTurn::take(m, nullptr)));
  }

  std::optional<WriteTxn> held;
  std::thread([&] { held.emplace(test::begin_write(m)); }).join();
  auto busy = claim(nullptr, std::chrono::duration<double>(0.01));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(),
            "the database is busy with another thread's write (gave up after the busy timeout of 0.01 s)");
  buffer::CancelToken token;
  std::optional<std::expected<WriterClaim, StorageError>> cancelled;
  std::thread waiter([&] { cancelled.emplace(claim(&token)); });
  await_waiters(m, 1);
  token.cancel();
  waiter.join();
  ASSERT_TRUE(cancelled && !*cancelled);
  EXPECT_TRUE(cancelled->error().is<StorageError::Interrupted>());
  EXPECT_EQ(writer_turn_waiters(m), 0u);
  held.reset();
  EXPECT_TRUE(claim());
}

}  // namespace
}  // namespace roz::txn
