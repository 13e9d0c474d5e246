// Inside the drawing kernels: the fixed-point mix they all share, the strip and block geometry of
// each instruction set, and the table that chooses a kernel for a plan. Plans (rotate_plans.cpp)
// lay their strips out for the chosen kernel; the kernel files (rotate_portable.cpp, rotate_avx2.cpp,
// rotate_avx512.cpp) each draw a turned plan with the same signature.
//
// Everything here keeps no state but the kernel limit (an atomic word); any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pipeline/rotate_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#define QUILLVEX_HAVE_VECTOR_KERNELS 1
#endif

constexpr int PIXEL_BYTES = 3;  // B, G, R
constexpr int LANE_BYTES = 4;   // a vector kernel holds one pixel per 32-bit lane

// Weights are Q15: the mix of a and b with weight w is a + ((b - a) * w + MIX_HALF) >> MIX_SHIFT,
// which is the rounding of the vector multiply-high-round, so every kernel gives the same bytes.
constexpr int MIX_SHIFT = 15;
constexpr int MIX_ONE = 1 << MIX_SHIFT;
constexpr int MIX_HALF = 1 << (MIX_SHIFT - 1);

inline int mix_q15(int a, int b, int w)
{
    return a + (((b - a) * w + MIX_HALF) >> MIX_SHIFT);
}

// The weight in both 16-bit halves of a 32-bit word, as the vector kernels broadcast it.
inline int32_t weight_pair(int16_t w)
{
    uint32_t half = static_cast<uint16_t>(w);
    return static_cast<int32_t>(half << 16 | half);
}

// AVX2: one pixel per 32-bit lane of a 256-bit register, so a strip spans 8 frame columns (24 bytes,
// read with 32-byte loads) and a block 8 memory columns; a strip has at most 8 memory rows.
constexpr int AVX2_LANES = 8;
constexpr int AVX2_VECTOR_BYTES = 32;
constexpr int AVX2_STRIP_COLUMNS = AVX2_LANES;
constexpr int AVX2_STRIP_ROWS = AVX2_LANES;
constexpr int AVX2_BLOCK_COLUMNS = AVX2_LANES;

// AVX-512: a strip is the whole pixels of one masked 64-byte load less its last byte (21 columns,
// 63 bytes), from which the byte permutes pick each memory row's column; a block is 16 memory
// columns and a strip has at most 16 memory rows, one per 32-bit lane.
constexpr int AVX512_LANES = 16;
constexpr int AVX512_VECTOR_BYTES = 64;
constexpr int AVX512_STRIP_BYTES = AVX512_VECTOR_BYTES - 1;
constexpr int AVX512_STRIP_COLUMNS = AVX512_STRIP_BYTES / PIXEL_BYTES;
constexpr int AVX512_STRIP_ROWS = AVX512_LANES;
constexpr int AVX512_BLOCK_COLUMNS = AVX512_LANES;

// A strip's tables hold one entry per AVX-512 lane, loaded whole.
static_assert(AVX2_STRIP_ROWS <= MAX_STRIP_ROWS && AVX512_STRIP_ROWS == MAX_STRIP_ROWS);
static_assert(AVX512_STRIP_COLUMNS * PIXEL_BYTES <= AVX512_STRIP_BYTES);

// Draws a ready turned plan (PLAN_TURNED) whose strips are laid out for the kernel.
using TurnedKernel = void (*)(const TransformPlan* plan, const uint8_t* frame, uint8_t* target);

void draw_turned_portable(const TransformPlan* plan, const uint8_t* frame, uint8_t* target);
#ifdef QUILLVEX_HAVE_VECTOR_KERNELS
void draw_turned_avx2(const TransformPlan* plan, const uint8_t* frame, uint8_t* target);
void draw_turned_avx512(const TransformPlan* plan, const uint8_t* frame, uint8_t* target);
#endif

// The unturned kernels, portable only: memory rows that are whole frame rows are copied, the rest
// resampled one pixel at a time.
void draw_row_copy(const TransformPlan* plan, const uint8_t* frame, uint8_t* target);
void draw_straight_portable(const TransformPlan* plan, const uint8_t* frame, uint8_t* target);

// One row of the kernel table. A vector kernel works on whole strips and whole blocks, so it needs
// a frame at least strip_columns wide and a picture at least block_columns wide; the portable one
// has no strips (strip_columns 0).
struct KernelEntry {
    int level;  // a KernelLevel, also the entry's index in the table
    int strip_columns;
    int strip_rows;
    int block_columns;
    TurnedKernel draw_turned;
};

// The entry of a level the table has (KERNEL_PORTABLE for any other).
const KernelEntry& kernel_entry(int level);

// The best kernel that the processor has, the limit allows and the sizes suit.
int choose_kernel(int frame_width, int target_width);
