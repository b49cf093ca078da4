#include "support/fault_injecting_io.h"

#include <algorithm>

namespace roz::test {

using io::IoResult;
using io::StorageError;

namespace {

std::size_t index_of(FaultInjectingIo::Op op) { return static_cast<std::size_t>(op); }

const char* failure_text(FaultInjectingIo::Op op) {
  switch (op) {
    case FaultInjectingIo::Op::Write:
      return "injected write failure";
    case FaultInjectingIo::Op::Sync:
      return "injected sync failure";
    case FaultInjectingIo::Op::SetLen:
      return "injected length-change failure";
  }
  return "injected failure";
}

void put(std::vector<std::uint8_t>& image, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (image.size() < offset + bytes.size()) image.resize(offset + bytes.size());
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace

FaultInjectingIo::FaultInjectingIo(std::vector<std::uint8_t> image) {
  if (!image.empty()) (void)store_.write_at(0, image);
  durable_ = std::move(image);
}

std::unique_ptr<FaultInjectingIo> FaultInjectingIo::restarted() const {
  auto next = std::make_unique<FaultInjectingIo>(current_image());
  std::lock_guard lock(mu_);
  next->durable_ = durable_;
  next->unsynced_ = unsynced_;
  return next;
}

void FaultInjectingIo::arm(Fault fault) {
  std::lock_guard lock(mu_);
  fault_ = fault;
  std::fill(std::begin(counts_), std::end(counts_), 0);
}

void FaultInjectingIo::disarm() {
  std::lock_guard lock(mu_);
  fault_.reset();
}

void FaultInjectingIo::observe(Observer observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

std::uint64_t FaultInjectingIo::writes() const {
  std::lock_guard lock(mu_);
  return counts_[index_of(Op::Write)];
}

std::uint64_t FaultInjectingIo::syncs() const {
  std::lock_guard lock(mu_);
  return counts_[index_of(Op::Sync)];
}

std::uint64_t FaultInjectingIo::length_changes() const {
  std::lock_guard lock(mu_);
  return counts_[index_of(Op::SetLen)];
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

std::size_t FaultInjectingIo::unsynced_pieces() const {
  std::lock_guard lock(mu_);
  return unsynced_.size();
}

std::vector<std::uint8_t> FaultInjectingIo::power_loss_image(const std::function<bool(std::size_t)>& keep) const {
  std::lock_guard lock(mu_);
  std::vector<std::uint8_t> image = durable_;
  for (std::size_t i = 0; i < unsynced_.size(); ++i) {
    if (!keep(i)) continue;
    const Piece& p = unsynced_[i];
    if (p.length) image.resize(*p.length);
    for (const auto& r : p.ranges) put(image, r.offset, r.bytes);
  }
  return image;
}

std::vector<std::uint8_t> FaultInjectingIo::power_loss_image(std::mt19937_64& rng) const {
  const double survive = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  std::bernoulli_distribution coin(survive);
  return power_loss_image([&](std::size_t) { return coin(rng); });
}

IoResult FaultInjectingIo::admit(Op op) {
  Observer observer;
  std::uint64_t n;
  {
    std::lock_guard lock(mu_);
    if (crashed_) return std::unexpected(StorageError::io(io::IoErrorKind::Other, "simulated crash"));
    n = ++counts_[index_of(op)];
    if (fault_ && fault_->op == op && fault_->at == n) {
      if (fault_->effect == Effect::Crash) {
        crashed_ = true;
        return std::unexpected(StorageError::io(io::IoErrorKind::Other, "simulated crash"));
      }
      return std::unexpected(StorageError::io(io::IoErrorKind::Other, failure_text(op)));
    }
    observer = observer_;
  }
  if (observer) observer(op, n);
  return {};
}

void FaultInjectingIo::log_write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::lock_guard lock(mu_);
  std::uint64_t at = offset;
  std::size_t done = 0;
  while (done < data.size()) {
    const std::uint64_t block_end = (at / kBlockSize + 1) * kBlockSize;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block_end - at, data.size() - done));
    Piece piece;
    piece.ranges.push_back({at, std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(done),
                                                          data.begin() + static_cast<std::ptrdiff_t>(done + n))});
    unsynced_.push_back(std::move(piece));
    at += n;
    done += n;
  }
}

IoResult FaultInjectingIo::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  return store_.read_at(offset, out);
}

IoResult FaultInjectingIo::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (auto end = io::checked_end(offset, data.size()); !end) return std::unexpected(end.error());
  if (auto ok = admit(Op::Write); !ok) return ok;
  auto written = store_.write_at(offset, data);
  if (written) log_write(offset, data);
  return written;
}

IoResult FaultInjectingIo::sync() {
  if (auto ok = admit(Op::Sync); !ok) return ok;
  auto image = store_.snapshot();
  std::lock_guard lock(mu_);
  durable_ = std::move(image);
  unsynced_.clear();
  return {};
}

std::expected<std::uint64_t, StorageError> FaultInjectingIo::len() { return store_.len(); }

IoResult FaultInjectingIo::set_len(std::uint64_t length) {
  if (auto ok = admit(Op::SetLen); !ok) return ok;
  auto changed = store_.set_len(length);
  if (changed) {
    std::lock_guard lock(mu_);
    unsynced_.push_back(Piece{{}, length});
  }
  return changed;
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
  auto written = store_.write_slot_and_selector(selector_position, selector, slot_offset, slot);
  if (!written) return written;
  const bool one_block = selector_position / kBlockSize == slot_offset / kBlockSize &&
                         (slot.empty() || (slot_offset + slot.size() - 1) / kBlockSize == slot_offset / kBlockSize);
  if (one_block) {
    std::lock_guard lock(mu_);
    Piece piece;
    piece.ranges.push_back({slot_offset, std::vector<std::uint8_t>(slot.begin(), slot.end())});
    piece.ranges.push_back({selector_position, {selector}});
    unsynced_.push_back(std::move(piece));
  } else {
    log_write(slot_offset, slot);
    log_write(selector_position, std::span<const std::uint8_t>(&selector, 1));
  }
  return {};
}

}  // namespace roz::test
