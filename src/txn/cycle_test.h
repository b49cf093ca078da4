// Brent's cycle test for root-to-leaf descents through trees read from the
// file: a child pointer loop is caught after a bounded number of steps
// with two integers instead of a visited set.
#pragma once

#include <cstdint>
#include <limits>

#include "io/ids.h"

namespace roz::txn {

class CycleTest {
 public:
  explicit CycleTest(io::PageId root) : checkpoint_(root) {}

  // False when `child` closes a loop.
  bool step(io::PageId child) {
    if (child == checkpoint_) return false;
    if (--steps_ == 0) {
      power_ = power_ > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                                        : power_ * 2;
      checkpoint_ = child;
      steps_ = power_;
    }
    return true;
  }

 private:
  io::PageId checkpoint_;
  std::uint64_t power_ = 1;
  std::uint64_t steps_ = 1;
};

}  // namespace roz::txn
