// RowScratch: the buffers the INSERT row pipeline reuses from row to row
// and from statement to statement, and the per-thread copy statements
// borrow.
//
// A statement resizes the three value lists to its table and clears the
// target list; the byte buffers keep their capacity, which is the point of
// the structure. Every thread owns at most one scratch, made on first use.
// A statement takes it through a `ScratchLease`: the thread's scratch when
// no other statement on the thread holds it, else (an INSERT run inside
// another INSERT, through a trigger body or a data-modifying WITH clause) a
// fresh one that is dropped afterwards, so a nested statement never touches
// the outer one's buffers. Giving the thread's scratch back frees
// `spare_bytes` once it grew beyond 1920 bytes, so that one large upsert
// does not pin memory on the thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sql/types/value.h"

namespace roz::sql {

struct RowScratch {
  Row row;                              // the full-width row, column order
  std::vector<Value> key_values;        // primary-key columns, key order
  std::vector<Value> stored_values;     // physical slots of the stored row
  std::vector<std::uint8_t> key_bytes;  // the encoded primary key
  std::vector<std::uint8_t> row_bytes;  // the encoded stored row
  std::vector<std::size_t> target_positions;
  std::vector<std::uint8_t> probe_bytes;  // lent to foreign-key probes
  std::vector<std::uint8_t> spare_bytes;  // lent to ON CONFLICT DO UPDATE

  RowScratch();
};

// Above this capacity `spare_bytes` is freed when a statement gives the
// thread's scratch back.
inline constexpr std::size_t kKeptSpareBytes = 1920;

class ScratchLease {
 public:
  ScratchLease();
  ~ScratchLease();
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  RowScratch& scratch() { return *scratch_; }
  // Whether this lease holds the thread's own scratch.
  bool is_shared() const { return !fresh_; }

 private:
  std::optional<RowScratch> fresh_;
  RowScratch* scratch_ = nullptr;
};

}  // namespace roz::sql
