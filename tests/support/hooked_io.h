// HookedIo: an in-memory StorageIo that runs a callback before every page
// read and before every write of any kind, so a test can act while an
// operation is under way (cancel it, try to begin a writer). Counts the
// writes and length changes it took.
#pragma once

#include <cstdint>
#include <functional>

#include "io/memory_io.h"
#include "io/storage_io.h"

namespace roz::test {

class HookedIo final : public io::StorageIo {
 public:
  std::function<void()> on_read_page;
  std::function<void()> on_write;

  io::IoResult read_page(std::uint64_t offset, std::span<std::uint8_t, io::kFrameSize> out) override {
    if (on_read_page) on_read_page();
    return inner_.read_page(offset, out);
  }
  io::IoResult read_at(std::uint64_t offset, std::span<std::uint8_t> out) override { return inner_.read_at(offset, out); }
  io::IoResult write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    if (on_write) on_write();
    ++writes_;
    return inner_.write_at(offset, data);
  }
  io::IoResult sync() override { return inner_.sync(); }
  std::expected<std::uint64_t, io::StorageError> len() override { return inner_.len(); }
  io::IoResult set_len(std::uint64_t length) override {
    ++writes_;
    return inner_.set_len(length);
  }
  io::IoResult write_pages(std::span<const std::uint8_t> entries) override {
    if (on_write) on_write();
    ++writes_;
    return inner_.write_pages(entries);
  }
  io::IoResult write_page_refs(std::span<const io::FrameRef> frames) override {
    if (on_write) on_write();
    ++writes_;
    return inner_.write_page_refs(frames);
  }
  io::IoResult write_slot_and_selector(std::uint64_t selector_position, std::uint8_t selector, std::uint64_t slot_offset,
                                       std::span<const std::uint8_t> slot) override {
    if (on_write) on_write();
    ++writes_;
    return inner_.write_slot_and_selector(selector_position, selector, slot_offset, slot);
  }

  std::uint64_t writes() const { return writes_; }
  std::vector<std::uint8_t> image() { return inner_.snapshot(); }

 private:
  io::MemoryIo inner_;
  std::uint64_t writes_ = 0;
};

}  // namespace roz::test
