#include "core/named_storage_io.h"

namespace roz::core {

using io::IoResult;

IoResult NamedStorageIo::read_page(std::uint64_t offset, std::span<std::uint8_t, io::kFrameSize> out) {
  return named(inner_.read_page(offset, out));
}
IoResult NamedStorageIo::write_page(std::uint64_t offset, std::span<const std::uint8_t, io::kFrameSize> frame) {
  return named(inner_.write_page(offset, frame));
}
IoResult NamedStorageIo::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  return named(inner_.read_at(offset, out));
}
IoResult NamedStorageIo::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  return named(inner_.write_at(offset, data));
}
IoResult NamedStorageIo::sync() { return named(inner_.sync()); }
std::expected<std::uint64_t, io::StorageError> NamedStorageIo::len() { return named(inner_.len()); }
IoResult NamedStorageIo::set_len(std::uint64_t length) { return named(inner_.set_len(length)); }
IoResult NamedStorageIo::write_pages(std::span<const std::uint8_t> entries) {
  return named(inner_.write_pages(entries));
}
IoResult NamedStorageIo::write_page_refs(std::span<const io::FrameRef> frames) {
  return named(inner_.write_page_refs(frames));
}
IoResult NamedStorageIo::write_pages_then_sync(std::span<const std::uint8_t> entries) {
  return named(inner_.write_pages_then_sync(entries));
}
IoResult NamedStorageIo::write_at_synced(std::uint64_t offset, std::span<const std::uint8_t> data) {
  return named(inner_.write_at_synced(offset, data));
}
void NamedStorageIo::start_writeback(std::uint64_t offset, std::uint64_t length) {
  inner_.start_writeback(offset, length);
}
IoResult NamedStorageIo::write_slot_and_selector(std::uint64_t selector_position, std::uint8_t selector,
                                                 std::uint64_t slot_offset, std::span<const std::uint8_t> slot) {
  return named(inner_.write_slot_and_selector(selector_position, selector, slot_offset, slot));
}

}  // namespace roz::core
