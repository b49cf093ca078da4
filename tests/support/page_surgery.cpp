#include "support/page_surgery.h"

#include <gtest/gtest.h>

#include <array>

#include "crypto/page_cipher.h"
#include "io/frame.h"
#include "support/txn_fixture.h"

namespace roz::test {

namespace {

// The page-tag domain of the transaction fixture's databases.
constexpr std::uint32_t kTagDomain = 7;

crypto::PageCipher cipher() {
  const auto& k = test_keys();
  return crypto::PageCipher(k.data_key, k.mac_key, kTagDomain);
}

std::array<std::uint8_t, io::kFrameSize> read_frame(io::StorageIo& io, io::PageId id) {
  std::array<std::uint8_t, io::kFrameSize> frame{};
  EXPECT_TRUE(io.read_page(io::frame_offset(id), frame).has_value());
  return frame;
}

}  // namespace

page::Page plain_page(io::StorageIo& io, io::PageId id) {
  const auto frame = read_frame(io, id);
  page::Page body;
  auto d = cipher().decrypt_page(id, frame, body.bytes());
  EXPECT_TRUE(d.has_value()) << "page " << id << ": " << d.error().message();
  return body;
}

void reencrypt_page(io::StorageIo& io, io::PageId id, const std::function<void(page::Page&)>& edit,
                    bool refresh_checksum) {
  page::Page body = plain_page(io, id);
  edit(body);
  if (refresh_checksum) body.update_checksum();
  std::array<std::uint8_t, io::kFrameSize> frame;
  cipher().encrypt_page(id, body.bytes(), frame);
  ASSERT_TRUE(io.write_page(io::frame_offset(id), frame).has_value());
}

void flip_frame_bit(io::StorageIo& io, io::PageId id, std::size_t offset) {
  auto frame = read_frame(io, id);
  frame[offset] ^= 1;
  ASSERT_TRUE(io.write_page(io::frame_offset(id), frame).has_value());
}

io::FileHeader read_header(io::StorageIo& io) {
  std::array<std::uint8_t, io::kFileHeaderSize> raw{};
  EXPECT_TRUE(io.read_at(0, raw).has_value());
  auto h = io::FileHeader::decode(raw);
  EXPECT_TRUE(h.has_value());
  return h ? *h : io::FileHeader{};
}

void write_header(io::StorageIo& io, const io::FileHeader& header) {
  ASSERT_TRUE(io.write_at(0, header.encode()).has_value());
}

io::SlotBytes read_slot_bytes(io::StorageIo& io, std::size_t index) {
  io::SlotBytes b{};
  EXPECT_TRUE(io.read_at(io::kSlotOffsets[index], b).has_value());
  return b;
}

void write_slot_bytes(io::StorageIo& io, std::size_t index, const io::SlotBytes& bytes) {
  ASSERT_TRUE(io.write_at(io::kSlotOffsets[index], bytes).has_value());
}

}  // namespace roz::test
