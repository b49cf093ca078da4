// Every kind of write and every close, failed at each of its allocations in
// turn (a sample of them where a call makes many), as the first write after
// an open and as a later one, each on a thread of its own, as the first
// call of a process would run: a call's first use of per-thread state is
// part of what can fail. The shell's whole run is also failed at each pass
// of the engine's fault points, with both kinds of fault. After each
// failure: the process lives, the call reported memory that ran out (or the
// fault), the writer is free, the handle agrees with the file, the next
// write and read of the same handle succeed, the contents are exactly those
// of the writes that succeeded, and the file reopens with a clean integrity
// check.
#include "support/failing_allocator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/shell.h"
#include "core/builder.h"
#include "mcp/protocol/json_rpc.h"
#include "mcp/server/stdio.h"
#include "mem/engine.h"
#include "mem/forget.h"
#include "mem/region_attachment.h"
#include "mem/region_drop.h"
#include "mem/remember.h"
#include "platform/fault_injection.h"
#include "sql/connection/connection.h"
#include "sql/json/json_reader.h"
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
constexpr std::string_view kPassphrase = "pw";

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

// What fails: the allocation `at` (none with a negative one), or a pass of
// an engine fault point.
struct Failure {
  long at = -1;
  std::optional<std::string> site;
  std::uint64_t passes = 0;
  platform::FaultKind kind = platform::FaultKind::OutOfMemory;

  std::string text() const {
    if (site) {
      return std::string(kind == platform::FaultKind::OutOfMemory ? "memory" : "exception") + " fault at " + *site +
             " pass " + std::to_string(passes);
    }
    return at < 0 ? std::string() : "allocation " + std::to_string(at) + " failing";
  }
};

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

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The MCP server over a pipe for each direction, on a thread of its own;
// reading an answer allocates nothing, so that it can run while a failure
// is armed.
class McpPipes {
 public:
  explicit McpPipes(const mcp::ServerContext& context) {
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::pipe(in_), 0);
    EXPECT_EQ(::pipe(out_), 0);
    server_ = std::thread([this, context] {
      result_ = mcp::serve_stdio(context, {}, in_[0], out_[1]);
      ::close(in_[0]);
      ::close(out_[1]);
    });
  }
  ~McpPipes() { (void)finish(); }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(in_[1], bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next answer without its line feed; empty once the output ended.
  std::string_view line() {
    if (next_ > 0) {
      std::memmove(buffer_, buffer_ + next_, held_ - next_);
      held_ -= next_;
      next_ = 0;
    }
    while (true) {
      if (const void* lf = std::memchr(buffer_, '\n', held_)) {
        next_ = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer_) + 1;
        return std::string_view(buffer_, next_ - 1);
      }
      // A bound so that a missing answer fails the test instead of hanging it.
      pollfd p{out_[0], POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0 || held_ == sizeof buffer_) return {};
      const ssize_t n = ::read(out_[0], buffer_ + held_, sizeof buffer_ - held_);
      if (n <= 0) return {};
      held_ += static_cast<std::size_t>(n);
    }
  }

  std::expected<void, std::string> finish() {
    if (in_[1] >= 0) {
      ::close(in_[1]);
      in_[1] = -1;
    }
    if (server_.joinable()) server_.join();
    if (out_[0] >= 0) {
      ::close(out_[0]);
      out_[0] = -1;
    }
    return result_;
  }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::thread server_;
  std::expected<void, std::string> result_;
  char buffer_[1 << 16];
  std::size_t held_ = 0;
  std::size_t next_ = 0;
};

// Standard input, output and error of the process turned to files while a
// shell runs in it; set up and taken back outside the armed failure.
class RedirectedStdio {
 public:
  RedirectedStdio(const std::string& input, const std::string& output, const std::string& errors) {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd = 0; fd < 3; ++fd) saved_[fd] = ::dup(fd);
    files_[0] = ::open(input.c_str(), O_RDONLY);
    files_[1] = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    files_[2] = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // Points the three streams at the files, and back; neither allocates.
  void engage() {
    for (int fd = 0; fd < 3; ++fd) ::dup2(files_[fd], fd);
    // The buffer of an earlier run's input goes, and the end it met.
    std::fseek(stdin, 0, SEEK_SET);
    engaged_ = true;
  }
  void restore() {
    if (!std::exchange(engaged_, false)) return;
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd = 0; fd < 3; ++fd) ::dup2(saved_[fd], fd);
    std::clearerr(stdin);
  }
  ~RedirectedStdio() {
    restore();
    for (int fd = 0; fd < 3; ++fd) {
      ::close(saved_[fd]);
      ::close(files_[fd]);
    }
  }

 private:
  bool engaged_ = false;
  int saved_[3] = {-1, -1, -1};
  int files_[3] = {-1, -1, -1};
};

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
    // Checks of the call's own, once the failure is disarmed (after the
    // reopen, for a call that closes).
    std::function<void(WriteSweep&, int trial, const Outcome&)> check = {};
    // The call lets go of every handle: the file is opened again after it.
    bool closes = false;
    // Whether a failure says in its own words that memory ran out (an MCP
    // answer does not: its cause goes to standard error).
    bool names_memory = true;
  };

  void SetUp() override {
    db_ = create_database();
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

  void TearDown() override {
    allocator::stop();
    platform::disarm_fault();
  }

  // The sweep's database keeps an audit log, so that its opens, closes
  // and copies record events.
  core::DatabaseBuilder builder() const {
    core::DatabaseBuilder b = roz::test::cheap_builder(path());
    b.region_keys = true;
    b.audit.enabled = true;
    return b;
  }
  std::string path() const { return dir_.file("m.kestrix"); }
  std::string file(std::string_view name) const { return dir_.file(name); }
  const std::string& dir() const { return dir_.path(); }
  core::Database& database() { return *db_; }

  std::shared_ptr<core::Database> create_database() {
    auto db = builder().create();
    EXPECT_TRUE(db) << db.error().message();
    return db ? *db : nullptr;
  }

  void close() {
    connection_.reset();
    memory_.reset();
    db_.reset();
  }

  void reopen() {
    auto opened = builder().open();
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = *opened;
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

  // The ids of table t among `ids` that the file holds.
  std::set<std::int64_t> stored_rows(std::initializer_list<std::int64_t> ids) {
    std::set<std::int64_t> found;
    for (const std::int64_t id : ids) {
      const sql::Value key = sql::Value::integer(id);
      auto rows = connection_->query("SELECT id FROM t WHERE id = $1", std::span(&key, 1));
      EXPECT_TRUE(rows) << rows.error().message();
      if (rows && !rows->rows.empty()) found.insert(id);
    }
    return found;
  }

  // Whether the file holds a region of that name.
  bool region_stored(const std::string& name) {
    const sql::Value key = sql::Value::text(name);
    auto rows = connection_->query("SELECT id FROM memory_regions WHERE name = $1", std::span(&key, 1));
    EXPECT_TRUE(rows) << rows.error().message();
    return rows && !rows->rows.empty();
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

  // Runs `run` on a thread made before the failure is armed, so that every
  // first use of per-thread state the call makes is inside the failure's
  // reach, with `failure` armed; the number of allocations made while
  // armed and whether the failure happened.
  struct Armed {
    Outcome outcome;
    long made = 0;
    bool fired = false;
  };
  static Armed run_armed(const Thunk& run, const Failure& failure) {
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    Armed armed;
    std::thread worker([&] {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return go; });
      }
      try {
        armed.outcome = run();
      } catch (const std::exception& e) {
        armed.outcome = {false, true, std::string("an exception escaped the call: ") + e.what()};
      }
    });
    if (failure.site) {
      platform::arm_fault(*failure.site, failure.passes, failure.kind);
      allocator::count();
    } else if (failure.at < 0) {
      allocator::count();
    } else {
      allocator::fail_nth(failure.at);
    }
    {
      std::lock_guard lock(mu);
      go = true;
    }
    cv.notify_one();
    worker.join();
    armed.made = allocator::stop();
    armed.fired = failure.site ? platform::fault_fired() : allocator::fired();
    platform::disarm_fault();
    return armed;
  }

  // One attempt: a fresh handle, a write first when `later`, then `call`
  // with `failure` armed. The number of allocations the call made when
  // none failed.
  long attempt(const Call& call, bool later, const Failure& failure, int trial) {
    reopen();
    if (HasFatalFailure()) return 0;
    if (later) marker_write();
    std::string when = call.name + (later ? " as a later write" : " as the first write");
    if (const std::string f = failure.text(); !f.empty()) when += ", " + f;
    const Thunk run = call.prepare(*this, trial);
    const Armed armed = run_armed(run, failure);
    const Outcome& o = armed.outcome;
    when += o.ok ? " (succeeded)" : " (failed: " + o.error + ")";
    if (call.closes) {
      reopen();
      if (HasFatalFailure()) return 0;
    }
    if (call.check) call.check(*this, trial, o);
    if (o.ok) {
      call.apply(*this, trial);
    } else {
      EXPECT_TRUE(armed.fired) << when << ": failed without a failed allocation";
      EXPECT_EQ(o.error.find("an exception escaped"), std::string::npos) << when;
      // An error value says memory ran out, in the engine's words or, for a
      // system call refused for want of it, the system's.
      if (!o.thrown && call.names_memory && !failure.site) {
        EXPECT_TRUE(o.error.find("out of memory") != std::string::npos ||
                    o.error.find(std::strerror(ENOMEM)) != std::string::npos)
            << when;
      }
    }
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
    return armed.fired ? -1 : armed.made;
  }

  void sweep(const Call& call, std::mt19937_64& rng) {
    for (const bool later : {false, true}) {
      const long made = attempt(call, later, Failure{}, trial_++);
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
        attempt(call, later, Failure{n}, trial_++);
        if (HasFailure()) return;
      }
      // The last allocations, where work that is done must not be reported
      // failed, each against a count taken just before: the database grows
      // from trial to trial, and with it what some calls allocate.
      for (long back = 1; back <= 3; ++back) {
        const long now = attempt(call, later, Failure{}, trial_++);
        if (HasFailure()) return;
        if (now >= back) attempt(call, later, Failure{now - back}, trial_++);
        if (HasFailure()) return;
      }
    }
  }

  // The call failed at passes of the engine's fault points, of either
  // kind: the first pass of each, and a sampled later one.
  void fault_sweep(const Call& call, std::mt19937_64& rng) {
    static constexpr std::string_view kSites[] = {
        "txn.insert",      "txn.commit",          "sql.join",
        "sql.recursive_cte", "platform.cipher_context", "platform.random_generator",
        "platform.pool_task", "platform.thread_start", "io.remap"};
    int faults = 0;
    for (const std::string_view site : kSites) {
      for (const platform::FaultKind kind : {platform::FaultKind::OutOfMemory, platform::FaultKind::Exception}) {
        for (const std::uint64_t passes : {std::uint64_t{0}, std::uniform_int_distribution<std::uint64_t>(1, 3)(rng)}) {
          attempt(call, false, Failure{-1, std::string(site), passes, kind}, trial_++);
          if (HasFailure()) return;
          ++faults;
        }
      }
    }
    std::printf("%s: %d faults\n", call.name.c_str(), faults);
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
  // What the MCP call was answered, read once the failure is disarmed.
  std::string mcp_answer_;
};

// A copy that failed leaves nothing behind, unless it says the copy is
// complete: then it is in place and opens. The copy goes again, so that
// the next copy lists the same directory (what a copy allocates depends on
// it).
void check_copy(WriteSweep& s, int k, const Outcome& o) {
  const bool complete = o.ok || o.error.find("completed, but audit logging failed") != std::string::npos;
  EXPECT_EQ(std::filesystem::exists(s.copy_path(k)), complete) << s.copy_path(k) << ": " << o.error;
  struct Removed {
    const std::string& dir;
    ~Removed() {
      for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename().string().starts_with("copy")) std::filesystem::remove_all(entry.path());
      }
    }
  } removed{s.dir()};
  if (!complete || !std::filesystem::exists(s.copy_path(k))) return;
  core::DatabaseBuilder b = roz::test::cheap_builder(s.copy_path(k));
  b.region_keys = true;
  auto copy = std::move(b).open();
  ASSERT_TRUE(copy) << copy.error().message();
  auto c = sql::Connection::open(*copy);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->query("SELECT count(*) FROM t")) << s.copy_path(k);
}

// The regions a region call made or dropped agree between the handle and
// the file.
void expect_region(WriteSweep& s, const std::string& name, bool exists, std::string_view when) {
  EXPECT_EQ(s.region_stored(name), exists) << when << ": region " << name << " in the file";
  auto handle = s.memory_->attached_region(name);
  EXPECT_EQ(handle.has_value(), exists) << when << ": region " << name << " attached: "
                                        << (handle ? "yes" : handle.error().message());
}

// The shell's script: two rows of its own among statements and dot
// commands that reach the engine's fault points; its first line and its
// last two (one of which a single failure cannot keep from printing) tell
// that the shell began and ran to the end.
std::string shell_script(std::int64_t first) {
  return "SELECT 'the start' AS first;\n"
         "INSERT INTO t VALUES (" + std::to_string(first) + ", 'shell');\n" +
         "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 3) SELECT sum(n) FROM g;\n" +
         "SELECT count(*) FROM t a JOIN t b ON a.id = b.id WHERE a.id < 30;\n" + ".tables\n" +
         "INSERT INTO t WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 1) SELECT n + " +
         std::to_string(first) + ", 'shell' FROM g;\n" +
         "SELECT 'the end' AS last;\n"
         "SELECT 'the end' AS last;\n";
}

void check_shell(WriteSweep& s, int k, const Outcome& o) {
  const std::int64_t first = 7'000'000 + 10 * k;
  const std::string out = file_text(s.file("shell.out"));
  const std::string err = file_text(s.file("shell.err"));
  std::size_t errors = 0;
  for (std::size_t at = err.find("Error"); at != std::string::npos; at = err.find("Error", at + 1)) ++errors;
  const std::set<std::int64_t> stored = s.stored_rows({first, first + 1});
  for (const std::int64_t id : stored) s.model_.rows[id] = "shell";
  if (o.ok) {
    EXPECT_EQ(err, "");
    EXPECT_EQ(stored.size(), 2u);
  }
  // A run that failed to start (to open the database or its connection)
  // says so once and runs nothing; any other ran every line after the one
  // that failed, and tells each row missing.
  if (out.find("the start") == std::string::npos && out.find("the end") == std::string::npos) {
    EXPECT_EQ(errors, 1u) << err;
    EXPECT_TRUE(stored.empty());
    return;
  }
  EXPECT_NE(out.find("the end"), std::string::npos) << "output: " << out << "errors: " << err;
  EXPECT_LE(2 - stored.size(), errors) << "errors: " << err;
  for (std::size_t at = err.find("Error: "); at != std::string::npos; at = err.find("Error: ", at + 1)) {
    const std::string_view line = std::string_view(err).substr(at, err.find('\n', at) - at);
    EXPECT_TRUE(line.find("out of memory") != std::string::npos || line.find("injected fault") != std::string::npos)
        << line;
  }
}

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
      // Each statement commits on its own: a failed script kept those
      // before the one that failed, and one that kept them all succeeded.
      {"execute_script",
       [](WriteSweep& s, int k) -> WriteSweep::Thunk {
         const std::int64_t id = 200'000 + 10 * k;
         std::string script = "INSERT INTO t VALUES (" + std::to_string(id) + ", 'script'); UPDATE t SET b = 'script' "
                              "WHERE id = " + std::to_string(id) + "; INSERT INTO t VALUES (" +
                              std::to_string(id + 1) + ", 'script')";
         return [&s, script] { return outcome_of([&] { return s.connection_->execute_script(script); }); };
       },
       [](WriteSweep&, int) {},
       [](WriteSweep& s, int k, const Outcome& o) {
         const std::int64_t id = 200'000 + 10 * k;
         const std::set<std::int64_t> stored = s.stored_rows({id, id + 1});
         EXPECT_EQ(stored.size() == 2, o.ok) << o.error;
         EXPECT_FALSE(stored.contains(id + 1) && !stored.contains(id));
         for (const std::int64_t row : stored) s.model_.rows[row] = "script";
       }},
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
      {"create_region",
       [](WriteSweep& s, int k) -> WriteSweep::Thunk {
         return [&s, name = "p" + std::to_string(k), e = embedder()] {
           return outcome_of([&] { return s.memory_->create_region(name, e); });
         };
       },
       [](WriteSweep&, int) {},
       [](WriteSweep& s, int k, const Outcome& o) { expect_region(s, "p" + std::to_string(k), o.ok, o.error); }},
      {"create_encrypted_region",
       [](WriteSweep& s, int k) -> WriteSweep::Thunk {
         return [&s, name = "e" + std::to_string(k), e = embedder()] {
           return outcome_of([&] { return s.memory_->create_encrypted_region(name, e); });
         };
       },
       [](WriteSweep&, int) {},
       [](WriteSweep& s, int k, const Outcome& o) { expect_region(s, "e" + std::to_string(k), o.ok, o.error); }},
      // A plaintext region with an atom; a drop that failed leaves both, in
      // the file and in the handle.
      {"drop_region",
       [](WriteSweep& s, int k) -> WriteSweep::Thunk {
         const std::string name = "q" + std::to_string(k);
         EXPECT_TRUE(s.memory_->create_region(name, embedder()));
         EXPECT_TRUE(s.memory_->remember(name, atom_of("to be dropped"), {}, std::nullopt));
         return [&s, name] { return outcome_of([&] { return drop_region(*s.memory_, name); }); };
       },
       [](WriteSweep&, int) {},
       [](WriteSweep& s, int k, const Outcome& o) {
         const std::string name = "q" + std::to_string(k);
         expect_region(s, name, !o.ok, o.error);
         if (o.ok) return;
         auto atoms = s.memory_->list_atoms(name, FetchRequest{});
         ASSERT_TRUE(atoms) << atoms.error().message();
         EXPECT_EQ(atoms->size(), 1u);
       }},
      // A plaintext region of two atoms moved to another model. One that
      // failed is as it was and attached, or stopped where a second call
      // resumes it; either way the region ends attached with its atoms.
      {"reembed_region",
       [](WriteSweep& s, int k) -> WriteSweep::Thunk {
         const std::string name = "w" + std::to_string(k);
         EXPECT_TRUE(s.memory_->create_region(name, embedder()));
         EXPECT_TRUE(s.memory_->remember(name, atom_of("first"), {}, std::nullopt));
         EXPECT_TRUE(s.memory_->remember(name, atom_of("second"), {}, std::nullopt));
         return [&s, name, e = embedder(4, Metric::Cosine, "other-model")] {
           return outcome_of([&] { return s.memory_->reembed_region(name, e); });
         };
       },
       [](WriteSweep&, int) {},
       [](WriteSweep& s, int k, const Outcome& o) {
         const std::string name = "w" + std::to_string(k);
         if (!o.ok) {
           // Stopped part-way, the region is refused until it is resumed.
           auto listed = s.memory_->list_atoms(name, FetchRequest{});
           const bool stopped = !listed && listed.error().message().find("resume reembed_region") != std::string::npos;
           if (stopped || !s.memory_->attached_region(name)) {
             auto resumed = s.memory_->reembed_region(name, embedder(4, Metric::Cosine, "other-model"));
             ASSERT_TRUE(resumed) << o.error << "; resuming: " << resumed.error().message();
           }
         }
         auto handle = s.memory_->attached_region(name);
         ASSERT_TRUE(handle) << o.error << ": " << handle.error().message();
         if (o.ok) {
           EXPECT_EQ(*handle->model_id, "other-model");
         }
         auto atoms = s.memory_->list_atoms(name, FetchRequest{});
         ASSERT_TRUE(atoms) << o.error << ": " << atoms.error().message();
         EXPECT_EQ(atoms->size(), 2u);
       }},
      {"backup",
       [](WriteSweep& s, int k) -> WriteSweep::Thunk {
         return [&s, dest = s.copy_path(k)] { return outcome_of([&] { return s.database().backup(dest, std::nullopt); }); };
       },
       [](WriteSweep&, int) {}, check_copy},
      {"compact",
       [](WriteSweep& s, int k) -> WriteSweep::Thunk {
         return [&s, dest = s.copy_path(k)] { return outcome_of([&] { return s.database().compact(dest, std::nullopt); }); };
       },
       [](WriteSweep&, int) {}, check_copy},
      // The last handles let go: the access statistics are flushed, the
      // connection closes, and the database records its close and lets go
      // of its file. Nothing of it can fail.
      {"close",
       [](WriteSweep& s, int) -> WriteSweep::Thunk {
         const std::int64_t id = s.seed_atom_ids_.back();
         EXPECT_TRUE(s.memory_->fetch_by_ids("r", std::span(&id, 1)));
         return [&s] {
           s.close();
           return Outcome{};
         };
       },
       [](WriteSweep&, int) {}, {}, true},
      // A closing connection drops its TEMP tables, or leaves them for the
      // next opening to drop.
      {"close with TEMP tables",
       [](WriteSweep& s, int k) -> WriteSweep::Thunk {
         EXPECT_TRUE(s.sql("CREATE TEMP TABLE scratch" + std::to_string(k) + " (id INTEGER PRIMARY KEY)").ok);
         EXPECT_TRUE(s.sql("INSERT INTO scratch" + std::to_string(k) + " VALUES (1)").ok);
         return [&s] {
           s.close();
           return Outcome{};
         };
       },
       [](WriteSweep&, int) {},
       [](WriteSweep& s, int, const Outcome&) {
         auto names = s.database().table_names();
         ASSERT_TRUE(names) << names.error().message();
         for (const auto& name : *names) {
           EXPECT_FALSE(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()).starts_with("__temp_"));
         }
       },
       true},
      // One request to the MCP server, from the reading of its line to its
      // answer: the server answers it (an error, for a request it could not
      // take) and goes on serving; an atom it answered stored is stored, one
      // it answered not is not.
      {"MCP mem_remember",
       [](WriteSweep& s, int k) -> WriteSweep::Thunk {
         mcp::ServerContext context;
         context.tool = mcp::ToolContext{s.memory_, "r", false};
         context.log = [](std::string_view) {};
         auto pipes = std::make_shared<McpPipes>(context);
         const std::string initialize =
             R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
             "\n";
         EXPECT_TRUE(pipes->send(initialize));
         EXPECT_NE(pipes->line(), "");
         EXPECT_TRUE(pipes->send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"));
         // Answered once the notification before it was taken in.
         EXPECT_TRUE(pipes->send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n"));
         EXPECT_NE(pipes->line(), "");
         std::string request = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"mem_remember",)"
                               R"("arguments":{"text":")" +
                               text_of("mcp atom ", k, 40) + R"("}}})" "\n";
         s.mcp_answer_.reserve(1 << 16);
         return [&s, pipes, request] {
           Outcome o;
           if (!pipes->send(request)) return Outcome{false, false, "the server stopped reading"};
           const std::string_view answer = pipes->line();
           s.mcp_answer_.assign(answer);
           // The request's answer is out: what follows is the test's.
           (void)allocator::stop();
           // An answer that has no result, or a result that is the tool's
           // error, is a failure.
           o.ok = answer.find(R"("isError":false)") != std::string_view::npos;
           // The server goes on: the next request gets its answer.
           const bool served = pipes->send(R"({"jsonrpc":"2.0","id":8,"method":"ping"})" "\n") &&
                               pipes->line().starts_with(R"({"id":8,)");
           (void)pipes->finish();
           if (!served) return Outcome{false, false, "the server stopped serving"};
           return o;
         };
       },
       [](WriteSweep& s, int k) {
         auto answer = sql::json::parse_json_text(s.mcp_answer_);
         ASSERT_TRUE(answer) << s.mcp_answer_;
         const auto* result = mcp::member(*answer, "result");
         const auto* content = result != nullptr ? mcp::member(*result, "structuredContent") : nullptr;
         const auto* id = content != nullptr ? mcp::member(*content, "id") : nullptr;
         ASSERT_NE(id, nullptr) << s.mcp_answer_;
         s.model_.atoms[std::stoll(id->number_text())] = text_of("mcp atom ", k, 40);
       },
       [](WriteSweep& s, int, const Outcome& o) {
         EXPECT_NE(o.error, "the server stopped serving") << s.mcp_answer_;
         EXPECT_NE(s.mcp_answer_, "") << "the request got no answer";
       },
       false, false},
      // The shell's whole run over piped input, its open and close included.
      {"shell run",
       [](WriteSweep& s, int k) -> WriteSweep::Thunk {
         const std::string script = s.file("shell.sql");
         std::ofstream(script) << shell_script(7'000'000 + 10 * k);
         s.close();
         auto stdio = std::make_shared<RedirectedStdio>(script, s.file("shell.out"), s.file("shell.err"));
         std::vector<std::string> argv{"rozaradiz", "--passphrase", std::string(kPassphrase), "--mode", "csv", s.path()};
         return [stdio, argv]() mutable {
           stdio->engage();
           const std::uint32_t code = cli::run_shell(std::move(argv));
           stdio->restore();
           return code == 0 ? Outcome{} : Outcome{false, false, "exit code " + std::to_string(code)};
         };
       },
       [](WriteSweep&, int) {}, check_shell, true, false},
  };
  return calls;
}

class WriteSweepOf : public WriteSweep, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(WriteSweepOf, EachAllocationFailing) {
  const WriteSweep::Call& call = calls().at(GetParam());
  std::mt19937_64 rng(roz::test::storage_seed(call.name.c_str()));
  sweep(call, rng);
}

std::string test_name(const ::testing::TestParamInfo<std::size_t>& info) {
  std::string name;
  for (char c : calls().at(info.param).name) {
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Calls, WriteSweepOf, ::testing::Range<std::size_t>(0, calls().size()), test_name);

// The shell's run, failed at the engine's fault points instead: an
// allocation failure and an ordinary exception fail the line they happen
// in, and the shell goes on.
TEST_F(WriteSweep, ShellRunEachFaultFailing) {
  const auto shell = std::find_if(calls().begin(), calls().end(), [](const Call& c) { return c.name == "shell run"; });
  ASSERT_NE(shell, calls().end());
  std::mt19937_64 rng(roz::test::storage_seed("shell run faults"));
  fault_sweep(*shell, rng);
}

}  // namespace
}  // namespace roz::mem::test
