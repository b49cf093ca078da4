#include "platform/memory_map.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/system_memory.h"
#include "support/temp_dir.h"

namespace roz::platform {
namespace {

// A new file in `dir`, open for reading and writing.
auto created(const test::TempDir& dir, const char* name) {
  OpenOptions o;
  o.write = true;
  o.create = true;
  return open_file(dir.file(name), o);
}

void write_text(int fd, std::uint64_t offset, const std::string& text) {
  ASSERT_TRUE(write_all_at(fd, offset, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

TEST(MemoryMap, SharedMappingsShowTheFile) {
  test::TempDir dir;
  auto fd = created(dir, "mapped");
  ASSERT_TRUE(fd);
  ASSERT_TRUE(set_file_size(fd->get(), 3 * system_page_size()));
  auto map = MemoryMap::map_shared(fd->get(), 3 * system_page_size(), MapAccess::ReadWrite);
  ASSERT_TRUE(map) << map.error().diagnostic();
  std::memcpy(map->data() + 5000, "mapped bytes", 12);
  std::vector<std::uint8_t> back(12);
  ASSERT_TRUE(read_exact_at(fd->get(), 5000, back));
  EXPECT_EQ(std::string(back.begin(), back.end()), "mapped bytes");

  // A read-only mapping sees positional writes at once.
  auto view = MemoryMap::map_shared(fd->get(), 3 * system_page_size(), MapAccess::ReadOnly);
  ASSERT_TRUE(view);
  const std::string text = "written with pwrite";
  write_text(fd->get(), 9000, text);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view->data()) + 9000, text.size()), text);

  // Moving transfers ownership; the moved-from map is empty.
  MemoryMap moved = std::move(*map);
  EXPECT_FALSE(map->mapped());
  EXPECT_EQ(moved.size(), 3 * system_page_size());
  moved.reset();
  EXPECT_FALSE(moved.mapped());
}

TEST(MemoryMap, AnonymousPlaceholderAndZeroLengthRefusal) {
  auto placeholder = MemoryMap::anonymous(1);
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(placeholder->data()[0], 0);
  test::TempDir dir;
  auto fd = created(dir, "empty");
  ASSERT_TRUE(fd);
  EXPECT_EQ(MemoryMap::map_shared(fd->get(), 0, MapAccess::ReadOnly).error().kind, ErrorKind::InvalidInput);
}

// A shared mapping grows and shrinks over the same file, its bytes kept;
// under an address-space limit it cannot grow past, it stays as it was (a
// child process holds the limit).
TEST(MemoryMap, ASharedMappingResizesAndStaysWhenItCannotGrow) {
  test::TempDir dir;
  auto fd = created(dir, "resized");
  ASSERT_TRUE(fd);
  const std::size_t page = system_page_size();
  ASSERT_TRUE(set_file_size(fd->get(), 64 * page));
  const std::string text = "kept across resizes";
  write_text(fd->get(), 10, text);
  auto map = MemoryMap::map_shared(fd->get(), 2 * page, MapAccess::ReadOnly);
  ASSERT_TRUE(map);
  for (std::size_t length : {64 * page, page, 32 * page}) {
    ASSERT_TRUE(map->resize_shared(fd->get(), length, MapAccess::ReadOnly));
    EXPECT_EQ(map->size(), length);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(map->data()) + 10, text.size()), text);
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for a few pages more than the process maps now.
    std::size_t held = 0;
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmSize: %zu kB", &held) == 1) break;
      }
      std::fclose(status);
    }
    const rlimit limit{held * 1024 + 16 * page, RLIM_INFINITY};
    if (held == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    auto grown = map->resize_shared(fd->get(), std::size_t{1} << 32, MapAccess::ReadOnly);
    const bool kept = !grown && grown.error().is_os(ENOMEM) && map->size() == 32 * page &&
                      std::memcmp(map->data() + 10, text.data(), text.size()) == 0;
    ::_exit(kept ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SystemMemory, PageSizeAndPhysicalMemoryAreKnown) {
  const std::size_t page = system_page_size();
  EXPECT_GE(page, 4096u);
  EXPECT_EQ(page & (page - 1), 0u);
  const auto physical = physical_memory_bytes();
  ASSERT_TRUE(physical);
  EXPECT_GT(*physical, std::uint64_t{64} << 20);
}

}  // namespace
}  // namespace roz::platform
