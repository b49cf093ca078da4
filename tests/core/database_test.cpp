#include "core/database.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "audit_fixture.h"
#include "io/frame.h"
#include "platform/bytes.h"
#include "support/hex.h"

namespace roz::core {
namespace {

using io::StorageError;
using test::as_bytes;
using test_audit::exists;
using test_audit::read_file;
using test_audit::write_file;
using Effect = test::FaultInjectingFs::Effect;

template <typename T>
std::string outcome(const std::expected<T, StorageError>& r) {
  return r ? "ok" : r.error().message();
}

class DatabaseTest : public ::testing::Test {
 protected:
  // The cheapest settings the builder allows.
  DatabaseBuilder builder(std::string_view pass = "pw") {
    DatabaseBuilder b;
    b.path = db_;
    b.argon2_profile = Argon2Profile::Iot;
    b.passphrase(as_bytes(pass));
    b.file_system = &fs_;
    return b;
  }

  std::shared_ptr<Database> create() {
    auto db = builder().create();
    EXPECT_TRUE(db) << db.error().message();
    return db ? *db : nullptr;
  }

  std::shared_ptr<Database> open(std::string_view pass = "pw") {
    auto db = builder(pass).open();
    EXPECT_TRUE(db) << db.error().message();
    return db ? *db : nullptr;
  }

  std::string key_path() const { return db_ + ".kestrix-keys"; }
  std::string live() const { return audit::log_path(db_); }

  // The kinds of the live segment's entries, in order.
  std::vector<std::uint16_t> audit_kinds() {
    std::vector<std::uint16_t> kinds;
    auto fd = io::fs::open_regular(live(), false);
    if (!fd) return kinds;
    const std::uint64_t length = read_file(live()).size();
    std::uint64_t at = audit::kHeaderSize;
    while (auto e = audit::read_entry(FileSystem::posix(), fd->get(), at, length)) {
      if (!*e) break;
      kinds.push_back((*e)->kind());
      at = (*e)->end_offset;
    }
    return kinds;
  }

  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir dir_;
  std::string db_ = dir_.file("agent.db");
  test::FaultInjectingFs fs_;
};

// The audit log names backup paths: it is created for its owner only, like
// the key file, whatever the umask lets through.
TEST_F(DatabaseTest, KeyFileAndAuditLogAreOwnerOnlyUnderUmask022) {
  const mode_t old_umask = ::umask(022);
  auto db = create();
  ::umask(old_umask);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->backup(dir_.file("copy.db"), std::nullopt));
  for (const std::string& path : {key_path(), live()}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
}

TEST_F(DatabaseTest, CreateWriteCloseOpenRead) {
  {
    auto db = create();
    auto w = db->begin_write();
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->create_table(as_bytes("t")));
    ASSERT_TRUE(w->insert(as_bytes("t"), as_bytes("k"), as_bytes("v")));
    ASSERT_TRUE(std::move(*w).commit());
    EXPECT_EQ(db->audit_log_path(), live());
  }
  struct stat st {};
  ::stat(key_path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(key_path()).size(), 172u);

  auto db = open();  // the close released the lock
  ASSERT_TRUE(db);
  auto r = db->begin_read();
  auto v = r.get(as_bytes("t"), as_bytes("k"));
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(std::string((*v)->begin(), (*v)->end()), "v");
  auto names = db->table_names();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::vector<std::uint8_t>>{{'t'}}));

  // created, closed, opened: one chain across the openings.
  EXPECT_EQ(audit_kinds(), (std::vector<std::uint16_t>{1, 3, 2}));
  auto report = db->verify_audit_log();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->chain_valid);
  EXPECT_EQ(report->entries_verified, 3u);
}

TEST_F(DatabaseTest, CreateRefusesLeftoverSideFiles) {
  struct Case {
    std::string path;
    bool directory;
    std::string message;
  };
  const std::string tail =
      ", but its database does not. It belongs to a database that was deleted without it; move it aside to create a "
      "new one here.";
  const std::string regions = db_ + ".kestrix-regions";
  const std::string atoms = db_ + ".kestrix-atomkeys";
  const Case cases[] = {
      {key_path(), false, "I/O error: key file already exists at " + key_path() + tail},
      {regions, false, "I/O error: region key store already exists at " + regions + tail},
      {atoms, false, "I/O error: atom key store already exists at " + atoms + tail},
      {live(), false, "I/O error: audit log already exists at " + live() + tail},
      {audit::work_dir_path(live()), true,
       "I/O error: audit rotation journal already exists at " + audit::work_dir_path(live()) + tail},
      {audit::upgrade_image_path(live()), false,
       "I/O error: audit upgrade image already exists at " + audit::upgrade_image_path(live()) + tail},
      {live() + ".2", false,
       "I/O error: cannot create a new audit log while retained or malformed rotated generations remain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.directory) {
      std::filesystem::create_directory(c.path);
    } else {
      write_file(c.path, {7});
    }
    const auto before = files();
    auto db = builder().create();
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), c.message);
    EXPECT_EQ(files(), before);
    std::filesystem::remove_all(c.path);
  }

  // Several at once: each named.
  for (const std::string& path : {key_path(), regions, live()}) write_file(path, {7});
  auto several = builder().create();
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error().message(),
            "I/O error: key file at " + key_path() + ", region key store at " + regions + " and audit log at " +
                live() + " already exist, but their database does not. They belong to a database that was deleted "
                         "without them; move them aside to create a new one here.");
  for (const std::string& path : {key_path(), regions, live()}) std::filesystem::remove(path);

  // An existing database file alone: the create-new open fails, nothing goes.
  write_file(db_, {1, 2, 3});
  auto db = builder().create();
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().get_if<StorageError::Io>()->error.kind() == io::IoErrorKind::AlreadyExists);
  EXPECT_EQ(read_file(db_), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(files(), std::vector<std::string>{"agent.db"});
}

// Another process or thread that creates the same database between the
// checks and the create-new: the one that loses says so, by name, and
// leaves the winner's file alone.
TEST_F(DatabaseTest, CreateThatLosesARaceSaysTheFileWasCreatedMeanwhile) {
  struct RacingFs final : FileSystem {
    std::string winner;
    FsResult<platform::UniqueFd> create_new(const std::string& path, mode_t mode) override {
      if (path == winner) write_file(path, {9});
      return FileSystem::create_new(path, mode);
    }
  } racing;
  racing.winner = db_;
  DatabaseBuilder b = builder();
  b.file_system = &racing;
  EXPECT_EQ(outcome(std::move(b).create()),
            "I/O error: database already exists at " + db_ + ": it was created meanwhile, by another process or thread");
  EXPECT_EQ(files(), std::vector<std::string>{"agent.db"});
  EXPECT_EQ(read_file(db_), std::vector<std::uint8_t>{9});
}

TEST_F(DatabaseTest, FailedCreateLeavesNothingBehind) {
  fs_.count_only();
  std::uint64_t steps = 0;
  {
    auto db = create();
    steps = fs_.steps();
  }
  fs_.disarm();
  ASSERT_GT(steps, 5u);
  std::uint64_t failed = 0;
  for (std::uint64_t k = 1; k <= steps; ++k) {
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    fs_.arm(Effect::Fail, k);
    auto db = builder().create();
    const std::vector<std::string> trace = fs_.trace();
    fs_.disarm();
    SCOPED_TRACE("step " + std::to_string(k) + ": " + trace.back());
    if (db) continue;  // a failure the create may ignore (e.g. the entry-count rewrite)
    ++failed;
    EXPECT_EQ(files(), std::vector<std::string>{}) << db.error().message();
  }
  EXPECT_GE(failed, steps - 1);
}

TEST_F(DatabaseTest, SecondProcessFindsTheDatabaseLocked) {
  auto db = create();
  const pid_t child = ::fork();
  if (child == 0) {
    DatabaseBuilder b;
    b.path = db_;
    b.passphrase(as_bytes("pw"));
    auto second = std::move(b).open();
    ::_exit(!second && second.error().message() == "database file " + db_ + ": database file is locked by another process"
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The same process is refused too, and told that it holds the file.
  EXPECT_EQ(outcome(builder().open()),
            "database file " + db_ + ": database file is locked by this process, which has it open already");
}

TEST_F(DatabaseTest, OpenRefusals) {
  { create(); }
  EXPECT_EQ(outcome(builder("nope").open()), "key file " + key_path() + ": incorrect passphrase or wrong key file");

  const std::vector<std::uint8_t> key = read_file(key_path());
  for (std::size_t size : {171u, 173u}) {
    std::vector<std::uint8_t> wrong = key;
    wrong.resize(size);
    write_file(key_path(), wrong);
    EXPECT_EQ(outcome(builder().open()),
              "key file " + key_path() + ": I/O error: incorrect size: expected 172 bytes, found " +
                  std::to_string(size));
  }
  std::filesystem::remove(key_path());
  EXPECT_EQ(outcome(builder().open()), "key file " + key_path() + ": I/O error: No such file or directory");

  // The key file of another database.
  const std::string other = dir_.file("other.db");
  {
    DatabaseBuilder b = builder();
    b.path = other;
    ASSERT_TRUE(std::move(b).create());
  }
  const std::vector<std::uint8_t> header = read_file(db_);
  const std::string either = "key file " + key_path() + " does not match database file " + db_ +
                             " (their file_ids differ): either the database file's header is damaged or the key "
                             "file belongs to another database";
  std::filesystem::copy_file(other + ".kestrix-keys", key_path());
  EXPECT_EQ(outcome(builder().open()), either);

  // A bit of the header's file_id flipped: the key file's keys, tried once
  // the file ids differ, authenticate the file's commit slot, so it is the
  // header that is damaged; under a wrong passphrase that cannot be told.
  write_file(key_path(), key);
  std::vector<std::uint8_t> flipped = header;
  flipped[27] ^= 0x10;
  write_file(db_, flipped);
  EXPECT_EQ(outcome(builder().open()), "database file " + db_ + ": its header is damaged: its file_id does not "
                                       "match key file " + key_path() + ", whose keys authenticate the file's "
                                       "commit slot");
  EXPECT_EQ(outcome(builder("wrong").open()), either);
  write_file(db_, header);
  EXPECT_EQ(outcome(builder().open()), "ok");
}

// What an open finds in a damaged file is said as what it is, naming the
// file: a KDF parameter no key file holds, a database file cut short before
// its commit's high-water mark (which the open leaves as it found it).
TEST_F(DatabaseTest, OpenNamesAnInvalidParameterAndATruncatedFile) {
  {
    auto db = create();
    auto w = db->begin_write();
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->create_table(as_bytes("t")));
    ASSERT_TRUE(w->insert(as_bytes("t"), as_bytes("k"), as_bytes("v")));
    ASSERT_TRUE(std::move(*w).commit());
  }
  const std::vector<std::uint8_t> key = read_file(key_path());
  std::vector<std::uint8_t> changed = key;
  platform::store_le<std::uint32_t>(changed, 36, 262146);  // the Argon2 time cost
  write_file(key_path(), changed);
  auto refused = builder().open();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<StorageError::KeyFileIntegrity>());
  EXPECT_EQ(refused.error().message(), "key file " + key_path() +
                                           ": it holds an invalid KDF parameter: Argon2 time cost too high: 262146 "
                                           "(maximum 16)");
  write_file(key_path(), key);

  std::filesystem::resize_file(db_, 4000);
  const std::string cut = outcome(builder().open());
  std::smatch found;
  ASSERT_TRUE(std::regex_match(cut, found, std::regex("database file (.*): I/O error: truncated: 4000 bytes, but its "
                                                      "last commit's high-water mark of ([0-9]+) pages needs "
                                                      "([0-9]+) bytes")))
      << cut;
  EXPECT_EQ(found[1].str(), db_);
  EXPECT_EQ(std::stoull(found[3].str()), 512 + std::stoull(found[2].str()) * 8208);
  EXPECT_EQ(std::filesystem::file_size(db_), 4000u);
}

// What the open's truncation check relies on: after every commit (also one
// whose top pages were taken and freed again, never written), and in every
// backup and compaction copy, the file reaches its commit's high-water mark.
TEST_F(DatabaseTest, CommitsAndCopiesLeaveTheFileAtLeastItsHighWaterMark) {
  auto db = create();
  const auto file_reaches_high_water = [](Database& d, const std::string& path) {
    const std::uint64_t end = io::frame_offset(d.manager().commit_slot().high_water_mark);
    return std::filesystem::file_size(path) >= end;
  };
  struct Step {
    const char* name;
    std::function<void(txn::WriteTxn&)> change;
  };
  const std::string big(40000, 'x');  // an overflow chain of several pages
  const Step steps[] = {
      // Overflow pages past the first mebibyte of the file, gone again
      // before the commit writes anything.
      {"pages taken and freed in one transaction", [&](txn::WriteTxn& w) {
         ASSERT_TRUE(w.create_table(as_bytes("t")));
         for (int i = 0; i < 40; ++i) ASSERT_TRUE(w.insert(as_bytes("t"), as_bytes("n" + std::to_string(i)), as_bytes(big)));
         for (int i = 0; i < 40; ++i) ASSERT_TRUE(w.erase(as_bytes("t"), as_bytes("n" + std::to_string(i))));
       }},
      {"rows", [&](txn::WriteTxn& w) {
         for (int i = 0; i < 300; ++i) ASSERT_TRUE(w.insert(as_bytes("t"), as_bytes("k" + std::to_string(i)), as_bytes(big)));
       }},
      {"most rows deleted", [&](txn::WriteTxn& w) {
         for (int i = 0; i < 290; ++i) ASSERT_TRUE(w.erase(as_bytes("t"), as_bytes("k" + std::to_string(i))));
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto w = db->begin_write();
    ASSERT_TRUE(w);
    step.change(*w);
    ASSERT_TRUE(std::move(*w).commit());
    EXPECT_TRUE(file_reaches_high_water(*db, db_));
  }
  for (const bool backup : {true, false}) {
    SCOPED_TRACE(backup ? "backup" : "compaction");
    const std::string copy = dir_.file(backup ? "backup.db" : "compact.db");
    ASSERT_TRUE(backup ? db->backup(copy, std::nullopt) : db->compact(copy, std::nullopt));
    const std::uint64_t length = std::filesystem::file_size(copy);
    DatabaseBuilder b = builder();
    b.path = copy;
    auto opened = std::move(b).open();
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(length, io::frame_offset((*opened)->manager().commit_slot().high_water_mark));
  }
}

// Every length short of the last commit's high-water mark is refused at
// open by name, with the length and the mark; the file is left as it was.
// At the mark the file opens and reads back.
TEST_F(DatabaseTest, OpenRefusesAFileCutAnywhereShortOfItsHighWaterMark) {
  std::uint32_t high_water = 0;
  std::map<std::string, std::string> rows;
  {
    auto db = create();
    for (int commit = 0; commit < 24; ++commit) {
      auto w = db->begin_write();
      ASSERT_TRUE(w);
      if (commit == 0) {
        ASSERT_TRUE(w->create_table(as_bytes("t")));
      }
      for (int i = 0; i < 12; ++i) {
        const std::string k = "k" + std::to_string((commit * 7 + i * 13) % 150);
        const std::string v(i == 0 ? 12000 : 300, char('a' + commit % 26));
        if (i % 5 == 4 && rows.erase(k) == 1) {
          ASSERT_TRUE(w->erase(as_bytes("t"), as_bytes(k)));
        } else {
          ASSERT_TRUE(w->insert(as_bytes("t"), as_bytes(k), as_bytes(v)));
          rows[k] = v;
        }
      }
      ASSERT_TRUE(std::move(*w).commit());
    }
    high_water = db->manager().commit_slot().high_water_mark;
  }
  const std::vector<std::uint8_t> whole = read_file(db_);
  const std::uint64_t end = io::frame_offset(high_water);
  ASSERT_GE(whole.size(), end);
  std::vector<std::uint64_t> cuts{0, 511, end - 1};
  for (std::uint32_t page = 0; page < high_water; ++page) {
    cuts.push_back(io::frame_offset(page));
    cuts.push_back(io::frame_offset(page) + io::kFrameSize / 2);
  }
  for (const std::uint64_t cut : cuts) {
    SCOPED_TRACE(cut);
    write_file(db_, std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
    const std::string expected =
        cut < io::kFileHeaderSize
            ? "database file " + db_ + ": I/O error: shorter than its header: " + std::to_string(cut) + " of 512 bytes"
            : "database file " + db_ + ": I/O error: truncated: " + std::to_string(cut) +
                  " bytes, but its last commit's high-water mark of " + std::to_string(high_water) + " pages needs " +
                  std::to_string(end) + " bytes";
    EXPECT_EQ(outcome(builder().open()), expected);
    EXPECT_EQ(std::filesystem::file_size(db_), cut);
  }
  write_file(db_, std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(end)));
  auto db = open();
  ASSERT_TRUE(db);
  auto r = db->begin_read();
  for (const auto& [k, v] : rows) {
    auto got = r.get(as_bytes("t"), as_bytes(k));
    ASSERT_TRUE(got && *got) << k;
    EXPECT_EQ(std::string((*got)->begin(), (*got)->end()), v);
  }
  auto report = db->integrity_check(true, std::nullopt);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok());
}

TEST_F(DatabaseTest, OptionChecksComeBeforeAnyFile) {
  DatabaseBuilder no_pass;
  no_pass.path = db_;
  no_pass.cache_size = 0;
  EXPECT_EQ(outcome(DatabaseBuilder(no_pass).open()), "I/O error: cache_size must be at least 1 page");
  EXPECT_EQ(outcome(DatabaseBuilder(no_pass).create_in_memory()), "I/O error: cache_size must be at least 1 page");
  no_pass.cache_size = 1;
  EXPECT_EQ(outcome(DatabaseBuilder(no_pass).open()), "passphrase is required");
  EXPECT_EQ(outcome(DatabaseBuilder(no_pass).create()), "passphrase is required");
  EXPECT_TRUE(files().empty());

  DatabaseBuilder regions = builder();
  regions.region_keys = true;
  EXPECT_EQ(outcome(std::move(regions).create_in_memory()),
            "per-region cryptographic erasure requires a file-backed database (not in-memory)");
}

TEST_F(DatabaseTest, InMemoryDatabaseHasNoFiles) {
  DatabaseBuilder b = builder();
  b.path.clear();
  b.audit.max_rotated_files = 0;  // no audit log, so no check
  auto db = std::move(b).create_in_memory();
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_FALSE((*db)->audit_log_path());
  auto w = (*db)->begin_write();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->create_table(as_bytes("m")));
  ASSERT_TRUE(std::move(*w).commit());
  EXPECT_EQ(outcome((*db)->verify_passphrase(as_bytes("pw"))),
            "I/O error: an in-memory database has no key file to verify against");
  EXPECT_EQ(outcome((*db)->verify_audit_log()), "I/O error: audit logging is not enabled");
  EXPECT_TRUE(files().empty());
}

TEST_F(DatabaseTest, PassphraseChangeAndKeyBackup) {
  const std::string backup = dir_.file("escrow.bin");
  {
    auto db = create();
    ASSERT_TRUE(db->change_passphrase(as_bytes("pw"), as_bytes("new")));
    EXPECT_FALSE(*db->verify_passphrase(as_bytes("pw")));
    EXPECT_TRUE(*db->verify_passphrase(as_bytes("new")));
    ASSERT_TRUE(db->export_key_backup(as_bytes("new"), as_bytes("escrow"), backup));
    const std::vector<std::uint8_t> blob = read_file(backup);
    ASSERT_EQ(blob.size(), 124u);
    EXPECT_EQ(test::to_hex(std::span(blob).first(4)), "4259454b");
    auto locked = Database::restore_key_from_backup(backup, as_bytes("escrow"), as_bytes("lost"), db_);
    EXPECT_EQ(outcome(locked),
              "database file " + db_ + ": database file is locked by this process, which has it open already");
  }
  EXPECT_EQ(audit_kinds(), (std::vector<std::uint16_t>{1, 4, 5, 3}));
  EXPECT_EQ(outcome(builder("pw").open()), "key file " + key_path() + ": incorrect passphrase or wrong key file");
  { EXPECT_TRUE(open("new")); }

  ASSERT_TRUE(Database::restore_key_from_backup(backup, as_bytes("escrow"), as_bytes("restored"), db_));
  EXPECT_TRUE(open("restored"));
}

TEST_F(DatabaseTest, KeyFileSwappedBehindTheHandleIsRefused) {
  auto db = create();
  const std::string other = dir_.file("other.db");
  {
    DatabaseBuilder b = builder();
    b.path = other;
    ASSERT_TRUE(std::move(b).create());
  }
  std::filesystem::copy_file(other + ".kestrix-keys", key_path(), std::filesystem::copy_options::overwrite_existing);
  const std::vector<std::uint8_t> swapped = read_file(key_path());
  EXPECT_EQ(outcome(db->change_passphrase(as_bytes("pw"), as_bytes("x"))),
            "key file " + key_path() + ": key file integrity check failed (HMAC mismatch)");
  EXPECT_EQ(read_file(key_path()), swapped);
}

TEST_F(DatabaseTest, CancellationTokensFollowScopesPerThread) {
  auto db = create();
  EXPECT_EQ(db->begin_read().cancel_token(), nullptr);
  auto installed = std::make_shared<buffer::CancelToken>();
  auto scoped = std::make_shared<buffer::CancelToken>();
  db->set_cancel(installed);
  {
    CancelScope scope = db->scoped_cancel(scoped);
    EXPECT_EQ(db->begin_read().cancel_token(), scoped);
    buffer::SharedCancelToken elsewhere;
    std::thread([&] { elsewhere = db->begin_read().cancel_token(); }).join();
    EXPECT_EQ(elsewhere, installed);

    // A scope of another database nested inside does not apply here.
    DatabaseBuilder b = builder();
    b.path.clear();
    auto other = std::move(b).create_in_memory();
    ASSERT_TRUE(other);
    auto inner = std::make_shared<buffer::CancelToken>();
    CancelScope nested = (*other)->scoped_cancel(inner);
    EXPECT_EQ(db->begin_read().cancel_token(), scoped);
    EXPECT_EQ((*other)->begin_read().cancel_token(), inner);
  }
  EXPECT_EQ(db->begin_read().cancel_token(), installed);

  // The writer carries the installed token too: once it trips, work stops.
  auto first = db->begin_write();
  ASSERT_TRUE(first);
  EXPECT_EQ(outcome(db->begin_write()), "a write transaction is already active");
  installed->cancel();
  EXPECT_EQ(outcome(first->create_table(as_bytes("t"))), "the operation was cancelled");
}

TEST_F(DatabaseTest, NodeIdIsCreatedOnceAndKept) {
  std::uint64_t id = 0;
  {
    auto db = create();
    const std::uint64_t generation = db->manager().generation();
    auto first = db->node_id();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(db->manager().generation(), generation + 1);
    EXPECT_EQ(*db->node_id(), *first);
    EXPECT_EQ(db->manager().generation(), generation + 1);
    id = *first;
  }
  EXPECT_EQ(*open()->node_id(), id);
}

TEST_F(DatabaseTest, MissingAuditLogIsCreatedAtOpen) {
  { create(); }
  std::filesystem::remove(live());
  { open(); }
  const std::vector<std::uint8_t> log = read_file(live());
  ASSERT_GE(log.size(), 64u);
  EXPECT_EQ(log[4], 2);
  EXPECT_EQ(audit_kinds(), (std::vector<std::uint16_t>{2, 3}));
}

TEST_F(DatabaseTest, LegacyKeyFilePolicyIsRepairedAtOpen) {
  struct Case {
    bool audit;
    std::uint16_t repaired;
  };
  for (const Case& c : {Case{true, 3}, Case{false, 1}}) {
    SCOPED_TRACE(c.audit);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    { create(); }
    // Rewrite the key file with policy 0 (legacy tag) and the audit log
    // with a version-1 header.
    std::vector<std::uint8_t> raw = read_file(key_path());
    crypto::KeyFile record = crypto::KeyFile::decode(std::span<const std::uint8_t, 172>(raw.data(), 172));
    record.flags = 0;
    auto kek = crypto::kdf::derive_kek(record.kdf_id, as_bytes("pw"), record.salt, record.params);
    record.reseal_legacy(kek->bytes());
    const crypto::KeyFileBytes legacy = record.encode();
    write_file(key_path(), {legacy.begin(), legacy.end()});
    std::vector<std::uint8_t> log = read_file(live());
    log[4] = 1;
    write_file(live(), log);

    DatabaseBuilder b = builder();
    b.audit.enabled = c.audit;
    auto db = std::move(b).open();
    ASSERT_TRUE(db) << db.error().message();
    raw = read_file(key_path());
    EXPECT_EQ(raw[46], c.repaired);
    EXPECT_EQ(read_file(live())[4], c.audit ? 2 : 1);
  }
}

TEST_F(DatabaseTest, CreatedEntryRecordsTheKdf) {
  DatabaseBuilder b = builder();
  b.kdf = KdfKind::Pbkdf2HmacSha256;
  { ASSERT_TRUE(std::move(b).create()); }
  auto fd = io::fs::open_regular(live(), false);
  auto first = audit::read_entry(FileSystem::posix(), fd->get(), 64, read_file(live()).size());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->kind(), 1);
  EXPECT_EQ(test::to_hex((*first)->detail()), "0001");
}

TEST_F(DatabaseTest, KeyStoresLiveBesideTheKeyFile) {
  DatabaseBuilder b = builder();
  b.region_keys = true;
  auto db = std::move(b).create();
  ASSERT_TRUE(db);
  auto slot = (*db)->key_stores().allocate_atom_key(1, {});
  ASSERT_TRUE(slot) << slot.error().message();
  EXPECT_TRUE(exists(db_ + ".kestrix-atomkeys"));
  db->reset();
  EXPECT_EQ(outcome(open()->key_stores().allocate_atom_key(2, {})),
            "per-region cryptographic erasure is not enabled for this database");
}

}  // namespace
}  // namespace roz::core
