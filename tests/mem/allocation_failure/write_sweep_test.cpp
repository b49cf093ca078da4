// Every kind of write, failed at each of its allocations in turn (a sample
// of them where a call makes many), as the first write after an open and
// as a later one. After each failure: the call reported memory that ran
// out, the writer is free, the next write and read of the same handle
// succeed, the contents are exactly those of the writes that succeeded,
// and the file reopens with a clean integrity check.
#include "support/failing_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/builder.h"
#include "mem/engine.h"
#include "mem/forget.h"
#include "mem/region_attachment.h"
#include "mem/remember.h"
#include "sql/connection/connection.h"
#include "sql/schema/row_check.h"
#include "support/catalog_fixture.h"
#include "support/seed.h"
#include "support/temp_dir.h"
#include "mem/memory_fixture.h"

namespace roz::mem::test {
namespace {

namespace allocator = roz::test::failing_allocator;

// Sampled failure points per call and position where a call makes more
// allocations than that.
const int kSampledPoints = roz::test::rounds(20);

constexpr std::int64_t kSeedRows = 800;
constexpr std::int64_t kSeedAtoms = 120;

struct Model {
  std::map<std::int64_t, std::string> rows;   // table t
  std::set<std::string> tables;               // made by the DDL call
  std::map<std::int64_t, std::string> atoms;  // region r
};

// What a call left: success, or the text of its error or of the
// allocation failure that escaped it (which the Python boundary names by
// the call when the engine did not).
struct Outcome {
  bool ok = true;
  bool thrown = false;
  std::string error;
};

template <typename Call>
Outcome outcome_of(Call&& call) {
  try {
    auto r = call();
    if (r) return {};
    return {false, false, r.error().message()};
  } catch (const std::bad_alloc& e) {
    return {false, true, e.what()};
  }
}

std::string text_of(std::string_view prefix, std::int64_t n, std::size_t size) {
  std::string s = std::string(prefix) + std::to_string(n) + ":";
  while (s.size() < size) s += static_cast<char>('a' + s.size() % 26);
  return s;
}

AtomInput atom_of(std::string text) {
  AtomInput a;
  a.kind = "note";
  a.text = std::move(text);
  a.embedding = std::vector<float>{1, 0, 0, 0};
  return a;
}

class WriteSweep : public MemoryTest {
 public:
  // The engine call alone: what it needs is made before the failure is
  // armed, so that no allocation of the test's own can fail.
  using Thunk = std::function<Outcome()>;
  // One kind of call; `trial` numbers the attempts so that each writes
  // its own rows.
  struct Call {
    std::string name;
    std::function<Thunk(WriteSweep&, int trial)> prepare;
    // What the call changed when it succeeded.
    std::function<void(WriteSweep&, int trial)> apply;
    // Checks of the call's own, once the failure is disarmed.
    std::function<void(WriteSweep&, int trial, const Outcome&)> check = {};
  };

  void SetUp() override {
    db_ = file_database(true);
    ASSERT_NE(db_, nullptr);
    memory_ = open(db_);
    ASSERT_NE(memory_, nullptr);
    ASSERT_TRUE(memory_->create_encrypted_region("r", embedder()));
    exec(db_, "CREATE TABLE t (id INTEGER PRIMARY KEY, b TEXT)");
    auto c = sql::Connection::open(db_);
    ASSERT_TRUE(c);
    const sql::Value seed[] = {sql::Value::integer(kSeedRows), sql::Value::text(std::string(80, 's'))};
    ASSERT_TRUE(c->execute_params("INSERT INTO t WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g "
                                  "WHERE n < $1) SELECT n, $2 FROM g",
                                  seed));
    for (std::int64_t id = 1; id <= kSeedRows; ++id) model_.rows[id] = std::string(80, 's');
    std::vector<AtomInput> atoms;
    for (std::int64_t k = 0; k < kSeedAtoms; ++k) atoms.push_back(atom_of(text_of("seed atom ", k, 60)));
    auto ids = memory_->remember_batch("r", atoms);
    ASSERT_TRUE(ids) << ids.error().message();
    for (std::size_t k = 0; k < ids->size(); ++k) model_.atoms[(*ids)[k]] = atoms[k].text;
    seed_atom_ids_ = *ids;
    close();
  }

  void TearDown() override { allocator::stop(); }

  void close() {
    connection_.reset();
    memory_.reset();
    db_.reset();
  }

  void reopen() {
    db_ = reopen_file_database(true);
    ASSERT_NE(db_, nullptr);
    memory_ = open(db_);
    ASSERT_NE(memory_, nullptr);
    auto attached = attach_existing_region(*memory_, "r", embedder());
    ASSERT_TRUE(attached) << attached.error().message();
    auto c = sql::Connection::open(db_);
    ASSERT_TRUE(c) << c.error().message();
    connection_.emplace(std::move(*c));
  }

  Outcome sql(std::string_view statement, std::span<const sql::Value> parameters = {}) {
    return outcome_of([&] { return connection_->execute_params(statement, parameters); });
  }

  Outcome backup(const std::string& dest) {
    return outcome_of([&] { return db_->backup(dest, std::nullopt); });
  }
  std::string copy_path(int trial) const { return dir_.file("copy" + std::to_string(trial) + ".kestrix"); }

  // A write of the test's own, outside any armed failure.
  void marker_write() {
    const std::int64_t id = 5'000'000 + markers_++;
    const sql::Value row[] = {sql::Value::integer(id), sql::Value::text(text_of("marker", id, 40))};
    const Outcome o = sql("INSERT INTO t VALUES ($1, $2)", row);
    ASSERT_TRUE(o.ok) << "a write after the failure: " << o.error;
    model_.rows[id] = text_of("marker", id, 40);
  }

  void marker_atom() {
    const std::string text = text_of("marker atom ", markers_++, 30);
    auto id = memory_->remember("r", atom_of(text), {}, std::nullopt);
    ASSERT_TRUE(id) << "a memory write after the failure: " << id.error().message();
    model_.atoms[*id] = text;
  }

  // The contents seen through the handle equal the model.
  void expect_contents(std::string_view when) {
    auto rows = connection_->query("SELECT id, b FROM t ORDER BY id");
    ASSERT_TRUE(rows) << when << ": " << rows.error().message();
    std::map<std::int64_t, std::string> seen;
    for (const sql::Row& row : rows->rows) seen[row[0].as_integer()] = std::string(row[1].as_text());
    EXPECT_TRUE(seen == model_.rows) << when << ": " << seen.size() << " rows, the model " << model_.rows.size();
    for (const std::string& table : attempted_tables_) {
      const bool exists = connection_->query("SELECT count(*) FROM " + table).has_value();
      EXPECT_EQ(exists, model_.tables.contains(table)) << when << ": table " << table;
    }
    FetchRequest all;
    all.limit = 100'000;
    auto atoms = memory_->list_atoms("r", all);
    ASSERT_TRUE(atoms) << when << ": " << atoms.error().message();
    std::map<std::int64_t, std::string> atoms_seen;
    for (const AtomHit& hit : *atoms) atoms_seen[hit.id] = hit.text;
    EXPECT_TRUE(atoms_seen == model_.atoms)
        << when << ": " << atoms_seen.size() << " atoms, the model " << model_.atoms.size();
  }

  void expect_clean_reopen(std::string_view when) {
    close();
    reopen();
    if (HasFatalFailure()) return;
    auto report = sql::check_integrity(*db_, true, std::nullopt);
    ASSERT_TRUE(report) << when << ": " << report.error().message();
    for (const auto& finding : report->findings) ADD_FAILURE() << when << ": " << finding.message();
    expect_contents(std::string(when) + ", reopened");
    close();
  }

  // One attempt: a fresh handle, a write first when `later`, then `call`
  // with allocation `fail_at` failing (none with a negative one). The
  // number of allocations the call made when none failed.
  long attempt(const Call& call, bool later, long fail_at, int trial) {
    reopen();
    if (HasFatalFailure()) return 0;
    if (later) marker_write();
    std::string when = call.name + (later ? " as a later write" : " as the first write") +
                             (fail_at < 0 ? "" : ", allocation " + std::to_string(fail_at) + " failing");
    const Thunk run = call.prepare(*this, trial);
    if (fail_at < 0) {
      allocator::count();
    } else {
      allocator::fail_nth(fail_at);
    }
    const Outcome o = run();
    const long made = allocator::stop();
    const bool failed_allocation = allocator::fired();
    if (call.check) call.check(*this, trial, o);
    if (o.ok) {
      call.apply(*this, trial);
    } else {
      EXPECT_TRUE(failed_allocation) << when << ": failed without a failed allocation: " << o.error;
      // An error value says memory ran out, in the engine's words or, for a
      // system call refused for want of it, the system's.
      if (!o.thrown) {
        EXPECT_TRUE(o.error.find("out of memory") != std::string::npos ||
                    o.error.find(std::strerror(ENOMEM)) != std::string::npos)
            << when << ": " << o.error;
      }
    }
    when += o.ok ? " (succeeded)" : " (failed: " + o.error + ")";
    // A writer left claimed would make the next write wait for ever.
    auto& manager = db_->manager();
    if (!manager.try_claim_writer()) {
      ADD_FAILURE() << when << ": the writer is still claimed after the call";
      close();
      return 0;
    }
    manager.release_writer();
    marker_write();
    marker_atom();
    expect_contents(when);
    expect_clean_reopen(when);
    return failed_allocation ? -1 : made;
  }

  void sweep(const Call& call, std::mt19937_64& rng) {
    for (const bool later : {false, true}) {
      const long made = attempt(call, later, -1, trial_++);
      if (HasFailure()) return;
      std::vector<long> points;
      if (made <= kSampledPoints) {
        for (long n = 0; n < made; ++n) points.push_back(n);
      } else {
        std::set<long> chosen{0, made - 1};
        while (static_cast<int>(chosen.size()) < kSampledPoints) {
          chosen.insert(std::uniform_int_distribution<long>(0, made - 1)(rng));
        }
        points.assign(chosen.begin(), chosen.end());
      }
      std::printf("%s%s: %ld allocations, %zu failure points\n", call.name.c_str(), later ? " (later)" : "", made,
                  points.size());
      for (const long n : points) {
        attempt(call, later, n, trial_++);
        if (HasFailure()) return;
      }
    }
  }

  std::optional<sql::Connection> connection_;
  std::shared_ptr<Memory> memory_;
  Model model_;
  std::vector<std::int64_t> seed_atom_ids_;
  std::vector<std::string> attempted_tables_;
  int trial_ = 0;
  int markers_ = 0;
  std::int64_t next_deleted_ = 101;
  std::size_t next_forgotten_ = 0;
  std::int64_t remembered_ = 0;
};

const std::vector<WriteSweep::Call>& calls() {
  static const std::vector<WriteSweep::Call> calls = {
      {"one-row INSERT",
       [](WriteSweep& s, int k) -> WriteSweep::Thunk {
         std::vector<sql::Value> row{sql::Value::integer(10'000 + k), sql::Value::text(text_of("one", k, 100))};
         return [&s, row] { return s.sql("INSERT INTO t VALUES ($1, $2)", row); };
       },
       [](WriteSweep& s, int k) { s.model_.rows[10'000 + k] = text_of("one", k, 100); }},
      {"multi-row INSERT",
       [](WriteSweep& s, int k) -> WriteSweep::Thunk {
         std::vector<sql::Value> rows{sql::Value::integer(100'000 + 100 * k), sql::Value::text(std::string(300, 'm'))};
         return [&s, rows] {
           return s.sql("INSERT INTO t WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 30) "
                        "SELECT n + $1, $2 FROM g",
                        rows);
         };
       },
       [](WriteSweep& s, int k) {
         for (int n = 1; n <= 30; ++n) s.model_.rows[100'000 + 100 * k + n] = std::string(300, 'm');
       }},
      {"UPDATE",
       [](WriteSweep& s, int k) -> WriteSweep::Thunk {
         std::vector<sql::Value> value{sql::Value::text(text_of("updated", k, 120))};
         return [&s, value] { return s.sql("UPDATE t SET b = $1 WHERE id BETWEEN 1 AND 40", value); };
       },
       [](WriteSweep& s, int k) {
         for (std::int64_t id = 1; id <= 40; ++id) s.model_.rows[id] = text_of("updated", k, 120);
       }},
      {"DELETE",
       [](WriteSweep& s, int) -> WriteSweep::Thunk {
         std::vector<sql::Value> range{sql::Value::integer(s.next_deleted_), sql::Value::integer(s.next_deleted_ + 3)};
         return [&s, range] { return s.sql("DELETE FROM t WHERE id BETWEEN $1 AND $2", range); };
       },
       [](WriteSweep& s, int) {
         for (std::int64_t id = s.next_deleted_; id <= s.next_deleted_ + 3; ++id) s.model_.rows.erase(id);
         s.next_deleted_ += 4;
       }},
      {"CREATE TABLE",
       [](WriteSweep& s, int k) -> WriteSweep::Thunk {
         s.attempted_tables_.push_back("d" + std::to_string(k));
         std::string statement = "CREATE TABLE d" + std::to_string(k) + " (id INTEGER PRIMARY KEY, v TEXT)";
         return [&s, statement] { return s.sql(statement); };
       },
       [](WriteSweep& s, int k) { s.model_.tables.insert("d" + std::to_string(k)); }},
      {"remember",
       [](WriteSweep& s, int k) -> WriteSweep::Thunk {
         return [&s, atom = atom_of(text_of("remembered ", k, 60))] {
           return outcome_of([&] {
             auto id = s.memory_->remember("r", atom, {}, std::nullopt);
             if (id) s.remembered_ = *id;
             return id;
           });
         };
       },
       [](WriteSweep& s, int k) { s.model_.atoms[s.remembered_] = text_of("remembered ", k, 60); }},
      {"forget",
       [](WriteSweep& s, int) -> WriteSweep::Thunk {
         return [&s, id = s.seed_atom_ids_.at(s.next_forgotten_)] {
           return outcome_of([&] { return s.memory_->forget("r", std::span(&id, 1), false); });
         };
       },
       [](WriteSweep& s, int) { s.model_.atoms.erase(s.seed_atom_ids_.at(s.next_forgotten_++)); },
       // Keys go first: a failure after them leaves a row no one can read,
       // which the error names and forgetting again deletes.
       [](WriteSweep& s, int, const Outcome& o) {
         if (o.ok || o.error.find("forget it again to delete it") == std::string::npos) return;
         const std::int64_t id = s.seed_atom_ids_.at(s.next_forgotten_++);
         auto again = s.memory_->forget("r", std::span(&id, 1), false);
         ASSERT_TRUE(again) << again.error().message();
         EXPECT_EQ(again->rows_deleted, 1u);
         s.model_.atoms.erase(id);
       }},
      {"backup",
       [](WriteSweep& s, int k) -> WriteSweep::Thunk {
         return [&s, dest = s.copy_path(k)] { return s.backup(dest); };
       },
       [](WriteSweep&, int) {},
       // A failed copy leaves nothing behind.
       [](WriteSweep& s, int k, const Outcome& o) {
         if (!o.ok) {
           EXPECT_FALSE(std::filesystem::exists(s.copy_path(k))) << s.copy_path(k);
         }
       }},
  };
  return calls;
}

class WriteSweepOf : public WriteSweep, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(WriteSweepOf, EachAllocationFailing) {
  const WriteSweep::Call& call = calls().at(GetParam());
  std::mt19937_64 rng(roz::test::storage_seed(call.name.c_str()));
  sweep(call, rng);
}

INSTANTIATE_TEST_SUITE_P(Calls, WriteSweepOf, ::testing::Range<std::size_t>(0, calls().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name;
                           for (char c : calls().at(info.param).name) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

}  // namespace
}  // namespace roz::mem::test
