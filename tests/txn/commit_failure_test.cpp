// A commit that fails, by a returned error or by an exception, leaves the
// manager exactly as it was: the same slot, free list and pending-free
// state, so that later commits hand out no page twice. One that fails
// after its selector names the new slot reports success instead, and the
// handle shows what the file holds.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/worker_pool.h"
#include "support/page_fixtures.h"
#include "support/txn_fixture.h"
#include "txn/integrity/check.h"
#include "txn/manager.h"
#include "txn/write_txn.h"

namespace roz::txn {
namespace {

using platform::FaultKind;
using test::bytes_of;
using Rows = std::map<std::string, std::string>;

// A file whose pending-free chain lists pages: six large values, written
// and then rewritten. The first write after an open takes those pages.
std::vector<std::uint8_t> churned_image(Rows& rows) {
  auto db = test::create_db(SyncMode::Normal);
  for (char fill : {'a', 'b'}) {
    auto w = test::begin_write(*db.manager);
    if (fill == 'a') {
      EXPECT_TRUE(w.create_table(bytes_of("t")));
    }
    for (std::uint32_t i = 0; i < 6; ++i) {
      const std::string key = test::numbered_key("big", i);
      rows[key] = std::string(100'000, fill);
      EXPECT_TRUE(w.insert(bytes_of("t"), bytes_of(key), bytes_of(rows[key])));
    }
    test::commit(std::move(w));
  }
  return db.io->current_image();
}

// Sixty rows of 4000 bytes from number `first` on (dozens of dirty pages:
// the commit seals on the worker pool and caches beside its slot write),
// and one large row rewritten (pages freed).
void stage_write(WriteTxn& w, Rows& rows, std::uint32_t& first, char fill) {
  for (std::uint32_t end = first + 60; first < end; ++first) {
    const std::string key = test::numbered_key("row", first);
    rows[key] = std::string(4000, fill);
    ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of(key), bytes_of(rows[key])));
  }
  const std::string big = test::numbered_key("big", first % 6);
  rows[big] = std::string(100'000, fill);
  ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of(big), bytes_of(rows[big])));
}

void write_more(TxnManager& m, Rows& rows, std::uint32_t& first, char fill) {
  auto w = test::begin_write(m);
  stage_write(w, rows, first, fill);
  test::commit(std::move(w));
}

std::vector<PageId> ids_of(buffer::FreeList list) {
  std::vector<PageId> ids;
  while (auto id = list.pop()) ids.push_back(*id);
  return ids;
}

enum class Outcome { Committed, Failed, Threw };

// The commit with the fault armed at `pass` of the worker pool's tasks.
Outcome commit_with_fault(WriteTxn&& w, std::uint64_t pass, FaultKind kind, bool& fired) {
  platform::arm_fault(platform::kPoolTaskFaultSite, pass, kind);
  Outcome outcome;
  try {
    outcome = WriteTxn::commit(std::move(w)) ? Outcome::Committed : Outcome::Failed;
  } catch (const std::bad_alloc&) {
    outcome = Outcome::Threw;
  } catch (const platform::InjectedFault&) {
    outcome = Outcome::Threw;
  }
  fired = platform::fault_fired();
  platform::disarm_fault();
  return outcome;
}

void expect_clean_reopen(TxnManager& m, test::FaultInjectingIo& io, const Rows& rows) {
  test::check_page_accounting(m);
  auto reopened = test::reopen_db(io.current_image());
  ASSERT_TRUE(reopened.manager);
  EXPECT_EQ(test::dump_table(*reopened.manager, "t"), rows);
  auto report = integrity::check(*reopened.manager, nullptr, std::nullopt);
  ASSERT_TRUE(report) << report.error().message();
  for (const auto& f : report->findings) ADD_FAILURE() << f.kind_name() << ": " << f.message();
}

// A fault at every task of the commit's worker-pool batches (its page
// seals and writes, the cache step beside its slot write), of either
// kind, as the first write after an open and as a later one. A commit
// that reports failure changed nothing: the handle and, after a reopen,
// the file show the state before it, and the free list is the one before
// it. Either way the commits after it succeed, every page is used once,
// and a reopen checks clean.
TEST(CommitFailure, AFaultAtAnyPoolTaskLeavesTheManagerAsItWas) {
  Rows churned;
  const std::vector<std::uint8_t> image = churned_image(churned);
  struct Case {
    const char* name;
    FaultKind kind;
    bool first_write;
  };
  const Case cases[] = {{"out of memory, first write after the open", FaultKind::OutOfMemory, true},
                        {"an exception, first write after the open", FaultKind::Exception, true},
                        {"out of memory, a later write", FaultKind::OutOfMemory, false},
                        {"an exception, a later write", FaultKind::Exception, false}};
  for (const Case& c : cases) {
    for (std::uint64_t pass = 0; !::testing::Test::HasFailure(); ++pass) {
      SCOPED_TRACE(std::string(c.name) + ", pass " + std::to_string(pass));
      auto db = test::reopen_db(image);
      ASSERT_TRUE(db.manager);
      Rows rows = churned;
      std::uint32_t next = 0;
      if (!c.first_write) write_more(*db.manager, rows, next, 'c');
      const std::uint64_t generation = db.manager->generation();
      // Taken once the writer began: the first one after an open releases
      // the chain's pages onto the free list.
      auto w = test::begin_write(*db.manager);
      const std::vector<PageId> free_before = ids_of(db.manager->free_list());
      Rows staged = rows;
      stage_write(w, staged, next, 'd');
      bool fired = false;
      const Outcome outcome = commit_with_fault(std::move(w), pass, c.kind, fired);
      if (!fired) {
        EXPECT_EQ(outcome, Outcome::Committed);
        break;
      }
      if (outcome == Outcome::Committed) {
        rows = staged;
        EXPECT_EQ(db.manager->generation(), generation + 1);
      } else {
        EXPECT_EQ(db.manager->generation(), generation);
        EXPECT_EQ(ids_of(db.manager->free_list()), free_before);
      }
      EXPECT_EQ(test::dump_table(*db.manager, "t"), rows);
      for (char fill : {'e', 'f', 'g'}) write_more(*db.manager, rows, next, fill);
      EXPECT_EQ(test::dump_table(*db.manager, "t"), rows);
      expect_clean_reopen(*db.manager, *db.io, rows);
    }
  }
}

// Where the fault falls is fixed when the pool runs every task on its
// caller, as in a process forked from the one that started it: the last
// task of a large commit is the cache step after its slot write. A fault
// there comes after the commit has happened, so the commit reports
// success, and the handle and the file hold its rows. The child exits 0
// when it found that pass and every pass before it agreed with the file.
TEST(CommitFailure, AFaultAfterTheSelectorNamesTheNewSlotReportsSuccess) {
  Rows churned;
  const std::vector<std::uint8_t> image = churned_image(churned);
  (void)platform::WorkerPool::shared();
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 1;
    for (std::uint64_t pass = 0; status == 1; ++pass) {
      auto db = test::reopen_db(image);
      Rows rows = churned;
      std::uint32_t next = 0;
      auto w = test::begin_write(*db.manager);
      Rows staged = rows;
      stage_write(w, staged, next, 'd');
      bool fired = false;
      const Outcome outcome = commit_with_fault(std::move(w), pass, FaultKind::OutOfMemory, fired);
      if (!fired) break;
      const Rows& expected = outcome == Outcome::Committed ? staged : rows;
      auto reopened = test::reopen_db(db.io->current_image());
      if (test::dump_table(*db.manager, "t") != expected || test::dump_table(*reopened.manager, "t") != expected) {
        std::fprintf(stderr, "pass %llu: the handle or the file shows another state\n",
                     static_cast<unsigned long long>(pass));
        status = 2;
      } else if (outcome == Outcome::Committed) {
        status = 0;
      }
    }
    std::fflush(nullptr);
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << (WEXITSTATUS(status) == 1 ? "no fault fell after the slot write"
                                                                  : "a commit disagreed with the file");
}

// A slot write that throws may or may not have reached the selector: the
// commit fails, readers keep the state before it, and writers wait for a
// reopen, which finds the one state or the other whole.
TEST(CommitFailure, ASlotWriteThatThrowsAsksForAReopen) {
  auto db = test::create_db(SyncMode::Normal);
  auto created = test::begin_write(*db.manager);
  ASSERT_TRUE(created.create_table(bytes_of("t")));
  test::commit(std::move(created));
  auto w = test::begin_write(*db.manager);
  ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of("k"), bytes_of("v")));
  // Normal mode: pages, sync, then slot and selector in one write.
  bool synced = false;
  db.io->observe([&synced](test::FaultInjectingIo::Op op, std::uint64_t) {
    if (op == test::FaultInjectingIo::Op::Sync) synced = true;
    if (op == test::FaultInjectingIo::Op::Write && synced) throw platform::InjectedFault();
  });
  EXPECT_THROW((void)WriteTxn::commit(std::move(w)), platform::InjectedFault);
  db.io->observe(nullptr);
  EXPECT_TRUE(test::dump_table(*db.manager, "t").empty());
  auto again = db.manager->begin_write();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<StorageError::ReopenRequired>());
  auto reopened = test::reopen_db(db.io->current_image());
  ASSERT_TRUE(reopened.manager);
  EXPECT_TRUE(test::dump_table(*reopened.manager, "t").empty());
}

}  // namespace
}  // namespace roz::txn
