// The processor features that select the wider arithmetic kernels.
//
// Detected once per process on first use and cached; every later query is
// one load of the cached flags.
#pragma once

namespace roz::platform {

// True when the processor offers both AVX2 and FMA.
bool cpu_has_avx2_fma();

}  // namespace roz::platform
