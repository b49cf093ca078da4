// FaultInjectingIo: an in-memory StorageIo whose k-th write or k-th sync
// fails or "crashes", for crash and error-path tests of everything built on
// StorageIo.
//
// Writes are counted one per frame (a batch of n frames counts n, applied
// in order), one per write_at and one per slot-and-selector write; syncs one
// per sync (write_pages_then_sync counts its frames, then one sync). Counts
// start at 1.
//  - fail: that one operation returns an `Io` error without effect; later
//    operations run normally (a transient failure). In a batch, the frames
//    before it stay written.
//  - crash: that operation and every write or sync after it return an `Io`
//    error without effect; reads still work. `durable_image()` is the store
//    as of the last successful sync (what survives power loss),
//    `current_image()` everything written before the crash (what survives a
//    process crash with the kernel intact).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "io/memory_io.h"
#include "io/storage_io.h"

namespace roz::test {

class FaultInjectingIo final : public io::StorageIo {
 public:
  enum class Op { Write, Sync };
  enum class Effect { Fail, Crash };
  struct Fault {
    Op op;
    Effect effect;
    std::uint64_t at;  // 1-based count of the faulting operation
  };

  // Starts with `image` as both the current and the durable content.
  explicit FaultInjectingIo(std::vector<std::uint8_t> image = {});

  // Arms one fault and restarts the counts.
  void arm(Fault fault);
  void disarm();
  std::uint64_t writes() const;
  std::uint64_t syncs() const;
  bool crashed() const;
  std::vector<std::uint8_t> current_image() const;
  std::vector<std::uint8_t> durable_image() const;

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
  // Counts one operation; an error when it must not take effect.
  io::IoResult admit(Op op);

  mutable std::mutex mu_;
  io::MemoryIo store_;
  std::vector<std::uint8_t> durable_;
  std::optional<Fault> fault_;
  std::uint64_t writes_ = 0;
  std::uint64_t syncs_ = 0;
  bool crashed_ = false;
};

}  // namespace roz::test
