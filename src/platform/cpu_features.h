// The processor features that select the wider arithmetic kernels.
//
// Detected once per process on first use and cached; every later query is
// one load of the cached flag, inline at the call site.
#pragma once

namespace roz::platform {

bool detect_avx2_fma();

// True when the processor offers both AVX2 and FMA.
inline bool cpu_has_avx2_fma() {
  static const bool flag = detect_avx2_fma();
  return flag;
}

}  // namespace roz::platform
