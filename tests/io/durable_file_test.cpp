#include "io/durable_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "support/hex.h"
#include "support/temp_dir.h"

namespace roz::io {
namespace {

using test::as_bytes;
using test::TempDir;

std::string read_all(const std::string& path) {
  auto fd = platform::open_file(path, platform::OpenOptions{});
  EXPECT_TRUE(fd) << path;
  std::string out;
  std::vector<std::uint8_t> buf(4096);
  while (true) {
    auto n = platform::read_some(fd->get(), buf);
    if (!n || *n == 0) break;
    out.append(buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  return out;
}

mode_t bits(const std::string& path) { return platform::path_status_nofollow(path)->st_mode & 0777; }

std::size_t entries_in(const std::string& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// Fixes the umask for one test so permission bits are predictable.
class DurableFile : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  TempDir dir_;
  mode_t old_umask_ = 0;
};

TEST_F(DurableFile, AtomicReplaceCreatesReplacesAndSetsPermissionBits) {
  const std::string plain = dir_.file("plain");
  auto r = atomic_replace(plain, as_bytes("one"));
  EXPECT_EQ(r.kind, AtomicReplaceOutcome::Kind::Replaced);
  EXPECT_EQ(read_all(plain), "one");
  EXPECT_EQ(bits(plain), 0644u);

  // Key material is 0600 from its creation, and stays 0600 when replaced.
  const std::string keys = dir_.file("db.keys");
  EXPECT_EQ(atomic_replace(keys, as_bytes("k1"), FileMode::KeyMaterial).kind, AtomicReplaceOutcome::Kind::Replaced);
  EXPECT_EQ(bits(keys), 0600u);
  EXPECT_EQ(atomic_replace(keys, as_bytes("k2")).kind, AtomicReplaceOutcome::Kind::Replaced);
  EXPECT_EQ(bits(keys), 0600u);
  EXPECT_EQ(read_all(keys), "k2");

  // Other replacements keep the target's bits; key material over a file
  // others may read ends 0600.
  ASSERT_EQ(::chmod(plain.c_str(), 0640), 0);
  EXPECT_EQ(atomic_replace(plain, as_bytes("two")).kind, AtomicReplaceOutcome::Kind::Replaced);
  EXPECT_EQ(bits(plain), 0640u);
  EXPECT_EQ(atomic_replace(plain, as_bytes("three"), FileMode::KeyMaterial).kind, AtomicReplaceOutcome::Kind::Replaced);
  EXPECT_EQ(bits(plain), 0600u);
  EXPECT_EQ(read_all(plain), "three");
  EXPECT_EQ(entries_in(dir_.path()), 2u);  // no temporary file left
}

TEST_F(DurableFile, AtomicReplaceRefusesDirectoriesAndLinksLeavingNoTemporary) {
  const std::string sub = dir_.file("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  const std::string real = dir_.file("real");
  ASSERT_TRUE(fs::write_file_durable(real, as_bytes("kept")));
  const std::string link = dir_.file("link");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);

  for (const std::string& target : {sub, link}) {
    const auto r = atomic_replace(target, as_bytes("x"));
    EXPECT_EQ(r.kind, AtomicReplaceOutcome::Kind::NotReplaced) << target;
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), target + " is not a regular file");
  }
  EXPECT_EQ(read_all(real), "kept");
  EXPECT_EQ(entries_in(dir_.path()), 3u);

  // A missing directory fails before anything exists.
  const auto missing = atomic_replace(dir_.file("nowhere/x"), as_bytes("x"));
  EXPECT_EQ(missing.kind, AtomicReplaceOutcome::Kind::NotReplaced);
  EXPECT_EQ(missing.error->kind(), IoErrorKind::NotFound);
}

TEST_F(DurableFile, AtomicReplaceSkipsTakenTemporaryNamesUpToALimit) {
  const std::string target = dir_.file("t");
  const std::uint64_t next = next_atomic_temp_counter();
  const std::string leftover = atomic_temp_path(target, next);
  ASSERT_TRUE(fs::create_new_durable(leftover, as_bytes("crashed")));
  EXPECT_EQ(atomic_replace(target, as_bytes("new")).kind, AtomicReplaceOutcome::Kind::Replaced);
  EXPECT_EQ(read_all(target), "new");
  EXPECT_EQ(read_all(leftover), "crashed");
  EXPECT_EQ(leftover, target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(next));

  const std::uint64_t from = next_atomic_temp_counter();
  for (std::uint64_t i = 0; i < 1024; ++i) {
    auto fd = platform::open_file(atomic_temp_path(target, from + i), [] {
      platform::OpenOptions o;
      o.write = true;
      o.create = true;
      return o;
    }());
    ASSERT_TRUE(fd);
  }
  const auto r = atomic_replace(target, as_bytes("never"));
  EXPECT_EQ(r.kind, AtomicReplaceOutcome::Kind::NotReplaced);
  EXPECT_EQ(r.error->message(), "could not reserve a unique atomic-write temporary path");
  EXPECT_EQ(read_all(target), "new");
}

TEST_F(DurableFile, OpenRegularAndTryExists) {
  const std::string file = dir_.file("f");
  ASSERT_TRUE(fs::write_file_durable(file, as_bytes("abc")));
  ASSERT_EQ(::symlink(file.c_str(), dir_.file("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.file("gone").c_str(), dir_.file("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0600), 0);

  EXPECT_TRUE(fs::open_regular(file, true));
  EXPECT_FALSE(fs::open_regular(dir_.file("link"), false));
  EXPECT_EQ(fs::open_regular(dir_.file("fifo"), false).error().message(), dir_.file("fifo") + " is not a regular file");
  EXPECT_EQ(fs::open_regular(dir_.file("new"), true).error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(fs::try_exists(dir_.file("new")), false);  // and open_regular created nothing

  EXPECT_EQ(fs::try_exists(file), true);
  EXPECT_EQ(fs::try_exists(dir_.file("dangling")), true);
  const auto below_file = fs::try_exists(file + "/child");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().kind(), IoErrorKind::NotADirectory);
}

TEST_F(DurableFile, SyncParentDirOfBareNamesRootAndMissingDirectories) {
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  EXPECT_TRUE(fs::sync_parent_dir("bare-name"));
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(fs::sync_parent_dir("/"));
  EXPECT_TRUE(fs::sync_parent_dir(dir_.file("x")));
  EXPECT_TRUE(fs::sync_parent_dir(dir_.file("x/")));
  EXPECT_EQ(fs::sync_parent_dir(dir_.file("missing/x")).error().kind(), IoErrorKind::NotFound);
}

TEST_F(DurableFile, CreateWriteAppendPatchAndTruncate) {
  const std::string store = dir_.file("store");
  ASSERT_TRUE(fs::create_new_durable(store, as_bytes("header"), FileMode::KeyMaterial));
  EXPECT_EQ(bits(store), 0600u);
  // Creating again fails and leaves the file as it was.
  EXPECT_EQ(fs::create_new_durable(store, as_bytes("other")).error().kind(), IoErrorKind::AlreadyExists);
  EXPECT_EQ(read_all(store), "header");

  ASSERT_TRUE(fs::append_durable(store, as_bytes("+tail")));
  EXPECT_EQ(read_all(store), "header+tail");
  std::array<std::uint8_t, 512> block;
  block.fill('B');
  ASSERT_TRUE(fs::write_block_durable(store, 1024, block));
  EXPECT_EQ(read_all(store).size(), 1536u);
  EXPECT_EQ(read_all(store).substr(1024), std::string(512, 'B'));
  ASSERT_TRUE(fs::set_len_durable(store, 6));
  EXPECT_EQ(read_all(store), "header");

  ASSERT_TRUE(fs::write_file_durable(store, as_bytes("rewritten"), FileMode::KeyMaterial));
  EXPECT_EQ(read_all(store), "rewritten");
  EXPECT_EQ(bits(store), 0600u);

  // The operations on existing files never create one.
  const std::string missing = dir_.file("missing");
  EXPECT_FALSE(fs::append_durable(missing, as_bytes("x")));
  EXPECT_FALSE(fs::write_block_durable(missing, 0, block));
  EXPECT_FALSE(fs::set_len_durable(missing, 0));
  EXPECT_EQ(fs::try_exists(missing), false);
}

TEST_F(DurableFile, CopyKeepsTheSourceBitsAndNeverOverwrites) {
  const std::string src = dir_.file("src");
  std::vector<std::uint8_t> big(20000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 251);
  ASSERT_TRUE(fs::write_file_durable(src, big));
  ASSERT_EQ(::chmod(src.c_str(), 0640), 0);
  const std::string dst = dir_.file("dst");
  ASSERT_TRUE(fs::copy_file_durable(src, dst));
  EXPECT_EQ(read_all(dst), read_all(src));
  EXPECT_EQ(bits(dst), 0640u);

  EXPECT_EQ(fs::copy_file_durable(src, dst).error().kind(), IoErrorKind::AlreadyExists);
  ASSERT_EQ(::symlink(src.c_str(), dir_.file("link").c_str()), 0);
  EXPECT_FALSE(fs::copy_file_durable(dir_.file("link"), dir_.file("dst2")));
  EXPECT_EQ(fs::try_exists(dir_.file("dst2")), false);
}

// The refusal tells this process's own earlier lock from another
// process's, and a child that inherited the locked descriptor from the
// other.
TEST_F(DurableFile, SecondLockIsDatabaseLocked) {
  const std::string db = dir_.file("db");
  ASSERT_TRUE(fs::write_file_durable(db, as_bytes("x")));
  auto a = fs::open_regular(db, true);
  auto b = fs::open_regular(db, true);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(fs::lock_exclusive(a->get()));
  const auto second = fs::lock_exclusive(b->get());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "database file is locked by this process, which has it open already");
  const pid_t child = ::fork();
  if (child == 0) {
    auto c = fs::open_regular(db, true);
    const auto refused = c ? fs::lock_exclusive(c->get()) : std::expected<void, StorageError>();
    ::_exit(!refused && refused.error().message() == "database file is locked by another process" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  a->reset();
  EXPECT_TRUE(fs::lock_exclusive(b->get()));
}

}  // namespace
}  // namespace roz::io
