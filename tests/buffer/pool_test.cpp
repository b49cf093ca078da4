#include "buffer/pool.h"

#include <functional>

#include <gtest/gtest.h>

#include "io/frame.h"
#include "io/memory_io.h"
#include "page/leaf_node.h"
#include "support/page_fixtures.h"

namespace roz::buffer {
namespace {

using io::PageId;

struct Keys {
  std::array<std::uint8_t, 32> data{};
  std::array<std::uint8_t, 32> mac{};
  Keys() {
    for (std::size_t i = 0; i < 32; ++i) {
      data[i] = static_cast<std::uint8_t>(i);
      mac[i] = static_cast<std::uint8_t>(100 + i);
    }
  }
};

page::Page sample_leaf(PageId id) {
  page::Page p(id, page::PageType::Leaf, 3);
  EXPECT_TRUE(page::leaf_node::insert_at(p, 0, test::bytes_of("key"), page::ValueType::Inline, test::bytes_of("v")));
  p.update_checksum();
  return p;
}

// Encrypts `body` as page `as_id` and stores the frame at page `at`.
void store_frame(io::StorageIo& io, const crypto::PageCipher& cipher, const page::Page& body, PageId as_id, PageId at) {
  std::array<std::uint8_t, io::kFrameSize> frame;
  cipher.encrypt_page(as_id, body.bytes(), frame);
  ASSERT_TRUE(io.write_page(io::frame_offset(at), frame).has_value());
}

TEST(LoadPage, ReturnsTheAuthenticatedValidatedPage) {
  const Keys keys;
  const crypto::PageCipher cipher(keys.data, keys.mac, 1);
  io::MemoryIo io;
  const page::Page page = sample_leaf(4);
  store_frame(io, cipher, page, 4, 4);
  const auto loaded = pool::load_page(io, cipher, 4);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(**loaded, page);
  EXPECT_EQ(loaded->use_count(), 1);
}

TEST(LoadPage, RefusesWhatFailsAnyCheck) {
  const Keys keys;
  const crypto::PageCipher cipher(keys.data, keys.mac, 1);
  struct Case {
    const char* name;
    std::function<void(io::StorageIo&)> setup;
    std::string message;
  };
  const Case cases[] = {
      {"frame moved from page 7", [&](io::StorageIo& io) { store_frame(io, cipher, sample_leaf(4), 7, 4); },
       "page:4 failed MAC verification: data has been tampered with"},
      {"flipped ciphertext bit",
       [&](io::StorageIo& io) {
         store_frame(io, cipher, sample_leaf(4), 4, 4);
         std::array<std::uint8_t, 1> b;
         ASSERT_TRUE(io.read_at(io::frame_offset(4) + 100, b).has_value());
         b[0] ^= 0x10;
         ASSERT_TRUE(io.write_at(io::frame_offset(4) + 100, b).has_value());
       },
       "page:4 failed MAC verification: data has been tampered with"},
      {"stale checksum",
       [&](io::StorageIo& io) {
         page::Page p = sample_leaf(4);
         p.set_right_child(1);
         store_frame(io, cipher, p, 4, 4);
       },
       "page checksum mismatch on page:4 (post-decrypt integrity failure)"},
      {"header names another page", [&](io::StorageIo& io) { store_frame(io, cipher, sample_leaf(9), 4, 4); },
       "database file is corrupted"},
      {"bad structure",
       [&](io::StorageIo& io) {
         page::Page p = sample_leaf(4);
         p.set_free_bytes(1);
         p.update_checksum();
         store_frame(io, cipher, p, 4, 4);
       },
       "database file is corrupted"},
      {"bad page type",
       [&](io::StorageIo& io) {
         page::Page p = sample_leaf(4);
         platform::store_le<std::uint16_t>(p.bytes(), page::kPageTypeOffset, 7);
         p.update_checksum();
         store_frame(io, cipher, p, 4, 4);
       },
       "invalid page type 7 on page:4"},
      {"beyond the store", [&](io::StorageIo& io) { store_frame(io, cipher, sample_leaf(3), 3, 3); },
       "I/O error: read past end of memory"},
  };
  for (const auto& c : cases) {
    io::MemoryIo io;
    c.setup(io);
    const auto loaded = pool::load_page(io, cipher, 4);
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(loaded.error().message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace roz::buffer
