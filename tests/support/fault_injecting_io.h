// FaultInjectingIo: an in-memory StorageIo for crash and error-path tests
// of everything built on StorageIo. It fails or "crashes" at the k-th
// write, sync or length change, and it models what a power loss leaves.
//
// Operations are counted per kind, starting at 1: a write per frame (a
// batch of n frames counts n, applied in order), per write_at and per
// slot-and-selector write; a sync per sync (write_pages_then_sync counts
// its frames, then one sync); a length change per set_len.
//  - fail: that one operation returns an `Io` error without effect; later
//    operations run normally (a transient failure). In a batch, the frames
//    before it stay written.
//  - crash: that operation and every write, sync or length change after it
//    return an `Io` error without effect; reads still work.
//
// Power loss: the device keeps the image of the last successful sync plus
// any subset of what was written since, in no particular order. Each write
// is cut at 4 KiB block boundaries into pieces, each piece (and each length
// change) surviving or not on its own, so unsynced writes are reordered and
// torn. A slot-and-selector write lies in one block and is one piece.
// `current_image()` is everything written (what a process crash leaves
// with the kernel intact), `durable_image()` the last synced image, and
// `power_loss_image` one possible survivor between the two.
//
// An observer, when set, runs before every write, sync and length change
// takes effect (after the fault check), so a test can look at the images a
// crash at exactly that point would leave without stopping the operation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "io/memory_io.h"
#include "io/storage_io.h"

namespace roz::test {

class FaultInjectingIo final : public io::StorageIo {
 public:
  enum class Op { Write, Sync, SetLen };
  enum class Effect { Fail, Crash };
  struct Fault {
    Op op;
    Effect effect;
    std::uint64_t at;  // 1-based count of the faulting operation
  };
  using Observer = std::function<void(Op op, std::uint64_t at)>;

  static constexpr std::uint64_t kBlockSize = 4096;

  // Starts with `image` as both the current and the durable content.
  explicit FaultInjectingIo(std::vector<std::uint8_t> image = {});

  // A new store after a process restart with the kernel intact: the same
  // content, the same durable image and unsynced pieces, no fault, no
  // observer, not crashed.
  std::unique_ptr<FaultInjectingIo> restarted() const;

  // Arms one fault and restarts the counts.
  void arm(Fault fault);
  void disarm();
  // Replaces the observer (an empty one removes it); the counts go on.
  void observe(Observer observer);
  std::uint64_t writes() const;
  std::uint64_t syncs() const;
  std::uint64_t length_changes() const;
  bool crashed() const;
  std::vector<std::uint8_t> current_image() const;
  std::vector<std::uint8_t> durable_image() const;
  // Pieces written since the last sync.
  std::size_t unsynced_pieces() const;
  // The durable image plus the unsynced pieces `keep` selects (by index,
  // in write order).
  std::vector<std::uint8_t> power_loss_image(const std::function<bool(std::size_t)>& keep) const;
  // The same with a random selection: each piece survives with a
  // probability drawn once per image.
  std::vector<std::uint8_t> power_loss_image(std::mt19937_64& rng) const;

  io::IoResult read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
  io::IoResult write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  io::IoResult sync() override;
  std::expected<std::uint64_t, io::StorageError> len() override;
  io::IoResult set_len(std::uint64_t length) override;
  io::IoResult write_pages(std::span<const std::uint8_t> entries) override;
  io::IoResult write_page_refs(std::span<const io::FrameRef> frames) override;
  io::IoResult write_pages_then_sync(std::span<const std::uint8_t> entries) override;
  io::IoResult write_slot_and_selector(std::uint64_t selector_position, std::uint8_t selector,
                                       std::uint64_t slot_offset, std::span<const std::uint8_t> slot) override;

 private:
  // One unit of what may survive a power loss: byte ranges within one
  // block, or a new length.
  struct Piece {
    struct Range {
      std::uint64_t offset;
      std::vector<std::uint8_t> bytes;
    };
    std::vector<Range> ranges;
    std::optional<std::uint64_t> length;
  };

  // Counts one operation and runs the observer; an error when it must not
  // take effect.
  io::IoResult admit(Op op);
  // Records a write as pieces, one per block it touches.
  void log_write(std::uint64_t offset, std::span<const std::uint8_t> data);

  mutable std::mutex mu_;
  io::MemoryIo store_;
  std::vector<std::uint8_t> durable_;
  std::vector<Piece> unsynced_;
  std::optional<Fault> fault_;
  Observer observer_;
  std::uint64_t counts_[3] = {0, 0, 0};
  bool crashed_ = false;
};

}  // namespace roz::test
