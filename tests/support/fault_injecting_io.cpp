#include "support/fault_injecting_io.h"

namespace roz::test {

using io::IoResult;
using io::StorageError;

FaultInjectingIo::FaultInjectingIo(std::vector<std::uint8_t> image) : durable_(image) {
  if (!image.empty()) (void)store_.write_at(0, image);
}

void FaultInjectingIo::arm(Fault fault) {
  std::lock_guard lock(mu_);
  fault_ = fault;
  writes_ = 0;
  syncs_ = 0;
}

void FaultInjectingIo::disarm() {
  std::lock_guard lock(mu_);
  fault_.reset();
}

std::uint64_t FaultInjectingIo::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

std::uint64_t FaultInjectingIo::syncs() const {
  std::lock_guard lock(mu_);
  return syncs_;
}

bool FaultInjectingIo::crashed() const {
  std::lock_guard lock(mu_);
  return crashed_;
}

std::vector<std::uint8_t> FaultInjectingIo::current_image() const { return store_.snapshot(); }

std::vector<std::uint8_t> FaultInjectingIo::durable_image() const {
  std::lock_guard lock(mu_);
  return durable_;
}

IoResult FaultInjectingIo::admit(Op op) {
  std::lock_guard lock(mu_);
  if (crashed_) return std::unexpected(StorageError::io(io::IoErrorKind::Other, "simulated crash"));
  const std::uint64_t n = op == Op::Write ? ++writes_ : ++syncs_;
  if (fault_ && fault_->op == op && fault_->at == n) {
    if (fault_->effect == Effect::Crash) {
      crashed_ = true;
      return std::unexpected(StorageError::io(io::IoErrorKind::Other, "simulated crash"));
    }
    return std::unexpected(StorageError::io(io::IoErrorKind::Other,
                                            op == Op::Write ? "injected write failure" : "injected sync failure"));
  }
  return {};
}

IoResult FaultInjectingIo::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  return store_.read_at(offset, out);
}

IoResult FaultInjectingIo::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (auto end = io::checked_end(offset, data.size()); !end) return std::unexpected(end.error());
  if (auto ok = admit(Op::Write); !ok) return ok;
  return store_.write_at(offset, data);
}

IoResult FaultInjectingIo::sync() {
  if (auto ok = admit(Op::Sync); !ok) return ok;
  auto image = store_.snapshot();
  std::lock_guard lock(mu_);
  durable_ = std::move(image);
  return {};
}

std::expected<std::uint64_t, StorageError> FaultInjectingIo::len() { return store_.len(); }

IoResult FaultInjectingIo::set_len(std::uint64_t length) {
  if (auto ok = admit(Op::Write); !ok) return ok;
  return store_.set_len(length);
}

IoResult FaultInjectingIo::write_pages(std::span<const std::uint8_t> entries) {
  // Range errors come before any frame is written, as in every backend.
  if (auto end = io::batch_end(entries); !end) return std::unexpected(end.error());
  for (std::size_t i = 0; i < entries.size() / io::kFrameEntrySize; ++i) {
    const io::FrameRef f = io::frame_entry(entries, i);
    if (auto ok = write_at(f.offset, f.frame); !ok) return ok;
  }
  return {};
}

IoResult FaultInjectingIo::write_page_refs(std::span<const io::FrameRef> frames) {
  if (auto end = io::batch_end(frames); !end) return std::unexpected(end.error());
  for (const auto& f : frames) {
    if (auto ok = write_at(f.offset, f.frame); !ok) return ok;
  }
  return {};
}

IoResult FaultInjectingIo::write_pages_then_sync(std::span<const std::uint8_t> entries) {
  if (auto ok = write_pages(entries); !ok) return ok;
  return sync();
}

IoResult FaultInjectingIo::write_slot_and_selector(std::uint64_t selector_position, std::uint8_t selector,
                                                   std::uint64_t slot_offset, std::span<const std::uint8_t> slot) {
  if (auto end = io::slot_and_selector_end(selector_position, slot_offset, slot.size()); !end) {
    return std::unexpected(end.error());
  }
  if (auto ok = admit(Op::Write); !ok) return ok;
  return store_.write_slot_and_selector(selector_position, selector, slot_offset, slot);
}

}  // namespace roz::test
