#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "audit_fixture.h"
#include "core/database.h"
#include "io/frame.h"
#include "support/hex.h"
#include "txn/writer_turn.h"

namespace roz::core {
namespace {

using io::StorageError;
using test::as_bytes;
using test_audit::exists;
using test_audit::read_file;
using test_audit::write_file;
using Effect = test::FaultInjectingFs::Effect;
using Copy = Database::Result (Database::*)(const std::string&, txn::WriterPatience);

struct CopyKind {
  const char* name;
  Copy copy;
  std::uint16_t event;
  const char* operation;
};
const CopyKind kKinds[] = {
    {"backup", &Database::backup, 6, "database backup"},
    {"compaction", &Database::compact, 7, "database compaction"},
};

std::string text(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class DatabaseCopyTest : public ::testing::Test {
 protected:
  DatabaseBuilder builder(const std::string& path, bool region_keys = false) {
    DatabaseBuilder b;
    b.path = path;
    b.argon2_profile = Argon2Profile::Iot;
    b.passphrase(as_bytes("pw"));
    b.file_system = &fs_;
    b.region_keys = region_keys;
    return b;
  }

  // A source with tables, an overflow value, freed pages and, when asked,
  // both key stores.
  std::shared_ptr<Database> make_source(bool stores) {
    auto made = builder(src_, stores).create();
    EXPECT_TRUE(made) << made.error().message();
    auto db = *made;
    for (int round = 0; round < 3; ++round) {
      auto w = db->begin_write();
      EXPECT_TRUE(w);
      if (round == 0) { EXPECT_TRUE(w->create_table(as_bytes("t"))); }
      for (int i = 0; i < 400; ++i) {
        const std::string k = "k" + std::to_string(1000 + i);
        if (round == 1 && i % 3 == 0) {
          EXPECT_TRUE(w->erase(as_bytes("t"), as_bytes(k)));
          rows_.erase(k);
        } else if (round != 1) {
          const std::string v = std::string(round == 2 && i == 7 ? 30000 : 30, char('a' + round));
          EXPECT_TRUE(w->insert(as_bytes("t"), as_bytes(k), as_bytes(v)));
          rows_[k] = v;
        }
      }
      EXPECT_TRUE(std::move(*w).commit());
    }
    if (stores) {
      EXPECT_TRUE(db->key_stores().allocate_atom_key(1, {}));
      EXPECT_TRUE(db->key_stores().allocate_region_key(2, {}));
    }
    return db;
  }

  std::map<std::string, std::string> rows(Database& db) {
    std::map<std::string, std::string> out;
    auto r = db.begin_read();
    for (const auto& [k, v] : rows_) {
      auto got = r.get(as_bytes("t"), as_bytes(k));
      if (got && *got) out[k] = text(**got);
    }
    return out;
  }

  // The kinds and details of the source's audit entries.
  std::vector<std::pair<std::uint16_t, std::string>> audit_entries(const std::string& db_path) {
    std::vector<std::pair<std::uint16_t, std::string>> out;
    const std::string live = audit::log_path(db_path);
    auto fd = io::fs::open_regular(live, false);
    if (!fd) return out;
    const std::uint64_t length = read_file(live).size();
    std::uint64_t at = audit::kHeaderSize;
    while (auto e = audit::read_entry(FileSystem::posix(), fd->get(), at, length)) {
      if (!*e) break;
      out.emplace_back((*e)->kind(), text((*e)->detail()));
      at = (*e)->end_offset;
    }
    return out;
  }

  std::vector<std::string> dest_files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename();
      if (name.starts_with("copy.db")) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir dir_;
  std::string src_ = dir_.file("agent.db");
  std::string dest_ = dir_.file("copy.db");
  test::FaultInjectingFs fs_;
  std::map<std::string, std::string> rows_;
};

TEST_F(DatabaseCopyTest, CopiesOpenWithTheSourcePassphrase) {
  for (const bool stores : {false, true}) {
    for (const auto& kind : kKinds) {
      SCOPED_TRACE(std::string(kind.name) + (stores ? " with key stores" : ""));
      std::filesystem::remove_all(dir_.path());
      std::filesystem::create_directory(dir_.path());
      rows_.clear();
      auto db = make_source(stores);
      // Key material of the copy is owner-only even when the source's is not.
      for (const char* ext : {".kestrix-keys", ".kestrix-atomkeys", ".kestrix-regions"}) {
        if (std::filesystem::exists(src_ + ext)) std::filesystem::permissions(src_ + ext, std::filesystem::perms(0644));
      }
      ASSERT_TRUE(((*db).*kind.copy)(dest_, std::nullopt)) ;

      std::vector<std::string> expected = {"copy.db", "copy.db.kestrix-keys"};
      if (stores) expected = {"copy.db", "copy.db.kestrix-atomkeys", "copy.db.kestrix-keys", "copy.db.kestrix-regions"};
      EXPECT_EQ(dest_files(), expected);
      EXPECT_EQ(read_file(dest_ + ".kestrix-keys"), read_file(src_ + ".kestrix-keys"));
      EXPECT_EQ(mode_of(dest_ + ".kestrix-keys"), 0600u);
      if (stores) {
        for (const char* ext : {".kestrix-atomkeys", ".kestrix-regions"}) {
          EXPECT_EQ(read_file(dest_ + ext), read_file(src_ + ext));
          EXPECT_EQ(mode_of(dest_ + ext), 0600u);
        }
      }
      const auto size = std::filesystem::file_size(dest_);
      if (kind.event == 7) {
        const io::CommitSlot slot = db->manager().commit_slot();
        ASSERT_EQ((size - io::kFileHeaderSize) % io::kFrameSize, 0u);
        EXPECT_LT(size, io::frame_offset(slot.high_water_mark));
      }
      const auto entries = audit_entries(src_);
      ASSERT_FALSE(entries.empty());
      EXPECT_EQ(entries.back().first, kind.event);
      EXPECT_EQ(entries.back().second.substr(2), dest_);

      const std::uint64_t file_id = db->file_id();
      db.reset();
      auto copy = builder(dest_, stores).open();
      ASSERT_TRUE(copy) << copy.error().message();
      EXPECT_EQ((*copy)->file_id(), file_id);
      EXPECT_EQ(rows(**copy), rows_);
      auto report = (*copy)->integrity_check(true, std::nullopt);
      ASSERT_TRUE(report);
      EXPECT_TRUE(report->ok());
      // The copy's audit log is its own, begun at this first opening.
      EXPECT_EQ(audit_entries(dest_).size(), 1u);
    }
  }
}

TEST_F(DatabaseCopyTest, RefusesDestinationsWithSideFiles) {
  auto db = make_source(false);
  const std::string tail =
      ", but its database does not. It belongs to a database that was deleted without it; move it aside to create a "
      "new one here.";
  const std::string live = audit::log_path(dest_);
  struct Case {
    std::string path;
    bool directory;
    std::string message;
  };
  const Case cases[] = {
      {dest_ + ".kestrix-keys", false, "I/O error: key file already exists at " + dest_ + ".kestrix-keys" + tail},
      {dest_ + ".kestrix-regions", false,
       "I/O error: region key store already exists at " + dest_ + ".kestrix-regions" + tail},
      {dest_ + ".kestrix-atomkeys", false,
       "I/O error: atom key store already exists at " + dest_ + ".kestrix-atomkeys" + tail},
      {live, false, "I/O error: audit log already exists at " + live + tail},
      {audit::work_dir_path(live), true,
       "I/O error: audit rotation journal already exists at " + audit::work_dir_path(live) + tail},
      {audit::upgrade_image_path(live), false,
       "I/O error: audit upgrade image already exists at " + audit::upgrade_image_path(live) + tail},
      {live + ".3", false,
       "I/O error: cannot create a new audit log while retained or malformed rotated generations remain"},
  };
  for (const auto& kind : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ": " + c.path);
      if (c.directory) {
        std::filesystem::create_directory(c.path);
      } else {
        write_file(c.path, {7});
      }
      const auto before = dest_files();
      auto r = ((*db).*kind.copy)(dest_, std::nullopt);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_EQ(dest_files(), before);
      std::filesystem::remove_all(c.path);
    }
    // A database file alone: the create-new open refuses it and leaves it.
    write_file(dest_, {1, 2, 3});
    auto r = ((*db).*kind.copy)(dest_, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().get_if<StorageError::Io>()->error.kind(), io::IoErrorKind::AlreadyExists);
    EXPECT_EQ(read_file(dest_), (std::vector<std::uint8_t>{1, 2, 3}));
    // With a side file beside it, the file itself is still what is named.
    write_file(dest_ + ".kestrix-keys", {7});
    r = ((*db).*kind.copy)(dest_, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().ends_with(" " + dest_ + ": I/O error: File exists")) << r.error().message();
    EXPECT_EQ(read_file(dest_ + ".kestrix-keys"), (std::vector<std::uint8_t>{7}));
    std::filesystem::remove(dest_ + ".kestrix-keys");
    std::filesystem::remove(dest_);
  }
}

// A copy made before is in the way as a file, not as a deleted database's
// strays: its own key file (and, once it has been opened, its audit log)
// must not be blamed. Whatever made it and whatever copies next, the
// refusal is the plain "File exists" of the destination, and nothing at
// the destination is touched.
TEST_F(DatabaseCopyTest, ACopyOverAnEarlierCopyIsRefusedAsAnExistingFile) {
  auto db = make_source(false);
  const char* roles[] = {"backup", "compaction copy"};
  for (const bool opened_between : {false, true}) {
    for (std::size_t first = 0; first < 2; ++first) {
      for (std::size_t second = 0; second < 2; ++second) {
        SCOPED_TRACE(std::string(kKinds[first].name) + " then " + kKinds[second].name +
                     (opened_between ? ", the copy opened between" : ""));
        ASSERT_TRUE(((*db).*kKinds[first].copy)(dest_, std::nullopt));
        if (opened_between) {
          ASSERT_TRUE(builder(dest_).open());
        }
        std::map<std::string, std::vector<std::uint8_t>> before;
        for (const std::string& name : dest_files()) before[name] = read_file(dir_.file(name));
        const auto events = audit_entries(src_).size();
        fs_.count_only();
        auto r = ((*db).*kKinds[second].copy)(dest_, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), std::string(roles[second]) + " " + dest_ + ": I/O error: File exists");
        EXPECT_EQ(r.error().get_if<StorageError::Io>()->error.kind(), io::IoErrorKind::AlreadyExists);
        EXPECT_EQ(fs_.steps(), 0u) << testing::PrintToString(fs_.trace());
        fs_.disarm();
        std::map<std::string, std::vector<std::uint8_t>> after;
        for (const std::string& name : dest_files()) after[name] = read_file(dir_.file(name));
        EXPECT_EQ(after, before);
        EXPECT_EQ(audit_entries(src_).size(), events);
        for (const std::string& name : dest_files()) std::filesystem::remove(dir_.file(name));
      }
    }
  }
}

TEST_F(DatabaseCopyTest, WriterOpenFailsTheCopyAndLeavesNothing) {
  auto db = make_source(false);
  auto w = db->begin_write();
  ASSERT_TRUE(w);
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    auto r = ((*db).*kind.copy)(dest_, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "a write transaction is already active");
    EXPECT_TRUE(dest_files().empty());
  }
}

// Every file step of a copy failing once: either nothing is left at the
// destination, or the copy is complete and at most its audit event failed.
TEST_F(DatabaseCopyTest, FailureAtEveryStepLeavesNothingOrACompleteCopy) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    rows_.clear();
    auto db = make_source(true);
    fs_.count_only();
    ASSERT_TRUE(((*db).*kind.copy)(dest_, std::nullopt));
    const std::uint64_t steps = fs_.steps();
    fs_.disarm();
    for (const auto& f : dest_files()) std::filesystem::remove_all(dir_.file(f));
    std::uint64_t audit_failures = 0;
    for (std::uint64_t k = 1; k <= steps; ++k) {
      fs_.arm(Effect::Fail, k);
      auto r = ((*db).*kind.copy)(dest_, std::nullopt);
      const std::string step = fs_.trace().back();
      fs_.disarm();
      SCOPED_TRACE("step " + std::to_string(k) + ": " + step);
      if (r) {
        // A step the audit append may let fail (its entry-count rewrite).
        EXPECT_EQ(dest_files().size(), 4u);
      } else if (const auto* late = r.error().get_if<StorageError::AuditFailureAfterOperation>()) {
        ++audit_failures;
        EXPECT_EQ(late->operation, kind.operation);
        EXPECT_TRUE(r.error().message().starts_with(std::string(kind.operation) +
                                                    " completed, but audit logging failed: "));
        EXPECT_EQ(dest_files().size(), 4u);
        auto copy = builder(dest_, true).open();
        ASSERT_TRUE(copy) << copy.error().message();
        EXPECT_EQ(rows(**copy), rows_);
      } else {
        EXPECT_TRUE(dest_files().empty()) << r.error().message();
      }
      for (const auto& f : dest_files()) std::filesystem::remove_all(dir_.file(f));
    }
    EXPECT_GE(audit_failures, 1u);
  }
}

TEST_F(DatabaseCopyTest, IntegrityCheckRecordsItsFindings) {
  auto db = make_source(false);
  const auto before = audit_entries(src_).size();
  auto quiet = db->integrity_check(true, std::nullopt);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->ok());
  EXPECT_EQ(audit_entries(src_).size(), before);

  auto loud = db->integrity_check(false, std::nullopt);
  ASSERT_TRUE(loud);
  const auto entries = audit_entries(src_);
  ASSERT_EQ(entries.size(), before + 1);
  EXPECT_EQ(entries.back().first, 8);
  EXPECT_EQ(test::to_hex(as_bytes(entries.back().second)), "00000000");

  fs_.arm(Effect::Fail, 1);
  auto failed = db->integrity_check(false, std::nullopt);
  fs_.disarm();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("integrity check completed, but audit logging failed: "));

  auto token = std::make_shared<buffer::CancelToken>();
  token->cancel();
  db->set_cancel(token);
  EXPECT_EQ(db->integrity_check(true, std::nullopt).error().message(), "the operation was cancelled");
}

// Backup, compaction and the integrity check take the writer's turn as a
// writer does: they wait for another thread's write, give up past their
// patience or when cancelled, and are refused at once on the thread that
// holds the writer itself.
TEST_F(DatabaseCopyTest, MaintenanceWaitsItsTurnBesideAnotherThreadsWrite) {
  auto db = make_source(false);
  struct Operation {
    const char* name;
    std::function<Database::Result(Database&, const std::string&, txn::WriterPatience)> run;
  };
  const Operation operations[] = {
      {"backup", [](Database& d, const std::string& dest, txn::WriterPatience p) { return d.backup(dest, p); }},
      {"compaction", [](Database& d, const std::string& dest, txn::WriterPatience p) { return d.compact(dest, p); }},
      {"integrity check",
       [](Database& d, const std::string&, txn::WriterPatience p) -> Database::Result {
         auto report = d.integrity_check(true, p);
         if (!report) return std::unexpected(report.error());
         EXPECT_TRUE(report->ok());
         return {};
       }},
  };
  const auto another_threads_write = [&] {
    std::optional<txn::WriteTxn> w;
    std::thread([&] { w.emplace(*db->begin_write()); }).join();
    return w;
  };
  const auto await_waiter = [&] {
    while (txn::writer_turn_waiters(db->manager()) != 1) std::this_thread::yield();
  };
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.name);
    const auto outcome = [](const Database::Result& r) { return r ? std::string("ok") : r.error().message(); };

    auto held = another_threads_write();
    EXPECT_EQ(outcome(op.run(*db, dest_, std::chrono::duration<double>(0.01))),
              "the database is busy with another thread's write (gave up after the busy timeout of 0.01 s)");
    EXPECT_TRUE(dest_files().empty());

    auto token = std::make_shared<buffer::CancelToken>();
    db->set_cancel(token);
    std::optional<Database::Result> cancelled;
    std::thread canceller([&] { cancelled = op.run(*db, dest_, std::nullopt); });
    await_waiter();
    token->cancel();
    canceller.join();
    db->set_cancel(nullptr);
    EXPECT_EQ(outcome(*cancelled), "the operation was cancelled");

    std::optional<Database::Result> waited;
    std::thread waiter([&] { waited = op.run(*db, dest_, std::nullopt); });
    await_waiter();
    held.reset();
    waiter.join();
    EXPECT_EQ(outcome(*waited), "ok");
    for (const auto& f : dest_files()) std::filesystem::remove_all(dir_.file(f));

    auto mine = db->begin_write();
    ASSERT_TRUE(mine);
    EXPECT_EQ(outcome(op.run(*db, dest_, std::chrono::duration<double>(1e9))),
              "a write transaction is already active");
  }
}

// A cancel reaches a copy only while it waits for the writer: a token
// tripped before the call stops it with nothing written; one tripped once
// the pages are copied (as the copy's key file is created) stops nothing,
// and the copy is whole.
TEST_F(DatabaseCopyTest, ACancelStopsACopyOnlyBeforeItBegins) {
  struct TrippingFs final : FileSystem {
    buffer::SharedCancelToken token;
    std::string at;
    FsResult<platform::UniqueFd> create_new(const std::string& path, mode_t mode) override {
      if (path == at && token) token->cancel();
      return FileSystem::create_new(path, mode);
    }
  } tripping;
  DatabaseBuilder b = builder(src_);
  b.file_system = &tripping;
  auto made = std::move(b).create();
  ASSERT_TRUE(made) << made.error().message();
  auto db = *made;
  {
    auto w = db->begin_write();
    ASSERT_TRUE(w && w->create_table(as_bytes("t")) && w->insert(as_bytes("t"), as_bytes("k"), as_bytes("v")));
    ASSERT_TRUE(std::move(*w).commit());
  }
  rows_ = {{"k", "v"}};
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    auto tripped = std::make_shared<buffer::CancelToken>();
    tripped->cancel();
    db->set_cancel(tripped);
    auto refused = ((*db).*kind.copy)(dest_, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the operation was cancelled");
    EXPECT_TRUE(dest_files().empty());

    tripping.token = std::make_shared<buffer::CancelToken>();
    tripping.at = dest_ + ".kestrix-keys";
    db->set_cancel(tripping.token);
    auto done = ((*db).*kind.copy)(dest_, std::nullopt);
    EXPECT_TRUE(done) << done.error().message();
    EXPECT_TRUE(tripping.token->is_set());
    db->set_cancel(nullptr);
    auto copy = builder(dest_).open();
    ASSERT_TRUE(copy) << copy.error().message();
    EXPECT_EQ(rows(**copy), rows_);
    copy->reset();
    for (const auto& f : dest_files()) std::filesystem::remove_all(dir_.file(f));
  }
}

TEST_F(DatabaseCopyTest, AuditHistoryAndKeyFileUpgradeFacades) {
  auto db = make_source(false);
  auto history = db->verify_audit_history();
  ASSERT_TRUE(history) << history.error().message();
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].path, audit::log_path(src_));
  EXPECT_TRUE((*history)[0].chain_valid);
  EXPECT_FALSE((*history)[0].chain_break_at);
  EXPECT_EQ((*history)[0].entries_verified, audit_entries(src_).size());
  EXPECT_EQ(db->audit_missing_at_open(), 0u);

  auto record = db->read_key_file_for_upgrade();
  ASSERT_TRUE(record);
  auto [status, adopted] = db->write_key_file_for_upgrade(*record);
  EXPECT_TRUE(status);
  ASSERT_TRUE(adopted);
  fs_.arm(Effect::Fail, 1);
  auto [failed, none] = db->write_key_file_for_upgrade(*record);
  fs_.disarm();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<StorageError::Io>());
  EXPECT_FALSE(none);
  // A key file changed behind the handle is refused.
  auto bytes = read_file(src_ + ".kestrix-keys");
  bytes[100] ^= 1;
  write_file(src_ + ".kestrix-keys", bytes);
  EXPECT_TRUE(db->read_key_file_for_upgrade().error().is<StorageError::KeyFileIntegrity>());

  DatabaseBuilder quiet = builder(dir_.file("quiet.db"));
  quiet.audit.enabled = false;
  auto unaudited = std::move(quiet).create();
  ASSERT_TRUE(unaudited);
  EXPECT_EQ((*unaudited)->verify_audit_history().error().message(), "I/O error: audit logging is not enabled");
  EXPECT_FALSE((*unaudited)->audit_missing_at_open());
}

TEST(AuditDetailText, FormsOfEveryDetail) {
  const auto of = [](std::uint16_t kind, std::vector<std::uint8_t> detail) {
    return audit_detail_text(audit::decode_detail(kind, detail));
  };
  EXPECT_EQ(of(1, {0, 0}), "AES-256-CTR, Argon2id");
  EXPECT_EQ(of(1, {0, 1}), "AES-256-CTR, PBKDF2-HMAC-SHA256");
  EXPECT_EQ(of(1, {1, 0}), "legacy ChaCha20 request recorded; effective AES-256-CTR, Argon2id");
  EXPECT_EQ(of(8, {0, 0, 0, 0}), "no errors");
  EXPECT_EQ(of(8, {1, 0, 0, 0}), "1 error");
  EXPECT_EQ(of(8, {7, 0, 0, 0}), "7 errors");
  EXPECT_EQ(of(6, {3, 0, 'a', '/', 'b'}), "a/b");
  EXPECT_EQ(of(3, {}), "");
  EXPECT_EQ(of(8, {1, 2}), "2 undecoded bytes");
}

}  // namespace
}  // namespace roz::core
