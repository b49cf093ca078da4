#include "io/storage_io.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "io/memory_io.h"
#include "io/mmap_io.h"
#include "platform/fault_injection.h"
#include "support/fault_injecting_io.h"
#include "support/hex.h"
#include "support/temp_dir.h"

namespace roz::io {
namespace {

using test::pattern_bytes;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kMaxI64 = static_cast<std::uint64_t>(INT64_MAX);

std::array<std::uint8_t, kFrameSize> frame_of(std::uint8_t fill) {
  std::array<std::uint8_t, kFrameSize> f;
  f.fill(fill);
  return f;
}

std::string io_message(const StorageError& e) { return e.message(); }

// Both real backends behave alike through the interface.
class Backend : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      platform::OpenOptions o;
      o.write = true;
      o.create = true;
      auto fd = platform::open_file(dir_.file("db"), o);
      ASSERT_TRUE(fd);
      auto mapped = MmapIo::open(std::move(*fd));
      ASSERT_TRUE(mapped) << mapped.error().message();
      io_ = std::move(*mapped);
      eof_text_ = "truncated: the file was cut short: it ends at byte 10000, but a read needs it to reach byte 10001";
    } else {
      io_ = std::make_unique<MemoryIo>();
      eof_text_ = "read past end of memory";
    }
  }

  test::TempDir dir_;
  std::unique_ptr<StorageIo> io_;
  std::string eof_text_;
};

TEST_P(Backend, WritesGrowTheStoreAndReadBack) {
  const auto data = pattern_bytes(3000);
  const std::uint64_t off = 2 * kMiB + 17;
  ASSERT_TRUE(io_->write_at(off, data));
  EXPECT_GE(*io_->len(), off + data.size());
  std::vector<std::uint8_t> back(3000);
  ASSERT_TRUE(io_->read_at(off, back));
  EXPECT_EQ(back, data);

  // Frames through the batch forms land where their entries say.
  std::vector<std::uint8_t> batch;
  append_frame_entry(batch, frame_offset(3), frame_of(3));
  append_frame_entry(batch, frame_offset(1), frame_of(1));
  ASSERT_TRUE(io_->write_pages_then_sync(batch));
  const auto f5 = frame_of(5);
  const FrameRef refs[] = {{frame_offset(5), f5}};
  ASSERT_TRUE(io_->write_page_refs(refs));
  // Adjacent frames given out of order; then a batch naming one frame
  // twice, whose later bytes stay.
  const auto f7 = frame_of(7), f8 = frame_of(8), f9 = frame_of(9), f10 = frame_of(10), stale = frame_of(0x77);
  const FrameRef run[] = {{frame_offset(9), f9}, {frame_offset(7), f7}, {frame_offset(8), f8}};
  ASSERT_TRUE(io_->write_page_refs(run));
  const FrameRef twice[] = {{frame_offset(10), stale}, {frame_offset(11), stale}, {frame_offset(10), f10}};
  ASSERT_TRUE(io_->write_page_refs(twice));
  for (PageId p : {1u, 3u, 5u, 7u, 8u, 9u, 10u}) {
    std::array<std::uint8_t, kFrameSize> got{};
    ASSERT_TRUE(io_->read_page(frame_offset(p), got));
    EXPECT_EQ(got, frame_of(static_cast<std::uint8_t>(p))) << "page " << p;
  }

  const std::array<std::uint8_t, 240> slot = [] {
    std::array<std::uint8_t, 240> s;
    s.fill(0xab);
    return s;
  }();
  ASSERT_TRUE(io_->write_slot_and_selector(20, 1, 272, slot));
  std::array<std::uint8_t, 512> header{};
  ASSERT_TRUE(io_->read_at(0, header));
  EXPECT_EQ(header[20], 1);
  EXPECT_TRUE(std::all_of(header.begin() + 272, header.end(), [](std::uint8_t b) { return b == 0xab; }));
  ASSERT_TRUE(io_->sync());

  // Synced writes: one growing the store (a length change waits for its
  // sync), then one inside it after that sync.
  const std::uint64_t grown = *io_->len() + 5000;
  ASSERT_TRUE(io_->write_at_synced(grown, pattern_bytes(64)));
  EXPECT_GE(*io_->len(), grown + 64);
  ASSERT_TRUE(io_->write_at_synced(21, pattern_bytes(3)));
  std::vector<std::uint8_t> synced(64);
  ASSERT_TRUE(io_->read_at(grown, synced));
  EXPECT_EQ(synced, pattern_bytes(64));
  ASSERT_TRUE(io_->read_at(21, std::span(synced).first(3)));
  EXPECT_EQ(std::vector(synced.begin(), synced.begin() + 3), pattern_bytes(3));
}

TEST_P(Backend, ReadsStopExactlyAtTheEnd) {
  ASSERT_TRUE(io_->set_len(10000));
  EXPECT_EQ(*io_->len(), 10000u);
  std::vector<std::uint8_t> buf(100);
  EXPECT_TRUE(io_->read_at(9900, buf));
  const auto past = io_->read_at(9901, buf);
  ASSERT_FALSE(past);
  EXPECT_EQ(io_message(past.error()), "I/O error: " + eof_text_);
  EXPECT_EQ(past.error().get_if<StorageError::Io>()->error.kind(), IoErrorKind::UnexpectedEof);

  // Shrinking drops the tail; growing again reads zeros.
  ASSERT_TRUE(io_->write_at(5000, pattern_bytes(10)));
  ASSERT_TRUE(io_->set_len(5005));
  ASSERT_TRUE(io_->set_len(6000));
  std::vector<std::uint8_t> tail(10);
  ASSERT_TRUE(io_->read_at(5000, tail));
  EXPECT_EQ(std::vector(tail.begin(), tail.begin() + 5), std::vector(pattern_bytes(5)));
  EXPECT_EQ(std::vector(tail.begin() + 5, tail.end()), std::vector<std::uint8_t>(5, 0));
}

// Ranges past 2^63 - 1 fail before anything is written, in every operation;
// a batch with one such entry writes none of its frames.
TEST_P(Backend, RangeOverflowIsRefusedBeforeWriting) {
  const std::string range_text = "I/O error: I/O range exceeds the addressable byte range";
  std::vector<std::uint8_t> buf(16);
  EXPECT_EQ(io_message(io_->read_at(kMaxI64 - 8, buf).error()), range_text);
  EXPECT_EQ(io_message(io_->write_at(kMaxI64, buf).error()), range_text);
  EXPECT_TRUE(io_->write_at(0, std::span<const std::uint8_t>()));

  std::vector<std::uint8_t> batch;
  append_frame_entry(batch, frame_offset(0), frame_of(7));
  append_frame_entry(batch, kMaxI64 - kFrameSize + 1, frame_of(8));
  EXPECT_EQ(io_message(io_->write_pages(batch).error()), range_text);
  EXPECT_EQ(io_message(io_->write_pages_then_sync(batch).error()), range_text);
  const auto f = frame_of(9);
  const FrameRef refs[] = {{frame_offset(0), f}, {kMaxI64 - kFrameSize + 1, f}};
  EXPECT_EQ(io_message(io_->write_page_refs(refs).error()), range_text);
  const std::array<std::uint8_t, 240> slot{};
  EXPECT_EQ(io_message(io_->write_slot_and_selector(kMaxI64, 1, 32, slot).error()), range_text);
  EXPECT_EQ(io_message(io_->write_slot_and_selector(20, 1, kMaxI64 - 100, slot).error()), range_text);

  const std::uint64_t len = *io_->len();
  if (len >= frame_offset(1)) {
    std::array<std::uint8_t, kFrameSize> got{};
    ASSERT_TRUE(io_->read_page(frame_offset(0), got));
    EXPECT_EQ(got, frame_of(0));
  }
}

INSTANTIATE_TEST_SUITE_P(MemoryAndMapped, Backend, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Mmap" : "Memory"; });

// Named by `role` and the path in its errors when a role is given; with
// `locked`, holding the file's lock as a database does.
std::unique_ptr<MmapIo> open_mapped(const std::string& path, std::string_view role = {}, bool locked = false) {
  platform::OpenOptions o;
  o.write = true;
  o.create = true;
  auto fd = platform::open_file(path, o);
  EXPECT_TRUE(fd);
  if (locked) {
    EXPECT_TRUE(*platform::try_lock_exclusive(fd->get()));
  }
  auto io = MmapIo::open(std::move(*fd), role, role.empty() ? std::string() : path);
  EXPECT_TRUE(io);
  return std::move(*io);
}

TEST(MmapIo, SmallFilesAreExtendedToOneMebibyteAndWritesReachTheFile) {
  test::TempDir dir;
  const std::string path = dir.file("db");
  {
    platform::OpenOptions o;
    o.write = true;
    o.create = true;
    auto fd = platform::open_file(path, o);
    ASSERT_TRUE(platform::write_all(fd->get(), pattern_bytes(600)));
  }
  auto io = open_mapped(path);
  EXPECT_EQ(*io->len(), kMiB);
  EXPECT_EQ(io->logical_len(), kMiB);
  std::vector<std::uint8_t> head(600);
  ASSERT_TRUE(io->read_at(0, head));
  EXPECT_EQ(head, pattern_bytes(600));

  // A write beyond the mapping grows the file to exactly its end.
  const std::uint64_t off = 3 * kMiB + 5;
  ASSERT_TRUE(io->write_at(off, pattern_bytes(100)));
  EXPECT_EQ(*io->len(), off + 100);
  EXPECT_EQ(io->logical_len(), off + 100);
  ASSERT_TRUE(io->sync());

  // Another descriptor sees the bytes in the file itself.
  auto reader = platform::open_file(path, platform::OpenOptions{});
  ASSERT_TRUE(reader);
  std::vector<std::uint8_t> back(100);
  ASSERT_TRUE(platform::read_exact_at(reader->get(), off, back));
  EXPECT_EQ(back, pattern_bytes(100));
}

TEST(MmapIo, AReadPastTheEndNamesTheFileAndSaysItWasCutShort) {
  test::TempDir dir;
  const std::string path = dir.file("db");
  auto io = open_mapped(path, "database file");
  std::vector<std::uint8_t> out(10);
  EXPECT_EQ(io->read_at(kMiB - 5, out).error().message(),
            "database file " + path + ": I/O error: truncated: the file was cut short: it ends at byte 1048576, but "
                                      "a read needs it to reach byte 1048581");
}

// A copy of the store in a forked child refuses every change, and letting
// it go there leaves the lock, which is its parent's; the opener's release
// frees the file though a child still holds the descriptor it inherited.
TEST(MmapIo, ACopyInheritedThroughAForkNeitherWritesNorUnlocks) {
  test::TempDir dir;
  const std::string path = dir.file("db");
  std::unique_ptr<MmapIo> io = open_mapped(path, "database file", true);
  const auto free_for_another_open = [&] {
    auto other = platform::open_file(path, platform::OpenOptions{});
    return other && *platform::try_lock_exclusive(other->get());
  };
  // Runs `child` in a forked child, which exits with its result.
  const auto in_child = [](const std::function<int()>& child) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(child());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  const int refused = in_child([&] {
    const std::string refusal = "database file " + path + ": I/O error: this database handle was opened by process " +
                                std::to_string(::getppid()) + " and inherited by process " +
                                std::to_string(::getpid()) + " through a fork";
    int failures = 0;
    for (const IoResult& r : {io->write_at(0, pattern_bytes(10)), io->write_page(0, frame_of(1)), io->sync(),
                              io->set_len(2 * kMiB)}) {
      failures += r || !r.error().message().starts_with(refusal);
    }
    io.reset();
    return failures;
  });
  EXPECT_EQ(refused, 0);
  EXPECT_FALSE(free_for_another_open());
  EXPECT_EQ(*io->len(), kMiB);

  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    char byte = 0;
    (void)::read(gate[0], &byte, 1);  // holds its copy until the parent has checked
    ::_exit(0);
  }
  io.reset();
  EXPECT_TRUE(free_for_another_open());
  ASSERT_EQ(::write(gate[1], "x", 1), 1);
  ::waitpid(holder, nullptr, 0);
  ::close(gate[0]);
  ::close(gate[1]);
}

TEST(MmapIo, EmptyStoreUsesAPlaceholderAndCanGrowAgain) {
  test::TempDir dir;
  auto io = open_mapped(dir.file("db"));
  ASSERT_TRUE(io->set_len(0));
  EXPECT_EQ(io->logical_len(), 0u);
  EXPECT_EQ(*io->len(), 0u);
  ASSERT_TRUE(io->sync());
  std::vector<std::uint8_t> one(1);
  EXPECT_EQ(io->read_at(0, one).error().message(),
            "I/O error: truncated: the file was cut short: it ends at byte 0, but a read needs it to reach byte 1");
  ASSERT_TRUE(io->write_at(10, pattern_bytes(5)));
  EXPECT_EQ(*io->len(), 15u);
  std::vector<std::uint8_t> back(5);
  ASSERT_TRUE(io->read_at(10, back));
  EXPECT_EQ(back, pattern_bytes(5));
}

// A mapping that cannot grow (the address space is short: the fault point
// stands for it) keeps what it mapped: the write that needed more fails
// with memory run out, what was written before reads back, and the next
// growing write maps the file and goes on.
TEST(MmapIo, AMappingThatCannotGrowKeepsTheOldOneAndTheStoreGoesOn) {
  test::TempDir dir;
  auto io = open_mapped(dir.file("db"));
  ASSERT_TRUE(io->write_at(100, pattern_bytes(50)));
  platform::arm_fault(kRemapFaultSite, 0, platform::FaultKind::OutOfMemory);
  const auto refused = io->write_at(2 * kMiB, pattern_bytes(10));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(platform::fault_fired());
  EXPECT_EQ(refused.error().message(),
            "I/O error: out of memory while mapping the file at its new length of 2097162 bytes");
  ASSERT_NE(refused.error().ran_out_of_memory(), nullptr);
  EXPECT_EQ(io->logical_len(), kMiB);
  std::vector<std::uint8_t> back(50);
  ASSERT_TRUE(io->read_at(100, back));
  EXPECT_EQ(back, pattern_bytes(50));
  ASSERT_TRUE(io->write_at(3 * kMiB, pattern_bytes(10)));
  std::vector<std::uint8_t> later(10);
  ASSERT_TRUE(io->read_at(3 * kMiB, later));
  EXPECT_EQ(later, pattern_bytes(10));
  ASSERT_TRUE(io->read_at(100, back));
  EXPECT_EQ(back, pattern_bytes(50));
}

// Writers that each need the file to grow, racing a reader of what is
// already written: every frame a writer has finished reads back intact
// while later writes remap the file, and every frame ends up intact.
TEST(MmapIo, ConcurrentGrowingWritesAndReads) {
  test::TempDir dir;
  auto io = open_mapped(dir.file("db"));
  constexpr int kWriters = 4;
  constexpr PageId kPerWriter = 150;  // 600 frames: about 4.7 MiB, several remaps
  std::atomic<bool> failed{false};
  std::array<std::atomic<PageId>, kWriters> written{};
  // Writers start once the reader runs: on a busy or single core they would
  // otherwise finish before it is scheduled, and nothing would be read mid-growth.
  std::atomic<bool> reading{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      while (!reading.load(std::memory_order_acquire)) std::this_thread::yield();
      for (PageId i = 0; i < kPerWriter; ++i) {
        const PageId page = i * kWriters + static_cast<PageId>(w);
        if (!io->write_page(frame_offset(page), frame_of(static_cast<std::uint8_t>(page)))) failed = true;
        written[w].store(i + 1, std::memory_order_release);
      }
    });
  }
  std::atomic<int> compared{0};
  threads.emplace_back([&] {
    std::array<std::uint8_t, kFrameSize> got{};
    const auto writing = [&] {
      return std::any_of(written.begin(), written.end(), [](const auto& n) { return n.load() < kPerWriter; });
    };
    reading.store(true, std::memory_order_release);
    // Until every writer is done, and at least once after a first page landed.
    for (int round = 0; writing() || compared.load() == 0; ++round) {
      const int w = round % kWriters;
      const PageId done = written[w].load(std::memory_order_acquire);
      if (done == 0) continue;
      const PageId page = (static_cast<PageId>(round) % done) * kWriters + static_cast<PageId>(w);
      if (!io->read_page(frame_offset(page), got) || got != frame_of(static_cast<std::uint8_t>(page))) failed = true;
      compared.fetch_add(1, std::memory_order_relaxed);
    }
  });
  for (auto& t : threads) t.join();
  ASSERT_FALSE(failed);
  EXPECT_GT(compared.load(), 0);
  ASSERT_TRUE(io->sync());
  for (PageId page = 0; page < kWriters * kPerWriter; ++page) {
    std::array<std::uint8_t, kFrameSize> got{};
    ASSERT_TRUE(io->read_page(frame_offset(page), got));
    ASSERT_EQ(got, frame_of(static_cast<std::uint8_t>(page))) << "page " << page;
  }
}

// Records lengths only, so the growth rule can be checked at sizes no test
// should allocate.
class LengthOnlyIo final : public StorageIo {
 public:
  explicit LengthOnlyIo(std::uint64_t len) : len_(len) {}
  IoResult read_at(std::uint64_t, std::span<std::uint8_t>) override { return {}; }
  IoResult write_at(std::uint64_t, std::span<const std::uint8_t>) override { return {}; }
  IoResult sync() override { return {}; }
  std::expected<std::uint64_t, StorageError> len() override { return len_; }
  IoResult set_len(std::uint64_t length) override {
    len_ = length;
    return {};
  }
  IoResult write_pages(std::span<const std::uint8_t>) override { return {}; }
  IoResult write_page_refs(std::span<const FrameRef>) override { return {}; }
  IoResult write_slot_and_selector(std::uint64_t, std::uint8_t, std::uint64_t, std::span<const std::uint8_t>) override {
    return {};
  }
  std::uint64_t len_;
};

TEST(GrowFileFor, StepsBySizeBand) {
  constexpr std::uint64_t kGiB = 1024 * kMiB;
  struct Case {
    std::uint64_t len;
    std::uint64_t frame_offset;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {3 * kMiB, 3 * kMiB - kFrameSize, 3 * kMiB},     // frame ends inside: unchanged
      {3 * kMiB, 3 * kMiB, 4 * kMiB},                  // 1 MiB step
      {0, frame_offset(0), kMiB},                      // a new database
      {10 * kMiB, 10 * kMiB, 14 * kMiB},               // 4 MiB step
      {100 * kMiB, 100 * kMiB, 116 * kMiB},            // 16 MiB step
      {2 * kGiB, 2 * kGiB, 2 * kGiB + 21474836},       // 1%
      {kGiB, kGiB, kGiB + 16 * kMiB},                  // 1% is less than 16 MiB
      {kMiB, 50 * kMiB, 50 * kMiB + kFrameSize},       // far beyond: the frame's end
  };
  for (const auto& c : cases) {
    LengthOnlyIo io(c.len);
    ASSERT_TRUE(grow_file_for(io, c.frame_offset));
    EXPECT_EQ(io.len_, c.expected) << "len " << c.len << " offset " << c.frame_offset;
  }
  LengthOnlyIo io(0);
  EXPECT_FALSE(grow_file_for(io, kMaxI64 - 10));
}

TEST(FaultInjectingIo, FailsOrCrashesAtTheArmedOperation) {
  test::FaultInjectingIo io;
  ASSERT_TRUE(io.write_at(0, pattern_bytes(16)));
  ASSERT_TRUE(io.sync());

  // A transient failure of the 2nd frame of a batch: the 1st stays written.
  io.arm({test::FaultInjectingIo::Op::Write, test::FaultInjectingIo::Effect::Fail, 2});
  std::vector<std::uint8_t> batch;
  append_frame_entry(batch, frame_offset(0), frame_of(1));
  append_frame_entry(batch, frame_offset(1), frame_of(2));
  EXPECT_FALSE(io.write_pages(batch));
  EXPECT_EQ(io.current_image()[frame_offset(0)], 1);
  EXPECT_EQ(io.current_image().size(), frame_offset(1));
  EXPECT_TRUE(io.write_pages(batch));
  EXPECT_FALSE(io.crashed());

  // A crash at the next sync: nothing after it takes effect, and the
  // durable image is what the last sync saw.
  io.arm({test::FaultInjectingIo::Op::Sync, test::FaultInjectingIo::Effect::Crash, 1});
  EXPECT_FALSE(io.sync());
  EXPECT_TRUE(io.crashed());
  EXPECT_FALSE(io.write_at(0, pattern_bytes(4)));
  EXPECT_EQ(io.durable_image(), pattern_bytes(16));
  EXPECT_EQ(io.current_image().size(), frame_offset(2));
}

// Power loss keeps the last synced image plus any subset of the pieces
// written since: a write is cut at 4 KiB blocks, a length change and a
// slot-and-selector write are one piece each, and a restart keeps them.
TEST(FaultInjectingIo, PowerLossKeepsAnySubsetOfBlockPieces) {
  using test::FaultInjectingIo;
  FaultInjectingIo io;
  ASSERT_TRUE(io.write_at(0, std::vector<std::uint8_t>(512, 1)));
  ASSERT_TRUE(io.sync());
  const auto synced = io.current_image();

  ASSERT_TRUE(io.write_at(4000, std::vector<std::uint8_t>(5000, 2)));  // blocks 0, 1 and 2
  ASSERT_TRUE(io.set_len(20000));
  const std::array<std::uint8_t, 240> slot = [] {
    std::array<std::uint8_t, 240> s;
    s.fill(3);
    return s;
  }();
  ASSERT_TRUE(io.write_slot_and_selector(20, 1, 272, slot));
  ASSERT_EQ(io.unsynced_pieces(), 5u);
  EXPECT_EQ(io.power_loss_image([](std::size_t) { return false; }), synced);
  EXPECT_EQ(io.power_loss_image([](std::size_t) { return true; }), io.current_image());

  // Only the middle block of the write: a torn write with a hole before it.
  const auto torn = io.power_loss_image([](std::size_t i) { return i == 1; });
  ASSERT_EQ(torn.size(), 8192u);
  EXPECT_EQ(torn[4095], 0);
  EXPECT_EQ(torn[4096], 2);
  EXPECT_EQ(torn[8191], 2);
  // Slot and selector survive together.
  const auto header = io.power_loss_image([](std::size_t i) { return i == 4; });
  EXPECT_EQ(header[20], 1);
  EXPECT_EQ(header[272], 3);
  EXPECT_EQ(header.size(), 512u);

  const auto restarted = io.restarted();
  EXPECT_EQ(restarted->current_image(), io.current_image());
  EXPECT_EQ(restarted->durable_image(), synced);
  EXPECT_EQ(restarted->unsynced_pieces(), 5u);
  ASSERT_TRUE(io.sync());
  EXPECT_EQ(io.unsynced_pieces(), 0u);
  EXPECT_EQ(io.durable_image(), io.current_image());
}

}  // namespace
}  // namespace roz::io
