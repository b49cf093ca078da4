#include "platform/memory_map.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/system_memory.h"
#include "support/temp_dir.h"

namespace roz::platform {
namespace {

TEST(MemoryMap, SharedMappingsShowTheFile) {
  test::TempDir dir;
  OpenOptions o;
  o.write = true;
  o.create = true;
  auto fd = open_file(dir.file("mapped"), o);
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
  ASSERT_TRUE(write_all_at(fd->get(), 9000, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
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
  OpenOptions o;
  o.write = true;
  o.create = true;
  auto fd = open_file(dir.file("empty"), o);
  ASSERT_TRUE(fd);
  EXPECT_EQ(MemoryMap::map_shared(fd->get(), 0, MapAccess::ReadOnly).error().kind, ErrorKind::InvalidInput);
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
