// The processor's vector intrinsics, for the vector kernels only (rotate_avx2.cpp, rotate_avx512.cpp).
#pragma once

// The compiler's own vector headers leave some results deliberately undefined, which its
// uninitialised-value analysis reports wherever they are inlined; the reports concern the headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop
