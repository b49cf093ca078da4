#include "platform/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "support/hex.h"
#include "support/temp_dir.h"

namespace roz::platform {
namespace {

using test::pattern_bytes;
using test::TempDir;

OpenOptions create_rw(mode_t mode = 0666) {
  OpenOptions o;
  o.write = true;
  o.create = true;
  o.mode = mode;
  return o;
}

TEST(File, PositionalWritesAndReadsRoundTripAndStopAtTheEnd) {
  TempDir dir;
  auto fd = open_file(dir.file("data"), create_rw());
  ASSERT_TRUE(fd) << fd.error().diagnostic();
  const auto data = pattern_bytes(10000);
  ASSERT_TRUE(write_all_at(fd->get(), 512, data));
  EXPECT_EQ(*file_size(fd->get()), 10512u);

  std::vector<std::uint8_t> back(10000);
  ASSERT_TRUE(read_exact_at(fd->get(), 512, back));
  EXPECT_EQ(back, data);
  // The hole before the write reads as zeros.
  std::vector<std::uint8_t> head(512, 0xff);
  ASSERT_TRUE(read_exact_at(fd->get(), 0, head));
  EXPECT_EQ(head, std::vector<std::uint8_t>(512, 0));

  // One byte past the end is an end-of-file error, not a short read.
  std::vector<std::uint8_t> past(2);
  const auto r = read_exact_at(fd->get(), 10511, past);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::UnexpectedEof);

  // A synced write lands as a plain one does, over old bytes and past the
  // end; a range past 2^63 - 1 is refused.
  ASSERT_TRUE(write_all_at_synced(fd->get(), 600, pattern_bytes(30)));
  ASSERT_TRUE(write_all_at_synced(fd->get(), 10500, pattern_bytes(40)));
  EXPECT_EQ(*file_size(fd->get()), 10540u);
  std::vector<std::uint8_t> synced(40);
  ASSERT_TRUE(read_exact_at(fd->get(), 600, std::span(synced).first(30)));
  EXPECT_EQ(std::vector(synced.begin(), synced.begin() + 30), pattern_bytes(30));
  ASSERT_TRUE(read_exact_at(fd->get(), 10500, synced));
  EXPECT_EQ(synced, pattern_bytes(40));
  EXPECT_FALSE(write_all_at_synced(fd->get(), static_cast<std::uint64_t>(INT64_MAX), synced));

  ASSERT_TRUE(set_file_size(fd->get(), 100));
  EXPECT_EQ(*file_size(fd->get()), 100u);
  ASSERT_TRUE(full_flush(fd->get()));
  ASSERT_TRUE(sync_directory(dir.path()));
  ASSERT_TRUE(close_fd(std::move(*fd)));
}

// More pieces than one gathering write takes, empty ones among them: the
// file holds them back to back.
TEST(File, GatheredWritesLandBackToBack) {
  TempDir dir;
  auto fd = open_file(dir.file("gathered"), create_rw());
  ASSERT_TRUE(fd);
  const auto data = pattern_bytes(1500 * 7);
  std::vector<std::span<const std::uint8_t>> pieces;
  for (std::size_t at = 0, i = 0; at < data.size(); ++i) {
    const std::size_t n = std::min<std::size_t>(i % 3 == 0 ? 0 : i % 13, data.size() - at);
    pieces.push_back(std::span(data).subspan(at, n));
    at += n;
  }
  ASSERT_GT(pieces.size(), 1024u);
  ASSERT_TRUE(write_all_gathered_at(fd->get(), 100, pieces));
  ASSERT_TRUE(data_flush(fd->get()));
  std::vector<std::uint8_t> back(data.size());
  ASSERT_TRUE(read_exact_at(fd->get(), 100, back));
  EXPECT_EQ(back, data);
  EXPECT_EQ(*file_size(fd->get()), 100 + data.size());
}

TEST(File, SequentialWritesAppendAndReadSomeReachesEnd) {
  TempDir dir;
  {
    auto fd = open_file(dir.file("log"), create_rw());
    ASSERT_TRUE(fd);
    ASSERT_TRUE(write_all(fd->get(), test::as_bytes("first ")));
  }
  OpenOptions append;
  append.write = true;
  append.append = true;
  auto fd = open_file(dir.file("log"), append);
  ASSERT_TRUE(fd) << fd.error().diagnostic();
  // Appending must survive the switch back to blocking mode after the check.
  ASSERT_TRUE(write_all(fd->get(), test::as_bytes("second")));
  auto rd = open_file(dir.file("log"), OpenOptions{});
  ASSERT_TRUE(rd);
  std::vector<std::uint8_t> buf(64);
  std::string text;
  while (true) {
    auto n = read_some(rd->get(), buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    text.append(buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  EXPECT_EQ(text, "first second");
}

// Careful opening: links, directories and FIFOs are refused (the FIFO
// without blocking, though no writer exists); exclusive creation refuses an
// existing file; the requested mode is applied to new files.
TEST(File, OpeningRefusesLinksAndSpecialFiles) {
  TempDir dir;
  const std::string target = dir.file("target");
  ASSERT_TRUE(open_file(target, create_rw()));
  ASSERT_EQ(::symlink(target.c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);

  const auto link = open_file(dir.file("link"), OpenOptions{});
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().is_os(ELOOP)) << link.error().diagnostic();

  const auto fifo = open_file(dir.file("fifo"), OpenOptions{});
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), dir.file("fifo") + " is not a regular file");

  const auto directory = open_file(dir.path(), OpenOptions{});
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), dir.path() + " is not a regular file");

  OpenOptions exclusive = create_rw();
  exclusive.exclusive = true;
  const auto again = open_file(target, exclusive);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_os(EEXIST));

  const auto secret = open_file(dir.file("secret"), [] {
    OpenOptions o = create_rw(0600);
    o.exclusive = true;
    return o;
  }());
  ASSERT_TRUE(secret);
  EXPECT_EQ(file_status(secret->get())->st_mode & 0777, 0600u);
  ASSERT_TRUE(set_permissions(secret->get(), 0640));
  EXPECT_EQ(path_status_nofollow(dir.file("secret"))->st_mode & 0777, 0640u);

  EXPECT_TRUE(S_ISLNK(path_status_nofollow(dir.file("link"))->st_mode));
  EXPECT_TRUE(path_status_nofollow(dir.file("missing")).error().is_os(ENOENT));
  EXPECT_TRUE(sync_directory(dir.file("missing")).error().is_os(ENOENT));
}

TEST(File, RenameAndRemove) {
  TempDir dir;
  ASSERT_TRUE(open_file(dir.file("a"), create_rw()));
  ASSERT_TRUE(rename_path(dir.file("a"), dir.file("b")));
  EXPECT_TRUE(path_status_nofollow(dir.file("a")).error().is_os(ENOENT));
  ASSERT_TRUE(remove_file(dir.file("b")));
  EXPECT_TRUE(remove_file(dir.file("b")).error().is_os(ENOENT));
}

// flock conflicts between two open file descriptions, even in one process;
// closing the holder releases it.
TEST(File, ExclusiveLockIsRefusedWhileHeldElsewhere) {
  TempDir dir;
  auto first = open_file(dir.file("db"), create_rw());
  auto second = open_file(dir.file("db"), create_rw());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(try_lock_exclusive(first->get()), true);
  EXPECT_EQ(try_lock_exclusive(second->get()), false);
  first->reset();
  EXPECT_EQ(try_lock_exclusive(second->get()), true);
}

}  // namespace
}  // namespace roz::platform
