#include "sql/executor/dml/row_scratch.h"

#include "platform/per_thread.h"

namespace roz::sql {

namespace {

struct ThreadScratch {
  RowScratch scratch;
  bool borrowed = false;
};

ThreadScratch& thread_scratch() {
  thread_local constinit platform::PerThread<ThreadScratch> cell;
  return cell.get();
}

}  // namespace

RowScratch::RowScratch() {
  key_bytes.reserve(64);
  row_bytes.reserve(256);
  probe_bytes.reserve(64);
}

ScratchLease::ScratchLease() {
  ThreadScratch& cell = thread_scratch();
  if (cell.borrowed) {
    fresh_.emplace();
    scratch_ = &*fresh_;
  } else {
    cell.borrowed = true;
    scratch_ = &cell.scratch;
  }
}

ScratchLease::~ScratchLease() {
  if (fresh_) return;
  ThreadScratch& cell = thread_scratch();
  if (cell.scratch.spare_bytes.capacity() > kKeptSpareBytes) std::vector<std::uint8_t>().swap(cell.scratch.spare_bytes);
  cell.borrowed = false;
}

}  // namespace roz::sql
