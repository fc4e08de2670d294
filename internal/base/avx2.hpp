#pragma once

// Whether code written for AVX2 may run: QUORVIA_AVX2 is defined where the compiler can build
// it, and haveAvx2() tells at run time whether this processor has it.
//
// QUORVIA_PORTABLE_VECTORS leaves it undefined, so that the portable code (the only code an
// arm64 Mac has) runs and is tested on this machine too.

#if defined(__x86_64__) && defined(__GNUC__) && !defined(QUORVIA_PORTABLE_VECTORS)
#include <immintrin.h>
#define QUORVIA_AVX2 1

namespace quorvia {

inline bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

}  // namespace quorvia
#endif
