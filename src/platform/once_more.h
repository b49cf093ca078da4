// Work asked for once more when memory runs out in it: for work whose
// inputs are kept and whose first attempt let go of what it held on the
// way out, such as the answer to a write that has committed, which must
// not be reported failed for want of the memory to say it succeeded. A
// second failure is thrown.
#pragma once

#include <new>

namespace roz::platform {

template <typename Work>
decltype(auto) once_more_on_out_of_memory(Work&& work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
  }
  return work();
}

}  // namespace roz::platform
